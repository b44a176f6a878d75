#pragma once
// Whether a process still runs, and a bounded wait for it to end. A process that has ended but that
// its parent has not reaped yet still answers for its pid; it counts as ended. Nothing here reaps.
#include <cstdint>

namespace mirat::QuitWatch {

// False for a pid of 0 or below, and for a process that has ended and waits to be reaped; else true
// when the process exists, also when it belongs to another user.
bool isRunning(std::int32_t pid);

// True as soon as the process is gone or has ended (checked every 200 ms), false when it still runs at
// the deadline of `timeout` seconds. A pid of 0 or below gives true at once.
bool waitForExit(std::int32_t pid, double timeout);

}  // namespace mirat::QuitWatch
