/*
 * Covers the stored menu bar records: profiles, which map icon keys to sections, and triggers,
 * which pair a condition with an enabled flag. The tests follow a record from construction with an
 * id, through matching a condition against a context, to its JSON form and back. Reading is
 * lenient about extra members but strict about missing ones, wrong types and malformed ids, and
 * refusals arrive as support::Error. Each test builds its own records and contexts, so none
 * depends on another having run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MiratCore/Windows/MenuBarProfile.hpp"
#include "MiratCore/Windows/MenuBarTrigger.hpp"
#include "Support/Json.hpp"

using mirat::MenuBarProfile;
using mirat::MenuBarTrigger;
using Condition = MenuBarTrigger::Condition;
using Context = MenuBarTrigger::Context;
using mirat::MenuBarLayout::Section;
using support::json::Json;

namespace {

// Kept in upper case because that is the normalized spelling; comparisons with ids read from
// lower-case text rely on it.
const std::string someId = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// The baseline is an online machine on mains power, with one running app, no external display and,
// by default, no battery reading at noon. Tests change a single field of it, so a match can be
// traced to that field.
Context context(std::optional<std::int64_t> battery = std::nullopt, std::int64_t hour = 12) {
    return Context{battery, false, true, {"com.example.editor"}, 0, hour};
}

// Returns the message of the support::Error thrown by decoding. If nothing is thrown, the fallback
// text fails the comparison with the expected message; an exception of another type escapes and
// fails the test.
std::string errorOf(const std::string& json) {
    try {
        support::json::decode<Condition>(json);
    } catch (const support::Error& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(MenuBarRecords, NewRecordsGetFreshIdsAndDefaults) {
    const std::map<std::string, Section> sections{{"Clock#0", Section::hidden}};
    MenuBarProfile a("Work", sections), b("Work", sections);
    // Name and sections are identical here, so the fresh id alone makes the two profiles unequal.
    EXPECT_NE(a.id, b.id);
    EXPECT_NE(a, b);
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
    EXPECT_EQ(a.id.size(), 36u);
    EXPECT_NE(MenuBarProfile().id, MenuBarProfile().id);

    MenuBarTrigger t(Condition::offline()), u(Condition::offline());
    EXPECT_TRUE(t.enabled);
    EXPECT_NE(t.id, u.id);
    EXPECT_NE(t, u);

    // Ids are UUIDs: any spelling of one reads back in upper case, anything else is refused.
    EXPECT_EQ(MenuBarTrigger("e621e1f8-c36c-495a-93fc-0c247a3e6e5f", Condition::offline(), true).id, someId);
    EXPECT_THROW(MenuBarProfile("not-a-uuid", "x", {}), support::Error);
}

TEST(MenuBarRecords, MatchesEachCondition) {
    struct Case {
        Condition condition;
        Context context;
        bool expected;
    };
    Context onBattery = context();
    onBattery.onBattery = true;
    Context offline = context();
    offline.online = false;
    Context twoDisplays = context();
    twoDisplays.externalDisplays = 2;
    // The battery limit is strict: 19 is below 20, 20 is not, and a missing reading does not
    // match. Apps are compared by bundle identifier with case respected, while the display name
    // plays no part.
    const std::vector<Case> cases{
        {Condition::batteryBelow(20), context(19), true},
        {Condition::batteryBelow(20), context(20), false},
        {Condition::batteryBelow(20), context(std::nullopt), false},
        {Condition::onBattery(), onBattery, true},
        {Condition::onBattery(), context(), false},
        {Condition::offline(), offline, true},
        {Condition::offline(), context(), false},
        {Condition::appRunning("com.example.editor", "Some other name"), context(), true},
        {Condition::appRunning("com.example.Editor", "Editor"), context(), false},
        {Condition::externalDisplay(), twoDisplays, true},
        {Condition::externalDisplay(), context(), false},
        {Condition::noExternalDisplay(), context(), true},
        {Condition::noExternalDisplay(), twoDisplays, false},
    };
    for (const Case& c : cases) {
        // The one-argument constructor leaves the trigger enabled, so this result depends on the
        // condition alone.
        EXPECT_EQ(MenuBarTrigger(c.condition).matches(c.context), c.expected) << c.condition.caseName();
        // A disabled trigger never applies.
        EXPECT_FALSE(MenuBarTrigger(someId, c.condition, false).matches(c.context)) << c.condition.caseName();
    }
}

TEST(MenuBarRecords, HourSpansIncludingAcrossMidnight) {
    struct Case {
        std::int64_t from, to;
        std::vector<std::int64_t> in, out;
    };
    // The start hour is included and the end hour is not. When from is greater than to, the span
    // wraps: 22 to 7 holds for hours from 22 on or before 7, so 6 matches and 7 does not. Equal
    // ends mean an empty span, not a whole day.
    for (const Case& c : std::vector<Case>{{22, 7, {22, 23, 0, 6}, {7, 21, 12}},
                                           {9, 17, {9, 16}, {8, 17, 23}},
                                           {8, 8, {}, {0, 7, 8, 9, 23}}}) {
        const MenuBarTrigger t(Condition::hours(c.from, c.to));
        for (auto h : c.in) EXPECT_TRUE(t.matches(context(std::nullopt, h))) << c.from << "-" << c.to << " at " << h;
        for (auto h : c.out) EXPECT_FALSE(t.matches(context(std::nullopt, h))) << c.from << "-" << c.to << " at " << h;
    }
}

TEST(MenuBarRecords, ConditionJsonForEveryCase) {
    // Each condition is an object with its case name as the single key and its values in a nested
    // object. That object is present even when there are no values, and the unnamed battery value
    // is stored under "_0".
    const std::vector<std::pair<Condition, std::string>> cases{
        {Condition::batteryBelow(20), R"({"batteryBelow":{"_0":20}})"},
        {Condition::onBattery(), R"({"onBattery":{}})"},
        {Condition::offline(), R"({"offline":{}})"},
        {Condition::appRunning("com.example.app", "Пример"), R"({"appRunning":{"bundleID":"com.example.app","name":"Пример"}})"},
        {Condition::externalDisplay(), R"({"externalDisplay":{}})"},
        {Condition::noExternalDisplay(), R"({"noExternalDisplay":{}})"},
        {Condition::hours(22, 7), R"({"hours":{"from":22,"to":7}})"},
    };
    for (const auto& [condition, json] : cases) {
        // Parsed values are compared instead of text, so the spacing of the expected string does
        // not matter.
        EXPECT_EQ(Json(condition), Json::parse(json)) << json;
        EXPECT_EQ(support::json::decode<Condition>(json), condition) << json;
    }
}

TEST(MenuBarRecords, ConditionReadingIgnoresOtherMembersAndRefusesBadShapes) {
    // Unknown members are skipped both beside the case name and among its values. A number written
    // as 20.0 is accepted because it is whole.
    const std::vector<std::pair<std::string, Condition>> accepted{
        {R"({"onBattery": {}, "note": 1})", Condition::onBattery()},
        {R"({"hours": {"from": 1, "to": 2, "extra": "x"}})", Condition::hours(1, 2)},
        {R"({"batteryBelow": {"_0": 20.0}})", Condition::batteryBelow(20)},
        {R"({"offline": {"_0": 5}})", Condition::offline()},
    };
    for (const auto& [json, condition] : accepted) EXPECT_EQ(support::json::decode<Condition>(json), condition) << json;

    // The count covers recognised case names only. Two known names give two, while an empty
    // object, "note" or the wrongly capitalised "OnBattery" give zero, and both end in the same
    // message. An unknown key beside a known one is therefore harmless.
    const std::string wrongCount = "Invalid number of keys found, expected one.";
    EXPECT_EQ(errorOf(R"({"onBattery": {}, "offline": {}})"), wrongCount);
    EXPECT_EQ(errorOf("{}"), wrongCount);
    EXPECT_EQ(errorOf(R"({"note": {}})"), wrongCount);
    EXPECT_EQ(errorOf(R"({"OnBattery": {}})"), wrongCount);
    // Each entry breaks one rule. 9223372036854775808 is one more than the largest 64-bit signed
    // integer, so it must be refused and not wrapped or rounded; a null is refused even for a
    // condition that carries no values.
    for (const char* json : {
             R"({"batteryBelow": {}})",              // missing "_0"
             R"({"batteryBelow": 20})",              // values not an object
             R"({"onBattery": null})",
             R"({"batteryBelow": {"_0": 20.5}})",    // not a whole number
             R"({"batteryBelow": {"_0": true}})",
             R"({"batteryBelow": {"_0": "20"}})",
             R"({"batteryBelow": {"_0": 9223372036854775808}})",
             R"({"batteryBelow": {"_0": 1e300}})",
             R"({"appRunning": {"bundleID": "a"}})",
             R"({"appRunning": {"bundleID": 1, "name": "a"}})",
             R"({"hours": {"from": 1}})",
             R"([])",
         })
        EXPECT_THROW(support::json::decode<Condition>(json), support::Error) << json;
    // The smallest 64-bit value still fits and must come through exactly, which a detour through
    // double arithmetic near the limits would put at risk.
    EXPECT_EQ(support::json::decode<Condition>(R"({"batteryBelow": {"_0": -9223372036854775808}})"),
              Condition::batteryBelow(INT64_MIN));
}

TEST(MenuBarRecords, ProfileAndTriggerRoundTrip) {
    const MenuBarProfile profile(someId, "Дом",
                                 {{"Clock#0", Section::shown}, {"com.example.b#1", Section::alwaysHidden}});
    const Json profileJson = profile;
    EXPECT_EQ(profileJson, Json::parse(R"({"id": ")" + someId +
                                       R"(", "name": "Дом", "sections": {"Clock#0": "shown", "com.example.b#1": "alwaysHidden"}})"));
    // Going through encoded text also checks that the non-ASCII name survives. The dereference
    // needs encode to have produced a value.
    EXPECT_EQ(support::json::decode<MenuBarProfile>(*support::json::encode(profileJson)), profile);

    // Disabled on purpose: a reader that ignored the member and fell back to the constructor's
    // default of true would fail here.
    const MenuBarTrigger trigger(someId, Condition::appRunning("com.example.app", "App"), false);
    const Json triggerJson = trigger;
    EXPECT_EQ(triggerJson, Json::parse(R"({"id": ")" + someId +
                                       R"(", "condition": {"appRunning": {"bundleID": "com.example.app", "name": "App"}}, "enabled": false})"));
    EXPECT_EQ(support::json::decode<MenuBarTrigger>(*support::json::encode(triggerJson)), trigger);

    // A lower-case id is the same UUID.
    auto lower = support::json::decode<MenuBarTrigger>(
        R"({"id": "e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "condition": {"offline": {}}, "enabled": true})");
    EXPECT_EQ(lower.id, someId);
}

TEST(MenuBarRecords, RecordsRequireEveryMember) {
    // Already wrapped in quotes, so it can be spliced into the JSON text as a complete string
    // value.
    const std::string id = "\"" + someId + "\"";
    // The first three entries each leave out one member; the others hold an id that is no UUID, an
    // unknown section name and an array where an object belongs.
    for (const std::string& json : std::vector<std::string>{
             R"({"name": "a", "sections": {}})",
             "{\"id\": " + id + R"(, "sections": {}})",
             "{\"id\": " + id + R"(, "name": "a"})",
             R"({"id": "nope", "name": "a", "sections": {}})",
             "{\"id\": " + id + R"(, "name": "a", "sections": {"k": "visible"}})",
             "{\"id\": " + id + R"(, "name": "a", "sections": []})",
         })
        EXPECT_THROW(support::json::decode<MenuBarProfile>(json), support::Error) << json;
    // Although a trigger built in code starts enabled, stored JSON must state the flag, and as a
    // real boolean: 1 is refused.
    for (const std::string& json : std::vector<std::string>{
             "{\"id\": " + id + R"(, "condition": {"offline": {}}})",
             "{\"id\": " + id + R"(, "enabled": true})",
             R"({"condition": {"offline": {}}, "enabled": true})",
             "{\"id\": " + id + R"(, "condition": {"offline": {}}, "enabled": 1})",
             "{\"id\": " + id + R"(, "condition": {}, "enabled": true})",
         })
        EXPECT_THROW(support::json::decode<MenuBarTrigger>(json), support::Error) << json;
}
