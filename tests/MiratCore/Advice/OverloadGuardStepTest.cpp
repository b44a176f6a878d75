// The overload guard's decision step over sequences of samples: slowing and its release, stopping and
// continuing trees, protected trees, ceilings, the guard switched off, simulators, and pids reused by
// new processes.
#include <gtest/gtest.h>

#include <functional>

#include "Children.hpp"
#include "GuardSamples.hpp"
#include "MiratCore/Advice/OverloadGuard.hpp"
#include "TestSupport.hpp"

using namespace mirat;
using guardtest::launchdSim;
using guardtest::MB;
using guardtest::proc;
using support::Date;
using Guard = OverloadGuard;
using Event = Guard::Event;
using Pids = std::vector<std::int32_t>;

namespace mirat {
void PrintTo(const OverloadGuard::Event& e, std::ostream* os) {
    *os << "event " << static_cast<int>(e.kind) << " count " << e.count << " name " << e.name << " bytes " << e.bytes
        << " byTime " << e.byTime << (e.tree ? " root " + std::to_string(e.tree->root) : std::string());
}
}  // namespace mirat

namespace overloadguardsteptest {
namespace {

constexpr std::uint64_t GiB = 1024 * MB;
const std::string kUdidA = "1A2B3C4D-0000-4000-8000-00000000000A";
const std::string kUdidB = "1A2B3C4D-0000-4000-8000-00000000000B";

class GuardStep : public ::testing::Test {
protected:
    // One step at t0 + `at` seconds.
    Guard::Step run(LoadLevel level, double at, const std::string& pressure = "normal", double swapOuts = 0) {
        return guard.step(level, pressure, processes, enabled, ceiling, swapOuts, guestCeiling, simulators, deviceNames,
                          turn, guests, t(at), {}, [this](std::int32_t pid) -> std::optional<std::uint64_t> {
                              if (auto it = starts.find(pid); it != starts.end()) return it->second;
                              for (const auto& p : processes)
                                  if (p.pid == pid) return 1000 + static_cast<std::uint64_t>(pid);
                              return std::nullopt;
                          });
    }
    static Date t(double at) { return Date{1'000'000 + at}; }
    void add(ProcessSample s) { processes.push_back(std::move(s)); }

    Guard guard;
    std::vector<ProcessSample> processes;
    std::map<std::int32_t, std::optional<std::uint64_t>> starts;  // start times that differ from 1000 + pid
    bool enabled = true;
    std::int64_t ceiling = 0;
    std::int64_t guestCeiling = 0;
    bool simulators = false;
    std::map<std::string, std::string> deviceNames;
    PidSet turn;
    std::optional<PidSet> guests = PidSet{};
};

TEST_F(GuardStep, HotForSixSecondsSlowsEveryCandidateButProtectedAndOwnProcesses) {
    add(proc(100, 1, "node"));
    add(proc(101, 100, "cc1"));
    add(guardtest::other(200, 1));
    auto own = proc(300, 1, "velmirat");
    add(own);
    add(proc(400, 1, "xcodebuild"));  // a queue job holding its turn
    add(proc(401, 400, "swift"));
    turn = {400};

    EXPECT_EQ(run(LoadLevel::overloaded, 0), Guard::Step{});
    EXPECT_EQ(guard.hotSince, t(0));
    EXPECT_EQ(run(LoadLevel::critical, 5.9), Guard::Step{});
    EXPECT_FALSE(guard.slowing);

    auto s = run(LoadLevel::overloaded, 6);
    EXPECT_EQ(s.demote, (Pids{100, 101}));
    EXPECT_EQ(s.restore, (Pids{400, 401}));  // protected pids get normal priority once
    EXPECT_EQ(s.events, std::vector<Event>{Event::slowed(2)});
    EXPECT_TRUE(guard.slowing);
    EXPECT_EQ(guard.slowingSince, t(6));
    EXPECT_EQ(guard.boosted, (PidSet{400, 401}));
    EXPECT_EQ(guard.demotedAt, (std::map<std::int32_t, Date>{{100, t(6)}, {101, t(6)}}));

    // Without a release, every new AI task is slowed at the next step, a child of a slowed one included.
    add(proc(102, 101, "ld"));
    add(proc(110, 1, "python"));
    s = run(LoadLevel::overloaded, 7);
    EXPECT_EQ(s.demote, (Pids{102, 110}));
    EXPECT_TRUE(s.restore.empty());
    EXPECT_TRUE(s.events.empty());

    // A slowed pid that comes under a protected tree is given back.
    guard.demoted.insert(401);
    s = run(LoadLevel::overloaded, 8);
    EXPECT_EQ(s.restore, Pids{401});
    EXPECT_FALSE(guard.demoted.count(401));
}

TEST_F(GuardStep, CalmForSixtySecondsGivesTreesBackOneEveryThirtySecondsLastSlowedFirst) {
    add(proc(100, 1, "node"));
    add(proc(101, 100, "cc1"));
    run(LoadLevel::overloaded, 0);
    run(LoadLevel::overloaded, 6);
    add(proc(500, 1, "pytest"));
    EXPECT_EQ(run(LoadLevel::overloaded, 10).demote, Pids{500});

    run(LoadLevel::ok, 20);
    EXPECT_EQ(guard.calmSince, t(20));
    EXPECT_TRUE(run(LoadLevel::ok, 79).isQuiet());
    EXPECT_FALSE(guard.releasingSince);

    auto s = run(LoadLevel::ok, 80);
    EXPECT_EQ(guard.releasingSince, t(80));
    EXPECT_EQ(s.restore, Pids{500});
    EXPECT_TRUE(s.events.empty());

    // During the release a new child of a slowed process joins its tree unlisted; a new process without a
    // slowed parent is left alone.
    add(proc(102, 101, "ld"));
    add(proc(600, 1, "ruby"));
    s = run(LoadLevel::ok, 95);
    EXPECT_TRUE(s.isQuiet());
    EXPECT_EQ(guard.demoted, (PidSet{100, 101, 102}));
    EXPECT_EQ(guard.demotedAt->at(102), t(6));

    s = run(LoadLevel::ok, 110);
    EXPECT_EQ(s.restore, (Pids{100, 101, 102}));
    EXPECT_EQ(s.events, std::vector<Event>{Event::restored(4)});
    EXPECT_FALSE(guard.slowing);
    EXPECT_FALSE(guard.slowingSince || guard.releasingSince || guard.lastRelease || guard.releasedCount || guard.boosted);
    EXPECT_FALSE(guard.isActive());
}

TEST_F(GuardStep, ReadyThreadsOfSlowedProcessesKeepABusyLevelFromCountingAsCalm) {
    auto a = proc(100, 1);
    a.readyThreads = 2;
    auto b = proc(101, 1);
    b.readyThreads = 1;
    add(a);
    add(b);
    run(LoadLevel::overloaded, 0);
    run(LoadLevel::overloaded, 6);
    run(LoadLevel::busy, 10);
    EXPECT_FALSE(guard.calmSince);
    EXPECT_TRUE(run(LoadLevel::busy, 100).isQuiet());
    EXPECT_FALSE(guard.releasingSince);

    processes[0].readyThreads = 0;
    run(LoadLevel::busy, 110);
    EXPECT_EQ(guard.calmSince, t(110));
    // At ok the ready threads do not matter.
    processes[0].readyThreads = 5;
    run(LoadLevel::ok, 120);
    EXPECT_EQ(guard.calmSince, t(110));
    EXPECT_FALSE(run(LoadLevel::ok, 170).restore.empty());
}

TEST_F(GuardStep, NineHundredSecondsOfSlowingReleaseUnderAHoldOff) {
    add(proc(100, 1));
    add(proc(200, 1));
    run(LoadLevel::overloaded, 0);
    run(LoadLevel::overloaded, 6);
    EXPECT_TRUE(run(LoadLevel::overloaded, 905).isQuiet());

    auto s = run(LoadLevel::overloaded, 906);
    EXPECT_EQ(guard.releasingSince, t(906));
    EXPECT_EQ(guard.holdOffUntil, t(1506));
    EXPECT_EQ(s.restore, Pids{200});
    // Still hot during the hold-off: the release goes on and no new slowing starts.
    add(proc(300, 1));
    s = run(LoadLevel::critical, 936);
    EXPECT_EQ(s.restore, Pids{100});
    EXPECT_EQ(s.events, std::vector<Event>{Event::restored(2)});
    EXPECT_TRUE(run(LoadLevel::critical, 1000).isQuiet());
    EXPECT_FALSE(guard.slowing);
    // Once it is over, the long-hot level slows at once.
    EXPECT_EQ(run(LoadLevel::critical, 1506).demote, (Pids{100, 200, 300}));
}

TEST_F(GuardStep, HotAgainForSixSecondsCallsAReleaseOff) {
    add(proc(100, 1));
    add(proc(200, 1));
    run(LoadLevel::overloaded, 0);
    run(LoadLevel::overloaded, 6);
    run(LoadLevel::ok, 10);
    EXPECT_EQ(run(LoadLevel::ok, 70).restore, Pids{200});
    run(LoadLevel::overloaded, 71);
    EXPECT_TRUE(guard.releasingSince);
    auto s = run(LoadLevel::overloaded, 77);
    EXPECT_FALSE(guard.releasingSince || guard.releasedCount);
    EXPECT_EQ(s.demote, Pids{200});
}

TEST_F(GuardStep, MemoryInDangerStopsTheBiggestTreeAtMostOneEveryThirtySeconds) {
    add(proc(100, 1, "node", 1 * GiB));
    add(proc(101, 100, "cc1", 1 * GiB));
    add(proc(200, 1, "swift", GiB + GiB / 2));
    add(proc(300, 1, "tiny", GiB / 2));
    add(proc(310, 300, "tiny", GiB / 4));
    EXPECT_TRUE(run(LoadLevel::ok, 0, "critical").isQuiet());
    EXPECT_TRUE(run(LoadLevel::ok, 14, "critical").isQuiet());

    auto s = run(LoadLevel::ok, 15, "critical");
    const Guard::Paused first(100, "node", {100, 101}, 2 * GiB, t(15));
    EXPECT_EQ(s.pause, (Pids{100, 101}));
    // Stopping a tree starts slowing too.
    EXPECT_EQ(s.events, (std::vector<Event>{Event::slowed(5), Event::paused(first)}));
    EXPECT_EQ(guard.paused, std::vector<Guard::Paused>{first});
    EXPECT_EQ(guard.slowingSince, t(15));

    EXPECT_TRUE(run(LoadLevel::ok, 44, "normal", 1500).pause.empty());
    EXPECT_EQ(run(LoadLevel::ok, 45, "normal", 1500).pause, Pids{200});
    // Nothing left of 1 GiB: no candidate, and the last stop keeps its time.
    EXPECT_TRUE(run(LoadLevel::ok, 80, "critical").pause.empty());
    EXPECT_EQ(guard.lastPause, t(45));
}

TEST_F(GuardStep, StoppedTreesContinueOnSafeMemoryOrAfterTenMinutes) {
    add(proc(100, 1, "a", 2 * GiB));
    add(proc(200, 1, "b", 2 * GiB));
    const Guard::Paused old(100, "a", {100}, 2 * GiB, t(0));
    const Guard::Paused young(200, "b", {200}, 2 * GiB, t(300));
    guard.paused = {old, young};
    guard.lastPause = t(300);

    // Swap-outs of exactly 1000 are not deadly, of exactly 200 not safe.
    auto s = run(LoadLevel::ok, 600, "warning", 1000);
    EXPECT_FALSE(guard.deadlySince || guard.safeSince);
    EXPECT_EQ(s.resume, Pids{100});
    EXPECT_EQ(s.events, std::vector<Event>{Event::resumed(old, true)});
    EXPECT_EQ(guard.cooldowns, (std::map<std::int32_t, Date>{{100, t(1200)}}));

    run(LoadLevel::ok, 601, "normal", 200);
    EXPECT_FALSE(guard.safeSince);
    run(LoadLevel::ok, 602, "normal", 199);
    EXPECT_TRUE(run(LoadLevel::ok, 631, "normal", 0).resume.empty());
    s = run(LoadLevel::ok, 632, "normal", 0);
    EXPECT_EQ(s.resume, Pids{200});
    EXPECT_EQ(s.events, std::vector<Event>{Event::resumed(young, false)});
    EXPECT_EQ(guard.cooldowns.size(), 1u);

    // The cooled-down root is not stopped again until its cooldown ends.
    for (double at : {700.0, 716.0}) run(LoadLevel::ok, at, "critical");
    EXPECT_EQ(guard.paused.at(0).root, 200);
    guard.paused.clear();
    guard.lastPause.reset();
    processes.pop_back();
    EXPECT_TRUE(run(LoadLevel::ok, 1199, "critical").pause.empty());
    EXPECT_EQ(run(LoadLevel::ok, 1200, "critical").pause, Pids{100});
}

TEST_F(GuardStep, SwitchedOffGivesEverythingBackAndKeepsOnlyTheCeilings) {
    add(proc(100, 1));
    add(proc(20, 1, "job"));
    add(proc(21, 20, "worker"));
    guests = PidSet{20};
    guard.slowing = true;
    guard.demoted = {100, 7};
    guard.hotSince = t(0);
    guard.cooldowns = {{5, t(5000)}};
    const Guard::Paused tree(20, "job", {20, 21}, GiB, t(1));
    guard.paused = {tree};
    guard.ceilingMB = 12288;
    guard.limited = {{100, Guard::Limited{"task", 1, true, std::nullopt, 12288}},
                     {21, Guard::Limited{"worker", 1, true, std::nullopt, 12288, 20}}};
    guard.aiDevices = {kUdidA};
    enabled = false;
    ceiling = 12288;  // ignored while switched off
    guestCeiling = 4096;

    auto s = run(LoadLevel::critical, 10, "critical");
    EXPECT_EQ(s.restore, Pids{100});
    EXPECT_EQ(s.resume, (Pids{20, 21}));
    EXPECT_EQ(s.events, (std::vector<Event>{Event::restored(1), Event::resumed(tree, false)}));
    EXPECT_EQ(s.unlimit, Pids{100});
    EXPECT_EQ(s.guestLimit, (Pids{20, 21}));
    EXPECT_EQ(s.ceilingMB, 0);
    EXPECT_EQ(s.guestCeilingMB, 4096);
    Guard expected;
    expected.guestCeilingMB = 4096;
    expected.limited = {{20, Guard::Limited{"job", 0, std::nullopt, std::nullopt, 4096, 20}},
                        {21, Guard::Limited{"worker", 0, std::nullopt, std::nullopt, 4096, 20}}};
    expected.startTimes = std::map<std::int32_t, std::uint64_t>{{20, 1020}, {21, 1021}};
    EXPECT_EQ(guard, expected);

    // With no guest ceiling either, every entry is lifted.
    guestCeiling = 0;
    s = run(LoadLevel::ok, 11);
    EXPECT_EQ(s.unlimit, (Pids{20, 21}));
    EXPECT_EQ(guard, Guard{});
}

TEST_F(GuardStep, CeilingsForAITasksAndGuestJobs) {
    add(proc(100, 1, "node", 100 * MB));
    add(proc(20, 1, "job", 0, ProcessCategory::userApp));
    add(proc(21, 20, "worker", 5 * MB));
    add(proc(300, 1, "velmirat"));
    guests = PidSet{20};
    ceiling = 12288;
    guestCeiling = 4096;

    auto s = run(LoadLevel::ok, 0);
    EXPECT_EQ(s.limit, Pids{100});
    EXPECT_EQ(s.guestLimit, Pids{21});
    EXPECT_EQ(s.ceilingMB, 12288);
    EXPECT_EQ(s.guestCeilingMB, 4096);
    EXPECT_EQ(guard.guestCeilingMB, 4096);
    EXPECT_EQ(guard.limited.at(21), (Guard::Limited{"worker", 5 * MB, std::nullopt, std::nullopt, 4096, 20}));

    // The same ceilings again: nothing listed, the host's reports kept, the figures brought up to date.
    guard.confirmLimit(100, true);
    processes[0].memoryBytes = 200 * MB;
    s = run(LoadLevel::ok, 1);
    EXPECT_FALSE(s.hasLimitWork());
    EXPECT_EQ(guard.limited.at(100), (Guard::Limited{"node", 200 * MB, true, std::nullopt, 12288}));

    // The owner lowers the ceiling: listed again, reports cleared. Without a guest ceiling guest processes
    // get the owner's, and the record's guest ceiling follows while the step's stays as given.
    ceiling = 8192;
    guestCeiling = 0;
    s = run(LoadLevel::ok, 2);
    EXPECT_EQ(s.limit, (Pids{21, 100}));
    EXPECT_TRUE(s.guestLimit.empty());
    EXPECT_EQ(guard.limited.at(100), (Guard::Limited{"node", 200 * MB, std::nullopt, std::nullopt, 8192}));
    EXPECT_EQ(guard.ceilingMB, 8192);
    EXPECT_EQ(guard.guestCeilingMB, 8192);
    EXPECT_EQ(s.guestCeilingMB, 0);

    // Off: every entry lifted.
    ceiling = 0;
    s = run(LoadLevel::ok, 3);
    EXPECT_EQ(s.unlimit, (Pids{21, 100}));
    EXPECT_TRUE(guard.limited.empty());
    EXPECT_FALSE(guard.guestCeilingMB);
}

TEST_F(GuardStep, MegabytesOutOfRangeAreCutAndNegativeCeilingsAreNone) {
    add(proc(100, 1));
    ceiling = std::int64_t{1} << 60;
    auto s = run(LoadLevel::ok, 0);
    const std::int64_t most = (std::int64_t{1} << 44) - 1;
    EXPECT_EQ(s.ceilingMB, most);
    EXPECT_EQ(guard.limited.at(100).megabytes, most);
    // An ended entry with a huge ceiling of its own is judged without overflow.
    guard.limited[7] = Guard::Limited{"gone", ~std::uint64_t{0}, true, std::nullopt, std::int64_t{1} << 62};
    s = run(LoadLevel::ok, 1);
    EXPECT_EQ(s.events, std::vector<Event>{Event::ceilingHit("gone", ~std::uint64_t{0})});

    ceiling = -5;
    s = run(LoadLevel::ok, 2);
    EXPECT_EQ(s.unlimit, Pids{100});
    EXPECT_EQ(s.ceilingMB, 0);
    EXPECT_FALSE(guard.isActive());
}

TEST_F(GuardStep, EndedLimitedProcessesAreReportedWhenTheyDiedAtTheirCeiling) {
    struct Case {
        const char* what;
        Guard::Limited entry;
        std::vector<Event> events;
    };
    const std::uint64_t ninety = 900 * MB;  // of a 1000 MB ceiling
    for (const auto& c : std::vector<Case>{
             {"at 90 %", {"cc1", ninety, true}, {Event::ceilingHit("cc1", ninety)}},
             {"below 90 %", {"cc1", ninety - 1, true}, {}},
             {"killed", {"cc1", 10, true, true}, {Event::ceilingHit("cc1", 1000 * MB)}},
             {"killed above", {"cc1", 2000 * MB, true, true}, {Event::ceilingHit("cc1", 2000 * MB)}},
             {"not killed", {"cc1", 2000 * MB, true, false}, {}},
             {"not confirmed", {"cc1", 2000 * MB}, {}},
             {"refused", {"cc1", 2000 * MB, false, true}, {}},
             {"own ceiling", {"cc1", 90 * MB, true, std::nullopt, 100}, {Event::ceilingHit("cc1", 90 * MB)}},
             {"guest", {"w", 10, true, true, 100, 20}, {Event::guestCeilingHit("w", 100 * MB, 20)}},
         }) {
        guard = Guard{};
        guard.ceilingMB = 1000;
        guard.limited[55] = c.entry;
        ceiling = 1000;
        auto s = run(LoadLevel::ok, 0);
        EXPECT_EQ(s.events, c.events) << c.what;
        EXPECT_TRUE(guard.limited.empty()) << c.what;
    }
}

TEST_F(GuardStep, APidTakenOverByANewProcessIsNeitherGivenBackNorContinued) {
    add(proc(100, 1, "node", 2 * GiB));
    add(proc(200, 1, "swift"));
    ceiling = 1000;
    run(LoadLevel::overloaded, 0);
    run(LoadLevel::overloaded, 6);
    guard.confirmLimit(100, true);
    guard.recordExit(100, 0x00020000);  // the host saw 100 killed at its ceiling
    EXPECT_EQ(guard.startTimes, (std::map<std::int32_t, std::uint64_t>{{100, 1100}, {200, 1200}}));

    // 100 ended and its pid now names a new AI process.
    starts[100] = 5000;
    auto s = run(LoadLevel::overloaded, 7);
    EXPECT_EQ(s.events, std::vector<Event>{Event::ceilingHit("node", 2 * GiB)});
    EXPECT_EQ(s.limit, Pids{100});       // the new process gets its own entry
    EXPECT_EQ(s.demote, Pids{100});      // and is slowed as a new process
    EXPECT_EQ(guard.startTimes->at(100), 5000u);

    // While releasing, a slowed pid taken over is not given back; a start time that cannot be read
    // changes nothing.
    run(LoadLevel::ok, 8);
    starts[100] = 6000;
    starts[200] = std::nullopt;
    s = run(LoadLevel::ok, 68);
    EXPECT_EQ(s.restore, Pids{200});
    EXPECT_EQ(s.events, std::vector<Event>{Event::restored(1)});
    EXPECT_TRUE(guard.demoted.empty());

    // A stopped tree whose pids were all taken over is dropped without a resume.
    guard.paused = {Guard::Paused(100, "node", {100}, 2 * GiB, t(0))};
    (*guard.startTimes)[100] = 1100;
    s = run(LoadLevel::ok, 700, "normal", 500);
    EXPECT_TRUE(s.resume.empty());
    EXPECT_TRUE(guard.paused.empty());
    // Start times are kept only for what the record still acts on.
    EXPECT_EQ(guard.startTimes, (std::map<std::int32_t, std::uint64_t>{{100, 6000}, {200, 1200}}));
    ceiling = 0;
    run(LoadLevel::ok, 701);
    EXPECT_FALSE(guard.startTimes);
}

TEST_F(GuardStep, EventsInOrderSlowedFirst) {
    add(proc(100, 1, "a", 2 * GiB));
    add(proc(200, 1, "b", 2 * GiB));
    guard.ceilingMB = 1000;
    guard.limited[9] = Guard::Limited{"gone", 0, true, true};
    const Guard::Paused tree(200, "b", {200}, 2 * GiB, t(0));
    guard.paused = {tree};
    guard.deadlySince = t(0);
    guard.hotSince = t(0);
    guard.lastPause = t(0);
    guard.holdOffUntil = t(10);
    auto s = run(LoadLevel::overloaded, 600, "critical");
    EXPECT_EQ(s.events, (std::vector<Event>{Event::slowed(2), Event::ceilingHit("gone", 1000 * MB),
                                            Event::resumed(tree, true),
                                            Event::paused(Guard::Paused(100, "a", {100}, 2 * GiB, t(600)))}));
}

TEST_F(GuardStep, SimulatorsOfAIWorkAreSlowedThoseOfQueueJobsProtected) {
    deviceNames = {{kUdidA, "iPhone 15"}, {kUdidB, "iPad Air"}};
    add(proc(100, 1, "xcodebuild", 0, ProcessCategory::aiTask, "xcodebuild test -destination id=" + kUdidA));
    add(launchdSim(700, kUdidA));
    add(proc(701, 700, "SpringBoard", 2 * GiB, ProcessCategory::system));
    add(proc(400, 1, "fastlane"));
    add(proc(401, 400, "simctl", 0, ProcessCategory::aiTask, "simctl boot \"iPad Air\""));
    add(launchdSim(800, kUdidB));
    add(proc(801, 800, "backboardd", 0, ProcessCategory::system));
    turn = {400};
    simulators = true;

    run(LoadLevel::overloaded, 0);
    auto s = run(LoadLevel::overloaded, 6, "critical");
    EXPECT_EQ(s.demote, (Pids{100, 700, 701}));
    // The queue job's own AI task claims its simulator too; it stays protected all the same.
    EXPECT_EQ(guard.aiDevices, (std::set<std::string>{kUdidA, kUdidB}));
    EXPECT_EQ(guard.turnUDIDs, (std::map<std::int32_t, std::vector<std::string>>{{400, {kUdidB}}}));
    EXPECT_EQ(guard.turnDevices, (std::map<std::int32_t, std::vector<std::int32_t>>{{400, {800}}}));
    EXPECT_EQ(guard.boosted, (PidSet{400, 401, 800, 801}));

    // The simulator's tree is stopped under its device's name.
    s = run(LoadLevel::overloaded, 21, "critical");
    ASSERT_EQ(guard.paused.size(), 1u);
    EXPECT_EQ(guard.paused[0].name, "iPhone 15");
    EXPECT_EQ(s.pause, (Pids{700, 701}));

    // Attribution switched off: forgotten.
    simulators = false;
    run(LoadLevel::overloaded, 22);
    EXPECT_TRUE(guard.aiDevices.empty());
    EXPECT_FALSE(guard.turnUDIDs || guard.turnDevices);
}

// Without guest pids from the host, the step asks the job queue for its live guest jobs.
class GuardStepGuests : public testsupport::TempHome {};

TEST_F(GuardStepGuests, GuestJobsComeFromTheQueueWhenNotGiven) {
    pid_t job = advicetest::startChild({"/bin/sleep", "1000"});
    ASSERT_GT(job, 0);
    testsupport::writeText(store + "/guest-jobs.json",
                           "[{\"pid\":" + std::to_string(job) + ",\"host\":\"mac\",\"label\":\"build\",\"started\":1}]");
    std::vector<ProcessSample> processes{proc(job, 1, "sleep"), proc(100, 1, "node")};
    Guard guard;
    auto s = guard.step(LoadLevel::ok, "normal", processes, true, 12288, 0, 4096, false, {}, {}, std::nullopt,
                        Date{1000}, {}, [](std::int32_t) { return std::optional<std::uint64_t>(1); });
    EXPECT_EQ(s.guestLimit, Pids{job});
    EXPECT_EQ(s.limit, Pids{100});
    ::kill(job, SIGKILL);
    ::waitpid(job, nullptr, 0);
}

}  // namespace
}  // namespace overloadguardsteptest
