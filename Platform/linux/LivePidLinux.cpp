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
// or dead and no other thread runs on); nothing when it cannot be read. The name in parentheses may
// hold any byte, a closing parenthesis included, so the fields start after the last one.
std::optional<bool> endedByStat(std::int32_t pid) {
    auto text = procfs::read("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    const std::string_view stat(*text);
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // From the state (field 3) on: the thread count is field 20.
    const auto fields = procfs::words(stat.substr(close + 1));
    if (fields.empty() || fields[0].size() != 1) return std::nullopt;
    const auto threads = fields.size() > 17 ? procfs::parseUnsigned(fields[17]) : std::nullopt;
    return procfs::processEnded(fields[0][0], threads.value_or(1));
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
