#include "linux/ProcessControlLinux.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

LinuxProcessControl::LinuxProcessControl(std::shared_ptr<ProcessInfo> startTimes, bool usePidfd)
    : startTimes_(startTimes ? std::move(startTimes) : std::make_shared<LinuxProcessInfo>()), usePidfd_(usePidfd) {}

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
