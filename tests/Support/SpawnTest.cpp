#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Support/Spawn.hpp"
#include "TestSupport.hpp"

namespace spawn = support::spawn;
using namespace std::chrono_literals;

namespace {

const std::string kSh = "/bin/sh";

spawn::Result sh(const std::string& script, std::chrono::milliseconds timeout = 10s,
                 const spawn::Options& options = {}) {
    return spawn::run(kSh, {"-c", script}, timeout, options);
}

// The process's state letter from /proc, or 0 when there is no such process.
char procState(int pid) {
    // Plain read(2): the process may vanish between open and read, which the stream reader throws on.
    std::string stat;
    int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return 0;
    stat.assign(buf, static_cast<size_t>(n));
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    return stat[close + 2];
}

// Waits (bounded) until the process is gone or only a zombie of someone else's.
bool becomesGone(int pid, bool zombieCounts) {
    for (int i = 0; i < 2000; ++i) {
        char s = procState(pid);
        if (s == 0 || (zombieCounts && s == 'Z')) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

int firstLineAsPid(const std::string& text) {
    std::istringstream in(text);
    int pid = 0;
    in >> pid;
    return pid;
}

// Runs `body` in a forked starter process, which reports through the descriptor it is given; what
// came first through it is returned (empty when nothing did). The starter is the caller's to reap.
std::string starterReport(const std::function<void(int reportFd)>& body, pid_t& starter) {
    int report[2];
    if (::pipe(report) != 0) return {};
    starter = ::fork();
    if (starter == 0) {
        ::close(report[0]);
        body(report[1]);
        ::_exit(0);
    }
    ::close(report[1]);
    char buffer[64];
    const ssize_t n = starter > 0 ? ::read(report[0], buffer, sizeof buffer) : -1;
    ::close(report[0]);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

TEST(Spawn, ReportsExitCodesAndSignals) {
    struct Case {
        const char* script;
        int exitCode;
        int signal;
    };
    const Case cases[] = {
        {"exit 0", 0, 0},
        {"exit 3", 3, 0},
        {"exit 255", 255, 0},
        {"kill -TERM $$", -1, SIGTERM},
        {"kill -KILL $$", -1, SIGKILL},
    };
    for (const auto& c : cases) {
        auto r = sh(c.script);
        EXPECT_TRUE(r.started) << c.script;
        EXPECT_FALSE(r.timedOut) << c.script;
        EXPECT_EQ(r.exitCode, c.exitCode) << c.script;
        EXPECT_EQ(r.signal, c.signal) << c.script;
        EXPECT_EQ(r.ok(), c.exitCode == 0) << c.script;
    }
}

TEST(Spawn, ReadsLargeStdoutAndStderrTogether) {
    // stderr is filled first: a reader that drains stdout to its end before looking at stderr
    // would wait forever for a child blocked on a full stderr pipe.
    auto r = sh("yes e | head -c 1048576 >&2; yes o | head -c 1048576; yes e | head -c 1000 >&2");
    ASSERT_TRUE(r.ok()) << r.error << r.stderrText.substr(0, 200);
    EXPECT_EQ(r.stdoutText.size(), 1048576u);
    EXPECT_EQ(r.stderrText.size(), 1048576u + 1000u);
    EXPECT_EQ(r.stdoutText.find_first_not_of("o\n"), std::string::npos);
    EXPECT_EQ(r.stderrText.find_first_not_of("e\n"), std::string::npos);
}

TEST(Spawn, FeedsInputWhileReadingOutput) {
    std::string input;
    for (int i = 0; i < 1 << 20; ++i) input.push_back(static_cast<char>('a' + i % 26));
    spawn::Options options;
    options.input = input;
    auto r = spawn::run("/bin/cat", {}, 10s, options);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.stdoutText, input);

    // A child that never reads its input must neither block us nor kill us with SIGPIPE.
    auto quitter = sh("echo gone", 10s, options);
    EXPECT_TRUE(quitter.ok());
    EXPECT_EQ(quitter.stdoutText, "gone\n");

    // Without input, stdin is /dev/null: reading it ends at once.
    auto r2 = sh("cat; readlink /proc/$$/fd/0");
    EXPECT_TRUE(r2.ok());
    EXPECT_EQ(r2.stdoutText, "/dev/null\n");
}

TEST(Spawn, DeadlineKillsTheWholeGroup) {
    // The script never ends by itself, so the deadline decides nothing by speed; it grows only when the
    // machine was too busy for the script to print its background pid before it was cut off.
    spawn::Result r;
    auto deadline = 200ms;
    auto elapsed = std::chrono::steady_clock::duration::zero();
    for (; deadline <= 6400ms && firstLineAsPid(r.stdoutText) <= 0; deadline *= 2) {
        auto started = std::chrono::steady_clock::now();
        r = sh("sleep 30 & echo $!; wait", deadline);
        elapsed = std::chrono::steady_clock::now() - started;
    }
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_LT(elapsed, deadline / 2 + 5s);
    int grandchild = firstLineAsPid(r.stdoutText);
    ASSERT_GT(grandchild, 0) << r.stdoutText;
    // Killed with its parent; whoever inherited it may leave a zombie for a moment.
    EXPECT_TRUE(becomesGone(grandchild, true)) << "grandchild " << grandchild << " still runs";
}

TEST(Spawn, ChildThatLeavesABackgroundProcessOnThePipesReturnsPromptly) {
    for (bool unlimited : {false, true}) {
        const std::string script = "sleep 30 & echo $!; echo done";
        auto started = std::chrono::steady_clock::now();
        auto r = unlimited ? spawn::runUnlimited(kSh, {"-c", script}) : sh(script, 30s);
        auto elapsed = std::chrono::steady_clock::now() - started;
        int grandchild = firstLineAsPid(r.stdoutText);
        if (grandchild > 0) ::kill(grandchild, SIGKILL);
        EXPECT_TRUE(r.ok()) << unlimited;
        EXPECT_FALSE(r.timedOut);
        EXPECT_NE(r.stdoutText.find("done\n"), std::string::npos) << r.stdoutText;
        EXPECT_LT(elapsed, 10s) << unlimited;
    }
}

TEST(Spawn, ChildThatClosesItsOutputStillHasItsDeadline) {
    auto r = sh("exec >&- 2>&-; sleep 30", 200ms);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);
}

TEST(Spawn, RunUnlimitedWaitsForTheChild) {
    auto r = spawn::runUnlimited(kSh, {"-c", "sleep 0.05; echo late; exit 4"});
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.stdoutText, "late\n");
}

TEST(Spawn, ProgramsThatCannotStart) {
    testsupport::TempDir dir;
    const std::string notExecutable = dir.path() + "/plain.txt";
    testsupport::writeText(notExecutable, "#!/bin/sh\necho hi\n");
    struct Case {
        std::string path;
        std::string errorPart;
    };
    const Case cases[] = {
        {"/nonexistent/velko-tool", "No such file"},
        {notExecutable, "Permission denied"},
        {dir.path(), "Permission denied"},
        {"sh", "not an absolute path"},  // never looked up on PATH
        {"", "not an absolute path"},
    };
    for (const auto& c : cases) {
        auto r = spawn::run(c.path, {"-c", "true"}, 5s);
        EXPECT_FALSE(r.started) << c.path;
        EXPECT_FALSE(r.ok()) << c.path;
        EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << c.path << ": " << r.error;
        EXPECT_FALSE(spawn::startDetached(c.path, {}).has_value()) << c.path;
    }
    spawn::Options missingFolder;
    missingFolder.workingDirectory = dir.path() + "/missing";
    auto r = sh("true", 5s, missingFolder);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.error.empty());
}

TEST(Spawn, ArgumentsArePassedVerbatim) {
    const std::vector<std::string> args = {"-c", "printf '[%s]' \"$@\"", "zero", "a b", "$HOME", "'q'", "", "*"};
    auto r = spawn::run(kSh, args, 5s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.stdoutText, "[a b][$HOME]['q'][][*]");
}

TEST(Spawn, EnvironmentMergesOverTheCallersAndWorkingFolderApplies) {
    testsupport::TempDir dir;
    ::setenv("VELKO_SPAWN_INHERITED", "from parent", 1);
    ::setenv("VELKO_SPAWN_REPLACED", "old", 1);
    spawn::Options options;
    options.environment = {{"VELKO_SPAWN_REPLACED", "new value"}, {"VELKO_SPAWN_ADDED", "x=y"}};
    options.workingDirectory = dir.path();
    auto r = sh("printf '%s|%s|%s|' \"$VELKO_SPAWN_INHERITED\" \"$VELKO_SPAWN_REPLACED\" \"$VELKO_SPAWN_ADDED\";"
                "env | grep -c '^VELKO_SPAWN_REPLACED='; pwd -P",
                5s, options);
    ::unsetenv("VELKO_SPAWN_INHERITED");
    ::unsetenv("VELKO_SPAWN_REPLACED");
    ASSERT_TRUE(r.ok()) << r.stderrText;
    EXPECT_EQ(r.stdoutText, "from parent|new value|x=y|1\n" + dir.path() + "\n");

    spawn::Options bad;
    bad.environment = {{"A=B", "c"}};
    EXPECT_FALSE(sh("true", 5s, bad).started);
}

TEST(Spawn, ChildHasItsOwnGroupAndOnlyTheStandardDescriptors) {
    // A descriptor someone opened without close-on-exec must not reach the child.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    ::signal(SIGPIPE, SIG_IGN);  // an ignored SIGPIPE must not be passed on
    // The shell's own descriptors, looked up by number with built-ins alone: a listing by another
    // program would race with the shell's closing of that program's pipes.
    const std::string highest = std::to_string(std::max(64, leaky + 1));
    auto r = sh("set -- $(cat /proc/$$/stat | sed 's/.*) //'); echo \"$$ $3\";"
                "for n in $(seq 3 " + highest + "); do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; echo;"
                "grep SigIgn /proc/$$/status");
    ::signal(SIGPIPE, SIG_DFL);
    ::close(leaky);
    ASSERT_TRUE(r.ok()) << r.stderrText;
    std::istringstream lines(r.stdoutText);
    int pid = 0, pgid = 0;
    lines >> pid >> pgid;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(pid, pgid) << "the child leads its own process group";
    EXPECT_NE(pgid, ::getpgrp());
    std::string rest;
    std::getline(lines, rest);
    std::getline(lines, rest);
    EXPECT_EQ(rest, "") << "descriptors beyond the standard three";
    std::string sigIgn;
    std::getline(lines, sigIgn);
    auto mask = std::stoull(sigIgn.substr(sigIgn.find(':') + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << sigIgn;
}

TEST(Spawn, DetachedProgramRunsInItsOwnSessionAndIsReaped) {
    auto pid = spawn::startDetached("/bin/sleep", {"30"});
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(::getsid(*pid), *pid);
    char target[256] = {0};
    for (int fd : {0, 1, 2}) {
        std::string link = "/proc/" + std::to_string(*pid) + "/fd/" + std::to_string(fd);
        // The program may still be starting; its descriptors are set before exec either way.
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        ASSERT_GT(n, 0) << link;
        target[n] = 0;
        EXPECT_STREQ(target, "/dev/null") << fd;
    }
    ::kill(*pid, SIGTERM);
    // The background reaper collects it: not even a zombie stays.
    EXPECT_TRUE(becomesGone(*pid, false));
}

TEST(Spawn, DetachedProgramOutlivesItsStarter) {
    pid_t starter = -1;
    const std::string report = starterReport(
        [](int reportFd) {
            auto pid = spawn::startDetached("/bin/sleep", {"30"});
            const std::string value = std::to_string(pid.value_or(-1));
            (void)!::write(reportFd, value.data(), value.size());
        },
        starter);
    ASSERT_GE(starter, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    const int detached = firstLineAsPid(report);
    ASSERT_GT(detached, 0);
    char state = procState(detached);
    EXPECT_TRUE(state != 0 && state != 'Z') << "state " << state;
    EXPECT_EQ(::getsid(detached), detached);
    ::kill(detached, SIGKILL);
}

// Both ways of starting (the plain one and the one tied to its starter) hand the child the same
// descriptors: fed input, separate or merged errors, kept descriptors from 3 on and nothing else.
TEST(Spawn, BothStartsSetTheSameDescriptors) {
    for (const bool endWithCaller : {false, true}) {
        SCOPED_TRACE(endWithCaller ? "ending with its caller" : "plain");
        int kept[2];
        ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
        spawn::Options options;
        options.endWithCaller = endWithCaller;
        options.input = "fed\n";
        options.keepDescriptors = {kept[1]};
        auto r = sh("read line; set -- $(cat /proc/$$/stat | sed 's/.*) //'); echo \"$line $$ $3\"; echo oops >&2;"
                    "echo kept >&3; for n in $(seq 4 64); do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; exit 3",
                    10s, options);
        ::close(kept[1]);
        char buffer[64] = {0};
        const ssize_t n = ::read(kept[0], buffer, sizeof buffer - 1);
        ::close(kept[0]);
        ASSERT_TRUE(r.started) << r.error;
        EXPECT_EQ(r.exitCode, 3);
        std::istringstream out(r.stdoutText);
        std::string line;
        int pid = 0, pgid = 0;
        out >> line >> pid >> pgid;
        EXPECT_EQ(line, "fed");
        EXPECT_EQ(pid, pgid) << "the child leads its own process group";
        std::string rest;
        std::getline(out, rest);
        EXPECT_FALSE(std::getline(out, rest)) << "descriptors beyond the kept one: " << rest;
        EXPECT_EQ(r.stderrText, "oops\n");
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "kept\n");

        options = {};
        options.endWithCaller = endWithCaller;
        options.mergeErrors = true;
        r = sh("echo a; echo b >&2; echo c", 10s, options);
        EXPECT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.stdoutText, "a\nb\nc\n");
        EXPECT_EQ(r.stderrText, "");

        testsupport::TempDir dir;
        const std::string notExecutable = dir.path() + "/plain.txt";
        testsupport::writeText(notExecutable, "#!/bin/sh\necho hi\n");
        for (const auto& [path, errorPart] : {std::pair<std::string, std::string>{"/nonexistent/velko-tool", "No such file"},
                                              {notExecutable, "Permission denied"}}) {
            r = spawn::run(path, {}, 5s, options);
            EXPECT_FALSE(r.started) << path;
            EXPECT_NE(r.error.find("cannot start " + path + ": " + errorPart), std::string::npos) << r.error;
        }
    }
}

TEST(Spawn, ChildEndingWithItsCallerIsKilledWhenTheCallerIs) {
    pid_t starter = -1;
    const std::string report = starterReport(
        [](int reportFd) {
            spawn::Options options;
            options.endWithCaller = true;
            options.keepDescriptors = {reportFd};
            spawn::runUnlimited(kSh, {"-c", "echo $$ >&3; exec sleep 30"}, options);
        },
        starter);
    ASSERT_GE(starter, 0);
    ::kill(starter, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    const int child = firstLineAsPid(report);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(becomesGone(child, true));
}
