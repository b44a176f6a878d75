#include "linux/ProcessInfoLinux.hpp"

#include <unistd.h>

#include <cstring>
#include <string_view>

#include "linux/ProcessProcfs.hpp"

namespace platform {

namespace {

// The fields of /proc/<pid>/stat after the command name, which may itself hold spaces and ")".
struct StatLine {
    std::string comm;
    char state = '?';
    std::vector<std::string_view> rest;  // rest[0] is the state (field 3)
};

std::optional<StatLine> parseStat(const std::string& text) {
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    StatLine s;
    s.comm = text.substr(open + 1, close - open - 1);
    std::string_view tail(text);
    tail.remove_prefix(close + 1);
    while (!tail.empty() && (tail.back() == '\n')) tail.remove_suffix(1);
    s.rest = procfs::words(tail);
    if (s.rest.size() < 20 || s.rest[0].empty()) return std::nullopt;
    s.state = s.rest[0][0];
    return s;
}

// stat field number (1-based, as in proc(5)) to an index of StatLine::rest.
constexpr std::size_t at(int field) { return static_cast<std::size_t>(field - 3); }

std::string baseName(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

LinuxProcessInfo::LinuxProcessInfo(std::string procRoot) : root_(std::move(procRoot)) {
    ticksPerSecond_ = ::sysconf(_SC_CLK_TCK);
    if (ticksPerSecond_ <= 0) ticksPerSecond_ = 100;
}

std::string LinuxProcessInfo::dir(std::int32_t pid) const { return root_ + "/" + std::to_string(pid); }

std::uint64_t LinuxProcessInfo::bootTime() {
    std::call_once(bootOnce_, [this] {
        auto text = procfs::read(root_ + "/stat");
        if (!text) return;
        auto pos = text->find("\nbtime ");
        if (pos == std::string::npos) return;
        bootTime_ = procfs::parseUnsigned(std::string_view(*text).substr(pos + 7)).value_or(0);
    });
    return bootTime_;
}

const std::string& LinuxProcessInfo::bootId() {
    std::call_once(bootIdOnce_, [this] {
        auto text = procfs::read(root_ + "/sys/kernel/random/boot_id");
        if (!text) return;
        auto end = text->find_first_of("\n \t");
        bootId_ = text->substr(0, end);
    });
    return bootId_;
}

std::vector<std::int32_t> LinuxProcessInfo::listPids() {
    std::vector<std::int32_t> pids;
    for (const auto& name : procfs::listFolder(root_)) {
        if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto v = procfs::parseUnsigned(name);
        if (v && *v > 0 && *v <= 0x7fffffff) pids.push_back(static_cast<std::int32_t>(*v));
    }
    return pids;
}

std::optional<ProcessBasics> LinuxProcessInfo::basics(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string d = dir(pid);
    auto statText = procfs::read(d + "/stat");
    if (!statText) return std::nullopt;
    auto st = parseStat(*statText);
    if (!st) return std::nullopt;
    auto status = procfs::read(d + "/status");
    if (!status) return std::nullopt;
    auto uidPos = status->find("\nUid:");
    if (uidPos == std::string::npos) return std::nullopt;
    auto uidLine = std::string_view(*status).substr(uidPos + 5);
    uidLine = uidLine.substr(0, uidLine.find('\n'));
    auto ids = procfs::words(uidLine);
    if (ids.size() < 2) return std::nullopt;
    auto euid = procfs::parseUnsigned(ids[1]);
    auto ppid = procfs::parseUnsigned(st->rest[at(4)]);
    auto start = procfs::parseUnsigned(st->rest[at(22)]);
    if (!euid || !ppid || !start) return std::nullopt;

    ProcessBasics b;
    b.pid = pid;
    b.ppid = static_cast<std::int32_t>(*ppid);
    b.uid = static_cast<std::uint32_t>(*euid);
    b.startTime = bootTime() + *start / static_cast<std::uint64_t>(ticksPerSecond_);
    const auto hz = static_cast<unsigned __int128>(ticksPerSecond_);
    b.startMicros = static_cast<std::uint64_t>(static_cast<unsigned __int128>(bootTime()) * 1000000u +
                                               static_cast<unsigned __int128>(*start) * 1000000u / hz);
    if (!bootId().empty()) b.startIdentity = bootId() + ":" + std::to_string(*start);
    b.name = st->comm;
    // The kernel keeps 15 bytes of the name; argument 0 usually holds all of it.
    if (b.name.size() == 15) {
        if (auto cmd = procfs::read(d + "/cmdline")) {
            std::string argv0(cmd->c_str());
            std::string full = baseName(argv0);
            if (full.size() > 15 && full.compare(0, 15, b.name) == 0) b.name = full;
        }
    }
    return b;
}

std::optional<ProcessCommand> LinuxProcessInfo::command(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string d = dir(pid);
    char buf[4096];
    ssize_t n = ::readlink((d + "/exe").c_str(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    ProcessCommand c;
    c.path.assign(buf, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (c.path.size() > deleted.size() && c.path.compare(c.path.size() - deleted.size(), deleted.size(), deleted) == 0)
        c.path.resize(c.path.size() - deleted.size());
    if (auto cmd = procfs::read(d + "/cmdline")) {
        std::size_t pos = 0;
        while (pos < cmd->size()) {
            std::size_t end = cmd->find('\0', pos);
            if (end == std::string::npos) end = cmd->size();
            c.arguments.emplace_back(cmd->substr(pos, end - pos));
            pos = end + 1;
        }
        // Programs that rewrite their title pad the area with zero bytes.
        while (!c.arguments.empty() && c.arguments.back().empty()) c.arguments.pop_back();
    }
    return c;
}

std::optional<std::int32_t> LinuxProcessInfo::responsiblePid(std::int32_t pid) { return pid; }

std::optional<ProcessUsage> LinuxProcessInfo::usage(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string d = dir(pid);
    auto statText = procfs::read(d + "/stat");
    if (!statText) return std::nullopt;
    auto st = parseStat(*statText);
    if (!st) return std::nullopt;

    ProcessUsage u;
    auto utime = procfs::parseUnsigned(st->rest[at(14)]);
    auto stime = procfs::parseUnsigned(st->rest[at(15)]);
    if (utime && stime) {
        const auto hz = static_cast<unsigned __int128>(ticksPerSecond_);
        unsigned __int128 ns = (static_cast<unsigned __int128>(*utime) + *stime) * 1000000000u / hz;
        u.cpuNanos = static_cast<std::uint64_t>(ns);
    }
    std::uint64_t threads = procfs::parseUnsigned(st->rest[at(20)]).value_or(1);

    if (auto status = procfs::read(d + "/status")) {
        if (auto rss = procfs::field(*status, "VmRSS")) u.residentBytes = *rss * 1024;
        auto anon = procfs::field(*status, "RssAnon");
        auto swap = procfs::field(*status, "VmSwap");
        if (anon) u.footprintBytes = (*anon + swap.value_or(0)) * 1024;
    }
    if (auto io = procfs::read(d + "/io")) {
        auto r = procfs::field(*io, "read_bytes");
        auto w = procfs::field(*io, "write_bytes");
        if (r && w) {
            u.diskReadBytes = *r;
            u.diskWriteBytes = *w;
        }
    }

    if (threads <= 1) {
        u.runningThreads = st->state == 'R' ? 1 : 0;
    } else {
        std::int64_t running = 0;
        bool any = false;
        for (const auto& tid : procfs::listFolder(d + "/task")) {
            auto t = procfs::read(d + "/task/" + tid + "/stat");
            if (!t) continue;
            auto ts = parseStat(*t);
            if (!ts) continue;
            any = true;
            if (ts->state == 'R') ++running;
        }
        if (any) u.runningThreads = running;
    }
    return u;
}

std::optional<std::uint64_t> LinuxProcessInfo::privateBytes(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    auto text = procfs::read(dir(pid) + "/smaps_rollup");
    if (!text) return std::nullopt;
    auto clean = procfs::field(*text, "Private_Clean");
    auto dirty = procfs::field(*text, "Private_Dirty");
    if (!clean && !dirty) return std::nullopt;
    return (clean.value_or(0) + dirty.value_or(0)) * 1024;
}

}  // namespace platform
