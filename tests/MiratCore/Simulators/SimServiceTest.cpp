/*
 * Checks SimService, which tells who is using the simulators and restarts the simulator service.
 * Signals and pauses go through hooks on JobProbe that record them, while ps and simctl are fakes
 * with scripted output. A restart finds the service's pid in the ps listing, stops that process if
 * there is one, and then probes the service's health with simctl; the tests follow this path
 * through the recorded signals, pauses, commands and the action log. The hooks hold a pointer to
 * the fixture, so they are set in SetUp and must be removed in TearDown.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <mutex>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Simulators/JobProbe.hpp"
#include "MiratCore/Simulators/SimService.hpp"
#include "SimFakes.hpp"

using namespace mirat;
using support::Date;

namespace {

const std::string kService = "com.apple.CoreSimulator.CoreSimulatorService";

QueueTicket ticket(const std::string& label, const std::string& folder, bool running, bool simulator,
                   std::optional<std::string> runner = std::nullopt) {
    QueueTicket t;
    t.label = label;
    t.folder = folder;
    t.state = running ? QueueTicket::State::running : QueueTicket::State::waiting;
    // Without a simulator need the list stays unset, and such a ticket is not counted as a user of
    // the simulators.
    if (simulator) t.needs = std::vector<std::string>{"build", "simulator"};
    t.runner = runner;
    return t;
}

// Signals are recorded, never sent; the service pid "ends" on SIGTERM when told to.
class SimServiceTest : public simfakes::SimWorld {
protected:
    void SetUp() override {
        SimWorld::SetUp();
        // Stands in for kill and keeps its contract: 0 on success, -1 with errno set on failure.
        JobProbe::setSignalSender([this](std::int32_t pid, int sig) {
            std::lock_guard lock(mutex);
            signals.emplace_back(pid, sig);
            if (sig == SIGTERM && endsOnTerm) {
                gone = true;
                // The process also has to leave the fake process table, so that a lookup by pid
                // agrees with the answer to signal 0.
                processes->remove(pid);
            }
            // Signal 0 delivers nothing and just asks whether the pid exists; ESRCH is the answer
            // for one that is gone.
            if (sig == 0 && gone) {
                errno = ESRCH;
                return -1;
            }
            return 0;
        });
        JobProbe::setSleeper([this](double s) {
            std::lock_guard lock(mutex);
            sleeps.push_back(s);
        });
        // By default the list succeeds with nothing booted, so a probe after a restart ends in
        // state ok.
        simctl("list", "json", simfakes::bootedListing({}));
    }
    void TearDown() override {
        JobProbe::setSignalSender(nullptr);
        JobProbe::setSleeper(nullptr);
        SimWorld::TearDown();
    }
    // Leaves out signal 0, since it only asks whether the process is there and stops nothing.
    std::vector<int> signalsTo(std::int32_t pid) {
        std::vector<int> out;
        for (auto [p, s] : signals)
            if (p == pid && s != 0) out.push_back(s);
        return out;
    }

    std::mutex mutex;
    std::vector<std::pair<std::int32_t, int>> signals;
    std::vector<double> sleeps;
    bool endsOnTerm = false, gone = false;
    support::ManualClock clock{Date{1'800'000'000}};
};

}  // namespace

TEST_F(SimServiceTest, UsersFromTheProcessListAndTheTickets) {
    const std::string a = "0A1B2C3D-AAAA-BBBB-CCCC-0123456789AB";
    const std::string b = "11111111-2222-3333-4444-555555555555";
    // Device a appears twice but must be reported once, by its known name. Device b has no
    // /Devices/ path and no known name, so it is reported by its UDID. The line without a UDID and
    // the bash line add nothing.
    psPrints("launchd_sim /Users/u/Library/Developer/CoreSimulator/Devices/" + a + "/data/launchd_sim.plist\n"
             "launchd_sim /Users/u/Library/Developer/CoreSimulator/Devices/" + a + "/x\n"
             "/sbin/launchd_sim " + b + "\n"
             "launchd_sim no-udid-here\n"
             "Xcode /Applications/Xcode.app/Contents/MacOS/Xcode\n"
             "Simulator /Applications/Xcode.app/Contents/Developer/Applications/Simulator.app/Contents/MacOS/Simulator\n"
             "node /opt/claude-ios-sim/server.js\n"
             "bash -c sleep 5\n");
    // Of these, "tests" and "bare" count. The others run on another runner, are still waiting, or
    // do not need a simulator. The prefix "App" is the last part of the folder, so "bare", with no
    // folder, has none.
    std::vector<QueueTicket> tickets{
        ticket("tests", "/work/App", true, true), ticket("remote", "/work/App", true, true, "mac-2"),
        ticket("waiting", "/work/App", false, true), ticket("build", "/work/App", true, false),
        ticket("bare", "", true, true)};
    auto users = SimService::users(tickets, {{a, "iPhone 15"}});
    EXPECT_EQ(users, SimService::Users({b, "iPhone 15"}, {"App: tests", "bare"}, {"Claude", "Simulator", "Xcode"}));
    // The equals signs make ps leave out the column headings, so each line it prints is a process.
    EXPECT_EQ(psArguments(), "-axo\ncomm=,args=\n");

    std::filesystem::remove(home + "/fake-ps/out");  // ps fails: jobs only
    auto none = SimService::users(tickets, {});
    EXPECT_EQ(none, SimService::Users({}, {"App: tests", "bare"}, {}));
    EXPECT_TRUE(SimService::users({}, {}).isEmpty());
}

TEST_F(SimServiceTest, RestartWithoutServiceStillResetsAndProbes) {
    SimHealth wedged;
    wedged.state = SimHealth::State::notResponding;
    // Checked at this very moment, so a probe that was not forced could reuse the record. The one
    // call counted below shows that restart asks simctl anew.
    wedged.checked = clock.now();
    wedged.misses = 4;
    wedged.save();
    psPrints("  1 launchd\n");
    auto r = SimService::restart("velmirat", clock);
    EXPECT_EQ(r.state, SimHealth::State::ok);
    EXPECT_EQ(r.misses, 0);
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_TRUE(signals.empty());
    EXPECT_TRUE(sleeps.empty());
    // No process was stopped, so there is no action to log.
    EXPECT_TRUE(MiratStore::actions(10).empty());
}

TEST_F(SimServiceTest, RestartStopsTheServiceAndLogsIt) {
    for (bool ends : {true, false}) {
        SCOPED_TRACE(ends);
        signals.clear();
        sleeps.clear();
        gone = false;
        endsOnTerm = ends;
        // Registered again in each round, because the round that ends on SIGTERM removes the
        // process.
        process(612, 1'700'000'000'000'000ULL);
        psPrints("  612 /Library/Developer/PrivateFrameworks/" + kService + "\n");
        SimService::restart("agent-tool", clock);
        if (ends) {
            EXPECT_EQ(signalsTo(612), std::vector<int>{SIGTERM});
            // The process is already gone at the first look, so no pause is needed.
            EXPECT_TRUE(sleeps.empty());
        } else {
            EXPECT_EQ(signalsTo(612), (std::vector<int>{SIGTERM, SIGKILL}));
            // 50 pauses of 0.1 s give the service 5 s to end on SIGTERM before SIGKILL follows.
            EXPECT_EQ(sleeps, std::vector<double>(50, 0.1));
        }
    }
    auto log = MiratStore::actions(10);
    // One entry from each round: the restart is logged whether SIGTERM was enough or not.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], (MiratStore::Action{Date{1'800'000'000}, "agent-tool", "simulators_restarted", 612, kService,
                                          "simulator service restarted"}));
}

TEST_F(SimServiceTest, RestartProbesAgainAfterAPauseWhenTheFirstProbeFails) {
    psPrints("");
    simctl("list", "silent");
    auto r = SimService::restart("velmirat", clock);
    EXPECT_EQ(r.state, SimHealth::State::unavailable);
    // One pause of 30 s lies between the two probes. The result of the second is returned even
    // though it failed as well.
    EXPECT_EQ(sleeps, std::vector<double>{30});
    EXPECT_EQ(calls().size(), 2u);
}
