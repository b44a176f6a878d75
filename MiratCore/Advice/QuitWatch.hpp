#pragma once
// Whether a process still runs, and a bounded wait for it to end. A process that has ended but has
// not been reaped by its parent still counts as running, as the kernel still answers for it.
#include <cstdint>

namespace mirat::QuitWatch {

// False for a pid of 0 or below; else true when the process exists, also when it belongs to another
// user.
bool isRunning(std::int32_t pid);

// True as soon as the process is gone (checked every 200 ms), false when it still runs at the
// deadline of `timeout` seconds. A pid of 0 or below gives true at once.
bool waitForExit(std::int32_t pid, double timeout);

}  // namespace mirat::QuitWatch
