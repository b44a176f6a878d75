/*
 * Exercises SimLedger, which turns process samples, device names, claims and jobs into records of
 * the booted simulators and of who booted them. A launchd_sim process shows that a device is
 * booted, and its arguments give the UDID; boot claims and the command lines of AI tasks then
 * decide whether the device is an agent's or the user's. The first tests reconcile ledgers in
 * memory with an explicit `now`, because most rules are time windows. The SimLedgerWriter tests go
 * through the file in a temporary home, where claim, modify and SimKeeper::update change the
 * stored ledger.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "MiratCore/Simulators/SimLedger.hpp"
#include "TestSupport.hpp"

using namespace mirat;
using support::Date;
using Device = SimLedger::Device;
using Claim = SimLedger::Claim;
namespace fs = std::filesystem;

namespace simreconciletest {
namespace {

constexpr double T = 1'800'000'000;
const std::string A = "0A1B2C3D-AAAA-BBBB-CCCC-0123456789AB";
const std::string B = "11111111-2222-3333-4444-555555555555";

// The sample that makes a device count as booted. The part after /Devices/ in the arguments is the
// UDID its record is keyed by, and the pid becomes the record's root.
ProcessSample launchd(std::int32_t pid, const std::string& udid, std::uint64_t bytes = 0) {
    ProcessSample s;
    s.pid = pid;
    s.ppid = 1;
    s.name = "launchd_sim";
    s.arguments = "/Library/launchd_sim /Users/u/Library/Developer/CoreSimulator/Devices/" + udid +
                  "/data/var/run/launchd_bootstrap.plist";
    s.memoryBytes = bytes;
    return s;
}

// The name stays xcodebuild even where the arguments run simctl or make, so the tests depend on
// the arguments, the category and the parent pid. The category defaults to aiTask because a
// userApp command does not make a device an agent's.
ProcessSample task(std::int32_t pid, std::int32_t ppid, const std::string& arguments,
                   std::optional<std::int32_t> agent = std::nullopt, ProcessCategory category = ProcessCategory::aiTask) {
    ProcessSample s;
    s.pid = pid;
    s.ppid = ppid;
    s.name = "xcodebuild";
    s.arguments = arguments;
    s.category = category;
    s.agentPid = agent;
    return s;
}

// A ledger a reconcile ran on 10 s ago, so no catch-up happens.
SimLedger recent() {
    SimLedger l;
    // Without this the ledger would count as never reconciled, and devices already booted would go
    // to the user at once.
    l.updated = Date{T - 10};
    return l;
}

// Takes the ledger by value, so one starting ledger can serve several scenarios. Names and jobs
// come after `now` here, unlike in reconcile, so that they can be left out.
SimLedger reconciled(SimLedger l, const std::vector<ProcessSample>& processes, Date now,
                     const std::map<std::string, std::string>& names = {}, const std::vector<SimLedger::Job>& jobs = {}) {
    l.reconcile(processes, names, jobs, now);
    return l;
}

}  // namespace

// Checks the shape loosely: 35 characters are too few, but the last case passes with letters that
// are not hex digits and all its hyphens in front. The folder name must be spelled "Devices",
// capital included.
TEST(SimReconcile, DeviceFolderUDID) {
    EXPECT_EQ(SimLedger::deviceFolderUDID("x/Devices/" + A + "/data"), A);
    EXPECT_EQ(SimLedger::deviceFolderUDID("x/Devices/abc-def/data"), std::nullopt);
    EXPECT_EQ(SimLedger::deviceFolderUDID("x/Devices/" + A.substr(0, 35)), std::nullopt);
    EXPECT_EQ(SimLedger::deviceFolderUDID("x/devices/" + A), std::nullopt);
    EXPECT_EQ(SimLedger::deviceFolderUDID("x/Devices/----XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"), "----XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX");
}

TEST(SimReconcile, BootedDevicesMemoryAndFinish) {
    SimLedger l = recent();
    // Claims live for 900 s, the limit included: the one aged 901 s goes, the one aged 900 s
    // stays.
    l.claims = {Claim{"old", 5, Date{T - 901}, false}, Claim{"young", 5, Date{T - 900}, false}};
    // B has no launchd_sim among the samples below, so its record must be dropped.
    l.devices[B] = Device{B, "gone", true, 7, Date{T - 50}, Date{T - 50}, false, 1, 300};
    auto out = reconciled(l, {launchd(100, A, 10), task(101, 100, "child", {}, ProcessCategory::system),
                              task(102, 101, "grandchild", {}, ProcessCategory::system),
                              task(103, 1, "stranger", {}, ProcessCategory::system)},
                          Date{T});
    ASSERT_EQ(out.devices.size(), 1u);
    // With no name known the device is called "Simulator". The bytes are launchd_sim's own 10,
    // since the child samples carry no memory, and the root is its pid 100.
    EXPECT_EQ(out.devices.at(A), (Device{A, "Simulator", false, std::nullopt, Date{T}, Date{T}, false, 10, 100}));
    EXPECT_EQ(out.claims, std::vector<Claim>{l.claims[1]});
    EXPECT_EQ(out.updated, Date{T});
    // A was first seen at this very moment, so who owns it is still open and no owner is written.
    EXPECT_FALSE(out.owners);

    // Memory of the whole launchd_sim tree.
    std::vector<ProcessSample> tree{launchd(100, A, 10), task(101, 100, "a", {}, ProcessCategory::system),
                                    task(102, 101, "b", {}, ProcessCategory::system)};
    tree[1].memoryBytes = 20;
    tree[2].memoryBytes = 30;
    // 10 + 20 + 30 = 60: the grandchild 102 counts too, reached through 101.
    EXPECT_EQ(reconciled(recent(), tree, Date{T}).devices.at(A).bytes, 60u);

    // An empty process list means no device is booted, so the old records are not carried over.
    EXPECT_TRUE(reconciled(l, {}, Date{T}).devices.empty());
}

// A ledger that was never reconciled cannot tell who booted what is already running, so both
// devices go to the user and the owners are written at once, without the 20 s wait.
TEST(SimReconcile, FirstReconcileTakesBootedDevicesAsTheUsers) {
    auto out = reconciled(SimLedger(), {launchd(100, A), launchd(200, B)}, Date{T});
    EXPECT_FALSE(out.devices.at(A).ai);
    EXPECT_FALSE(out.devices.at(B).ai);
    EXPECT_EQ(out.owners, (std::map<std::string, Date>{{A, Date{T}}, {B, Date{T}}}));
}

// The last field of a Claim tells a boot (unset) from a mere use (false). A boot that names no
// device is credited when a single new device can be meant; with A and B both new it could be
// either, so A is not marked. The claim must also be close to the first sighting: 30 s before
// counts, 100 s before does not, though the ledger still keeps a claim of that age.
TEST(SimReconcile, BootClaimsMakeNewDevicesAI) {
    struct Case {
        const char* what;
        std::vector<Claim> claims;
        std::vector<ProcessSample> processes;
        // Holds known devices, booted or not. In the "shared name" case B is not running, yet its
        // equal name is enough to make "iPad" ambiguous.
        std::map<std::string, std::string> names;
        bool ai;
        std::optional<std::int32_t> agent;
    } cases[] = {
        {"unnamed boot, one new device", {Claim{"", 100, Date{T - 30}, std::nullopt}}, {launchd(1, A)}, {}, true, 100},
        {"unnamed boot, two new devices", {Claim{"", 100, Date{T - 30}, std::nullopt}}, {launchd(1, A), launchd(2, B)}, {}, false, std::nullopt},
        {"lower-case UDID", {Claim{"0a1b2c3d-aaaa-bbbb-cccc-0123456789ab", 7, Date{T - 5}, std::nullopt}}, {launchd(1, A)}, {}, true, 7},
        {"unique name", {Claim{"iPad", 7, Date{T - 5}, std::nullopt}}, {launchd(1, A)}, {{A, "iPad"}}, true, 7},
        {"shared name", {Claim{"iPad", 7, Date{T - 5}, std::nullopt}}, {launchd(1, A)}, {{A, "iPad"}, {B, "iPad"}}, false, std::nullopt},
        {"a use, not a boot", {Claim{A, 7, Date{T - 5}, false}}, {launchd(1, A)}, {}, false, std::nullopt},
        {"100 s before first seen", {Claim{A, 7, Date{T - 100}, std::nullopt}}, {launchd(1, A)}, {}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimLedger l = recent();
        l.claims = c.claims;
        auto out = reconciled(l, c.processes, Date{T}, c.names);
        EXPECT_EQ(out.devices.at(A).ai, c.ai);
        EXPECT_EQ(out.devices.at(A).agent, c.agent);
    }
}

TEST(SimReconcile, OnlyTheFirstTwentySecondsDecide) {
    // Seen first with no claim; a boot claim 3 s after that still counts within the first 20 s.
    SimLedger l = reconciled(recent(), {launchd(1, A)}, Date{T});
    EXPECT_FALSE(l.devices.at(A).ai);
    l.claims.push_back(Claim{A, 9, Date{T + 3}, std::nullopt});
    auto early = reconciled(l, {launchd(1, A)}, Date{T + 10});
    EXPECT_TRUE(early.devices.at(A).ai);
    EXPECT_EQ(early.devices.at(A).agent, 9);
    // Takes the time of the claim, T + 3, not that of the reconcile at T + 10.
    EXPECT_EQ(early.devices.at(A).lastNamed, Date{T + 3});

    // 25 s on it is the user's for good, though an AI command names it (which still moves lastNamed).
    auto late = reconciled(l, {launchd(1, A), task(5, 1, "xcrun simctl boot " + A, 42)}, Date{T + 25});
    EXPECT_FALSE(late.devices.at(A).ai);
    EXPECT_EQ(late.owners, (std::map<std::string, Date>{{A, Date{T + 25}}}));
    EXPECT_EQ(late.devices.at(A).lastNamed, Date{T + 25});

    // Booted again under a new launchd_sim: a fresh record.
    SimLedger ai = early;
    // The UDID is the same but the launchd_sim pid goes from 1 to 2, which is how a new boot is
    // recognised.
    auto again = reconciled(ai, {launchd(2, A)}, Date{T + 15});
    EXPECT_EQ(again.devices.at(A).firstSeen, Date{T + 15});
    EXPECT_EQ(again.devices.at(A).root, 2);
}

TEST(SimReconcile, CommandLinesNameDevices) {
    const std::map<std::string, std::string> names{{A, "iPhone 15 Pro"}};
    // There is no claim here; the command line alone does it. A test run on a named destination
    // counts like a boot and passes on the task's agent, 42.
    auto tested = reconciled(recent(), {launchd(1, A), task(5, 1, "xcodebuild test -destination 'name=iPhone 15 Pro'", 42)},
                             Date{T}, names);
    EXPECT_TRUE(tested.devices.at(A).ai);
    EXPECT_EQ(tested.devices.at(A).agent, 42);

    // A build only mentions the device, so it moves lastNamed but gives the device to no agent.
    auto mentioned = reconciled(recent(), {launchd(1, A), task(5, 1, "xcodebuild build -destination 'name=iPhone 15 Pro'", 42)},
                                Date{T + 1}, names);
    EXPECT_FALSE(mentioned.devices.at(A).ai);
    EXPECT_EQ(mentioned.devices.at(A).lastNamed, Date{T + 1});

    auto notAI = reconciled(recent(), {launchd(1, A), task(5, 1, "xcrun simctl boot " + A, 42, ProcessCategory::userApp)},
                            Date{T}, names);
    EXPECT_FALSE(notAI.devices.at(A).ai);
}

TEST(SimReconcile, JobsMarkDevicesInUse) {
    SimLedger l = recent();
    // The root must equal the pid in launchd(1, A) below. Another pid would count as a new boot,
    // and the fresh record would lose agent 42.
    l.devices[A] = Device{A, "Simulator", true, 42, Date{T - 100}, Date{T - 100}, false, 0, 1};
    // A turn-only job of the device's agent.
    EXPECT_TRUE(reconciled(l, {launchd(1, A)}, Date{T}, {}, {SimLedger::Job(900, 42, true)}).devices.at(A).inJob);
    // Agent 43 holds the turn but the device belongs to 42, so the job does not touch it.
    EXPECT_FALSE(reconciled(l, {launchd(1, A)}, Date{T}, {}, {SimLedger::Job(900, 43, true)}).devices.at(A).inJob);
    // A job that runs its own command: the holder's descendant names the device.
    auto run = reconciled(l, {launchd(1, A), task(900, 1, "make", {}, ProcessCategory::system),
                              task(901, 900, "xcrun simctl install " + A, {}, ProcessCategory::system)},
                          Date{T}, {}, {SimLedger::Job(900, std::nullopt, false)});
    EXPECT_TRUE(run.devices.at(A).inJob);
    EXPECT_EQ(run.devices.at(A).lastNamed, Date{T});

    // A ticket that runs on another runner becomes turn-only, so it is matched by its agent and
    // not through a process tree.
    QueueTicket remote;
    remote.state = QueueTicket::State::running;
    remote.runner = "mac-2";
    EXPECT_TRUE(SimLedger::Job(remote).turnOnly);
}

class SimLedgerWriter : public testsupport::TempHome {
protected:
    std::string file() const { return store + "/simulators.json"; }
    std::vector<std::string> asides() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(store))
            if (e.path().filename().string().rfind("simulators.unreadable", 0) == 0) out.push_back(e.path());
        // Directory iteration has no fixed order, so the paths are sorted.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(SimLedgerWriter, ClaimsAppendAndAgeOut) {
    // Writes one claim for each key, A and "iPad". Both are 901 s old when the last claim is made,
    // one second past the limit.
    SimLedger::claim({A, "iPad"}, 7, false, Date{T});
    // Neither names a device nor is a boot, so it records nothing; at T + 901 it would be 891 s
    // old and would otherwise still be there.
    SimLedger::claim({}, 8, false, Date{T + 10});
    // A boot without a name is worth keeping and is stored with an empty key.
    SimLedger::claim({}, 9, true, Date{T + 901});
    auto l = SimLedger::load();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->claims, (std::vector<Claim>{Claim{"", 9, Date{T + 901}, std::nullopt}}));
    // A claim does not count as a reconcile, so the next reconcile is still treated as the first.
    EXPECT_EQ(l->updated, Date::distantPast());
}

// Each claim reads the file, adds to it and writes it back. If two processes could overlap in
// that, one would overwrite the other's claim and fewer than 8 x 5 = 40 would remain.
TEST_F(SimLedgerWriter, ConcurrentClaimsFromManyProcessesAreAllKept) {
    constexpr int kProcesses = 8, kClaims = 5;
    // Works as a starting gate: the children block in read until the parent closes the write end,
    // then all see end of file and run at about the same time.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = ::fork();
        // The child closes its own copy of the write end first, because end of file comes only
        // once no process holds that end open.
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            (void)::read(gate[0], &c, 1);
            // Keys such as "3-4" differ for every claim, so a lost one shows in the count. Leaving
            // with _exit afterwards keeps the child out of the rest of the test, the fixture's
            // teardown and the exit handlers it inherited.
            for (int k = 0; k < kClaims; ++k) SimLedger::claim({std::to_string(i) + "-" + std::to_string(k)}, i, false, Date{T});
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    // The ledger may be read only after every child has ended. A child's exit status is what the
    // parent learns of it.
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto l = SimLedger::load();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->claims.size(), static_cast<std::size_t>(kProcesses * kClaims));
}

TEST_F(SimLedgerWriter, UndecodableFileKeepsItsClaimsAndOwnersAndACopy) {
    // Claim "k" and the owner of B are well formed. Owner Y has text for a date and the second
    // claim a number for a key, so those two are dropped singly, while the devices are given up as
    // a whole.
    const std::string bad =
        R"({"devices":{")" + A + R"(":{"udid":")" + A + R"(","name":"x","ai":true,"firstSeen":1,"lastNamed":1,"inJob":false}},)"
        R"("owners":{")" + B + R"(":1799999990.5,"Y":"not a date"},)"
        R"("claims":[{"key":"k","agent":3,"at":1799999999},{"key":5,"at":1}],"updated":1799999999})";
    // The second round writes the same bad text again and expects two copies, so an earlier copy
    // must not be overwritten.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        testsupport::writeText(file(), bad);
        // An edit that changes nothing is enough to read the file, set the copy aside and write
        // back what could be saved.
        auto l = SimLedger::modify([](SimLedger&) {});
        EXPECT_TRUE(l.devices.empty());
        EXPECT_EQ(l.claims, (std::vector<Claim>{Claim{"k", 3, Date{1799999999}, std::nullopt}}));
        EXPECT_EQ(l.owners, (std::map<std::string, Date>{{B, Date{1799999990.5}}}));
        EXPECT_EQ(SimLedger::load(), l);
        auto copies = asides();
        ASSERT_EQ(copies.size(), static_cast<std::size_t>(round));
        for (const auto& copy : copies) {
            EXPECT_EQ(testsupport::readText(copy), bad);
            EXPECT_NE(fs::path(copy).extension(), ".json");
        }
    }
}

// The names come from the device.plist in each device's folder, and namesRead shows whether a
// given update went to the disk for them.
TEST_F(SimLedgerWriter, KeeperReadsDeviceNamesOnlyWhenNeeded) {
    auto device = [&](const std::string& udid, const std::string& name) {
        testsupport::writeText(home + "/Library/Developer/CoreSimulator/Devices/" + udid + "/device.plist",
                               R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>name</key><string>)" +
                                   name + "</string></dict></plist>");
    };
    device(A, "iPhone 15");
    SimKeeper keeper;
    keeper.update({}, {}, Date{T});
    EXPECT_EQ(keeper.namesRead, Date::distantPast());  // no launchd_sim: no read

    auto l = keeper.update({launchd(1, A)}, {}, Date{T});
    EXPECT_EQ(l.devices.at(A).name, "iPhone 15");
    EXPECT_EQ(SimLedger::load(), l);

    device(B, "iPad");
    keeper.update({launchd(1, A)}, {}, Date{T + 30});
    EXPECT_EQ(keeper.namesRead, Date{T});  // nothing unknown, read less than a minute ago
    // The last read was 31 s ago, but B is now running without a known name, and that is reason
    // enough to read again before the minute is over.
    l = keeper.update({launchd(1, A), launchd(2, B)}, {}, Date{T + 31});
    EXPECT_EQ(keeper.namesRead, Date{T + 31});
    EXPECT_EQ(l.devices.at(B).name, "iPad");
}
}  // namespace simreconciletest
