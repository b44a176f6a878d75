// Signals through pidfds (and plain kill where pidfds are missing) reach a child of the test only while
// its start time is the expected one.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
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

}  // namespace
