/*
 * Builds process samples from a few plain values, so that a guard test states only what matters to
 * it. `proc` fills the sample, and `other` and `launchdSim` go through it with a fixed category,
 * so a field set there reaches all three kinds.
 */
#pragma once
// Samples for the overload guard's tests.
#include <cstdint>
#include <string>

#include "MiratCore/Processes/ProcessSample.hpp"

namespace guardtest {

constexpr std::uint64_t MB = 1048576;

inline mirat::ProcessSample proc(std::int32_t pid, std::int32_t ppid, std::string name = "task",
                                   std::uint64_t bytes = 0,
                                   mirat::ProcessCategory category = mirat::ProcessCategory::aiTask,
                                   std::string arguments = {}) {
    mirat::ProcessSample s;
    s.pid = pid;
    s.ppid = ppid;
    s.name = std::move(name);
    s.memoryBytes = bytes;
    s.category = category;
    s.arguments = std::move(arguments);
    return s;
}

inline mirat::ProcessSample other(std::int32_t pid, std::int32_t ppid, std::string name = "app") {
    return proc(pid, ppid, std::move(name), 0, mirat::ProcessCategory::userApp);
}

// A simulator's launchd_sim serving device `udid`.
inline mirat::ProcessSample launchdSim(std::int32_t pid, const std::string& udid) {
    // The udid shows only in the arguments, as the path part between Devices/ and /data; the name
    // is the same for every device.
    return proc(pid, 1, "launchd_sim", 0, mirat::ProcessCategory::system,
                  "launchd_sim /Users/o/Library/Developer/CoreSimulator/Devices/" + udid + "/data/var/run/launchd_bootstrap.plist");
}

}  // namespace guardtest
