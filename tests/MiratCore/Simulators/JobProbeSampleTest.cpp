/*
 * Checks how one sample of a running job is put together: the process tree under its root, the CPU
 * and disk totals, the size of its output files and whether it is being held. One test runs real
 * processes through the Linux source, while the others use simulated processes and a fake ps whose
 * text comes from a file. The third argument of sample() steers the held check: a set is taken as
 * the list of paused processes, and nullopt makes it consult the stored state of guest jobs and
 * the overload guard. The sources, tool paths and environment are shared by the process, so the
 * fixture sets them up and puts them back around each test.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "MiratCore/Advice/OverloadGuard.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Processes/GuestJobs.hpp"
#include "MiratCore/Simulators/JobProbe.hpp"
#include "Support/Files.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"
#include "TestSupport.hpp"
#include "linux/ProcessInfoLinux.hpp"
#include "sim/HostStatisticsSim.hpp"
#include "sim/ProcessInfoSim.hpp"

using namespace mirat;

namespace {

// Returns the state letter from /proc, or '?' when the process is gone or the line is too short.
// The search runs from the last ')' because the program name before it may itself contain
// brackets.
char stateOf(pid_t pid) {
    auto text = support::files::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return '?';
    auto close = text->rfind(')');
    return close == std::string::npos || close + 2 >= text->size() ? '?' : (*text)[close + 2];
}

// Waits (bounded) until `done` holds; the bound only keeps a broken run from hanging.
template <class F>
bool eventually(F done) {
    // At most 2,000 waits of 10 ms, about 20 s. The condition is tried once more after the last
    // wait, so a late success still counts.
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class JobProbeSampleTest : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        // A fixed uptime lets a test compare the sample's time exactly.
        host->uptimeSeconds = 1234.5;
        ReadingSources::setHostStatistics(host);
    }
    // Undoes the shared settings first and removes the temporary home last, since the fake ps
    // output lies inside it.
    void TearDown() override {
        ReadingSources::setProcessInfo(nullptr);
        ReadingSources::setHostStatistics(nullptr);
        support::tools::resetPaths();
        ::unsetenv("FAKE_PS_OUTPUT");
        TempHome::TearDown();
    }
    // ps prints `text` (nothing when empty).
    void fakePS(const std::string& text) {
        // The fake reads its text from the file at each call, so a test can change the listing
        // later by rewriting that file alone.
        support::tools::setPath("ps", testsupport::testBinDir() + "/queue/ps");
        testsupport::writeText(root + "/ps-out", text);
        ::setenv("FAKE_PS_OUTPUT", (root + "/ps-out").c_str(), 1);
    }
    std::shared_ptr<platform::SimHostStatistics> host = std::make_shared<platform::SimHostStatistics>();
};

}  // namespace

TEST_F(JobProbeSampleTest, RealTreeWithReapedChildrenAndAHeldProcess) {
    ReadingSources::setProcessInfo(std::make_shared<platform::LinuxProcessInfo>());
    const std::string marker = root + "/burned";
    // The subshell burns CPU and is reaped by the root before the root starts its long-lived child.
    const std::string script = "(i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done); : > '" + marker +
                               "'; sleep 60 & wait";
    auto started = support::spawn::startDetached("/bin/sh", {"-c", script});
    ASSERT_TRUE(started);
    const pid_t rootPid = *started;
    ASSERT_TRUE(eventually([&] { return support::files::exists(marker); }));
    pid_t sleeper = 0;
    ASSERT_TRUE(eventually([&] {
        // Exactly two processes means the subshell has been collected and the sleep has started.
        // The root comes first in the tree, so the sleeper is at index 1.
        auto tree = descendants(rootPid, processParents());
        if (tree.size() == 2) sleeper = tree[1];
        return sleeper > 0;
    }));

    // The empty set says that nothing is paused, which keeps any stored pause state out of this
    // sample.
    auto [sample, tree] = JobProbe::sample(rootPid, {}, std::set<std::int32_t>{});
    EXPECT_EQ(tree, (std::vector<std::int32_t>{rootPid, sleeper}));
    EXPECT_FALSE(sample.stopped);
    // No output descriptors were passed, so the size is absent rather than 0.
    EXPECT_FALSE(sample.outputBytes);
    EXPECT_EQ(sample.uptime, 1234.5);
    auto usage = ReadingSources::processInfo()->usage(rootPid);
    ASSERT_TRUE(usage && usage->childrenCpuNanos);
    EXPECT_GT(*usage->childrenCpuNanos, 0u);  // the subshell's work stays with its parent
    EXPECT_GE(sample.cpuNanos, *usage->childrenCpuNanos);
    EXPECT_GT(JobProbe::footprint(tree), 0u);

    ASSERT_EQ(::kill(sleeper, SIGSTOP), 0);
    // The signal takes effect a little after kill() returns, so the checks below wait for the
    // state to show it.
    ASSERT_TRUE(eventually([&] { return stateOf(sleeper) == 'T'; }));
    // Stopped, but held only when listed as paused: by the caller, or by a guest job.
    EXPECT_FALSE(JobProbe::sample(rootPid, {}, std::set<std::int32_t>{}).first.stopped);
    EXPECT_TRUE(JobProbe::sample(rootPid, {}, std::set<std::int32_t>{sleeper}).first.stopped);
    // With nullopt the stored state decides, and no guest job has been recorded yet, so the
    // stopped sleeper does not count as held.
    EXPECT_FALSE(JobProbe::sample(rootPid, {}, std::nullopt).first.stopped);
    GuestJobs::add(GuestJob(rootPid, "mini", "job", support::Date::now()));
    // The job has to be added before it can be marked as paused; the same call to sample() then
    // gives the opposite answer.
    GuestJobs::setPaused(rootPid, std::vector<std::int32_t>{sleeper}, "owner", support::Date::now());
    EXPECT_TRUE(JobProbe::sample(rootPid, {}, std::nullopt).first.stopped);

    ::kill(sleeper, SIGKILL);
    ::kill(rootPid, SIGKILL);
    ::kill(sleeper, SIGCONT);
}

TEST_F(JobProbeSampleTest, WithoutAListingOnlyTheRootIsCounted) {
    auto sim = std::make_shared<platform::SimProcessInfo>();
    platform::SimProcess p;
    p.basics = platform::ProcessBasics{100, 1, 0, "job", 1, 1000000, ""};
    p.usage = platform::ProcessUsage{};
    // The sample adds a process's own CPU time and that of its collected children, 5 + 7 = 12, and
    // likewise reads and writes, 10 + 20 = 30.
    p.usage->cpuNanos = 5;
    p.usage->childrenCpuNanos = 7;
    p.usage->diskReadBytes = 10;
    p.usage->diskWriteBytes = 20;
    sim->put(p);
    ReadingSources::setProcessInfo(sim);
    // An empty listing gives no parents to follow, so the tree is just the root.
    fakePS("");
    auto [sample, tree] = JobProbe::sample(100, {}, std::set<std::int32_t>{});
    EXPECT_EQ(tree, (std::vector<std::int32_t>{100}));
    EXPECT_EQ(sample.cpuNanos, 12u);
    EXPECT_EQ(sample.diskBytes, 30u);
    EXPECT_FALSE(sample.stopped);
    // Nothing can be checked, so a job while something is held counts as held.
    EXPECT_TRUE(JobProbe::sample(100, {}, std::set<std::int32_t>{555}).first.stopped);
}

TEST_F(JobProbeSampleTest, SimulatorTurnOfTheOverloadGuard) {
    ReadingSources::setProcessInfo(std::make_shared<platform::SimProcessInfo>());
    // The job 100 (parent 50) waits on the device whose tree the guard stopped (root 200).
    fakePS("100 50 S\n50 1 S\n200 1 T\n");
    OverloadGuard guard;
    guard.paused.push_back(OverloadGuard::Paused(200, "sim", {200}, 1, support::Date::now()));
    // Process 50, the parent of the job, waits for the device tree with root 200. As 200 is also
    // among the guard's paused entries, job 100 counts as held.
    guard.turnDevices = std::map<std::int32_t, std::vector<std::int32_t>>{{50, {200}}};
    // sample() finds the guard through this file in the store, so the changed guard below must be
    // written again to take effect.
    testsupport::writeText(store + "/guard.json", *guard.encode());
    EXPECT_TRUE(JobProbe::sample(100, {}, std::nullopt).first.stopped);
    // A caller's own paused set stands in for the guard's state.
    EXPECT_FALSE(JobProbe::sample(100, {}, std::set<std::int32_t>{200}).first.stopped);
    // 51 is not an ancestor of job 100, so the job is not waiting for its turn although 200 is
    // still paused.
    guard.turnDevices = std::map<std::int32_t, std::vector<std::int32_t>>{{51, {200}}};
    testsupport::writeText(store + "/guard.json", *guard.encode());
    EXPECT_FALSE(JobProbe::sample(100, {}, std::nullopt).first.stopped);
}

TEST_F(JobProbeSampleTest, OutputSizesCountRegularFilesOnly) {
    ReadingSources::setProcessInfo(std::make_shared<platform::SimProcessInfo>());
    fakePS("");
    testsupport::writeText(root + "/out.log", "12345");
    int file = ::open((root + "/out.log").c_str(), O_RDONLY);
    int dir = ::open(root.c_str(), O_RDONLY);
    int pipes[2];
    ASSERT_EQ(::pipe(pipes), 0);
    EXPECT_EQ(JobProbe::fileSize(file), 5u);
    EXPECT_FALSE(JobProbe::fileSize(dir));
    EXPECT_FALSE(JobProbe::fileSize(-1));
    // Only the regular file adds its 5 bytes; the directory, the pipe and the invalid descriptor
    // add nothing and do not spoil the sum.
    EXPECT_EQ(JobProbe::sample(100, {file, dir, pipes[0], -1}, std::set<std::int32_t>{}).first.outputBytes, 5u);
    // Descriptors were given but none can be measured, which yields 0. This differs from passing
    // none at all, where the size is absent.
    EXPECT_EQ(JobProbe::sample(100, {dir}, std::set<std::int32_t>{}).first.outputBytes, 0u);
    for (int fd : {file, dir, pipes[0], pipes[1]}) ::close(fd);
}

TEST_F(JobProbeSampleTest, SimulatorUseAsksForDevicesOnlyWhenNamed) {
    support::tools::setPath("ps", testsupport::testBinDir() + "/queue/ps");
    testsupport::writeText(root + "/ps-out", "make\n");
    ::setenv("FAKE_PS_OUTPUT", (root + "/ps-out").c_str(), 1);
    // Counts how often the device list is requested, so the test can show that the lookup is
    // skipped when no device is named.
    int asked = 0;
    auto known = [&] {
        ++asked;
        return std::map<std::string, std::string>{{"A1B2C3D4-0000-0000-0000-000000000001", "iPhone 15"}};
    };
    EXPECT_EQ(JobProbe::simulatorUse({}, known), (std::pair<bool, std::map<std::string, std::string>>{false, {}}));
    EXPECT_EQ(JobProbe::simulatorUse({7}, known).first, false);
    // The fake prints the same text for both listings: the tool's path, then its arguments.
    testsupport::writeText(root + "/ps-out", "  /Applications/Xcode.app/usr/bin/xcodebuild  \n");
    // The spaces around the path are ignored and its last part names the tool. No argument names a
    // device, so the use is reported with an empty map.
    EXPECT_EQ(JobProbe::simulatorUse({7, 8}, known), (std::pair<bool, std::map<std::string, std::string>>{true, {}}));
    EXPECT_EQ(asked, 0);
    testsupport::writeText(root + "/ps-out", "xcrun simctl boot a1b2c3d4-0000-0000-0000-000000000001\n");
    EXPECT_EQ(JobProbe::simulatorUse({7}, known).first, false);  // xcrun is no simulator tool
    // The first line now gives simctl as the tool and the second names the device. The lower-case
    // id matches the upper-case key, and the result keeps the key's spelling.
    testsupport::writeText(root + "/ps-out", "simctl\nxcrun simctl boot a1b2c3d4-0000-0000-0000-000000000001\n");
    auto [uses, devices] = JobProbe::simulatorUse({7}, known);
    EXPECT_TRUE(uses);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(devices, (std::map<std::string, std::string>{{"A1B2C3D4-0000-0000-0000-000000000001", "iPhone 15"}}));
}
