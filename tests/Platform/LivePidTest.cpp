// Whether a pid names a process that runs: signal 0, and the state of the process, since a process
// that has exited still answers signal 0 until its parent reaps it.
#include "platform/LivePid.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "EndedLeaderChild.hpp"
#include "linux/ProcessInfoLinux.hpp"

namespace {

// A child of the test that has exited and that nobody has reaped yet: waitid with WNOWAIT returns once
// it has exited and leaves it to be reaped.
pid_t exitedChild() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    siginfo_t info{};
    if (child > 0) ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    return child;
}

// A child that runs until it is killed, under a name that holds the parenthesis and state letter a
// careless reader of /proc/<pid>/stat would take for the state.
pid_t runningChild(const char* name) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_NAME, name);
        for (;;) ::pause();
    }
    return child;
}

void reap(pid_t child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(LivePid, NoProcessGroupsAndThisProcessRuns) {
    for (std::int32_t pid : {0, -1, -::getpid()}) EXPECT_FALSE(platform::isLivePid(pid)) << pid;
    EXPECT_TRUE(platform::isLivePid(::getpid()));
    // Another user's process when the test does not run as root: signal 0 is refused, and it runs.
    EXPECT_TRUE(platform::isLivePid(1));
}

TEST(LivePid, AChildRunsUntilItExitsNotUntilItIsReaped) {
    for (const char* name : {"plain", "a) Z (b", ") X"}) {
        SCOPED_TRACE(name);
        const pid_t child = runningChild(name);
        ASSERT_GT(child, 0);
        EXPECT_TRUE(platform::isLivePid(child));
        reap(child);
        EXPECT_FALSE(platform::isLivePid(child));
    }

    const pid_t exited = exitedChild();
    ASSERT_GT(exited, 0);
    ASSERT_EQ(::kill(exited, 0), 0) << "an exited child that is not reaped still answers signal 0";
    EXPECT_FALSE(platform::isLivePid(exited));
    int status = -1;
    EXPECT_EQ(::waitpid(exited, &status, WNOHANG), exited) << "the test took nothing from its parent";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(platform::isLivePid(exited));
}

// A process whose main thread ended while another thread runs on shows its leader as a zombie; every
// reader of the process's state counts it as running until its last thread ends, and as ended then,
// while it waits to be reaped.
TEST(LivePid, AProcessWhoseMainThreadEndedRunsUntilItsLastThreadEnds) {
    platform::LinuxProcessInfo info;
    const auto isZombieOrDead = [](platform::ProcessState s) {
        return s == platform::ProcessState::zombie || s == platform::ProcessState::dead;
    };
    const std::vector<std::pair<const char*, std::function<bool(pid_t)>>> readers = {
        {"live pid", [](pid_t pid) { return platform::isLivePid(pid); }},
        {"basics",
         [&](pid_t pid) {
             auto b = info.basics(pid);
             return b && !isZombieOrDead(b->state);
         }},
        {"state list",
         [&](pid_t pid) {
             auto list = info.listStates();
             if (!list) return false;
             auto it = std::find_if(list->begin(), list->end(), [&](const auto& b) { return b.pid == pid; });
             return it != list->end() && !isZombieOrDead(it->state);
         }},
    };

    testsupport::EndedLeaderChild child;
    ASSERT_TRUE(child.ready()) << "state " << child.stat().first << ", threads " << child.stat().second;
    const pid_t pid = child.pid();
    ASSERT_EQ(::kill(pid, 0), 0);
    for (const auto& [name, runs] : readers) EXPECT_TRUE(runs(pid)) << name;

    ASSERT_TRUE(child.killLeavingUnreaped());
    for (const auto& [name, runs] : readers) EXPECT_FALSE(runs(pid)) << name << ", exited and not reaped";
    EXPECT_TRUE(child.reap()) << "the readers took nothing from the parent";
    EXPECT_FALSE(platform::isLivePid(pid));
}

}  // namespace
