// The power rule stepped through sequences of readings and delivery reports: which events come out
// when, the state they leave behind, the retry pacing, and the stored form.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "MiratCore/Power/PowerRule.hpp"
#include "Support/Json.hpp"

namespace {

using mirat::PowerEvent;
using mirat::PowerReading;
using mirat::PowerRule;
using mirat::UPSShutdown;
using Kind = PowerEvent::Kind;
using support::Date;

const Date t0 = Date::fromSecondsSince1970(1'800'000'000);

// The defaults describe a UPS running on battery, since most scenarios are about outages. The
// fifth field is the opposite of `onBattery` here, while battery() leaves it false in both states.
PowerReading ups(std::int64_t percent, bool onBattery = true, std::optional<std::int64_t> minutes = std::nullopt,
                 std::optional<UPSShutdown> shutdown = std::nullopt) {
    return PowerReading{PowerReading::Kind::ups, "UPS", percent, onBattery, !onBattery, minutes, shutdown};
}
PowerReading mains(std::int64_t percent = 100) { return ups(percent, false); }
PowerReading battery(std::int64_t percent, bool onBattery = true) {
    return PowerReading{PowerReading::Kind::battery, "Battery", percent, onBattery, false, std::nullopt, std::nullopt};
}

// `none` marks an act as a step; the other values make it a report, for which run() calls the rule
// without stepping it.
enum class Report { none, delivered, failed, partial };

// One act of a scenario: a step at t seconds after t0 with the reading (expecting `expect` back, or
// nothing), or a report on the last event the rule handed out.
struct Act {
    double t = 0;
    // Empty means that nothing could be read at that moment, which the rule treats differently
    // from a reading on mains.
    std::optional<PowerReading> reading;
    std::optional<Kind> expect;
    Report report = Report::none;
    std::set<std::string> targets;
};
Act at(double t, std::optional<PowerReading> reading, std::optional<Kind> expect = std::nullopt) {
    return Act{t, std::move(reading), expect, Report::none, {}};
}
// The time of 0 is a filler: run() handles a report before it looks at `t`, so reports take effect
// between the neighbouring steps.
Act report(Report r, std::set<std::string> targets = {}) { return Act{0, std::nullopt, std::nullopt, r, std::move(targets)}; }

struct Scenario {
    const char* name;
    std::vector<Act> acts;
    // May be nullptr when the expected events say enough; run() tests it before calling.
    std::function<void(const PowerRule&, const std::vector<PowerEvent>&)> check;
};

// Plays one scenario on a fresh rule, so nothing carries over between scenarios. A failed ASSERT
// leaves only this function, and the caller goes on with the next scenario; the traces name the
// scenario and the act.
void run(const Scenario& s) {
    SCOPED_TRACE(s.name);
    PowerRule rule;
    std::vector<PowerEvent> events;
    for (std::size_t i = 0; i < s.acts.size(); ++i) {
        const Act& a = s.acts[i];
        SCOPED_TRACE("act " + std::to_string(i));
        if (a.report != Report::none) {
            // A report needs an event to refer to, and back() on an empty vector would be
            // undefined behaviour.
            ASSERT_FALSE(events.empty());
            if (a.report == Report::delivered) rule.delivered(events.back());
            if (a.report == Report::failed) rule.deliveryFailed(events.back());
            if (a.report == Report::partial) rule.noteDelivery(events.back(), a.targets, true);
            continue;
        }
        auto event = rule.step(a.reading, t0 + a.t);
        // Compares presence before kind, so both a missing and a surplus event end the scenario
        // here, before `a.expect` is dereferenced. A surplus event is printed as JSON.
        ASSERT_EQ(event.has_value(), a.expect.has_value()) << (event ? support::json::encodeValue(*event).value_or("") : "");
        if (event) {
            EXPECT_EQ(event->kind, *a.expect);
            // Kept in order of appearance, so e[0] in the checks is the first event handed out,
            // and reports always concern the newest one.
            events.push_back(*event);
        }
    }
    if (s.check) s.check(rule, events);
}

TEST(PowerRule, Scenarios) {
    // The first field is a charge threshold in percent, the third a number of minutes on battery.
    // Those minutes run from the start of the outage and not from its confirmation: with 5 minutes
    // the shutdown comes at 300 s, not at 330 s.
    const UPSShutdown halt20{20, std::nullopt, std::nullopt};
    // An act without an expected kind asserts silence, so the quiet steps matter as much as the
    // events. Several pairs bracket a limit: 29 s and 30 s for confirming a loss, 89 s and 90 s
    // for its first retry, 299 s and 300 s for a timed shutdown. For `offSince` the bracket is
    // wider: a gap of 600 s since the last on-battery reading sets it, to the time of that
    // reading, and a gap of 60 s does not.
    const std::vector<Scenario> scenarios = {
        {"20 s on battery and back: nothing",
         {at(0, ups(80)), at(20, ups(80)), at(25, mains())},
         [](const PowerRule& r, const auto&) {
             // An outage shorter than the 30 s confirmation leaves no trace: even `lowest` is back
             // at 100 after having seen 80.
             EXPECT_FALSE(r.onSince);
             EXPECT_EQ(r.lowest, 100);
             EXPECT_FALSE(r.waiting);
         }},
        {"lost after 30 s, again after the first retry delay with the charge refreshed",
         {at(0, ups(80, true, std::nullopt, halt20)), at(29, ups(80, true, std::nullopt, halt20)),
          at(30, ups(80, true, 40, halt20), Kind::lost), at(40, ups(78, true, 35, halt20)),
          at(89, ups(77, true, 30, halt20)), at(90, ups(75, true, 25, halt20), Kind::lost)},
         [](const PowerRule& r, const std::vector<PowerEvent>& e) {
             // Both events carry t0 as the start, although the loss was confirmed only at 30 s.
             EXPECT_EQ(e[0], (PowerEvent{Kind::lost, 80, 40, 20, false, t0, std::nullopt, 80, t0 + 30, std::nullopt}));
             // A retry is rebuilt from the newest reading: charge, minutes left and lowest charge
             // move to 75, 25 and 75, while the start and the time of the first hand-out stay. The
             // retry is due 60 s after the hand-out at 30 s.
             EXPECT_EQ(e[1], (PowerEvent{Kind::lost, 75, 25, 20, false, t0, std::nullopt, 75, t0 + 30, std::nullopt}));
             EXPECT_EQ(r.tries, 2);
         }},
        {"one low at 30 %, none further down",
         {at(0, ups(50)), at(30, ups(50), Kind::lost), report(Report::delivered), at(40, ups(30), Kind::low),
          report(Report::delivered), at(50, ups(20))},
         [](const PowerRule& r, const std::vector<PowerEvent>& e) {
             // The event keeps the lowest charge at the time it was made, whereas the rule's own
             // `lowest` goes on falling to 20 without a further event.
             EXPECT_EQ(e[1].lowest, 30);
             EXPECT_TRUE(r.low);
             EXPECT_EQ(r.lowest, 20);
         }},
        {"ten minutes left counts as low",
         {at(0, ups(90)), at(30, ups(90), Kind::lost), report(Report::delivered), at(40, ups(90, true, 10), Kind::low)},
         nullptr},
        {"an outage starting at 25 %: lost, never a separate low",
         {at(0, ups(25)), at(30, ups(25), Kind::lost), report(Report::delivered), at(40, ups(20))},
         [](const PowerRule& r, const auto&) { EXPECT_TRUE(r.low); }},
        {"threshold 50 % at 50 %: shutdown instead of lost",
         {at(0, ups(50, true, std::nullopt, UPSShutdown{50, {}, {}})),
          at(30, ups(50, true, std::nullopt, UPSShutdown{50, {}, {}}), Kind::shutdown)},
         [](const PowerRule& r, const std::vector<PowerEvent>& e) {
             // The threshold is already met at 0 s, yet the event still waits for the 30 s
             // confirmation. Setting all three flags lets this one event stand for the loss and
             // the low charge too, so neither follows separately.
             EXPECT_TRUE(r.lost && r.low && r.down);
             EXPECT_EQ(e[0].shutdownPercent, 50);
         }},
        {"shutdown after five minutes on battery",
         {at(0, ups(90, true, {}, UPSShutdown{{}, {}, 5})), at(30, ups(90, true, {}, UPSShutdown{{}, {}, 5}), Kind::lost),
          report(Report::delivered), at(299, ups(89, true, {}, UPSShutdown{{}, {}, 5})),
          at(300, ups(89, true, {}, UPSShutdown{{}, {}, 5}), Kind::shutdown), report(Report::delivered),
          at(400, ups(88, true, {}, UPSShutdown{{}, {}, 5}))},
         [](const PowerRule&, const std::vector<PowerEvent>& e) { EXPECT_EQ(e[1].since, t0); }},
        {"told outage ends with back",
         {at(0, ups(80)), at(30, ups(70), Kind::lost), report(Report::delivered), at(40, mains(65), Kind::back)},
         [](const PowerRule& r, const std::vector<PowerEvent>& e) {
             // The mains reading counts towards the lowest charge as well: 80, 70, then 65 on
             // mains gives 65. The minutes left and the shutdown threshold are empty once power is
             // back.
             EXPECT_EQ(e[1], (PowerEvent{Kind::back, 65, std::nullopt, std::nullopt, true, t0, t0 + 40, 65, t0 + 40,
                                         std::nullopt}));
             // Closing an outage clears its state, so the next one starts from scratch.
             EXPECT_FALSE(r.lost || r.told || r.onSince || r.lastOnBattery);
         }},
        {"outage that reached nobody ends with wasOut",
         {at(0, ups(80)), at(30, ups(70), Kind::lost), report(Report::failed), at(40, mains(), Kind::wasOut)}, nullptr},
        {"wasOut held while the loss is out, turned into back by its delivery",
         {at(0, ups(80)), at(30, ups(70), Kind::lost), at(40, mains()), at(100, mains()), report(Report::delivered),
          at(101, mains(), Kind::back)},
         [](const PowerRule& r, const std::vector<PowerEvent>& e) {
             // `until` is the first mains reading at 40 s, not the later step that handed the
             // event out at 101 s. While the loss has no report, even the step at 100 s stays
             // silent, because the outcome decides between `back` and `wasOut`.
             EXPECT_EQ(e[1].until, t0 + 40);
             // The closing event starts its own count and does not inherit the hand-out of the
             // loss.
             EXPECT_EQ(r.tries, 1);
         }},
        {"wasOut held while the loss is out, left as it is by a failed delivery",
         {at(0, ups(80)), at(30, ups(70), Kind::lost), at(40, mains()), report(Report::failed), at(41, mains(), Kind::wasOut)},
         nullptr},
        {"a partial delivery to someone turns a held wasOut into back",
         {at(0, ups(80)), at(30, ups(70), Kind::lost), at(40, mains()), report(Report::partial, {"mail"}),
          at(41, mains(), Kind::back)},
         nullptr},
        {"mains back ten minutes after the last on-battery reading: offSince",
         {at(0, ups(80)), at(30, ups(70), Kind::lost), report(Report::delivered), at(40, ups(60)),
          at(640, mains(), Kind::back)},
         [](const PowerRule&, const std::vector<PowerEvent>& e) { EXPECT_EQ(e[1].offSince, t0 + 40); }},
        {"mains back 60 s after the last on-battery reading: no offSince",
         {at(0, ups(80)), at(30, ups(70), Kind::lost), report(Report::delivered), at(40, ups(60)),
          at(100, mains(), Kind::back)},
         [](const PowerRule&, const std::vector<PowerEvent>& e) { EXPECT_FALSE(e[1].offSince); }},
        {"UPS gone for 9 minutes: the outage goes on",
         {at(0, ups(80)), at(30, ups(70), Kind::lost), report(Report::delivered), at(40, std::nullopt),
          at(300, std::nullopt), at(580, ups(50)), at(590, mains(), Kind::back)},
         [](const PowerRule&, const std::vector<PowerEvent>& e) {
             // The UPS was missing from 40 s to 580 s, 540 s in all, which is under the ten
             // minutes that end an outage, so the old start is kept. An unconfirmed start gets no
             // such patience: in a later scenario one missing reading is enough to restart the 30
             // s.
             EXPECT_EQ(e[1].since, t0);
             EXPECT_EQ(e[1].lowest, 50);
         }},
        {"UPS gone for 10 minutes (only the internal battery read): dropped silently",
         {at(0, ups(80)), at(30, ups(70), Kind::lost), at(40, battery(90, false)), at(640, battery(90, false)),
          at(650, mains())},
         [](const PowerRule& r, const auto&) {
             // From 40 s to 640 s is exactly 600 s, so the limit is inclusive. A reading of the
             // internal battery does not count as seeing the UPS. The loss still waiting goes with
             // the outage, and the mains reading at 650 s has nothing left to close.
             EXPECT_FALSE(r.lost || r.onSince);
             EXPECT_FALSE(r.waiting);
         }},
        {"a start not yet confirmed is forgotten after a gap in readings",
         {at(0, ups(80)), at(10, std::nullopt), at(40, ups(80)), at(69, ups(80)), at(70, ups(80), Kind::lost)},
         [](const PowerRule&, const std::vector<PowerEvent>& e) { EXPECT_EQ(e[0].since, t0 + 40); }},
        {"internal battery: 22 nothing, 20 low, 18 nothing, AC re-arms, 20 low again",
         {at(0, battery(22)), at(10, battery(20), Kind::batteryLow), report(Report::delivered), at(20, battery(18)),
          at(30, battery(18, false)), at(40, battery(20), Kind::batteryLow)},
         [](const PowerRule&, const std::vector<PowerEvent>& e) {
             // The internal battery needs no 30 s confirmation. `since` is the reading that
             // reached 20 %, at 10 s, not the first one on battery at 0 s.
             EXPECT_EQ(e[0], (PowerEvent{Kind::batteryLow, 20, std::nullopt, std::nullopt, false, t0 + 10, std::nullopt, 20,
                                         t0 + 10, std::nullopt}));
             // One reading off battery re-arms the warning even though the charge is still 18 %,
             // and the second warning gets its own start.
             EXPECT_EQ(e[1].since, t0 + 40);
         }},
        {"a waiting batteryLow is dropped when the battery is re-armed",
         {at(0, battery(20), Kind::batteryLow), at(10, battery(30))},
         [](const PowerRule& r, const auto&) {
             // The reading of 30 % is still on battery, so a recovered charge re-arms the rule
             // too, not only a return to AC.
             EXPECT_FALSE(r.waiting);
             EXPECT_FALSE(r.batteryTold);
         }},
        {"partial reports {a} then {b}, then a full one",
         {at(0, battery(20), Kind::batteryLow), report(Report::partial, {"a"}), report(Report::partial, {"b"})},
         [](const PowerRule& r, const std::vector<PowerEvent>& e) {
             // Partial reports add up as a union and leave the event waiting; only a full report
             // takes it off.
             EXPECT_EQ(r.reached, (std::set<std::string>{"a", "b"}));
             ASSERT_TRUE(r.waiting);
             // The check gets a const rule, so the final report is played on a copy.
             PowerRule copy = r;
             copy.delivered(e[0]);
             EXPECT_FALSE(copy.waiting);
         }},
    };
    for (const auto& s : scenarios) run(s);
}

// Steps one waiting event through its retry delays, probing one second before each is due and then
// the moment itself.
TEST(PowerRule, RetryWaitsAndGiveUp) {
    PowerRule rule;
    ASSERT_TRUE(rule.step(battery(20), t0));
    // Seconds between one hand-out and the next, not since the start. The last value repeats,
    // showing that the delay stops growing at 900.
    const double waits[] = {60, 60, 60, 120, 300, 300, 600, 900, 900, 900};
    double last = 0;
    for (double wait : waits) {
        SCOPED_TRACE(wait);
        // An early step must not shift the schedule, or the next line would come one second too
        // soon.
        EXPECT_FALSE(rule.step(battery(20), t0 + last + wait - 1));
        EXPECT_TRUE(rule.step(battery(20), t0 + last + wait));
        last += wait;
    }
    // Ten retries plus the first hand-out at t0.
    EXPECT_EQ(rule.tries, 11);
    // The last hand-out was at 4200 s, so a retry is long due; just over a day after t0 the event
    // is given up instead. The battery still reads 20 %, and that does not raise a new warning.
    EXPECT_FALSE(rule.step(battery(20), t0 + 86401));
    EXPECT_FALSE(rule.waiting);
}

TEST(PowerRule, StoredFormLeavesOutTheProcessState) {
    PowerRule rule;
    // Each optional field gets a value, because one left unset would be missing from the text
    // anyway and prove nothing.
    rule.onSince = t0;
    rule.lowest = 40;
    rule.lost = true;
    rule.told = true;
    rule.waiting = PowerEvent{Kind::low, 30, 12, 20, false, t0, std::nullopt, 30, t0 + 60, std::nullopt};
    rule.waitingSince = t0 + 60;
    rule.lastTry = t0 + 60;
    rule.tries = 2;
    rule.reached = std::set<std::string>{"a"};
    rule.lastOnBattery = t0 + 70;
    rule.absentSince = t0 + 80;
    // This and the other two fields named in the key check below belong to the running process and
    // must not survive a restart.
    rule.flying = t0;
    rule.lastRead = t0 + 70;

    const auto text = support::json::encodeValue(rule);
    ASSERT_TRUE(text);
    const auto j = nlohmann::json::parse(*text);
    // Ten of the stored keys are set above; `low`, `down` and `batteryTold` are written although
    // they are false. The count catches a new field that slips into the file.
    EXPECT_EQ(j.size(), 13u);
    for (const char* key : {"absentSince", "flying", "lastRead"}) EXPECT_FALSE(j.contains(key)) << key;

    PowerRule expected = rule;
    expected.absentSince.reset();
    expected.flying.reset();
    expected.lastRead.reset();
    // Equality holds only after the three process fields are cleared in the expected copy.
    EXPECT_EQ(support::json::decode<PowerRule>(*text), expected);

    const auto fresh = support::json::encodeValue(PowerRule{});
    // The six keys that a fresh rule writes are the same six that decoding insists on below; the
    // others may be absent.
    EXPECT_EQ(*fresh, R"({"batteryTold":false,"down":false,"lost":false,"low":false,"lowest":100,"told":false})");

    for (const char* key : {"lowest", "lost", "low", "down", "batteryTold", "told"}) {
        auto missing = j;
        missing.erase(key);
        EXPECT_FALSE(support::json::tryDecode<PowerRule>(missing.dump())) << key;
    }
    auto badKind = j;
    // A bad kind inside the waiting event fails the whole rule, not just that event.
    badKind["waiting"]["kind"] = "outage";
    EXPECT_FALSE(support::json::tryDecode<PowerRule>(badKind.dump()));
    for (const char* kind : {"lost", "low", "shutdown", "back", "wasOut", "batteryLow"}) {
        auto good = j;
        good["waiting"]["kind"] = kind;
        EXPECT_TRUE(support::json::tryDecode<PowerRule>(good.dump())) << kind;
    }
}

// A stored count at the ends of its range paces like the table's ends and never overflows.
TEST(PowerRule, StoredTriesAtTheEndsOfTheRange) {
    for (std::int64_t tries : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
        PowerRule rule;
        // A pending event placed by hand, as if loaded from storage, so that the count can start
        // at a value no run would reach.
        rule.waiting = PowerEvent{Kind::batteryLow, 20, {}, {}, false, t0, {}, 20, t0, {}};
        rule.waitingSince = t0;
        rule.lastTry = t0;
        rule.tries = tries;
        rule.batteryTold = true;
        // Counts beyond the table use its nearest end: the largest waits 900 s like the last
        // entry, the smallest 60 s like the first.
        const double wait = tries > 0 ? 900 : 60;
        EXPECT_FALSE(rule.step(battery(20), t0 + wait - 1));
        EXPECT_TRUE(rule.step(battery(20), t0 + wait));
        // The largest count stays where it is, since adding one would overflow a signed integer,
        // which is undefined behaviour. The smallest has room and moves up by one.
        EXPECT_EQ(rule.tries, tries > 0 ? tries : tries + 1);
    }
}

}  // namespace
