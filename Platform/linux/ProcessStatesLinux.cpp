// The cheap pass over every process: one stat file each, read with plain system calls into one buffer
// relative to a descriptor of the proc folder, since it runs on every sample.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "linux/ProcessInfoLinux.hpp"
#include "linux/ProcessProcfs.hpp"

namespace platform {

ProcessState LinuxProcessInfo::stateFromCode(char code) {
    switch (code) {
        case 'R': return ProcessState::running;
        case 'S': return ProcessState::sleeping;
        case 'D': return ProcessState::diskWait;
        case 'T':
        case 't': return ProcessState::stopped;
        case 'I': return ProcessState::idle;
        case 'Z': return ProcessState::zombie;
        case 'X':
        case 'x': return ProcessState::dead;
        default: return ProcessState::unknown;
    }
}

ProcessState LinuxProcessInfo::stateFromStat(char code, std::uint64_t threads) {
    const ProcessState state = stateFromCode(code);
    if ((state == ProcessState::zombie || state == ProcessState::dead) && !procfs::processEnded(code, threads))
        return ProcessState::unknown;
    return state;
}

namespace {

// Reads the file into buf; its length, or -1. A stat line fits in the buffer whole: what matters here
// (pid, comm, state, ppid) comes first anyway.
ssize_t readSmall(int dirFd, const char* name, char* buf, std::size_t size) {
    int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    ssize_t n;
    do {
        n = ::read(fd, buf, size);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n;
}

bool parsePid(const char* name, std::int32_t& pid) {
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; name[i] >= '0' && name[i] <= '9' && i < 11; ++i) v = v * 10 + static_cast<std::uint64_t>(name[i] - '0');
    if (i == 0 || name[i] != '\0' || v == 0 || v > 0x7fffffff) return false;
    pid = static_cast<std::int32_t>(v);
    return true;
}

// The thread count (field 20) from the text that follows ppid (field 4); 1 when it cannot be read.
std::uint64_t threadsAfterPpid(std::string_view rest) {
    std::size_t i = 0;
    for (int field = 5;; ++field) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
        if (i == start) return 1;
        if (field == 20) return procfs::parseUnsigned(rest.substr(start, i - start)).value_or(1);
    }
}

// "pid (comm) S ppid ...": the command name may hold spaces and ")", so it ends at the last ")".
bool parseStatHead(std::string_view text, ProcessBasics& b) {
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
    std::size_t i = close + 1;
    auto skipSpaces = [&] {
        while (i < text.size() && text[i] == ' ') ++i;
    };
    skipSpaces();
    if (i >= text.size()) return false;
    const char state = text[i++];
    skipSpaces();
    std::int64_t ppid = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 11; ++i, ++digits)
        ppid = ppid * 10 + (text[i] - '0');
    if (digits == 0 || ppid > 0x7fffffff) return false;
    b.state = LinuxProcessInfo::stateFromStat(state, threadsAfterPpid(text.substr(i)));
    b.ppid = static_cast<std::int32_t>(ppid);
    b.comm.assign(text.substr(open + 1, close - open - 1));
    return true;
}

}  // namespace

std::optional<std::vector<ProcessBasics>> LinuxProcessInfo::listStates() {
    int rootFd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return std::nullopt;
    DIR* folder = ::fdopendir(rootFd);
    if (!folder) {
        ::close(rootFd);
        return std::nullopt;
    }
    std::vector<ProcessBasics> out;
    out.reserve(1024);
    char buf[4096];
    char name[32];
    bool failed = false;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (!entry) {
            failed = errno != 0;
            break;
        }
        std::int32_t pid = 0;
        if (!parsePid(entry->d_name, pid)) continue;
        std::snprintf(name, sizeof name, "%d/stat", static_cast<int>(pid));
        ssize_t n = readSmall(rootFd, name, buf, sizeof buf);
        if (n <= 0) continue;  // ended meanwhile
        ProcessBasics b;
        b.pid = pid;
        if (parseStatHead(std::string_view(buf, static_cast<std::size_t>(n)), b)) out.push_back(std::move(b));
    }
    ::closedir(folder);
    if (failed && out.empty()) return std::nullopt;
    return out;
}

}  // namespace platform
