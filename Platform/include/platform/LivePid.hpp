#pragma once
// Whether a pid still names a process that runs, the one test every holder of a pid asks (queue
// holders, guest jobs, the windows' owners). Signal 0 alone is not enough: the kernel answers it for a
// process that has exited until its parent reaps it, and such a process holds nothing any more. Safe
// to call from many threads at once.
#include <cstdint>

namespace platform {

// True for a pid above 0 that signal 0 reaches, or that refuses it for lack of permission (another
// user's process), unless the process has exited and waits to be reaped (a zombie) or is dying. A
// process whose main thread ended while its other threads run on shows its leader as a zombie too, and
// is live. False for 0 and negative pids, which would name process groups; they get no signal.
bool isLivePid(std::int32_t pid);

}  // namespace platform
