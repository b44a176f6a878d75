#include "platform/LivePid.hpp"

#include <signal.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "linux/ProcessProcfs.hpp"

namespace platform {

namespace {

bool answersSignal(std::int32_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Whether /proc/<pid>/stat shows a process that has ended (procfs::processEnded: its leader is a zombie
// or dead and no other thread runs on); nothing when it cannot be read.
std::optional<bool> endedByStat(std::int32_t pid) {
    auto text = procfs::read("/proc/" + std::to_string(pid) + "/stat");
    const auto state = text ? procfs::stateAndThreads(*text) : std::nullopt;
    if (!state) return std::nullopt;
    return procfs::processEnded(state->first, state->second);
}

}  // namespace

bool isLivePid(std::int32_t pid) {
    if (pid <= 0 || !answersSignal(pid)) return false;
    if (auto ended = endedByStat(pid)) return !*ended;
    // No state to read: another user's process where /proc hides it, or one reaped just now, which
    // signal 0 tells apart.
    return answersSignal(pid);
}

}  // namespace platform
