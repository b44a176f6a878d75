// Simulator shutdown through fake tools, and killing simulator processes that are children of the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "Children.hpp"
#include "MiratCore/Advice/Simulators.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "Support/Tools.hpp"
#include "TestSupport.hpp"
#include "linux/ProcessControlLinux.hpp"
#include "sim/ProcessControlSim.hpp"
#include "sim/ProcessInfoSim.hpp"

using namespace mirat;
namespace fs = std::filesystem;

namespace simulatorstest {
namespace {

// Checks how simulators are shut down and killed without touching real ones. Shutdown runs with
// the xcrun path pointed at fake tools, and the returned success flag and message are compared.
// Killing takes its processes and its way of signalling from replaceable sources, which are
// simulated machines or, in one case, real children of the test. Tool paths, reading sources and
// the process table outlive a single test, so the fixtures set them up and put them back around
// each case.
const std::uint32_t me = ::getuid();

class ShutdownAllTest : public testsupport::TempHome {
protected:
    // The tool path is global, so it is reset here; otherwise a later test would still run this
    // case's fake xcrun.
    void TearDown() override {
        support::tools::resetPaths();
        TempHome::TearDown();
    }
    void useXcrun(const std::string& name) {
        support::tools::setPath("xcrun", testsupport::testBinDir() + "/advice/" + name);
    }
};

TEST_F(ShutdownAllTest, Done) {
    useXcrun("xcrun-done");
    EXPECT_EQ(Simulators::shutdownAll(30), (std::pair<bool, std::string>{true, "simctl shutdown all: done"}));
}

TEST_F(ShutdownAllTest, FailureKeepsTheFirst200CharactersOfOutputAndErrors) {
    useXcrun("xcrun-failing");
    // Trimmed, then cut after 150 "x" of its output and 50 of the two-code-point characters of its
    // errors, with nothing appended.
    std::string kept(150, 'x');
    // Each round adds an "e" and a combining accent: one visible character, two code points, three
    // bytes. 150 + 50 makes the 200 characters kept, so a limit counted in bytes or code points
    // would cut earlier and fail.
    for (int i = 0; i < 50; ++i) kept += "e\u0301";
    EXPECT_EQ(Simulators::shutdownAll(30),
              (std::pair<bool, std::string>{false, "simctl shutdown all failed: " + kept}));
}

TEST_F(ShutdownAllTest, HangIsEndedAtTheLimitInWholeSeconds) {
    useXcrun("xcrun-hang");
    // The fraction is dropped, not rounded: 1.7 becomes 1 in the message.
    EXPECT_EQ(Simulators::shutdownAll(1.7),
              (std::pair<bool, std::string>{
                  false, "simctl shutdown all did not finish in 1 s; a restart frees a hung simulator"}));
    // A negative limit counts as 0 seconds and still ends in the ordinary message.
    EXPECT_EQ(Simulators::shutdownAll(-4),
              (std::pair<bool, std::string>{
                  false, "simctl shutdown all did not finish in 0 s; a restart frees a hung simulator"}));
}

TEST_F(ShutdownAllTest, MissingTool) {
    support::tools::setPath("xcrun", root + "/no-xcrun");
    auto [ok, message] = Simulators::shutdownAll(30);
    EXPECT_FALSE(ok);
    // Searching backwards from position 0 can only match at the start, so this is a prefix check;
    // the system's error text follows it.
    EXPECT_EQ(message.rfind("xcrun not available: ", 0), 0u) << message;
    EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
}

ProcessReading reading(std::int32_t pid, std::uint32_t uid, const std::string& path, const std::string& name = "x") {
    ProcessReading r;
    r.pid = pid;
    r.uid = uid;
    r.path = path;
    r.name = name;
    r.startTime = 1000;
    return r;
}

// Path and user both have to fit. Pid 50 shows that CoreSimulator must be a whole folder name,
// since "CoreSimulatorTools" does not count, and pid 60 that an empty path is no match. 40 is the
// Simulator app itself, which lies outside such a folder.
TEST(SimulatorPids, UsersProcessesUnderCoreSimulatorAscending) {
    ProcessTable::Readings table;
    for (const auto& r : {
             reading(30, me, "/Library/Developer/CoreSimulator/Volumes/iOS/usr/libexec/launchd_sim"),
             reading(12, me, "/Users/a/Library/Developer/CoreSimulator/Devices/X/data/app"),
             reading(20, me + 1, "/Library/Developer/CoreSimulator/other"),
             reading(40, me, "/Applications/Simulator.app/Contents/MacOS/Simulator"),
             reading(50, me, "/opt/CoreSimulatorTools/bin"),
             reading(60, me, ""),
         })
        table[r.pid] = r;
    EXPECT_EQ(Simulators::processPids(table, me), (std::vector<std::int32_t>{12, 30}));
    // The user is the one passed in, not the one running the test.
    EXPECT_EQ(Simulators::processPids(table, me + 1), (std::vector<std::int32_t>{20}));
}

// Records the order of the signals it passes on.
class RecordingControl : public platform::ProcessControl {
public:
    explicit RecordingControl(std::shared_ptr<platform::ProcessControl> inner) : inner_(std::move(inner)) {}
    // The lock is held across the inner call, so the recorded order is also the order in which
    // signals are passed on. An entry is added before the outcome is known, so refused signals are
    // recorded too.
    platform::SignalOutcome signal(std::int32_t pid, std::uint64_t startTime, int sig) override {
        std::lock_guard lock(mutex_);
        signals.emplace_back(pid, sig);
        return inner_->signal(pid, startTime, sig);
    }
    std::vector<std::pair<std::int32_t, int>> signals;

private:
    std::shared_ptr<platform::ProcessControl> inner_;
    std::mutex mutex_;
};

// Replaces the global process sources for each case. Cases install their own sources after this
// setup, and teardown clears both and resets the process table before the temporary home is taken
// down.
class KillAllTest : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        ProcessTable::resetForTesting();
        // An empty simulated machine until a case installs its own: no case kills on this one by accident.
        auto empty = std::make_shared<platform::SimProcessInfo>();
        ReadingSources::setProcessInfo(empty);
        // Control and info share one simulated machine, so a signal acts on the same processes
        // that are read.
        ReadingSources::setProcessControl(std::make_shared<platform::SimProcessControl>(empty));
    }
    void TearDown() override {
        ReadingSources::setProcessControl(nullptr);
        ReadingSources::setProcessInfo(nullptr);
        ProcessTable::resetForTesting();
        TempHome::TearDown();
    }
};

TEST_F(KillAllTest, NothingFoundReturnsAtOnce) {
    auto sim = std::make_shared<platform::SimProcessInfo>();
    sim->put(10, 1, me, "Safari", 1000, platform::ProcessCommand{"/Applications/Safari.app/Contents/MacOS/Safari", {}});
    ReadingSources::setProcessInfo(sim);
    // With a limit of 60 seconds, a wait despite finding nothing would show as a very slow test.
    EXPECT_EQ(Simulators::killAll(60), (std::pair<int, int>{0, 0}));
}

TEST_F(KillAllTest, KillsLaunchdSimFirstAndWaitsForAllToGo) {
    // Copies of sleep under a CoreSimulator folder stand for the simulator's processes.
    const std::string bin = root + "/Developer/CoreSimulator/bin";
    fs::create_directories(bin);
    // Processes are recognised by the path of their executable, so running /bin/sleep from its
    // usual place would not be found.
    fs::copy_file("/bin/sleep", bin + "/sim_service");
    fs::copy_file("/bin/sleep", bin + "/launchd_sim");
    advicetest::Reaper reaper;
    // The service is started first and so normally has the lower pid; launchd_sim being signalled
    // first is then not just ascending pid order.
    pid_t service = advicetest::startChild({bin + "/sim_service", "1000"});
    pid_t launchd = advicetest::startChild({bin + "/launchd_sim", "1000"});
    ASSERT_GT(service, 0);
    ASSERT_GT(launchd, 0);

    auto tree = std::make_shared<advicetest::OwnTree>();
    // A child that has just been started may not show its new executable yet. Reading it too early
    // would give another path, and killAll would miss it.
    ASSERT_TRUE(advicetest::eventually([&] {
        auto a = tree->command(service), b = tree->command(launchd);
        return a && b && a->path == bin + "/sim_service" && b->path == bin + "/launchd_sim";
    }));
    ReadingSources::setProcessInfo(tree);
    auto control = std::make_shared<RecordingControl>(std::make_shared<platform::LinuxProcessControl>());
    ReadingSources::setProcessControl(control);

    // The pair holds the number of processes found and the number still there when the wait ends.
    EXPECT_EQ(Simulators::killAll(10), (std::pair<int, int>{2, 0}));
    EXPECT_EQ(control->signals, (std::vector<std::pair<std::int32_t, int>>{{launchd, SIGKILL}, {service, SIGKILL}}));
    EXPECT_TRUE(reaper.reaped(service));
    EXPECT_TRUE(reaper.reaped(launchd));
}

TEST_F(KillAllTest, PidTakenOverSinceTheReadIsNotKilled) {
    auto sim = std::make_shared<platform::SimProcessInfo>();
    const std::string path = "/Library/Developer/CoreSimulator/Volumes/iOS/usr/libexec/";
    sim->put(21, 1, me, "launchd_sim", 1000, platform::ProcessCommand{path + "launchd_sim", {}});
    sim->put(22, 21, me, "backboardd", 1000, platform::ProcessCommand{path + "backboardd", {}});
    auto control = std::make_shared<platform::SimProcessControl>(sim);
    // Pid 22 ends and a new process takes it over between the read and the signal.
    control->setBeforeSignal([&](std::int32_t pid) {
        // The signal carries the start time from the read, 1000, while the process now has 2000;
        // this difference is what tells the new owner of the pid from the old one.
        if (pid == 22) sim->update(22, [](platform::SimProcess& p) { p.basics.startTime = 2000; });
    });
    ReadingSources::setProcessInfo(sim);
    ReadingSources::setProcessControl(control);

    // Both processes count as found although only 21 was signalled; 22 is still running after the
    // 0.2 seconds and is reported as left.
    EXPECT_EQ(Simulators::killAll(0.2), (std::pair<int, int>{2, 1}));
    auto calls = control->calls();
    // Asserted, not just expected, because the lines below index both calls.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].outcome, platform::SignalOutcome::signalled);
    EXPECT_EQ(calls[1].pid, 22);
    EXPECT_EQ(calls[1].outcome, platform::SignalOutcome::notThatProcess);
    EXPECT_TRUE(sim->basics(22));
}

}  // namespace
}  // namespace simulatorstest
