// The cheap pass over every process's state: a fixture copy of /proc, and this machine with the
// test's own zombie child.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "TestSupport.hpp"
#include "linux/ProcessInfoLinux.hpp"

// Checks that listStates() and basics() agree on a process's state and comm. Two tests write stat
// lines into a temporary folder and point a LinuxProcessInfo at it; basics() is asked only for
// pids that also got a status file. A table checks the mapping of state letters by itself. The
// last test reads the real process list, which has to be taken after its child has ended and
// before the child is reaped.
extern char** environ;

namespace {

using platform::LinuxProcessInfo;
using platform::ProcessBasics;
using platform::ProcessState;
using testsupport::writeText;

// The result points into the list, so it is valid only while that list lives unchanged. A missing
// pid gives nullptr, which is why callers assert before they dereference.
const ProcessBasics* find(const std::vector<ProcessBasics>& list, std::int32_t pid) {
    auto it = std::find_if(list.begin(), list.end(), [&](const ProcessBasics& b) { return b.pid == pid; });
    return it == list.end() ? nullptr : &*it;
}

TEST(ProcessStatesLinux, FixtureStatLines) {
    testsupport::TempDir dir;
    const std::string root = dir.path() + "/proc";
    // The name itself holds ") (" and a Z, so it has to end at the last closing parenthesis:
    // cutting at the first would give the name "odd" and the state "(".
    writeText(root + "/12/stat", "12 (odd) (Z name) Z 5 12 12 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n");
    writeText(root + "/13/stat", "13 (kworker-with-lo) R 1 13 13 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n");
    // The line stops after a few fields and the name ends in half a UTF-8 character; pid, name,
    // state and parent are enough for the list.
    writeText(root + "/14/stat", std::string("14 (cut\xD0) D 13 14 14\n"));
    writeText(root + "/15/stat", "garbage\n");
    // A state without a parent pid is too little, so this entry is left out.
    writeText(root + "/16/stat", "16 (no parent) S\n");
    std::filesystem::create_directories(root + "/17");  // ended: no stat
    writeText(root + "/self/stat", "13 (busy) R 1\n");
    writeText(root + "/0/stat", "0 (zero) R 1\n");

    LinuxProcessInfo info(root);
    auto list = info.listStates();
    ASSERT_TRUE(list);
    // Only 12, 13 and 14 count: self is no number, 0 is no process, and 15 to 17 have no usable
    // stat line.
    EXPECT_EQ(list->size(), 3u);
    const ProcessBasics* zombie = find(*list, 12);
    ASSERT_TRUE(zombie);
    EXPECT_EQ(zombie->state, ProcessState::zombie);
    EXPECT_EQ(zombie->ppid, 5);
    EXPECT_EQ(zombie->comm, "odd) (Z name");
    ASSERT_TRUE(find(*list, 13));
    EXPECT_EQ(find(*list, 13)->state, ProcessState::running);
    ASSERT_TRUE(find(*list, 14));
    EXPECT_EQ(find(*list, 14)->comm, std::string("cut\xD0"));  // raw bytes; readers repair them
    EXPECT_EQ(find(*list, 14)->state, ProcessState::diskWait);

    // A root that can't be read gives no list at all, which callers can tell from an empty one.
    EXPECT_FALSE(LinuxProcessInfo(dir.path() + "/missing").listStates());

    // The full record carries them too; comm stays the kernel's 15 bytes where the name is completed.
    for (const char* pid : {"12", "13"}) writeText(root + "/" + pid + "/status", "Name:\tx\nUid:\t0\t0\t0\t0\n");
    // The length of 39 keeps the zero bytes that separate the arguments; without it the string
    // would end at the first.
    writeText(root + "/13/cmdline", std::string("/usr/lib/kworker-with-long-name\0--flag\0", 39));
    auto twelve = info.basics(12);
    ASSERT_TRUE(twelve);
    EXPECT_EQ(twelve->state, ProcessState::zombie);
    EXPECT_EQ(twelve->comm, "odd) (Z name");
    auto thirteen = info.basics(13);
    ASSERT_TRUE(thirteen);
    // Argument 0's file name begins with the 15 bytes of comm, so it supplies the rest of the
    // name.
    EXPECT_EQ(thirteen->name, "kworker-with-long-name");
    EXPECT_EQ(thirteen->comm, "kworker-with-lo");
    EXPECT_EQ(thirteen->state, ProcessState::running);
}

// Z names an ended process only when no other thread of it runs on (thread count, field 20).
TEST(ProcessStatesLinux, AnEndedLeaderWithLiveThreadsIsNoZombie) {
    testsupport::TempDir dir;
    const std::string root = dir.path() + "/proc";
    struct Case {
        std::int32_t pid;
        const char* threads;  // nullptr: the line ends before the count
        ProcessState state;
    };
    // Only a readable count above one turns Z into unknown; a missing or unreadable count leaves
    // it a zombie.
    const Case cases[] = {{21, "1", ProcessState::zombie}, {22, "3", ProcessState::unknown},
                          {23, nullptr, ProcessState::zombie}, {24, "x", ProcessState::zombie}};
    for (const Case& c : cases) {
        const std::string pid = std::to_string(c.pid);
        // This ends at field 19, so the text appended next is field 20, the thread count, and 100
        // lands in field 22, the start time.
        std::string line = pid + " (lead er) Z 5 " + pid + " " + pid + " 0 -1 4194560 0 0 0 0 0 0 0 0 20 0";
        if (c.threads) line += std::string(" ") + c.threads + " 0 100 0 0";
        writeText(root + "/" + pid + "/stat", line + "\n");
        writeText(root + "/" + pid + "/status", "Name:\tx\nUid:\t0\t0\t0\t0\n");
    }
    LinuxProcessInfo info(root);
    auto list = info.listStates();
    ASSERT_TRUE(list);
    for (const Case& c : cases) {
        const ProcessBasics* fromList = find(*list, c.pid);
        ASSERT_TRUE(fromList) << c.pid;
        EXPECT_EQ(fromList->state, c.state) << c.pid;
        // The full record needs the whole line up to the start time.
        if (c.threads) {
            auto basics = info.basics(c.pid);
            ASSERT_TRUE(basics) << c.pid;
            EXPECT_EQ(basics->state, c.state) << c.pid;
        }
    }
}

TEST(ProcessStatesLinux, StateLetters) {
    const std::pair<char, ProcessState> letters[] = {
        {'R', ProcessState::running}, {'S', ProcessState::sleeping}, {'D', ProcessState::diskWait},
        {'T', ProcessState::stopped}, {'t', ProcessState::stopped},  {'I', ProcessState::idle},
        {'Z', ProcessState::zombie},  {'X', ProcessState::dead},     {'?', ProcessState::unknown},
    };
    // A letter alone carries no thread count, so Z maps to zombie here.
    for (const auto& [letter, state] : letters) EXPECT_EQ(LinuxProcessInfo::stateFromCode(letter), state) << letter;
}

TEST(ProcessStatesLinux, ThisMachineWithOwnZombie) {
    char truePath[] = "/bin/true";
    char* argv[] = {truePath, nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, truePath, nullptr, nullptr, argv, environ), 0);
    // Wait for it to end without reaping it.
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so its /proc entry stays in state Z until the waitpid at
    // the end.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);

    auto list = LinuxProcessInfo().listStates();
    ASSERT_TRUE(list);
    const ProcessBasics* self = find(*list, ::getpid());
    ASSERT_TRUE(self);
    std::ifstream commFile("/proc/self/comm");
    std::string comm;
    std::getline(commFile, comm);
    EXPECT_EQ(self->comm, comm);
    EXPECT_EQ(self->ppid, ::getppid());
    EXPECT_EQ(self->state, ProcessState::running);  // this thread is reading
    const ProcessBasics* zombie = find(*list, child);
    ASSERT_TRUE(zombie);
    EXPECT_EQ(zombie->state, ProcessState::zombie);
    EXPECT_EQ(zombie->ppid, ::getpid());
    ::waitpid(child, nullptr, 0);
}

}  // namespace
