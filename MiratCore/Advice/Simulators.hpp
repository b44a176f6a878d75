#pragma once
// Shutting the iOS simulators down through the command-line tool, or killing the user's simulator
// processes outright when that tool hangs or is missing.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "MiratCore/Processes/ProcessTable.hpp"

namespace mirat::Simulators {

// Runs "xcrun simctl shutdown all" for at most `timeLimit` seconds. (true, "simctl shutdown all: done")
// on success; otherwise false and a text naming the missing tool, the time-out, or the first 200
// characters of the tool's output and errors. Never throws.
std::pair<bool, std::string> shutdownAll(double timeLimit);

// SIGKILL to every simulator process of the current user ("launchd_sim" first), each only while its
// pid still names the process read; then waits up to `timeLimit` seconds, reading the table every
// 500 ms, for them to be gone. Returns (found, left); (0, 0) at once when there was none.
std::pair<int, int> killAll(double timeLimit);

// Pids of the readings of `uid` whose path runs through a "/CoreSimulator/" folder, ascending.
std::vector<std::int32_t> processPids(const ProcessTable::Readings& table, std::uint32_t uid);

}  // namespace mirat::Simulators
