#include "linux/ProcessControlLinux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "linux/ProcessInfoLinux.hpp"

namespace platform {

namespace {

int openPidFd(std::int32_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int sendThroughPidFd(int fd, int sig) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
#else
    (void)fd;
    (void)sig;
    errno = ENOSYS;
    return -1;
#endif
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// A pidfd turns readable once its process has ended.
bool hasEnded(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// The I/O priority calls have no glibc wrapper; the values are the kernel's (linux/ioprio.h).
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassRealTime = 1;
constexpr int kIoprioClassIdle = 3;

int ioprioGet(pid_t tid) { return static_cast<int>(::syscall(SYS_ioprio_get, kIoprioWhoProcess, tid)); }
int ioprioSet(pid_t tid, int value) {
    return static_cast<int>(::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, value));
}

// The thread ids of the process, nothing when its task folder cannot be read (it has ended).
std::optional<std::vector<pid_t>> threadsOf(std::int32_t pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!dir) return std::nullopt;
    std::vector<pid_t> tids;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long tid = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && tid > 0) tids.push_back(static_cast<pid_t>(tid));
    }
    ::closedir(dir);
    return tids;
}

enum class ThreadResult { set, gone, refused };

ThreadResult failure() { return errno == ESRCH ? ThreadResult::gone : ThreadResult::refused; }

bool isRealTime(int policy) {
#ifdef SCHED_DEADLINE
    if (policy == SCHED_DEADLINE) return true;
#endif
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

ThreadResult applyToThread(pid_t tid, Priority priority, LinuxProcessControl::BackgroundPolicy background) {
    int current = ::sched_getscheduler(tid);
    if (current < 0) return failure();
    // An unprivileged caller may not clear reset-on-fork, so it is carried over.
    const int keep = current & SCHED_RESET_ON_FORK;
    current &= ~SCHED_RESET_ON_FORK;
    sched_param param{};
    param.sched_priority = 0;
    if (priority == Priority::background) {
        int policy = background == LinuxProcessControl::BackgroundPolicy::idle ? SCHED_IDLE : SCHED_BATCH;
        if (current != policy && ::sched_setscheduler(tid, policy | keep, &param) != 0) return failure();
        if (ioprioSet(tid, kIoprioClassIdle << kIoprioClassShift) != 0) return failure();
        return ThreadResult::set;
    }
    // Real-time threads were never lowered by background and are not ours to change.
    if (!isRealTime(current) && current != SCHED_OTHER &&
        ::sched_setscheduler(tid, SCHED_OTHER | keep, &param) != 0)
        return failure();
    int io = ioprioGet(tid);
    if (io < 0) return failure();
    if ((io >> kIoprioClassShift) != kIoprioClassRealTime && io != 0 && ioprioSet(tid, 0) != 0) return failure();
    return ThreadResult::set;
}

}  // namespace

LinuxProcessControl::LinuxProcessControl(std::shared_ptr<ProcessInfo> startTimes, bool usePidfd)
    : LinuxProcessControl(std::move(startTimes), usePidfd, backgroundPolicyOfThisProcess()) {}

LinuxProcessControl::LinuxProcessControl(std::shared_ptr<ProcessInfo> startTimes, bool usePidfd,
                                         BackgroundPolicy background)
    : startTimes_(startTimes ? std::move(startTimes) : std::make_shared<LinuxProcessInfo>()),
      usePidfd_(usePidfd),
      background_(background) {}

LinuxProcessControl::BackgroundPolicy LinuxProcessControl::backgroundPolicyOfThisProcess() {
    static const BackgroundPolicy policy = [] {
        // Leaving SCHED_IDLE needs CAP_SYS_NICE, or a nice limit that allows nice 0 (RLIMIT_NICE 20).
        __user_cap_header_struct header{};
        header.version = _LINUX_CAPABILITY_VERSION_3;
        header.pid = 0;
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) == 0 && (data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32))))
            return BackgroundPolicy::idle;
        rlimit limit{};
        if (::getrlimit(RLIMIT_NICE, &limit) == 0 && (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 20))
            return BackgroundPolicy::idle;
        return BackgroundPolicy::batch;
    }();
    return policy;
}

SignalOutcome LinuxProcessControl::setPriority(std::int32_t pid, std::uint64_t startTime, Priority priority) {
    if (pid <= 0) return SignalOutcome::notThatProcess;
    int fd = -1;
    if (usePidfd_) {
        fd = openPidFd(pid);
        if (fd < 0 && errno == ESRCH) return SignalOutcome::notThatProcess;
    }
    FdCloser closer{fd};
    auto basics = startTimes_->basics(pid);
    if (!basics || basics->startTime != startTime) return SignalOutcome::notThatProcess;

    // Threads started while the list is worked through inherit from their creator, which may not have
    // been changed yet: a few passes until no new thread shows up.
    std::set<pid_t> seen;
    bool anySet = false, anyRefused = false;
    for (int pass = 0; pass < 4; ++pass) {
        auto tids = threadsOf(pid);
        if (!tids) break;
        bool fresh = false;
        for (pid_t tid : *tids) {
            if (!seen.insert(tid).second) continue;
            fresh = true;
            switch (applyToThread(tid, priority, background_)) {
                case ThreadResult::set: anySet = true; break;
                case ThreadResult::refused: anyRefused = true; break;
                case ThreadResult::gone: break;
            }
        }
        if (!fresh) break;
    }
    // Without a pidfd to hold on to there is no telling a reused pid; with one, a process that ended
    // during the work means the threads changed may have belonged to its successor.
    if (fd >= 0 && hasEnded(fd)) return SignalOutcome::notThatProcess;
    if (anyRefused) return SignalOutcome::refused;
    return anySet ? SignalOutcome::signalled : SignalOutcome::notThatProcess;
}

SignalOutcome LinuxProcessControl::signal(std::int32_t pid, std::uint64_t startTime, int sig) {
    // 0 and negative pids name process groups for kill; never let one through.
    if (pid <= 0) return SignalOutcome::notThatProcess;
    int fd = -1;
    if (usePidfd_) {
        fd = openPidFd(pid);
        if (fd < 0 && errno == ESRCH) return SignalOutcome::notThatProcess;
    }
    auto basics = startTimes_->basics(pid);
    if (!basics || basics->startTime != startTime) {
        if (fd >= 0) ::close(fd);
        return SignalOutcome::notThatProcess;
    }
    int rc;
    int err;
    if (fd >= 0) {
        rc = sendThroughPidFd(fd, sig);
        err = errno;
        ::close(fd);
    } else {
        rc = ::kill(pid, sig);
        err = errno;
    }
    if (rc == 0) return SignalOutcome::signalled;
    return err == ESRCH ? SignalOutcome::notThatProcess : SignalOutcome::refused;
}

}  // namespace platform
