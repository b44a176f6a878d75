// Signals through pidfds (and plain kill where pidfds are missing) reach a child of the test only while
// its start time is the expected one; priorities reach every thread of such a child.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "linux/ProcessControlLinux.hpp"
#include "linux/ProcessInfoLinux.hpp"

extern char** environ;

namespace {

using platform::SignalOutcome;

pid_t startSleeper() {
    std::vector<std::string> argv{"/bin/sleep", "1000"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    return pid;
}

// The terminating signal of a reaped child, 0 when it is still running (it is then killed and reaped).
int endOf(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return 0;
    }
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

class LinuxProcessControlTest : public ::testing::TestWithParam<bool> {};

TEST_P(LinuxProcessControlTest, SignalsOnlyTheProcessWithTheExpectedStartTime) {
    platform::LinuxProcessControl control(nullptr, GetParam());
    platform::LinuxProcessInfo info;

    pid_t child = startSleeper();
    ASSERT_GT(child, 0);
    auto basics = info.basics(child);
    ASSERT_TRUE(basics);

    // Another start time: a pid taken over by a later process is left alone.
    EXPECT_EQ(control.signal(child, basics->startTime + 1, SIGTERM), SignalOutcome::notThatProcess);
    EXPECT_EQ(control.signal(child, basics->startTime - 1, SIGTERM), SignalOutcome::notThatProcess);
    // A signal the kernel refuses is a refusal, not a missing process.
    EXPECT_EQ(control.signal(child, basics->startTime, 1000), SignalOutcome::refused);
    EXPECT_EQ(control.signal(child, basics->startTime, SIGTERM), SignalOutcome::signalled);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

    // Reaped: nothing to signal any more.
    EXPECT_EQ(control.signal(child, basics->startTime, SIGTERM), SignalOutcome::notThatProcess);
}

TEST_P(LinuxProcessControlTest, NeverSignalsAProcessGroup) {
    platform::LinuxProcessControl control(nullptr, GetParam());
    pid_t child = startSleeper();
    ASSERT_GT(child, 0);
    // 0 and -pgid would reach whole groups through kill; whatever start time is given, they are refused
    // as no process.
    for (std::int32_t pid : {0, -1, -static_cast<std::int32_t>(::getpgrp())})
        EXPECT_EQ(control.signal(pid, 0, SIGCONT), SignalOutcome::notThatProcess) << pid;
    EXPECT_EQ(endOf(child), 0);  // still running until the test ends it
}

INSTANTIATE_TEST_SUITE_P(PidfdAndPlainKill, LinuxProcessControlTest, ::testing::Values(true, false));

// ---- priorities ----

using Policy = platform::LinuxProcessControl::BackgroundPolicy;
using platform::Priority;

// A child with four threads, each at nice 5, that waits to be killed; each thread reports on a pipe
// once its nice value is set.
pid_t startThreadedChild() {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        const int out = ready[1];
        auto settle = [out] {
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 5);
            [[maybe_unused]] auto n = ::write(out, "x", 1);
            for (;;) ::pause();
        };
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) threads.emplace_back(settle);
        settle();
    }
    ::close(ready[1]);
    char c[4];
    std::size_t got = 0;
    while (pid > 0 && got < sizeof c) {
        auto n = ::read(ready[0], c + got, sizeof c - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (pid > 0 && got < sizeof c) {
        endOf(pid);
        pid = -1;
    }
    ::close(ready[0]);
    return pid;
}

std::vector<pid_t> threadsOf(pid_t pid) {
    std::vector<pid_t> out;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.') out.push_back(std::atoi(e->d_name));
        ::closedir(dir);
    }
    return out;
}

struct ThreadState {
    int policy;
    int ioClass;
    int nice;
    bool operator==(const ThreadState&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ThreadState& t) {
    return os << "policy " << t.policy << ", I/O class " << t.ioClass << ", nice " << t.nice;
}

ThreadState stateOf(pid_t tid) {
    int io = static_cast<int>(::syscall(SYS_ioprio_get, 1, tid));
    errno = 0;
    return {::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK, io >> 13, ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid))};
}

class LinuxPriorityTest : public ::testing::TestWithParam<Policy> {};

TEST_P(LinuxPriorityTest, BackgroundAndBackOnEveryThreadWithTheNiceValueKept) {
    const Policy policy = GetParam();
    const bool mayLeaveIdle = platform::LinuxProcessControl::backgroundPolicyOfThisProcess() == Policy::idle;
    platform::LinuxProcessControl control(nullptr, true, policy);
    platform::LinuxProcessInfo info;
    pid_t child = startThreadedChild();
    ASSERT_GT(child, 0);
    auto basics = info.basics(child);
    ASSERT_TRUE(basics);
    auto threads = threadsOf(child);
    ASSERT_EQ(threads.size(), 4u);

    EXPECT_EQ(control.setPriority(child, basics->startTime + 1, Priority::background), SignalOutcome::notThatProcess);
    for (pid_t tid : threads) EXPECT_EQ(stateOf(tid), (ThreadState{SCHED_OTHER, 0, 5})) << tid;

    EXPECT_EQ(control.setPriority(child, basics->startTime, Priority::background), SignalOutcome::signalled);
    const int background = policy == Policy::idle ? SCHED_IDLE : SCHED_BATCH;
    for (pid_t tid : threads) EXPECT_EQ(stateOf(tid), (ThreadState{background, 3, 5})) << tid;

    if (policy == Policy::idle && !mayLeaveIdle) {
        // Why the idle policy is only chosen with the right to leave it: the way back is refused.
        EXPECT_EQ(control.setPriority(child, basics->startTime, Priority::normal), SignalOutcome::refused);
    } else {
        EXPECT_EQ(control.setPriority(child, basics->startTime, Priority::normal), SignalOutcome::signalled);
        for (pid_t tid : threads) EXPECT_EQ(stateOf(tid), (ThreadState{SCHED_OTHER, 0, 5})) << tid;
    }
    EXPECT_EQ(endOf(child), 0);
    EXPECT_EQ(control.setPriority(child, basics->startTime, Priority::normal), SignalOutcome::notThatProcess);
}

INSTANTIATE_TEST_SUITE_P(IdleAndBatch, LinuxPriorityTest, ::testing::Values(Policy::idle, Policy::batch),
                         [](const auto& info) { return info.param == Policy::idle ? "Idle" : "Batch"; });

TEST(LinuxPriority, PidsOfGroupsAreNeverTouched) {
    platform::LinuxProcessControl control;
    for (std::int32_t pid : {0, -1, -static_cast<std::int32_t>(::getpgrp())})
        EXPECT_EQ(control.setPriority(pid, 0, Priority::background), SignalOutcome::notThatProcess) << pid;
}

TEST(LinuxPriority, RootChoosesTheIdlePolicy) {
    if (::geteuid() != 0) GTEST_SKIP() << "not root";
    EXPECT_EQ(platform::LinuxProcessControl::backgroundPolicyOfThisProcess(), Policy::idle);
}

}  // namespace
