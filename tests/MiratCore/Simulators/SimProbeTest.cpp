/*
 * Drives SimHealth against a scripted simctl and a hand-set clock to pin down when a health probe
 * runs commands, when it reuses the saved record and what it writes back. The record on disk is
 * the state the calls share: a test that needs a certain past fills a SimHealth and saves it
 * before calling probe. Results are then checked twice, through the returned record and through
 * the log of commands the fake received, since a reused record and a new one can look alike. The
 * parser tests at the end need no fixture and hand text straight to static functions.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "MiratCore/Simulators/SimHealth.hpp"
#include "SimFakes.hpp"

using namespace mirat;
using support::Date;
using State = SimHealth::State;
using Outcome = SimHealth::Outcome;

namespace simprobetest {
namespace {

// A whole number of seconds, so offsets such as T - 10 are exact doubles and whole records can be
// compared with ==.
constexpr double T = 1'800'000'000;
const std::string A = "11111111-2222-3333-4444-555555555555";
const std::string B = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
const std::string C = "99999999-8888-7777-6666-555555555555";
const std::string D = "DDDDDDDD-0000-0000-0000-000000000000";

class SimProbe : public simfakes::SimWorld {
protected:
    // Builds an entry in which just the name and the check time vary, so comparing with it also
    // requires the other fields to be zero, false or empty.
    SimHealth::Device device(const std::string& name, Date checked) {
        return SimHealth::Device{name, 0, false, std::nullopt, checked, std::nullopt, std::nullopt};
    }
    support::ManualClock clock{Date{T}};
};

}  // namespace

TEST_F(SimProbe, AnsweredProbeWritesTheRecordAndProbesOnlyAskedBootedDevices) {
    simctl("list", "json", simfakes::bootedListing({A, C}));
    // No device is asked for, so the list is the one command that runs, though A and C are both
    // booted.
    auto first = SimHealth::probe({}, false, clock);
    EXPECT_EQ(first.state, State::ok);
    EXPECT_EQ(first.checked, Date{T});
    EXPECT_EQ(SimHealth::load(), first);
    EXPECT_EQ(calls(), std::vector<std::string>{"simctl list -j devices booted"});

    SimHealth stored = first;
    // C is still booted but will not be asked for, so its old entry must survive unchanged. D is
    // no longer in the booted list, so its entry must go.
    stored.devices[C] = device("kept", Date{T - 100});
    stored.devices[D] = device("gone", Date{T - 100});
    stored.save();
    clock.advance(30);
    simctl("getenv", "fail");  // a device that answers with a failure still answers
    auto r = SimHealth::probe({{A, "iPhone 15"}, {B, "iPad"}}, false, clock);
    EXPECT_EQ(calls().back(), "simctl getenv " + A + " HOME");
    // One list from the first probe, then one list and one getenv for A. B is asked for but not
    // booted, so it costs no command and gets no entry.
    EXPECT_EQ(calls().size(), 3u);
    ASSERT_EQ(r.devices.size(), 2u);
    EXPECT_EQ(r.devices.at(A), device("iPhone 15", Date{T + 30}));
    EXPECT_EQ(r.devices.at(C), stored.devices.at(C));
}

TEST_F(SimProbe, FreshRecordIsReusedUnlessForcedOrADeviceIsMissing) {
    SimHealth stored;
    stored.checked = Date{T - 10};
    stored.devices[A] = device("iPhone", Date{T - 10});
    stored.save();
    simctl("list", "json", simfakes::bootedListing({A}));

    EXPECT_EQ(SimHealth::probe({{A, "iPhone"}}, false, clock), stored);
    // With an empty request no device can be missing, so the record's age alone decides, and 10 s
    // is fresh.
    EXPECT_EQ(SimHealth::probe({}, false, clock), stored);
    clock.set(Date{T - 60});  // a record checked "later" than now is fresh too
    EXPECT_EQ(SimHealth::probe({{A, "iPhone"}}, false, clock), stored);
    EXPECT_TRUE(calls().empty());

    clock.set(Date{T});
    // Forcing ignores the fresh record: the list and A's getenv make the two calls counted next.
    EXPECT_EQ(SimHealth::probe({{A, "iPhone"}}, true, clock).devices.at(A).checked, Date{T});
    EXPECT_EQ(calls().size(), 2u);
    // The record's age is now 0, yet B has no entry in it, so the probe runs again. The check time
    // would be T either way; the call count is what shows it.
    EXPECT_EQ(SimHealth::probe({{B, "iPad"}}, false, clock).checked, Date{T});
    EXPECT_EQ(calls().size(), 3u);  // B is not booted: only the list ran
}

TEST_F(SimProbe, FailingListMakesTheServiceUnavailableAndLeavesDevices) {
    SimHealth stored;
    stored.devices[A] = device("iPhone", Date{T - 100});
    stored.save();
    // The detail is simctl's own error text when there is one, and falls back to the exit status
    // when there is not.
    struct Case {
        const char* mode;
        std::string detail;
    } cases[] = {
        {"fail", "An error was encountered processing the command (domain=NSPOSIXErrorDomain, code=60)"},
        {"silent", "simctl exit 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        simctl("list", c.mode);
        auto r = SimHealth::probe({{A, "iPhone"}}, true, clock);
        EXPECT_EQ(r.state, State::unavailable);
        EXPECT_EQ(r.detail, c.detail);
        // A list that fails has still answered, so it does not count as a miss.
        EXPECT_EQ(r.misses, 0);
        // The clock stands still, so this holds in both rounds, whether the service has just
        // become unavailable or was so already.
        EXPECT_EQ(r.since, Date{T});
        // A failed list tells nothing about which devices are booted, so the stored entries must
        // stay.
        EXPECT_EQ(r.devices, stored.devices);
    }

    // A program that cannot be started takes another path than one that runs and fails, and the
    // detail names the path tried.
    support::tools::setPath("xcrun", root + "/no-xcrun");
    auto r = SimHealth::probe({}, true, clock);
    EXPECT_EQ(r.state, State::unavailable);
    EXPECT_EQ(r.detail, "cannot start " + root + "/no-xcrun");
}

TEST_F(SimProbe, StuckProbeProcessIsCountedAsAMissWhileItIsTrusted) {
    // Start times are in microseconds: 1,800,000,000 s becomes 1,800,000,000,000,000, which needs
    // 64 bits.
    const std::uint64_t start = static_cast<std::uint64_t>(T) * 1'000'000;
    process(4242, start);
    SimHealth stuck;
    // The pid is believed only together with its start time, because the system can give the same
    // pid to a later process.
    stuck.probePID = 4242;
    stuck.probeStart = start;
    stuck.save();
    simctl("list", "json", simfakes::bootedListing({}));

    // 100 s after its start the recorded probe still counts as stuck. Misses go from 0 to 1
    // without a new command, and one miss is not enough to change the state.
    clock.set(Date{T + 100});
    auto once = SimHealth::probe({}, false, clock);
    EXPECT_EQ(once.state, State::ok);
    EXPECT_EQ(once.misses, 1);
    EXPECT_EQ(once.detail, "simctl list gave no answer in 15 s");
    // The second miss, at T + 130, turns the state to notResponding, and `since` takes that
    // moment. The pid stays in the record.
    clock.advance(30);
    auto twice = SimHealth::probe({}, false, clock);
    EXPECT_EQ(twice.state, State::notResponding);
    EXPECT_EQ(twice.misses, 2);
    EXPECT_EQ(twice.since, Date{T + 130});
    EXPECT_EQ(twice.probePID, 4242);
    EXPECT_TRUE(calls().empty());

    // Too old, another process under the pid, a start of 0, or forced: the command runs again.
    struct Case {
        double at;
        std::uint64_t recorded;
        bool force;
    } cases[] = {{T + 700, start, false}, {T + 100, start + 1, false}, {T + 100, 0, false}, {T + 100, start, true}};
    // Each round saves `stuck` again, replacing what the probe of the round before wrote.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at - T);
        stuck.probeStart = c.recorded;
        stuck.save();
        clock.set(Date{c.at});
        // The call log grows over the rounds, so the count is compared with the one just before.
        // The one new call is the list, as no device is booted.
        std::size_t before = calls().size();
        auto r = SimHealth::probe({}, c.force, clock);
        EXPECT_EQ(calls().size(), before + 1);
        EXPECT_EQ(r.state, State::ok);
        // An answered probe must clear both fields; one left over would fail here.
        EXPECT_FALSE(r.probePID || r.probeStart);
    }
}

TEST_F(SimProbe, OneProbeAtATimeAcrossCallers) {
    simctl("list", "json", simfakes::bootedListing({}));
    // The gate makes the fake hold back its answer until the release file appears, which keeps the
    // first probe busy in the middle of its list.
    testsupport::writeText(xcrunDir() + "/gate", "");
    SimHealth first;
    std::thread holder([&] { first = SimHealth::probe({}, false, clock); });
    // Waits up to 3000 x 10 ms = 30 s for the list to start. Without this the second caller could
    // get in first and become the one that probes.
    for (int i = 0; i < 3000 && calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(calls().size(), 1u);

    // A second caller gives up at once with what it read; a forced one waits its turn.
    EXPECT_EQ(SimHealth::probe({}, false, clock), SimHealth());
    SimHealth forced;
    // The release may come before or after this thread reaches the probe. Both orders end with two
    // lists, since a forced probe does not reuse the record the first one wrote.
    std::thread waiter([&] { forced = SimHealth::probe({}, true, clock); });
    testsupport::writeText(xcrunDir() + "/release", "");
    // The threads write `first` and `forced`, so both must be joined before the results are read.
    holder.join();
    waiter.join();
    EXPECT_EQ(calls().size(), 2u);
    EXPECT_EQ(first.checked, Date{T});
    EXPECT_EQ(forced.checked, Date{T});
}

TEST_F(SimProbe, SimctlReadsTheBoundedRun) {
    simctl("list", "hang");
    auto late = SimHealth::simctl({"list"}, 0.3);
    EXPECT_EQ(late.outcome, Outcome::noAnswer());
    EXPECT_EQ(late.output, "");
    EXPECT_FALSE(late.pid);  // killed and reaped

    // A descendant in a group of its own keeps stdout open: the answer comes all the same.
    simctl("list", "holder");
    auto held = SimHealth::simctl({"list"}, 60);
    EXPECT_EQ(held.outcome, Outcome::answered());
    auto holder = std::stoi(testsupport::readText(xcrunDir() + "/holder.pid"));
    // Guards the kill that follows: pid 0 would signal the test's own process group and -1 every
    // process it may signal.
    ASSERT_GT(holder, 1);
    ::kill(holder, SIGKILL);

    simctl("getenv", "json", "/Users/a\n");
    auto ok = SimHealth::simctl({"getenv", A, "HOME"}, 10);
    EXPECT_EQ(ok.outcome, Outcome::answered());
    // The output comes back as printed, with its final newline.
    EXPECT_EQ(ok.output, "/Users/a\n");
}

// Objects without a string udid are skipped one by one, so the first case still yields X and Y. A
// runtime that is not a list, or a list element that is not an object, empties the whole result,
// even when X was already readable.
TEST(SimHealthParsers, BootedDevices) {
    struct Case {
        const char* json;
        std::set<std::string> udids;
    } cases[] = {
        {R"({"devices":{"r1":[{"udid":"X"},{"name":"no udid"},{"udid":5}],"r2":[{"udid":"Y"}]}})", {"X", "Y"}},
        {R"({"devices":{"r1":[]}})", {}},
        {R"({"devices":{"r1":[{"udid":"X"}],"r2":{"udid":"Y"}}})", {}},
        {R"({"devices":{"r1":[{"udid":"X"}, 3]}})", {}},
        {R"({"devices":[]})", {}},
        {R"([])", {}},
        {"not json", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SimHealth::bootedDevices(c.json), c.udids) << c.json;
}

// The pid must fit 32 bits: 99999999999 is above 2147483647, so that line gives no pid.
TEST(SimHealthParsers, ServicePID) {
    const std::string name = "com.apple.CoreSimulator.CoreSimulatorService";
    struct Case {
        std::string listing;
        std::optional<std::int32_t> pid;
    } cases[] = {
        {"  1 launchd\n  612 /Library/" + name + "\n", 612},
        {"x12 " + name + "\n  77 " + name + "\n", 77},          // a first field that does not parse is passed over
        {"  612 " + name + " \n", std::nullopt},                  // must end with the name
        {"99999999999 " + name + "\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SimHealth::servicePID(c.listing), c.pid) << c.listing;
}
}  // namespace simprobetest
