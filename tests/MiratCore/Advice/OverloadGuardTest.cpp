// The overload guard's record: when it is kept, guard.json as other programs read it, the settings,
// carrying steps out on the simulated and the real kernel, releasing everything and the host's reports.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Children.hpp"
#include "MiratCore/Advice/OverloadGuard.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "TestSupport.hpp"
#include "linux/ProcessControlLinux.hpp"
#include "sim/PreferencesSim.hpp"
#include "sim/ProcessControlSim.hpp"
#include "sim/ProcessInfoSim.hpp"

using namespace mirat;
using Json = nlohmann::json;
using support::Date;
using Guard = OverloadGuard;

namespace mirat {
// gtest finds this by argument-dependent lookup, so it has to stay in namespace mirat. A failed
// comparison then shows the record as its JSON text; encode() returns nothing for a record that
// cannot be written, hence the fallback.
void PrintTo(const OverloadGuard& g, std::ostream* os) {
    *os << g.encode().value_or("(not encodable)");
}
}  // namespace mirat

namespace {

// Gives dates on the scale guard.json uses, so the number passed in is the number expected in the
// file. Fractions such as .25 and .5 are exact in binary and survive the round trip unchanged.
Date at2001(double seconds) { return Date::fromSecondsSince2001(seconds); }

// A record with every field set.
Guard fullRecord() {
    // The round-trip test compares this record with its decoded copy. A field left at its default
    // here would compare equal even if encode and decode both skipped it, so a new field of the
    // record needs a value here too.
    Guard g;
    g.slowing = true;
    g.slowingSince = at2001(700000000.25);
    g.releasingSince = at2001(700000100);
    g.lastRelease = at2001(700000130);
    g.releasedCount = 4;
    g.demotedAt = std::map<std::int32_t, Date>{{812, at2001(700000000.5)}, {813, at2001(700000001)}};
    g.holdOffUntil = at2001(700000700);
    g.demoted = {812, 813};
    // 3221225472 is 3 GiB, above the signed 32-bit range, so the round trip also shows that byte
    // counts keep their full width.
    g.paused = {Guard::Paused(4321, "node", {4321, 4322}, 3221225472ull, at2001(700000050))};
    g.hotSince = at2001(699999990);
    g.deadlySince = at2001(700000020);
    g.lastPause = at2001(700000050);
    g.cooldowns = {{99, at2001(700000600)}};
    g.boosted = std::set<std::int32_t>{700, 701};
    g.ceilingMB = 12288;
    g.guestCeilingMB = 4096;
    // The two entries differ on purpose: 812 leaves two of its optional values unset and 900 sets
    // them all, so both the omitted and the written form are read back.
    g.limited = {{812, Guard::Limited{"cc1", 512 * 1048576ull, true, std::nullopt, 12288, std::nullopt}},
                 {900, Guard::Limited{"job", 1, false, true, 4096, 880}}};
    g.aiDevices = {"1A2B3C4D-0000-4000-8000-00000000000A"};
    g.turnUDIDs = std::map<std::int32_t, std::vector<std::string>>{{700, {"1A2B3C4D-0000-4000-8000-00000000000B"}}};
    g.turnDevices = std::map<std::int32_t, std::vector<std::int32_t>>{{700, {701}}};
    g.startTimes = std::map<std::int32_t, std::uint64_t>{{812, 1765000000}, {813, 1765000001}};
    return g;
}

// The smallest text that decodes.
Json minimalJson() {
    // These seven keys are required. The decoding tests take one away or replace one at a time, so
    // this base has to decode by itself, which the test asserts before it relies on it.
    return Json{{"slowing", false}, {"demoted", Json::array()}, {"paused", Json::array()}, {"cooldowns", Json::array()},
                {"ceilingMB", 0},   {"limited", Json::array()}, {"aiDevices", Json::array()}};
}

std::optional<Guard> decodeJson(const Json& j) { return Guard::decode(j.dump()); }

// Being active decides whether save() keeps the file. A ceiling counts only above zero, so -1 and
// 0 do not. turnDevices counts by being present, even when empty, while slowed pids and start
// times alone do not make a record active.
TEST(OverloadGuardState, WhenARecordIsActive) {
    struct Case {
        const char* what;
        std::function<void(Guard&)> change;
        bool active;
    };
    for (const auto& c : std::vector<Case>{
             {"fresh", [](Guard&) {}, false},
             {"slowing", [](Guard& g) { g.slowing = true; }, true},
             {"paused", [](Guard& g) { g.paused.push_back(Guard::Paused(1, "x", {1}, 0, Date{})); }, true},
             {"ceiling", [](Guard& g) { g.ceilingMB = 12288; }, true},
             {"negative ceiling", [](Guard& g) { g.ceilingMB = -1; }, false},
             {"guest ceiling 0", [](Guard& g) { g.guestCeilingMB = 0; }, false},
             {"guest ceiling 1", [](Guard& g) { g.guestCeilingMB = 1; }, true},
             {"limited", [](Guard& g) { g.limited[5] = Guard::Limited{"x", 1}; }, true},
             {"turn devices empty", [](Guard& g) { g.turnDevices.emplace(); }, true},
             {"only demoted and start times", [](Guard& g) { g.demoted = {5}; g.startTimes = {{{5, 1}}}; }, false},
         }) {
        Guard g;
        c.change(g);
        EXPECT_EQ(g.isActive(), c.active) << c.what;
    }
}

// A map with pid keys is written as one array alternating key and value, so {812: date} becomes
// [812, date] and not an object with string keys. Programs that share the file depend on this
// shape.
TEST(OverloadGuardFile, PidMapsAreFlatArraysAndDatesSecondsSince2001) {
    Guard g;
    g.demotedAt = std::map<std::int32_t, Date>{{812, at2001(700000000.5)}};
    g.limited[812] = Guard::Limited{"cc1", 7};
    auto text = g.encode();
    ASSERT_TRUE(text);
    Json j = Json::parse(*text);
    EXPECT_EQ(j["demotedAt"], Json::parse("[812, 700000000.5]"));
    EXPECT_EQ(j["limited"], Json::parse(R"([812, {"name": "cc1", "bytes": 7}])"));
    // Optional fields that are unset are left out of the text, not written as null. Reading is
    // more lenient and takes null for an unset optional, as the cases of the next test show.
    EXPECT_EQ(text->find("null"), std::string::npos);
    EXPECT_EQ(Guard::decode(*text), g);

    const Guard full = fullRecord();
    EXPECT_EQ(Guard::decode(*full.encode()), full);
    // Other programs' writers: a file without start times reads as before.
    Json old = Json::parse(*full.encode());
    old.erase("startTimes");
    auto read = decodeJson(old);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->startTimes);
    EXPECT_EQ(read->paused, full.paused);
}

// Decoding is all or nothing: one missing key, wrong type or number out of range rejects the whole
// text, so no half-read record is ever acted on.
TEST(OverloadGuardFile, EveryRequiredKeyAndEveryTypeIsChecked) {
    ASSERT_TRUE(decodeJson(minimalJson()));
    for (const char* key : {"slowing", "demoted", "paused", "cooldowns", "ceilingMB", "limited", "aiDevices"}) {
        Json j = minimalJson();
        j.erase(key);
        EXPECT_FALSE(decodeJson(j)) << key;
        // Assigning puts the erased key back with a null value. For a required key null is no
        // better than absence.
        j[key] = nullptr;
        EXPECT_FALSE(decodeJson(j)) << key << " null";
    }
    const Json paused = Json::parse(R"({"root": 1, "name": "n", "pids": [1], "bytes": 2, "since": 3.5})");
    for (const char* key : {"root", "name", "pids", "bytes", "since"}) {
        Json p = paused;
        p.erase(key);
        Json j = minimalJson();
        j["paused"] = Json::array({p});
        EXPECT_FALSE(decodeJson(j)) << "paused " << key;
    }
    for (const char* key : {"name", "bytes"}) {
        Json l = Json::parse(R"({"name": "n", "bytes": 2})");
        l.erase(key);
        Json j = minimalJson();
        // The 5 is the pid and the object after it its entry, in the flat form of pid maps.
        j["limited"] = Json::array({5, l});
        EXPECT_FALSE(decodeJson(j)) << "limited " << key;
    }

    struct Case {
        const char* key;
        const char* value;
        bool decodes;
    };
    // Pids must be whole numbers within 32 bits: 5.0 passes, while 1.5 and 2147483648, one above
    // the largest, fail. Booleans never stand in for numbers, nor 1 for true. An array of odd
    // length such as [5] has a key without a value and is refused.
    for (const auto& c : std::vector<Case>{
             {"demoted", "[true]", false},
             {"demoted", "[1.5]", false},
             {"demoted", "[2147483648]", false},
             {"demoted", "[5.0]", true},
             {"slowing", "1", false},
             {"ceilingMB", "\"12288\"", false},
             {"ceilingMB", "12288.5", false},
             {"cooldowns", "[5]", false},
             {"cooldowns", "[5, \"2026-01-01\"]", false},
             {"cooldowns", "[true, 5.5]", false},
             {"cooldowns", "[5, 5.5]", true},
             {"limited", "[5, 7]", false},
             {"limited", "[5, {\"name\": \"n\", \"bytes\": -1}]", false},
             {"limited", "[5, {\"name\": \"n\", \"bytes\": 1, \"confirmed\": 1}]", false},
             {"limited", "[5, {\"name\": \"n\", \"bytes\": 1, \"confirmed\": null}]", true},
             {"aiDevices", "[7]", false},
             {"paused", "[{\"root\": 1, \"name\": 2, \"pids\": [1], \"bytes\": 2, \"since\": 3}]", false},
             {"hotSince", "\"yesterday\"", false},
             {"hotSince", "1e400", false},
             {"hotSince", "null", true},
             {"releasedCount", "true", false},
             {"turnUDIDs", "[700, [\"a\", 1]]", false},
             {"turnDevices", "[700, [701]]", true},
             {"startTimes", "[5, -1]", false},
         }) {
        Json j = minimalJson();
        // The value goes in as written, so numbers the JSON library would round or refuse stay as they are.
        j[c.key] = "@value@";
        std::string text = j.dump();
        // The placeholder with its two quotes is 9 characters long, so the quotes go too and the
        // value stands bare: "hotSince":"@value@" becomes "hotSince":1e400, which no double can
        // hold.
        text.replace(text.find("\"@value@\""), 9, c.value);
        EXPECT_EQ(Guard::decode(text).has_value(), c.decodes) << c.key << " = " << c.value;
    }
    // Valid JSON that is not an object and text that is cut short both give no record.
    EXPECT_FALSE(Guard::decode("[]"));
    EXPECT_FALSE(Guard::decode("{"));
}

class OverloadGuardStore : public testsupport::TempHome {
protected:
    std::string file() const { return store + "/guard.json"; }
};

TEST_F(OverloadGuardStore, SavedOnlyWhileActive) {
    EXPECT_FALSE(Guard::load());
    Guard g;
    g.ceilingMB = 12288;
    g.save();
    ASSERT_TRUE(std::filesystem::exists(file()));
    EXPECT_EQ(Guard::load(), g);

    // Saving an inactive record has to delete what the earlier save left. Otherwise the next load
    // would bring back a ceiling that no longer applies.
    Guard inactive;
    inactive.guestCeilingMB = 0;
    inactive.save();
    EXPECT_FALSE(std::filesystem::exists(file()));

    // A date that cannot be written: removed as for an inactive record.
    g.save();
    g.hotSince = Date{std::numeric_limits<double>::infinity()};
    g.save();
    EXPECT_FALSE(std::filesystem::exists(file()));

    // Readable JSON without the other required keys loads as no record at all, not as one filled
    // up with defaults.
    testsupport::writeText(file(), "{\"slowing\": true}");
    EXPECT_FALSE(Guard::load());
}

// The menu always offers the fixed sizes and adds the current ceiling at its sorted place if it is
// not among them: 10000 lands between 8192 and 12288, 20000 at the end. Zero is already listed,
// and a negative value adds nothing.
TEST(OverloadGuardSettings, CeilingChoicesAndSetting) {
    using List = std::vector<std::int64_t>;
    const List menu{0, 4096, 6144, 8192, 12288};
    EXPECT_EQ(Guard::ceilingChoices(8192), menu);
    EXPECT_EQ(Guard::ceilingChoices(10000), (List{0, 4096, 6144, 8192, 10000, 12288}));
    EXPECT_EQ(Guard::ceilingChoices(20000), (List{0, 4096, 6144, 8192, 12288, 20000}));
    EXPECT_EQ(Guard::ceilingChoices(-5), menu);
    EXPECT_EQ(Guard::ceilingChoices(0), menu);

    platform::SimPreferences prefs;
    // With nothing stored the ceiling is 12288, the value each unusable setting below falls back
    // to as well.
    EXPECT_EQ(Guard::ceilingSetting(prefs), 12288);
    auto* domain = prefs.domain(Guard::settingsDomain);
    ASSERT_TRUE(domain);
    struct Case {
        platform::PlistValue value;
        std::int64_t ceiling;
    };
    // A stored 0 is a real choice and must not be mistaken for a missing one. A real number counts
    // only if it is whole, so 6144.0 is taken and 6144.5 is not; booleans and strings, even
    // "4096", give the default.
    for (const auto& c : std::vector<Case>{{std::int64_t{0}, 0},
                                           {std::int64_t{8192}, 8192},
                                           {6144.0, 6144},
                                           {6144.5, 12288},
                                           {true, 12288},
                                           {"4096", 12288}}) {
        domain->setValue("overloadGuardCeilingMB", c.value);
        EXPECT_EQ(Guard::ceilingSetting(prefs), c.ceiling);
    }
    prefs.setUnopenable(Guard::settingsDomain, true);
    EXPECT_EQ(Guard::ceilingSetting(prefs), 12288);
}

// ---- carrying steps out ----

using Call = platform::SimProcessControl::Call;
using platform::Priority;
using platform::SignalOutcome;

class OverloadGuardApply : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        sim = std::make_shared<platform::SimProcessInfo>();
        control = std::make_shared<platform::SimProcessControl>(sim);
        // Each process starts at 1000 + pid. The helpers priority() and sig() build their expected
        // calls from the same formula, so the two must change together.
        for (std::int32_t pid : {1, 2, 3, 4, 5, 10, 20, 30, 40, 41, 50})
            sim->put(pid, 1, 501, "task", 1000 + static_cast<std::uint64_t>(pid));
        ReadingSources::setProcessInfo(sim);
        ReadingSources::setProcessControl(control);
    }
    void TearDown() override {
        // The sources are set through static functions and outlast the fixture, so they are
        // cleared here; otherwise a later test could reach this one's simulated processes.
        ReadingSources::setProcessControl(nullptr);
        ReadingSources::setProcessInfo(nullptr);
        TempHome::TearDown();
    }
    // The call expected for a change of priority. It carries signal 0, as no signal is sent.
    static Call priority(std::int32_t pid, Priority p, SignalOutcome o = SignalOutcome::signalled) {
        return Call{pid, 1000 + static_cast<std::uint64_t>(pid), 0, o, p};
    }
    static Call sig(std::int32_t pid, int s) {
        return Call{pid, 1000 + static_cast<std::uint64_t>(pid), s, SignalOutcome::signalled};
    }

    std::shared_ptr<platform::SimProcessInfo> sim;
    std::shared_ptr<platform::SimProcessControl> control;
};

TEST_F(OverloadGuardApply, ListsInOrderEachPidOnlyAsTheProcessKept) {
    Guard::apply(Guard::Step{});
    EXPECT_TRUE(control->calls().empty());

    Guard::Step step;
    // Pids of zero and below must be dropped: to kill(), 0 means the caller's own process group,
    // -1 every process it may signal and -5 the group 5. The expected calls therefore hold only
    // the positive pids, in the order demote, restore, pause, resume, and none for the limit
    // lists.
    step.demote = {3, 1, 0, -1};
    step.restore = {2};
    step.pause = {4, 5, -5};
    step.resume = {1, 0};
    step.limit = {10};
    step.unlimit = {20};
    Guard::apply(step);
    EXPECT_EQ(control->calls(), (std::vector<Call>{priority(3, Priority::background), priority(1, Priority::background),
                                                  priority(2, Priority::normal), sig(4, SIGSTOP), sig(5, SIGSTOP),
                                                  sig(1, SIGCONT)}));

    // With start times: a pid now held by another process is left alone; one without is taken as it runs.
    Guard::Step again;
    again.restore = {10, 20};
    again.resume = {10};
    Guard::apply(again, {{10, 999}});
    // The call log keeps growing: indexes 0 to 5 belong to the first step and 6 to 8 to this one.
    // Pid 10 runs with start time 1010, not 999, so both its calls are turned down, while 20 has
    // no start time given and goes through with 1020.
    auto calls = control->calls();
    ASSERT_EQ(calls.size(), 9u);
    EXPECT_EQ(calls[6], (Call{10, 999, 0, SignalOutcome::notThatProcess, Priority::normal}));
    EXPECT_EQ(calls[7], priority(20, Priority::normal));
    EXPECT_EQ(calls[8], (Call{10, 999, SIGCONT, SignalOutcome::notThatProcess}));
}

TEST_F(OverloadGuardApply, ReleaseAllGivesBackAndRemovesTheFile) {
    testsupport::writeText(store + "/guard.json", "{}");
    // Without a record nothing is known to give back, so no call is made and the file stays.
    Guard::releaseAll(std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(store + "/guard.json"));
    EXPECT_TRUE(control->calls().empty());

    Guard g;  // not active: the file goes all the same
    // The slowed pids form a set and come back in ascending order, whatever order they are written
    // in here. Stopped trees keep the record's order and their pids the tree's own, so 2 is
    // continued before 1.
    g.demoted = {30, 10, 20};
    g.paused = {Guard::Paused(40, "a", {40, 41}, 0, Date{}), Guard::Paused(2, "b", {2, 1}, 0, Date{})};
    g.startTimes = std::map<std::int32_t, std::uint64_t>{{20, 5}};  // 20 has been taken over since
    Guard::releaseAll(g);
    EXPECT_EQ(control->calls(),
              (std::vector<Call>{priority(10, Priority::normal), Call{20, 5, 0, SignalOutcome::notThatProcess, Priority::normal},
                                 priority(30, Priority::normal), sig(40, SIGCONT), sig(41, SIGCONT), sig(2, SIGCONT),
                                 sig(1, SIGCONT)}));
    EXPECT_FALSE(std::filesystem::exists(store + "/guard.json"));
}

TEST(OverloadGuardReports, ResumeOnRequestConfirmAndExits) {
    Guard g;
    const Guard::Paused tree(40, "node", {40, 41}, 5, Date{100});
    g.paused = {Guard::Paused(7, "x", {7}, 1, Date{50}), tree};
    g.cooldowns = {{3, Date{900}}};

    // No stopped tree has root 99, so the request changes nothing. Even the cooldown that ended at
    // 900 stays, though the time given is 1000.
    EXPECT_EQ(g.resume(99, Date{1000}), Guard::Step{});
    EXPECT_EQ(g.cooldowns.size(), 1u);

    Guard::Step expected;
    expected.resume = {40, 41};
    expected.events = {Guard::Event::resumed(tree, false)};
    EXPECT_EQ(g.resume(40, Date{1000}), expected);
    EXPECT_EQ(g.paused.size(), 1u);
    // A tree continued on request gets a cooldown of ten minutes, 1000 + 600 = 1600, during which
    // the step does not pick it again. Its event still carries false, since it was not the time
    // limit that continued it.
    EXPECT_EQ(g.cooldowns.at(40), Date{1600});

    g.limited[5] = Guard::Limited{"cc1", 1};
    // Reports about a pid without an entry must not create one, so the size stays at 1.
    g.confirmLimit(6, true);
    g.recordExit(6, 0x00020000);
    EXPECT_EQ(g.limited.size(), 1u);
    // The two reports are stored independently: a refused limit does not keep a later exit from
    // being recorded. It is the step that ignores such an entry when it looks for ceiling hits.
    g.confirmLimit(5, false);
    g.recordExit(5, 0x00020000);
    EXPECT_EQ(g.limited.at(5), (Guard::Limited{"cc1", 1, false, true}));

    struct Case {
        std::uint32_t word;
        bool kill;
    };
    // Among these words a kill needs the bit 0x00020000 and neither 0x80000000 nor 0x40000000;
    // 0x20000000 makes no difference.
    for (const auto& c : std::vector<Case>{{0x00020000, true},
                                           {0x80020000, false},
                                           {0x40020000, false},
                                           {0x20020000, true},
                                           {0, false},
                                           {0x80000000, false}})
        EXPECT_EQ(Guard::isCeilingKill(c.word), c.kill) << std::hex << c.word;

    Guard::Step quiet;
    quiet.limit = {1};
    quiet.events = {Guard::Event::slowed(1)};
    // isQuiet() looks at neither events nor limits, so a caller that skips quiet steps has to ask
    // hasLimitWork() as well.
    EXPECT_TRUE(quiet.isQuiet());
    EXPECT_TRUE(quiet.hasLimitWork());
    EXPECT_FALSE(Guard::Step{}.hasLimitWork());
}

// A real child of the test: stopped and continued, lowered and given back.
class OverloadGuardApplyReal : public ::testing::Test {
protected:
    void SetUp() override {
        ReadingSources::setProcessInfo(tree);
        ReadingSources::setProcessControl(std::make_shared<platform::LinuxProcessControl>());
    }
    void TearDown() override {
        // The check matters because child stays -1 until a start succeeds, and kill(-1, SIGKILL)
        // would hit every process the test may signal. SIGKILL also ends a stopped child, and
        // waitpid then reaps it.
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        ReadingSources::setProcessControl(nullptr);
        ReadingSources::setProcessInfo(nullptr);
    }
    std::shared_ptr<advicetest::OwnTree> tree = std::make_shared<advicetest::OwnTree>();
    pid_t child = -1;
};

TEST_F(OverloadGuardApplyReal, StopsContinuesAndLowersAChild) {
    child = advicetest::startChild({"/bin/sleep", "1000"});
    ASSERT_GT(child, 0);
    auto basics = tree->basics(child);
    ASSERT_TRUE(basics);
    // Reads the state letter from the kernel's stat line. In "812 (sleep) S 1 ..." it stands two
    // characters after the closing bracket. The last bracket is searched for because the name may
    // itself contain brackets or spaces. An unreadable file gives '?'.
    auto state = [&] {
        std::ifstream in("/proc/" + std::to_string(child) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto close = text.rfind(')');
        return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
    };
    // Which policy counts as background depends on what this process may do, so the expected value
    // is asked from the control; only for root is it fixed to idle.
    const int background =
        platform::LinuxProcessControl::backgroundPolicyOfThisProcess() == platform::LinuxProcessControl::BackgroundPolicy::idle
            ? SCHED_IDLE
            : SCHED_BATCH;
    if (::geteuid() == 0) { EXPECT_EQ(background, SCHED_IDLE); }

    Guard::Step slow;
    slow.demote = {child};
    slow.pause = {child};
    Guard::apply(slow, {{child, basics->startTime}});
    // A signal takes effect some time after kill() returns, so the state is polled instead of read
    // once.
    EXPECT_TRUE(advicetest::eventually([&] { return state() == 'T'; }));
    // The kernel may report the reset-on-fork flag together with the policy, so it is masked out
    // before comparing.
    EXPECT_EQ(::sched_getscheduler(child) & ~SCHED_RESET_ON_FORK, background);

    Guard::Step back;
    back.restore = {child};
    back.resume = {child};
    Guard::apply(back, {{child, basics->startTime}});
    EXPECT_TRUE(advicetest::eventually([&] { return state() != 'T'; }));
    EXPECT_EQ(::sched_getscheduler(child) & ~SCHED_RESET_ON_FORK, SCHED_OTHER);

    // Another start time: left stopped.
    Guard::Step other;
    // The child was seen running just before. A start time one higher stands for a different
    // process under the same pid, so no stop is sent and the child keeps running.
    other.pause = {child};
    Guard::apply(other, {{child, basics->startTime + 1}});
    EXPECT_NE(state(), 'T');
}

}  // namespace
