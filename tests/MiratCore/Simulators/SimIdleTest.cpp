/*
 * Checks which idle simulators get shut down, and the helpers that run simctl, read the process
 * list and find newly started AI devices. shutDownIdle picks candidates from the ledger it is
 * given, then asks the reload callback for a fresh ledger and shuts down only those that are still
 * idle there. That work runs in the background, so waitForShutdowns has to come before any look at
 * the results or the action log. A keeper remembers which devices it has picked, so calls on the
 * same keeper affect each other.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Simulators/SimLedger.hpp"
#include "SimFakes.hpp"

using namespace mirat;
using support::Date;
using Device = SimLedger::Device;
using Claim = SimLedger::Claim;

namespace {

constexpr double T = 1'800'000'000;
// A holds hex letters, so its lower-case form differs and can test comparisons that ignore case. B
// has digits only and reads the same either way.
const std::string A = "0A1B2C3D-AAAA-BBBB-CCCC-0123456789AB";
const std::string B = "11111111-2222-3333-4444-555555555555";

Device aiDevice(const std::string& udid, const std::string& name, double lastNamed) {
    return Device{udid, name, true, 42, Date{T - 2000}, Date{lastNamed}, false, 0, 1};
}

class SimIdle : public simfakes::SimWorld {
protected:
    void SetUp() override {
        SimWorld::SetUp();
        ledger.updated = Date{T};
        // At T the first device has gone unnamed for exactly 900 s, which is enough to be idle,
        // and the second for 899 s, which is not.
        ledger.devices[A] = aiDevice(A, "iPhone 15", T - 900);
        ledger.devices[B] = aiDevice(B, "iPad", T - 899);
    }
    // Runs shutDownIdle with a reload that gives `fresh` and a shutdown that answers `answer`; waits
    // for the background work and returns the UDIDs it shut down.
    std::vector<std::string> run(SimKeeper& keeper, Date now, const SimLedger& fresh, bool answer = true,
                                 std::optional<SimHealth> health = std::nullopt, bool enabled = true) {
        // The list and its mutex are shared with the callback, which runs on background work and
        // may be copied, so they must not depend on this stack frame. The list is read without the
        // lock only after the wait below.
        auto shut = std::make_shared<std::vector<std::string>>();
        auto mutex = std::make_shared<std::mutex>();
        keeper.shutDownIdle(
            ledger, enabled, now, health, [fresh] { return std::optional<SimLedger>(fresh); },
            [shut, mutex, answer](const std::string& udid) {
                std::lock_guard lock(*mutex);
                shut->push_back(udid);
                return answer;
            });
        keeper.waitForShutdowns();
        return *shut;
    }
    SimLedger ledger;
};

}  // namespace

TEST_F(SimIdle, ShutsDownDevicesIdleFifteenMinutesOnceAndLogsEach) {
    SimKeeper keeper;
    EXPECT_EQ(run(keeper, Date{T}, ledger), std::vector<std::string>{A});  // B was named 899 s ago
    auto log = MiratStore::actions(10);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].actor, "mirat");
    EXPECT_EQ(log[0].kind, "simulator_shutdown");
    EXPECT_EQ(log[0].pid, 0);
    EXPECT_EQ(log[0].name, "iPhone 15");
    EXPECT_EQ(log[0].detail, "unused for 15 min");

    // Picked at T: not again before T + 600, even though the shutdown answered (the device stayed).
    EXPECT_EQ(run(keeper, Date{T + 599}, ledger), std::vector<std::string>{B});
    // Half a second short of A's 600 s wait, and B was itself picked only 0.5 s earlier, so
    // neither is tried.
    EXPECT_TRUE(run(keeper, Date{T + 599.5}, ledger).empty());
    EXPECT_EQ(run(keeper, Date{T + 600}, ledger), std::vector<std::string>{A});
}

TEST_F(SimIdle, FailedShutdownIsNotLoggedAndStillWaitsItsTurn) {
    SimKeeper keeper;
    EXPECT_EQ(run(keeper, Date{T}, ledger, false), std::vector<std::string>{A});
    EXPECT_TRUE(MiratStore::actions(10).empty());
    // The wait starts when a device is picked, whatever the shutdown answered. B is at 899.5 s
    // here, so it cannot fill the list either.
    EXPECT_TRUE(run(keeper, Date{T + 0.5}, ledger).empty());
}

TEST_F(SimIdle, NothingHappensWhenOffOrWhileTheServiceDoesNotRespond) {
    SimHealth wedged;
    wedged.state = SimHealth::State::notResponding;
    wedged.checked = Date{T - 599};
    SimKeeper keeper;
    EXPECT_TRUE(run(keeper, Date{T}, ledger, true, std::nullopt, false).empty());
    EXPECT_TRUE(run(keeper, Date{T}, ledger, true, wedged).empty());
    // A blocked or disabled run leaves no trace in tried, so it does not start the 600 s wait.
    // That is why the same keeper can still shut A down at the same T once the health record is
    // too old to block.
    EXPECT_TRUE(keeper.tried.empty());
    wedged.checked = Date{T - 600};
    EXPECT_EQ(run(keeper, Date{T}, ledger, true, wedged), std::vector<std::string>{A});
}

TEST_F(SimIdle, FreshLedgerHasTheLastWord) {
    struct Case {
        // A is always picked from the first ledger; each case changes only the fresh one. A claim
        // counts if it is later than the device's last naming at T - 900, so one at T - 1 keeps A
        // running and one at T - 950 does not. A claim may give the UDID in any case or the name,
        // and one with an empty key holds back every device, as it could mean any of them.
        const char* what;
        std::function<void(SimLedger&)> change;
        bool shutDown;
    } cases[] = {
        {"unchanged", [](SimLedger&) {}, true},
        {"gone", [](SimLedger& l) { l.devices.erase(A); }, false},
        {"named since", [](SimLedger& l) { l.devices[A].lastNamed = Date{T - 5}; }, false},
        {"in a job", [](SimLedger& l) { l.devices[A].inJob = true; }, false},
        {"claimed by UDID", [](SimLedger& l) { l.claims.push_back(Claim{"0a1b2c3d-aaaa-bbbb-cccc-0123456789ab", 1, Date{T - 1}, false}); }, false},
        {"claimed by name", [](SimLedger& l) { l.claims.push_back(Claim{"iPhone 15", 1, Date{T - 1}, false}); }, false},
        {"claimed before it went idle", [](SimLedger& l) { l.claims.push_back(Claim{A, 1, Date{T - 950}, false}); }, true},
        {"unnamed boot claim", [](SimLedger& l) { l.claims.push_back(Claim{"", 1, Date{T - 1}, std::nullopt}); }, false},
        {"other device claimed", [](SimLedger& l) { l.claims.push_back(Claim{B, 1, Date{T - 1}, false}); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimLedger fresh = ledger;
        c.change(fresh);
        // A new keeper for each case, because the wait left by the previous one would hide A and
        // make every later case return nothing.
        SimKeeper keeper;
        EXPECT_EQ(run(keeper, Date{T}, fresh).size(), c.shutDown ? 1u : 0u);
    }
    SimKeeper keeper;
    // When the reload gives no ledger, nothing can confirm that A is still idle, so the shutdown
    // callback must not run.
    keeper.shutDownIdle(ledger, true, Date{T}, std::nullopt, [] { return std::optional<SimLedger>(); },
                        [](const std::string&) { ADD_FAILURE() << "no ledger, no shutdown"; return true; });
    keeper.waitForShutdowns();
}

TEST_F(SimIdle, ShutDownRunsSimctlOnlyForAWellFormedUDID) {
    simctl("shutdown", "json");
    EXPECT_TRUE(SimLedger::shutDown(A));
    // simctl would take text with leading dashes as an option and "all" as every device, so both
    // are refused before the tool is started. The recorded calls confirm that it ran once.
    EXPECT_FALSE(SimLedger::shutDown("--set=/tmp/x-0000-0000-0000-0000000000"));
    EXPECT_FALSE(SimLedger::shutDown("all"));
    EXPECT_EQ(calls(), std::vector<std::string>{"simctl shutdown " + A});
    simctl("shutdown", "silent");
    EXPECT_FALSE(SimLedger::shutDown(A));
}

TEST_F(SimIdle, RunningDevicesFromTheProcessList) {
    const std::string lower = "0a1b2c3d-aaaa-bbbb-cccc-0123456789ab";
    struct Case {
        // The UDID must be complete and all hex digits, and it comes back in upper case whatever
        // the path holds. launchd_sim has to begin the program's own name: as a mere folder in the
        // path it does not count.
        std::string line;
        bool found;
    } cases[] = {
        {"launchd_sim /Users/u/Library/Developer/CoreSimulator/Devices/" + lower + "/data/x", true},
        {"bash /sbin/launchd_sim /x/Devices/" + A, true},
        {"launchd_sim /x/Devices/" + A.substr(0, 30), false},
        {"launchd_sim /x/Devices/0A1B2C3D-AAAA-BBBB-CCCC-0123456789AZ", false},
        {"launchd_sim_helper /x/Devices/" + A, true},  // starts with launchd_sim
        {"other /x/launchd_sim/Devices/" + A, false},
        {"launchd_sim no folder " + A, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SimLedger::runningDevices(c.line + "\n"), c.found ? std::set<std::string>{A} : std::set<std::string>{})
            << c.line;

    psPrints("launchd_sim /x/Devices/" + B + "/data\n\n");
    EXPECT_EQ(SimLedger::runningDevices(), std::set<std::string>{B});
    EXPECT_EQ(psArguments(), "-axo\ncomm=,args=\n");
    // Without a listing the answer is nullopt and not an empty set, which would claim that no
    // simulator is running.
    std::filesystem::remove(home + "/fake-ps/out");
    EXPECT_EQ(SimLedger::runningDevices(), std::nullopt);
}

TEST_F(SimIdle, AIDevicesAddedSinceAnEarlierLook) {
    SimLedger l;
    l.updated = Date{T - 30};
    l.devices[A] = aiDevice(A, "a", T);
    l.devices[B] = aiDevice(B, "b", T);
    l.devices[B].agent = 7;
    const std::string C = "22222222-2222-2222-2222-222222222222";
    // Its agent is 42 as well, but it is not an AI device, so no call below may return it.
    l.devices[C] = Device{C, "c", false, 42, Date{T}, Date{T}, false, 0, 3};
    const std::set<std::string> current{A, B, C};
    // With no agent given, a device must be in the third set: B is, while A is not. With an agent,
    // as in the next call, the ledger's agent is enough, so 42 gives A.
    EXPECT_EQ(SimLedger::aiDevicesAdded({}, current, {B, C}, l, {}, std::nullopt, Date{T}), std::vector<std::string>{B});
    EXPECT_EQ(SimLedger::aiDevicesAdded({}, current, {}, l, {}, 42, Date{T}), std::vector<std::string>{A});
    // A was there at the earlier look, and B belongs to agent 7 but is ruled out by the fifth
    // argument.
    EXPECT_EQ(SimLedger::aiDevicesAdded({A}, current, {}, l, {B}, 7, Date{T}), std::vector<std::string>{});
    EXPECT_EQ(SimLedger::aiDevicesAdded({}, current, {}, l, {}, std::nullopt, Date{T}), std::vector<std::string>{});
    // The ledger was updated at T - 30, so it is 31 s old here and no longer used; at 30 s it
    // still was.
    EXPECT_EQ(SimLedger::aiDevicesAdded({}, current, {A}, l, {}, 42, Date{T + 1}), std::vector<std::string>{});
    EXPECT_EQ(SimLedger::aiDevicesAdded({}, current, {A}, std::nullopt, {}, 42, Date{T}), std::vector<std::string>{});
}
