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

// The state letter of /proc/<pid>/stat, after the name in parentheses (which may hold any byte, a
// closing parenthesis included); nothing when it cannot be read.
std::optional<char> stateOf(std::int32_t pid) {
    auto text = procfs::read("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    const std::string_view stat(*text);
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 >= stat.size()) return std::nullopt;
    return stat[close + 2];
}

}  // namespace

bool isLivePid(std::int32_t pid) {
    if (pid <= 0 || !answersSignal(pid)) return false;
    if (auto state = stateOf(pid)) return *state != 'Z' && *state != 'X' && *state != 'x';
    // No state to read: another user's process where /proc hides it, or one reaped just now, which
    // signal 0 tells apart.
    return answersSignal(pid);
}

}  // namespace platform
