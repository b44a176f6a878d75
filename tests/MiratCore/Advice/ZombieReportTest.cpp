// The zombie report: counted over a simulated process list, and once over this machine with the
// test's own unreaped children.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "Children.hpp"
#include "MiratCore/Advice/ZombieReport.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "Support/Json.hpp"
#include "sim/ProcessInfoSim.hpp"

namespace {

using namespace mirat;
using platform::ProcessState;

// Puts a simulated process list behind ZombieReport::scan. The source is shared by the whole test
// program, so TearDown has to take it out again.
class ZombieSim : public ::testing::Test {
protected:
    void SetUp() override {
        sim = std::make_shared<platform::SimProcessInfo>();
        ReadingSources::setProcessInfo(sim);
    }
    void TearDown() override { ReadingSources::setProcessInfo(nullptr); }

    void process(std::int32_t pid, std::int32_t ppid, const std::string& comm, ProcessState state = ProcessState::sleeping) {
        platform::SimProcess p;
        p.basics.pid = pid;
        p.basics.ppid = ppid;
        // Differs from comm on purpose: a report that took its parent names from here would fail
        // the comparisons.
        p.basics.name = comm + " (long name)";
        p.basics.comm = comm;
        p.basics.state = state;
        sim->put(p);
    }
    void zombies(std::int32_t parent, int count) {
        // Pids count up from 1000, clear of the small ones the tests pick by hand, so no zombie
        // replaces a parent.
        for (int i = 0; i < count; ++i) process(nextPid++, parent, "defunct", ProcessState::zombie);
    }

    std::shared_ptr<platform::SimProcessInfo> sim;
    std::int32_t nextPid = 1000;
};

TEST_F(ZombieSim, NoZombies) {
    process(1, 0, "launchd");
    process(2, 1, "sleeper", ProcessState::stopped);
    EXPECT_EQ(ZombieReport::scan(), ZombieReport{});
}

TEST_F(ZombieSim, TopThreeParentsOfAllZombies) {
    const std::int32_t parents[] = {10, 11, 12, 13, 14};
    const int counts[] = {2, 7, 1, 4, 5};
    for (int i = 0; i < 5; ++i) {
        process(parents[i], 1, "parent" + std::to_string(parents[i]));
        zombies(parents[i], counts[i]);
    }
    auto r = ZombieReport::scan();
    // 2 + 7 + 1 + 4 + 5 = 19: the count covers all five parents, while the list keeps the three
    // largest, biggest first.
    EXPECT_EQ(r.count, 19);
    EXPECT_EQ(r.parents, (std::vector<ZombieReport::Parent>{{11, "parent11", 7}, {14, "parent14", 5}, {13, "parent13", 4}}));
}

TEST_F(ZombieSim, ParentNamesFromCommRepairedOrUnknown) {
    zombies(77, 3);  // a parent that is not listed
    // The kernel cut the name inside "ж" (0xD0 0xB6).
    process(20, 1, std::string("process-\xD0", 9));
    zombies(20, 2);
    auto r = ZombieReport::scan();
    ASSERT_EQ(r.parents.size(), 2u);
    EXPECT_EQ(r.parents[0], (ZombieReport::Parent{77, "?", 3}));
    // The lone first byte of the cut letter becomes U+FFFD, which makes the name valid UTF-8
    // again.
    EXPECT_EQ(r.parents[1].name, "process-\xEF\xBF\xBD");
    EXPECT_TRUE(support::json::encodeValue(r));  // the store can write it

    // The zombies are still in the simulation, but a failed listing gives an empty report instead
    // of an error or a partial count.
    sim->failListStates(true);
    EXPECT_EQ(ZombieReport::scan(), ZombieReport{});
}

TEST(ZombieReport, JsonKeys) {
    ZombieReport r{4, {{12, "make", 4}}};
    EXPECT_EQ(*support::json::encodeValue(r), R"({"count":4,"parents":[{"count":4,"name":"make","pid":12}]})");
    EXPECT_EQ(support::json::decode<ZombieReport>(*support::json::encodeValue(r)), r);
}

TEST(ZombieReport, OwnUnreapedChildrenOnThisMachine) {
    ReadingSources::setProcessInfo(std::make_shared<platform::LinuxProcessInfo>());
    constexpr int kChildren = 4;
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = advicetest::startChild({"/bin/true"});
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    // Until reaped, each is a zombie of this process.
    const bool allZombies = advicetest::eventually([&] {
        siginfo_t info{};
        for (pid_t pid : children) {
            // With WNOHANG, waitid also returns 0 when the child has not ended yet, and si_pid
            // then stays 0. Clearing it keeps the previous child's pid from being mistaken for an
            // answer.
            info.si_pid = 0;
            // WNOWAIT looks at the exit without collecting it; a plain wait would reap the child
            // and leave no zombie to count.
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid)
                return false;
        }
        return true;
    });
    ASSERT_TRUE(allZombies);

    auto r = ZombieReport::scan();
    std::ifstream commFile("/proc/self/comm");
    std::string comm;
    std::getline(commFile, comm);
    // Other processes on the machine may have zombies too, so the total has only a lower bound,
    // while this process's own entry must be exactly four.
    EXPECT_GE(r.count, kChildren);
    const ZombieReport::Parent self{::getpid(), comm, kChildren};
    EXPECT_NE(std::find(r.parents.begin(), r.parents.end(), self), r.parents.end()) << ::testing::PrintToString(r.count);

    // Reaped at the end, since the scan needs them unreaped and they would otherwise stay zombies
    // for the tests that follow.
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    ReadingSources::setProcessInfo(nullptr);
}

}  // namespace
