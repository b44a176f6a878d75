/*
 * Checks the process id that run reports, and that a child cut off at its deadline is collected.
 * The shell prints its own id, and exec keeps that id for sleep, so the output can be compared
 * with pid.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include "Support/Spawn.hpp"

namespace spawn = support::spawn;
using namespace std::chrono_literals;

TEST(SpawnBoundedReap, ReportsTheChildsPidAndReapsItAfterTheDeadline) {
    auto done = spawn::run("/bin/sh", {"-c", "echo $$"}, 10s);
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(std::to_string(done.pid) + "\n", done.stdoutText);
    EXPECT_FALSE(done.stuck);

    spawn::Options options;
    options.boundedReap = true;
    options.terminateBeforeKill = true;
    auto late = spawn::run("/bin/sh", {"-c", "echo $$; exec sleep 30"}, 300ms, options);
    EXPECT_TRUE(late.started);
    EXPECT_TRUE(late.timedOut);
    EXPECT_FALSE(late.stuck);
    EXPECT_EQ(std::to_string(late.pid) + "\n", late.stdoutText);
    // Reaped: no zombie is left behind under that pid.
    errno = 0;
    // Signal 0 only asks whether the process exists. A zombie would still count, so ESRCH shows it
    // was reaped.
    EXPECT_NE(::kill(late.pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);

    auto missing = spawn::run("/nonexistent/tool", {}, 1s, options);
    EXPECT_FALSE(missing.started);
    EXPECT_EQ(missing.pid, -1);
}
