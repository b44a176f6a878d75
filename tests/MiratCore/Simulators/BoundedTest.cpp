#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "MiratCore/Simulators/Bounded.hpp"

using namespace mirat;

namespace {

// Gone, or a zombie nobody has collected yet: either way no longer running.
bool ended(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A SIGKILL takes effect when the process is next scheduled: on a busy machine allow it many seconds.
bool notRunning(int pid) {
    for (int i = 0; i < 2000; ++i) {
        if (ended(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

Bounded::Result sh(const std::string& script, double timeout) { return Bounded::run("/bin/sh", {"-c", script}, timeout); }

}  // namespace

TEST(Bounded, ReportsExitCodesSignalsAndOutput) {
    struct Case {
        const char* script;
        int status;
        const char* output;
        const char* errors;
    } cases[] = {
        {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
        {"kill -TERM $$", 143, "", ""},
        {"kill -KILL $$", 137, "", ""},
        {"cat; echo read-to-end", 0, "read-to-end\n", ""},  // stdin is /dev/null
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto r = sh(c.script, 30);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(r.errors, c.errors);
        EXPECT_FALSE(r.timedOut);
        EXPECT_FALSE(r.stuck);
        EXPECT_GT(r.pid, 0);
    }
}

TEST(Bounded, CollectsMoreThanAPipeHolds) {
    auto r = Bounded::run("/usr/bin/head", {"-c", "1048576", "/dev/zero"}, 30);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.size(), 1048576u);
}

TEST(Bounded, MissingProgramIsReportedInTheResult) {
    auto r = Bounded::run("/nonexistent/velko-tool", {"x"}, 5);
    EXPECT_EQ(r, (Bounded::Result{-1, "", "cannot start /nonexistent/velko-tool", false, false, 0}));
}

TEST(Bounded, DeadlineKillsTheWholeGroup) {
    // A zero bound kills at once.
    auto now = sh("sleep 30", 0);
    EXPECT_TRUE(now.timedOut);
    EXPECT_EQ(now.status, -1);
    EXPECT_FALSE(now.stuck);

    // The script never ends by itself, so the bound decides nothing by speed; it grows only when the
    // machine was too busy for the script to print its background pid before it was cut off.
    Bounded::Result late;
    for (double bound = 0.5; bound <= 8 && late.output.empty(); bound *= 2) late = sh("sleep 30 & echo $!; sleep 30", bound);
    EXPECT_TRUE(late.timedOut);
    EXPECT_FALSE(late.stuck);
    EXPECT_EQ(late.status, -1);
    ASSERT_FALSE(late.output.empty());
    EXPECT_TRUE(notRunning(std::stoi(late.output)));
    EXPECT_TRUE(notRunning(late.pid));
}

TEST(Bounded, ChildThatLeftTheGroupHoldingStdoutDoesNotHoldTheRun) {
    // The descendant sleeps an hour: a run that waited for it would never end.
    auto r = sh("setsid sleep 3600 & echo $!; exit 4", 60);
    EXPECT_EQ(r.status, 4);
    EXPECT_FALSE(r.timedOut);
    ASSERT_FALSE(r.output.empty());
    int holder = std::stoi(r.output);
    ASSERT_GT(holder, 1);
    ::kill(holder, SIGKILL);
}

TEST(Bounded, NoDescriptorOfTheCallerIsInherited) {
    int fd = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(fd, 3);
    auto r = sh("[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo leaked; exit 0", 10);
    ::close(fd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
}

TEST(Bounded, FailedWaitIsNotReportedAsSuccess) {
    // With SIGCHLD ignored the kernel collects the child itself, so waitpid fails.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &old);
    auto r = sh("exit 0", 10);
    ::sigaction(SIGCHLD, &old, nullptr);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, -1);
}
