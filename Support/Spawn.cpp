#include "Support/Spawn.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Support/Files.hpp"

extern char** environ;

namespace support::spawn {
namespace {

using Clock = std::chrono::steady_clock;

// Once the child has exited, whatever still holds its pipes (a grandchild left running in the
// background) gets this long of silence, and at most the second figure in all, before we stop reading.
constexpr auto kIdleAfterExit = std::chrono::milliseconds(100);
constexpr auto kDrainAfterExit = std::chrono::milliseconds(2000);

using Fd = support::files::Descriptor;

struct Pipe {
    Fd read, write;
};

bool makePipe(Pipe& p) {
    int fds[2];
    // Close-on-exec on both ends: other threads spawning at the same time must not inherit them.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.read = Fd(fds[0]);
    p.write = Fd(fds[1]);
    return true;
}

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string errorText(const std::string& path, int err) {
    return "cannot start " + path + ": " + std::strerror(err);
}

// The caller's environment with the option's entries merged over it.
bool buildEnvironment(const std::map<std::string, std::string>& extra, std::vector<std::string>& out,
                      std::string& error) {
    for (const auto& [key, value] : extra) {
        if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos ||
            value.find('\0') != std::string::npos) {
            error = "invalid environment entry \"" + key + "\"";
            return false;
        }
    }
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        std::string key(entry.substr(0, eq));
        if (extra.count(key)) continue;
        out.emplace_back(entry);
    }
    for (const auto& [key, value] : extra) out.push_back(key + "=" + value);
    return true;
}

bool validArguments(const std::string& path, const std::vector<std::string>& args, std::string& error) {
    if (path.empty() || path.front() != '/') {
        error = "cannot start \"" + path + "\": not an absolute path";
        return false;
    }
    auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    if (hasNul(path)) {
        error = "cannot start: the path holds a NUL byte";
        return false;
    }
    for (const auto& a : args) {
        if (hasNul(a)) {
            error = "cannot start " + path + ": an argument holds a NUL byte";
            return false;
        }
    }
    return true;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Signals an ignoring caller would otherwise pass on to the child through exec.
constexpr int kResetSignals[] = {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1,
                                 SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU, SIGXFSZ};

void resetSignals(posix_spawnattr_t& attr) {
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : kResetSignals) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr, &mask);
}

struct Spawned {
    pid_t pid = -1;
    Fd out, err, in;
};

// What the child's descriptors become: -1 is /dev/null (for the fork below, in `stdinFd` only).
struct ChildFiles {
    int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
    const std::vector<int>* keep = nullptr;
};

// posix_spawn cannot ask for a parent-death signal: this starts the child by fork, and between fork
// and exec calls only what is safe there. 0 or an errno, the exec's included.
int forkEndingWithCaller(const std::string& path, char* const argv[], char* const envp[], const ChildFiles& files,
                         const std::string& workingDirectory, pid_t& pid) {
    Pipe report;
    if (!makePipe(report)) return errno;
    const pid_t caller = ::getpid();
    struct rlimit limit {};
    const int highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                                limit.rlim_cur < 1048576
                            ? static_cast<int>(limit.rlim_cur)
                            : 65536;
    const int keepCount = files.keep ? static_cast<int>(files.keep->size()) : 0;
    const int reportFd = report.write.get();
    const pid_t child = ::fork();
    if (child < 0) return errno;
    if (child == 0) {
        auto fail = [reportFd](int error) {
            while (::write(reportFd, &error, sizeof error) < 0 && errno == EINTR) {}
            ::_exit(127);
        };
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int sig : kResetSignals) ::sigaction(sig, &standard, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::setpgid(0, 0) != 0) fail(errno);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
        if (::getppid() != caller) ::_exit(127);  // ended before the signal was asked for
        // Every descriptor is moved above the ones it will take first, so no dup2 overwrites another.
        const int above = 3 + keepCount + 3;
        auto lift = [&](int fd) {
            if (fd < 0) return fd;
            const int lifted = ::fcntl(fd, F_DUPFD, above);
            if (lifted < 0) fail(errno);
            return lifted;
        };
        int in = files.stdinFd >= 0 ? lift(files.stdinFd) : ::open("/dev/null", O_RDONLY);
        if (in < 0) fail(errno);
        const int out = lift(files.stdoutFd), err = lift(files.stderrFd);
        int kept[64];
        for (int i = 0; i < keepCount && i < 64; ++i) kept[i] = lift((*files.keep)[i]);
        if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0)
            fail(errno);
        for (int i = 0; i < keepCount && i < 64; ++i)
            if (::dup2(kept[i], 3 + i) < 0) fail(errno);
        const int first = 3 + keepCount;
#ifdef SYS_close_range
        if (::syscall(SYS_close_range, first, reportFd - 1, 0) != 0 ||
            ::syscall(SYS_close_range, reportFd + 1, ~0U, 0) != 0)
#endif
            for (int fd = first; fd < highest; ++fd)
                if (fd != reportFd) ::close(fd);
        if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0) fail(errno);
        ::execve(path.c_str(), argv, envp);
        fail(errno);
    }
    report.write.reset();
    int error = 0;
    ssize_t n;
    while ((n = ::read(report.read.get(), &error, sizeof error)) < 0 && errno == EINTR) {}
    if (n == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        return error;
    }
    pid = child;
    return 0;
}

// Starts the child by posix_spawn, in a new session when `detached`, else in a group of its own. 0 or
// an errno.
int spawnPosix(const std::string& path, char* const argv[], char* const envp[], const ChildFiles& files,
               const std::string& workingDirectory, bool detached, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto onto = [&actions](int fd, int target, int flags) {
        if (fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, fd, target);
        } else {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
        }
    };
    onto(files.stdinFd, STDIN_FILENO, O_RDONLY);
    onto(files.stdoutFd, STDOUT_FILENO, O_WRONLY);
    onto(files.stderrFd, STDERR_FILENO, O_WRONLY);
    const std::size_t keepCount = files.keep ? files.keep->size() : 0;
    for (std::size_t i = 0; i < keepCount; ++i)
        posix_spawn_file_actions_adddup2(&actions, (*files.keep)[i], static_cast<int>(3 + i));
    // Descriptors opened elsewhere without close-on-exec must not leak into the child either.
    posix_spawn_file_actions_addclosefrom_np(&actions, static_cast<int>(3 + keepCount));
    if (!workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (detached) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    resetSignals(attr);

    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

// Starts the child with stdout/stderr on pipes (or /dev/null when `detached`), stdin from /dev/null
// or a pipe. Fills result.started / result.error.
bool spawnChild(const std::string& path, const std::vector<std::string>& args, const Options& options,
                bool detached, Spawned& spawned, std::string& error, bool* noPipes = nullptr) {
    if (!validArguments(path, args, error)) return false;
    std::vector<std::string> envStrings;
    if (!buildEnvironment(options.environment, envStrings, error)) return false;
    if (!options.workingDirectory.empty()) {
        struct stat st {};
        if (::stat(options.workingDirectory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            error = "cannot start " + path + ": working folder " + options.workingDirectory + " is missing";
            return false;
        }
    }

    std::vector<std::string> argStrings;
    argStrings.reserve(args.size() + 1);
    argStrings.push_back(path);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    auto argv = pointers(argStrings);
    auto envp = pointers(envStrings);

    Pipe outPipe, errPipe, inPipe;
    bool feedInput = !detached && options.input.has_value();
    bool ownErrPipe = !detached && !options.mergeErrors;
    if ((!detached && (!makePipe(outPipe) || (ownErrPipe && !makePipe(errPipe)))) ||
        (feedInput && !makePipe(inPipe))) {
        error = errorText(path, errno);
        if (noPipes) *noPipes = true;
        return false;
    }

    ChildFiles files;
    files.stdinFd = feedInput ? inPipe.read.get() : -1;
    if (!detached) {
        files.stdoutFd = outPipe.write.get();
        files.stderrFd = (ownErrPipe ? errPipe : outPipe).write.get();
    }
    files.keep = &options.keepDescriptors;
    pid_t pid = -1;
    const int rc = options.endWithCaller && !detached
                       ? forkEndingWithCaller(path, argv.data(), envp.data(), files, options.workingDirectory, pid)
                       : spawnPosix(path, argv.data(), envp.data(), files, options.workingDirectory, detached, pid);
    if (rc != 0) {
        error = errorText(path, rc);
        return false;
    }
    spawned.pid = pid;
    spawned.out = std::move(outPipe.read);
    spawned.err = std::move(errPipe.read);
    spawned.in = std::move(inPipe.write);
    return true;
}

void recordStatus(int status, Result& result) {
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
}

// Non-blocking reap; true once the child is gone (also when someone else reaped it).
bool tryReap(pid_t pid, Result& result) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            recordStatus(status, result);
            return true;
        }
        if (r == 0) return false;
        if (errno == EINTR) continue;
        return true;  // ECHILD: SIGCHLD ignored by the application, the kernel reaped it
    }
}

void reapBlocking(pid_t pid, Result& result) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) {
            recordStatus(status, result);
            return;
        }
        if (r < 0 && errno == EINTR) continue;
        return;
    }
}

// A killed child that does not go (stuck in the kernel) is polled for a second, then handed to a
// background reaper so the caller can return.
void reapBounded(pid_t pid, Result& result) {
    for (int i = 0; i < 20; ++i) {
        if (tryReap(pid, result)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (tryReap(pid, result)) return;
    result.stuck = true;
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
}

// Writes to the stdin pipe without letting a child that closed it raise SIGPIPE in this process.
ssize_t writeNoSigpipe(int fd, const char* data, size_t size) {
    sigset_t pipeSet, oldMask, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigpending(&pending);
    bool alreadyPending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
    ssize_t n = ::write(fd, data, size);
    int savedErrno = errno;
    if (n < 0 && errno == EPIPE && !alreadyPending) {
        struct timespec zero {};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    errno = savedErrno;
    return n;
}

int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    (void)pid;
    return -1;
}

// SIGTERM to the group (when graceful) and half a second for the child to go, then SIGKILL to whatever
// of the group is left; the child is reaped unless it already was.
void stopGroup(pid_t pid, bool reaped, bool graceful, Result& result) {
    if (graceful) {
        ::kill(-pid, SIGTERM);
        auto until = Clock::now() + std::chrono::milliseconds(500);
        while (!reaped && Clock::now() < until) {
            if (tryReap(pid, result)) {
                reaped = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ::kill(-pid, SIGKILL);
    if (!reaped) reapBlocking(pid, result);
}

Result runWithDeadline(const std::string& path, const std::vector<std::string>& args,
                       std::optional<Clock::time_point> deadline, const Options& options) {
    Result result;
    Spawned child;
    if (!spawnChild(path, args, options, false, child, result.error, &result.noPipes)) return result;
    result.started = true;
    result.pid = child.pid;

    Fd pidFd(openPidFd(child.pid));
    setNonBlocking(child.out.get());
    setNonBlocking(child.err.get());
    std::string_view pendingInput;
    if (child.in) {
        setNonBlocking(child.in.get());
        pendingInput = *options.input;
        if (pendingInput.empty()) child.in.reset();
    }

    bool exited = false;
    Clock::time_point exitedAt{};
    char buffer[65536];

    for (;;) {
        auto now = Clock::now();
        bool outputPending = options.waitForOutputEnd && static_cast<bool>(child.out);
        if (deadline && now >= *deadline && (options.gracefulStop || exited) && (!exited || outputPending)) {
            stopGroup(child.pid, exited, options.gracefulStop, result);
            result.timedOut = true;
            break;
        }
        if (!exited && deadline && now >= *deadline) {
            // The whole group, so grandchildren holding the pipes go too; then reap.
            if (options.terminateBeforeKill) ::kill(child.pid, SIGTERM);
            ::kill(-child.pid, SIGKILL);
            if (options.killChildAfterGroup) ::kill(child.pid, SIGKILL);
            if (options.boundedReap) {
                reapBounded(child.pid, result);
            } else {
                reapBlocking(child.pid, result);
            }
            result.timedOut = true;
            break;
        }
        // Both pipes closed: done once the child is gone (a child that closed its outputs early is
        // still waited for under the deadline below).
        if (!child.out && !child.err && exited) break;
        if (exited && !outputPending) {
            auto drainEnd = exitedAt + kDrainAfterExit;
            if (deadline && *deadline < drainEnd) drainEnd = *deadline;
            if (now >= drainEnd) break;
        }

        pollfd fds[4];
        int count = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1, pidIdx = -1;
        if (child.out) { outIdx = count; fds[count++] = {child.out.get(), POLLIN, 0}; }
        if (child.err) { errIdx = count; fds[count++] = {child.err.get(), POLLIN, 0}; }
        if (child.in) { inIdx = count; fds[count++] = {child.in.get(), POLLOUT, 0}; }
        if (!exited && pidFd) { pidIdx = count; fds[count++] = {pidFd.get(), POLLIN, 0}; }

        // Without a pidfd the child's exit is noticed by polling waitpid at a short interval.
        Clock::duration wait = std::chrono::hours(1);
        if (deadline) wait = std::min(wait, *deadline - now);
        if (!exited && !pidFd) wait = std::min<Clock::duration>(wait, std::chrono::milliseconds(10));
        if (exited) wait = std::min<Clock::duration>(wait, kIdleAfterExit);
        int timeoutMs = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(std::max(wait, Clock::duration::zero())).count());

        int ready = ::poll(fds, count, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            // Should not happen; stop the child rather than spin.
            ::kill(-child.pid, SIGKILL);
            reapBlocking(child.pid, result);
            result.error = std::string("poll failed: ") + std::strerror(errno);
            break;
        }
        if (ready == 0 && exited && !outputPending) break;  // nothing more from whatever still holds the pipes

        auto drain = [&](int idx, Fd& fd, std::string& into) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            for (;;) {
                ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
                if (n > 0) {
                    into.append(buffer, static_cast<size_t>(n));
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
                fd.reset();  // end of file or a read error
                return;
            }
        };
        drain(outIdx, child.out, result.stdoutText);
        drain(errIdx, child.err, result.stderrText);

        if (inIdx >= 0 && fds[inIdx].revents) {
            if (fds[inIdx].revents & (POLLERR | POLLHUP)) {
                child.in.reset();
            } else {
                ssize_t n = writeNoSigpipe(child.in.get(), pendingInput.data(), pendingInput.size());
                if (n > 0) {
                    pendingInput.remove_prefix(static_cast<size_t>(n));
                    if (pendingInput.empty()) child.in.reset();
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    child.in.reset();  // the child stopped reading
                }
            }
        }

        bool checkExit = pidIdx >= 0 ? (fds[pidIdx].revents != 0) : !pidFd;
        if (!exited && checkExit && tryReap(child.pid, result)) {
            exited = true;
            exitedAt = Clock::now();
            child.in.reset();
        }
    }
    return result;
}

}  // namespace

Result run(const std::string& path, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
           const Options& options) {
    // A limit beyond any sensible run would overflow the clock; treat it as none.
    if (timeout > std::chrono::hours(24 * 365)) return runWithDeadline(path, args, std::nullopt, options);
    auto limit = std::max(timeout, std::chrono::milliseconds(0));
    return runWithDeadline(path, args, Clock::now() + limit, options);
}

Result runUnlimited(const std::string& path, const std::vector<std::string>& args, const Options& options) {
    return runWithDeadline(path, args, std::nullopt, options);
}

std::optional<int> startDetached(const std::string& path, const std::vector<std::string>& args,
                                 const Options& options) {
    Spawned child;
    std::string error;
    if (!spawnChild(path, args, options, true, child, error)) return std::nullopt;
    pid_t pid = child.pid;
    // Collects the exit status if the program ends while we still run, so it leaves no zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    return pid;
}

}  // namespace support::spawn
