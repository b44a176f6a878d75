#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "EndedLeaderChild.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Simulators/JobProbe.hpp"
#include "Support/Tools.hpp"
#include "TestSupport.hpp"
#include "linux/ProcessInfoLinux.hpp"
#include "sim/ProcessInfoSim.hpp"

using namespace mirat;

namespace {

using Signals = std::vector<std::pair<std::int32_t, int>>;

// Points ps at the fake tool, which prints `output`; records signals instead of sending them, and
// lets each test decide what happens while stopTree sleeps.
class JobProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        support::tools::setPath("ps", testsupport::testBinDir() + "/queue/ps");
        ::setenv("FAKE_PS_OUTPUT", (dir.path() + "/out").c_str(), 1);
        ::setenv("FAKE_PS_ARGS", (dir.path() + "/args").c_str(), 1);
        ::unsetenv("FAKE_PS_SLEEP");
        JobProbe::setSignalSender([this](std::int32_t pid, int sig) {
            std::lock_guard lock(mutex);
            signals.push_back({pid, sig});
            return 0;
        });
        ReadingSources::setProcessInfo(sim);
    }
    void TearDown() override {
        for (const char* v : {"FAKE_PS_OUTPUT", "FAKE_PS_ARGS", "FAKE_PS_SLEEP"}) ::unsetenv(v);
        support::tools::resetPaths();
        JobProbe::setSignalSender(nullptr);
        JobProbe::setSleeper(nullptr);
        ReadingSources::setProcessInfo(nullptr);
    }
    void psPrints(const std::string& text) { testsupport::writeText(dir.path() + "/out", text); }
    std::string psArguments() { return testsupport::readText(dir.path() + "/args"); }
    void process(std::int32_t pid, std::uint64_t startMicros) {
        platform::SimProcess p;
        p.basics = platform::ProcessBasics{pid, 1, 0, "p", startMicros / 1000000, startMicros, ""};
        sim->put(p);
    }

    testsupport::TempDir dir;
    std::shared_ptr<platform::SimProcessInfo> sim = std::make_shared<platform::SimProcessInfo>();
    std::mutex mutex;
    Signals signals;
};

}  // namespace

TEST_F(JobProbeTest, ParsersSplitOnSpacesOnly) {
    const std::string parents =
        "    1     0\n"
        "  200   1\n"
        "300\t1\n"             // a tab is no separator: one field
        "400 1 extra\n"        // three fields
        "\n"
        "+500 -1\n"
        "600 2147483648\n"     // out of 32 bits
        "0x10 1\n"
        "200 7\n";             // the later line wins
    EXPECT_EQ(parseParents(parents), (ParentMap{{1, 0}, {200, 7}, {500, -1}}));

    const std::string states =
        " 10  1 Ss\n"
        " 11 10 T\n"
        " 12 10 T+ extra field\n"
        " 13 10 TN\n"
        " 14 10 t\n"
        " 15 10 R+\n"
        " 16 10 U\n"
        " 17 x S\n"
        " 18 10\n";
    using P = std::pair<std::int32_t, bool>;
    EXPECT_EQ(parseStates(states), (ProcessStateMap{{10, P{1, false}},
                                                    {11, P{10, true}},
                                                    {12, P{10, true}},
                                                    {13, P{10, true}},
                                                    {14, P{10, false}},
                                                    {15, P{10, false}},
                                                    {16, P{10, false}}}));
    EXPECT_TRUE(parseParents("\xff\xfe 1\n").empty());
}

TEST_F(JobProbeTest, ListingsRunPsWithTheirArguments) {
    psPrints(" 5 1\n 6 5\n");
    EXPECT_EQ(processParents(), (ParentMap{{5, 1}, {6, 5}}));
    EXPECT_EQ(psArguments(), "-axo\npid=,ppid=\n");
    psPrints(" 5 1 S\n");
    EXPECT_EQ(processStates().size(), 1u);
    EXPECT_EQ(psArguments(), "-axo\npid=,ppid=,stat=\n");
}

TEST_F(JobProbeTest, RunPsTellsEmptyOutputFromNoOutput) {
    psPrints("");
    auto empty = runPS({"-x"}, 10);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
    EXPECT_TRUE(processParents().empty());

    ::setenv("FAKE_PS_SLEEP", "30", 1);
    EXPECT_FALSE(runPS({"-x"}, 0.2));
    ::unsetenv("FAKE_PS_SLEEP");

    support::tools::setPath("ps", dir.path() + "/missing-ps");
    EXPECT_FALSE(runPS({}, 10));
    EXPECT_TRUE(processParents().empty());
}

TEST_F(JobProbeTest, DescendantsBreadthFirst) {
    EXPECT_EQ(descendants(42, {}), std::vector<std::int32_t>{42});
    EXPECT_EQ(descendants(10, {{10, 11}, {11, 10}}), (std::vector<std::int32_t>{10, 11}));
    ParentMap tree{{2, 1}, {3, 2}, {4, 2}, {5, 3}, {6, 4}, {7, 99}};
    EXPECT_EQ(descendants(2, tree), (std::vector<std::int32_t>{2, 3, 4, 5, 6}));
}

TEST_F(JobProbeTest, TerminateTreeSignalsLeavesFirstThenWakesFromTheRoot) {
    terminateTree({5, 6, 7});
    EXPECT_EQ(signals, (Signals{{7, SIGTERM}, {6, SIGTERM}, {5, SIGTERM}, {5, SIGCONT}, {6, SIGCONT}, {7, SIGCONT}}));
    signals.clear();
    // 0, -1 and 1 would reach a whole group, every process, or init.
    terminateTree({-1, 0, 1});
    EXPECT_TRUE(signals.empty());
}

TEST_F(JobProbeTest, StopTree) {
    // Roots 0 and 1 get nothing, whatever the listing says.
    psPrints(" 5 1\n 6 0\n");
    JobProbe::stopTree(1, 0);
    JobProbe::stopTree(0, 0);
    EXPECT_TRUE(signals.empty());

    // Root 20 with child 21 and grandchild 22. During the grace: 21 exits and its pid is taken by an
    // unrelated process, and the root starts 23. Only the unchanged and the new ones are killed.
    process(20, 1000);
    process(21, 2000);
    process(22, 3000);
    psPrints("20 1\n21 20\n22 21\n");
    JobProbe::setSleeper([&](double grace) {
        EXPECT_EQ(grace, 2.5);
        EXPECT_EQ(signals.size(), 6u);
        process(21, 9999);
        process(23, 4000);
        psPrints("20 1\n21 20\n22 21\n23 20\n");
    });
    JobProbe::stopTree(20, 2.5);
    Signals kills(signals.begin() + 6, signals.end());
    EXPECT_EQ(kills, (Signals{{20, SIGKILL}, {22, SIGKILL}, {23, SIGKILL}}));

    // The root went during the grace: only what was recorded before the SIGTERM is considered.
    signals.clear();
    process(21, 2000);
    sim->remove(23);
    psPrints("20 1\n21 20\n");
    JobProbe::setSleeper([&](double) {
        sim->remove(20);
        process(24, 5000);
        psPrints("21 1\n24 20\n");
    });
    JobProbe::stopTree(20, 1);
    kills.assign(signals.begin() + 4, signals.end());
    EXPECT_EQ(kills, (Signals{{21, SIGKILL}}));
}

TEST_F(JobProbeTest, StartTimesComeFromTheProcessReadings) {
    process(30, 123456789);
    EXPECT_EQ(JobProbe::startTime(30), 123456789u);
    EXPECT_EQ(JobProbe::startTime(31), 0u);
    EXPECT_EQ(JobProbe::startTime(-4), 0u);
    // Exited and not yet reaped, or dying: no longer the process that started then.
    for (const auto state : {platform::ProcessState::zombie, platform::ProcessState::dead}) {
        platform::SimProcess ended;
        ended.basics = platform::ProcessBasics{32, 1, 0, "p", 5, 5000000, ""};
        ended.basics.state = state;
        sim->put(ended);
        EXPECT_EQ(JobProbe::startTime(32), 0u);
        EXPECT_FALSE(JobProbe::anyUnchanged({{32, 5000000}}));
    }
    JobProbe::StartTimes unreadable{{31, 0}};
    JobProbe::killUnchanged(unreadable);
    EXPECT_FALSE(JobProbe::anyUnchanged(unreadable));
    EXPECT_FALSE(JobProbe::anyUnchanged({}));
    EXPECT_TRUE(JobProbe::anyUnchanged({{31, 0}, {30, 123456789}}));
    EXPECT_TRUE(signals.empty());

    // On Linux: microseconds since 1970, the same on every read, and a start identity tied to the boot.
    auto procfs = std::make_shared<platform::LinuxProcessInfo>();
    ReadingSources::setProcessInfo(procfs);
    auto mine = JobProbe::startTime(::getpid());
    auto basics = procfs->basics(::getpid());
    ASSERT_TRUE(basics);
    EXPECT_EQ(mine, basics->startMicros);
    EXPECT_EQ(mine / 1000000, basics->startTime);
    EXPECT_EQ(JobProbe::startTime(::getpid()), mine);
    EXPECT_EQ(basics->startIdentity.find(':') != std::string::npos, !procfs->bootId().empty());
}

// What the simulator service's restart waits on: a process that has exited is gone before its parent
// reaps it; while a signal sender stands in for kill(2), it says which processes exist.
TEST(JobProbeLiveness, AnExitedProcessIsGoneBeforeItIsReaped) {
    const pid_t exited = ::fork();
    if (exited == 0) ::_exit(0);
    ASSERT_GT(exited, 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(exited), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(JobProbe::isLive(exited));
    EXPECT_TRUE(JobProbe::isLive(::getpid()));
    EXPECT_FALSE(JobProbe::isLive(0));

    JobProbe::setSignalSender([&](std::int32_t pid, int) {
        errno = pid == exited ? EPERM : ESRCH;
        return -1;
    });
    EXPECT_TRUE(JobProbe::isLive(exited));
    EXPECT_FALSE(JobProbe::isLive(::getpid()));
    JobProbe::setSignalSender(nullptr);
    EXPECT_EQ(::waitpid(exited, nullptr, WNOHANG), exited);
}

// A process whose main thread ended while another thread runs on is live, keeps the start time that
// guards the signals to it and its memory, until its last thread ends.
TEST(JobProbeLiveness, AProcessWhoseMainThreadEndedIsLiveAndKeepsItsStart) {
    ReadingSources::setProcessInfo(std::make_shared<platform::LinuxProcessInfo>());
    testsupport::EndedLeaderChild child;
    ASSERT_TRUE(child.ready());
    EXPECT_TRUE(JobProbe::isLive(child.pid()));
    const auto start = JobProbe::startTime(child.pid());
    EXPECT_NE(start, 0u);
    EXPECT_TRUE(JobProbe::anyUnchanged({{child.pid(), start}}));
    // Its memory is its other thread's.
    EXPECT_GE(JobProbe::footprint({child.pid()}), testsupport::EndedLeaderChild::kHeldBytes);

    ASSERT_TRUE(child.killLeavingUnreaped());
    EXPECT_FALSE(JobProbe::isLive(child.pid()));
    EXPECT_EQ(JobProbe::startTime(child.pid()), 0u);
    EXPECT_FALSE(JobProbe::anyUnchanged({{child.pid(), start}}));
    EXPECT_TRUE(child.reap());
    ReadingSources::setProcessInfo(nullptr);
}
