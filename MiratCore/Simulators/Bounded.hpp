#pragma once
// Runs an external program under a hard time bound: at the deadline its whole process group is killed,
// so a program that hangs, or leaves children behind that hang, cannot hold the caller. simctl hangs
// whenever the simulator service is wedged, which is why every simctl command goes through here.
#include <cstdint>
#include <string>
#include <vector>

namespace mirat::Bounded {

struct Result {
    // The exit code; 128 + the signal that ended it; -1 when killed at the deadline, not started, not
    // waited for (a failed wait), or when its pipes could not be made.
    std::int32_t status = -1;
    std::string output;
    // Standard error; "cannot start <path>" when the program could not be started.
    std::string errors;
    bool timedOut = false;
    // With timedOut: the killed program was not reaped in time; a background wait collects it later.
    bool stuck = false;
    // The program's pid, which is also its process group; 0 when nothing started.
    std::int32_t pid = 0;

    bool operator==(const Result&) const = default;
};

// `path` absolute (never searched in PATH), `arguments` without the program's name, `timeout` in
// seconds. Blocks, never throws. Standard input is /dev/null and no other descriptor is inherited.
Result run(const std::string& path, const std::vector<std::string>& arguments, double timeout);

}  // namespace mirat::Bounded
