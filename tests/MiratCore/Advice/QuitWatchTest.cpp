// Quit plans, and watching a process of the test end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <thread>

#include "Children.hpp"
#include "EndedLeaderChild.hpp"
#include "MiratCore/Advice/QuitPlan.hpp"
#include "MiratCore/Advice/QuitWatch.hpp"

using namespace mirat;

namespace {

TEST(QuitPlanTest, OnlyXcodesSimulatorShutsDownSimulators) {
    const std::vector<std::pair<std::string, QuitPlan>> cases{
        {"/Applications/Xcode.app/Contents/Developer/Applications/Simulator.app", QuitPlan::shutDownSimulators},
        {"/Applications/Simulator.app", QuitPlan::terminateApp},
        {"/Applications/Xcode.app/Contents/Developer/Applications/Simulator.app/", QuitPlan::terminateApp},
        {"/Applications/Xcode-beta.app/Contents/Developer/Applications/Simulator.app", QuitPlan::terminateApp},
        {"/Applications/Safari.app", QuitPlan::terminateApp},
    };
    for (const auto& [path, plan] : cases) EXPECT_EQ(QuitPlan::forBundlePath(path), plan) << path;
}

TEST(QuitWatchTest, RunningUntilReaped) {
    EXPECT_FALSE(QuitWatch::isRunning(0));
    EXPECT_FALSE(QuitWatch::isRunning(-1));
    EXPECT_TRUE(QuitWatch::isRunning(::getpid()));

    pid_t child = advicetest::startChild({"/bin/sleep", "1000"});
    ASSERT_GT(child, 0);
    EXPECT_TRUE(QuitWatch::isRunning(child));
    EXPECT_FALSE(QuitWatch::waitForExit(child, 0.3));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(QuitWatch::isRunning(child));
    EXPECT_TRUE(QuitWatch::waitForExit(child, 0));
    EXPECT_TRUE(QuitWatch::waitForExit(0, 100));
}

TEST(QuitWatchTest, WaitEndsWhenTheProcessEnds) {
    pid_t child = advicetest::startChild({"/bin/sleep", "0.5"});
    ASSERT_GT(child, 0);
    std::thread reaper([child] { ::waitpid(child, nullptr, 0); });
    // The limit is far away: only the process's end can make this true.
    EXPECT_TRUE(QuitWatch::waitForExit(child, 60));
    reaper.join();
}

// The caller's own child, ended but not reaped: the kernel still answers for it, its state tells.
TEST(QuitWatchTest, EndedButNotReapedHasEnded) {
    pid_t child = advicetest::startChild({"/bin/sleep", "0.3"});
    ASSERT_GT(child, 0);
    // Nobody reaps it while the watch waits: only its state can end the wait before the limit.
    EXPECT_TRUE(QuitWatch::waitForExit(child, 60));
    EXPECT_FALSE(QuitWatch::isRunning(child));
    // The watch took nothing from the parent: the child is still there to be reaped, and ended well.
    int status = -1;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A process whose main thread ended while another thread runs on has not quit; it has once its last
// thread ends, before it is reaped.
TEST(QuitWatchTest, AProcessWhoseMainThreadEndedRunsOn) {
    testsupport::EndedLeaderChild child;
    ASSERT_TRUE(child.ready());
    EXPECT_TRUE(QuitWatch::isRunning(child.pid()));
    EXPECT_FALSE(QuitWatch::waitForExit(child.pid(), 0.3));
    ASSERT_TRUE(child.killLeavingUnreaped());
    EXPECT_TRUE(QuitWatch::waitForExit(child.pid(), 60));
    EXPECT_FALSE(QuitWatch::isRunning(child.pid()));
    EXPECT_TRUE(child.reap());
}

TEST(QuitWatchTest, NegativeOrNotFiniteTimeoutChecksOnce) {
    pid_t child = advicetest::startChild({"/bin/sleep", "1000"});
    ASSERT_GT(child, 0);
    for (double timeout : {-1.0, std::nan("")}) EXPECT_FALSE(QuitWatch::waitForExit(child, timeout));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
