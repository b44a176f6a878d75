// Alert rules: their raw texts and holds, and the detail text of each condition.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <unordered_set>

#include "MiratCore/Advice/AlertRule.hpp"
#include "MiratCore/Advice/MiratSnapshot.hpp"

using namespace mirat;

namespace {

// Checks the alert rules one snapshot at a time, with no clock involved. The first test walks the
// rule list against a table of raw texts and hold seconds, and takes each text through fromRaw and
// JSON in both directions. The second gives each case an empty snapshot, lets the case's setter
// fill in one condition and compares what detail() returns: a text when the rule has something to
// tell, nullopt when it has not. The two helpers build the battery values that those setters
// store.
DeviceBattery device(std::string name, std::optional<std::int64_t> percent, std::optional<std::int64_t> left = {},
                     std::optional<std::int64_t> right = {}, std::optional<std::int64_t> caseLevel = {}) {
    DeviceBattery d;
    d.name = std::move(name);
    d.kind = "other";
    d.percent = percent;
    d.left = left;
    d.right = right;
    // The case level is carried along to show that it is ignored: sides at 60 and 12 with a case
    // at 3 give "Buds: 12 %", and a case at 5 alone gives no detail.
    d.caseLevel = caseLevel;
    return d;
}

// The defaults describe a machine running on battery, the only state in which a low level counts:
// either flag alone silences a level of 5 %.
SensorReport::Battery battery(std::int64_t percent, bool charging = false, bool onAC = false) {
    SensorReport::Battery b;
    b.percent = percent;
    b.charging = charging;
    b.onAC = onAC;
    return b;
}

}  // namespace

TEST(AlertRule, RawTextsHoldsAndOrder) {
    const std::vector<std::pair<std::string, std::int64_t>> table{
        {"cpuBusy", 120}, {"memoryPressure", 30}, {"hot", 60},    {"batteryLow", 0},
        {"deviceBattery", 0}, {"offline", 0},    {"drive", 0}};
    // Asserted, not just expected, because the loop indexes allCases() by the table's size and
    // would read past the end of a shorter list. Rows are compared by position, so the order of
    // the rules is tested too.
    ASSERT_EQ(AlertRule::allCases().size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const AlertRule rule = AlertRule::allCases()[i];
        EXPECT_EQ(rule.rawValue(), table[i].first);
        EXPECT_EQ(rule.hold(), table[i].second) << table[i].first;
        EXPECT_EQ(AlertRule::fromRaw(table[i].first), rule);
        EXPECT_EQ(nlohmann::json(rule), table[i].first);
        EXPECT_EQ(nlohmann::json(table[i].first).get<AlertRule>(), rule);
    }
    // The lookup is exact: other capitals, a trailing blank or an empty text are refused, not
    // folded or trimmed.
    for (const char* other : {"", "CpuBusy", "cpuBusy ", "battery"}) EXPECT_FALSE(AlertRule::fromRaw(other)) << other;
    // get<AlertRule>() has no empty result to return, so an unknown text and a non-string both
    // have to throw.
    EXPECT_THROW(nlohmann::json("disk").get<AlertRule>(), std::exception);
    EXPECT_THROW(nlohmann::json(3).get<AlertRule>(), std::exception);

    EXPECT_EQ(AlertRule::cpuAndOffline(), (std::set<AlertRule>{AlertRule::cpuBusy, AlertRule::offline}));
    const std::unordered_set<AlertRule> hashed(AlertRule::allCases().begin(), AlertRule::allCases().end());
    EXPECT_EQ(hashed.size(), 7u);
}

TEST(AlertRule, DetailTexts) {
    // The expected offline text is joined from Latency::targets() itself, so it follows a change
    // of the targets; only their count is fixed here.
    std::string targets;
    for (const auto& t : Latency::targets()) targets += (targets.empty() ? "" : ", ") + t;
    ASSERT_EQ(Latency::targets().size(), 4u);

    struct Case {
        const char* what;
        AlertRule rule;
        std::function<void(MiratSnapshot&)> set;
        std::optional<std::string> detail;
    };
    // emplace() replaces any report already there with an empty one. A setter that needs a second
    // field must reach it through s.sensors, or it would wipe the first.
    auto sensors = [](MiratSnapshot& s) -> SensorReport& { return s.sensors.emplace(); };
    auto extras = [](MiratSnapshot& s) -> MonitorExtras& { return s.extras.emplace(); };
    auto latency = [&](std::int64_t failures) {
        // Captured by value because the setter runs in the loop at the end, when this call's
        // `failures` no longer exists.
        return [=](MiratSnapshot& s) {
            Latency l;
            l.failures = failures;
            extras(s).latency = l;
        };
    };
    // Limits are tested on the raw figure and rounding comes afterwards: 0.8999 would print as 90
    // % and 94.6 as 95 °C, yet neither gives a detail, while 0.995 is shown as 100 %. NaN gives no
    // detail, and figures too large for a 64-bit integer are held at its maximum.
    const std::vector<Case> cases{
        {"usage 0.93", AlertRule::cpuBusy, [](auto& s) { s.metrics.cpu.usage = 0.93; }, "93 %"},
        {"usage at 0.9", AlertRule::cpuBusy, [](auto& s) { s.metrics.cpu.usage = 0.9; }, "90 %"},
        {"usage just below", AlertRule::cpuBusy, [](auto& s) { s.metrics.cpu.usage = 0.8999; }, std::nullopt},
        {"usage rounds half up", AlertRule::cpuBusy, [](auto& s) { s.metrics.cpu.usage = 0.995; }, "100 %"},
        {"usage NaN", AlertRule::cpuBusy, [](auto& s) { s.metrics.cpu.usage = std::nan(""); }, std::nullopt},
        {"usage infinite", AlertRule::cpuBusy,
         [](auto& s) { s.metrics.cpu.usage = std::numeric_limits<double>::infinity(); }, "9223372036854775807 %"},
        {"usage huge", AlertRule::cpuBusy, [](auto& s) { s.metrics.cpu.usage = 1e300; }, "9223372036854775807 %"},
        {"pressure warning", AlertRule::memoryPressure, [](auto& s) { s.metrics.memory.pressure = "warning"; },
         std::nullopt},
        {"pressure critical", AlertRule::memoryPressure, [](auto& s) { s.metrics.memory.pressure = "critical"; },
         "critical"},
        {"no sensors", AlertRule::hot, [](auto&) {}, std::nullopt},
        {"no temperatures", AlertRule::hot, [&](auto& s) { sensors(s); }, std::nullopt},
        {"max 94.6", AlertRule::hot, [&](auto& s) { sensors(s).cpuMaxCelsius = 94.6; }, std::nullopt},
        {"max 95.0", AlertRule::hot, [&](auto& s) { sensors(s).cpuMaxCelsius = 95.0; }, "95 \u00B0C"},
        {"cpu 96.4 without max", AlertRule::hot, [&](auto& s) { sensors(s).cpuCelsius = 96.4; }, "96 \u00B0C"},
        {"cool max wins over hot cpu", AlertRule::hot,
         [&](auto& s) {
             // 90 is below the limit of 95, and the 99 beside it is not consulted: cpuCelsius
             // counts only when there is no maximum, as in the 96.4 case.
             sensors(s).cpuMaxCelsius = 90;
             s.sensors->cpuCelsius = 99;
         },
         std::nullopt},
        {"max NaN", AlertRule::hot, [&](auto& s) { sensors(s).cpuMaxCelsius = std::nan(""); }, std::nullopt},
        {"max absurd", AlertRule::hot, [&](auto& s) { sensors(s).cpuMaxCelsius = 1e30; }, "9223372036854775807 \u00B0C"},
        {"no battery", AlertRule::batteryLow, [&](auto& s) { sensors(s); }, std::nullopt},
        {"battery 20 on battery", AlertRule::batteryLow, [&](auto& s) { sensors(s).battery = battery(20); }, "20 %"},
        {"battery 21", AlertRule::batteryLow, [&](auto& s) { sensors(s).battery = battery(21); }, std::nullopt},
        {"battery 5 charging", AlertRule::batteryLow, [&](auto& s) { sensors(s).battery = battery(5, true); },
         std::nullopt},
        {"battery 5 on AC", AlertRule::batteryLow, [&](auto& s) { sensors(s).battery = battery(5, false, true); },
         std::nullopt},
        {"devices 15 and 40", AlertRule::deviceBattery,
         [&](auto& s) { extras(s).devices = {{device("Mouse", 15), device("Keyboard", 40)}}; }, "Mouse: 15 %"},
        {"device at 16", AlertRule::deviceBattery, [&](auto& s) { extras(s).devices = {{device("Mouse", 16)}}; },
         std::nullopt},
        {"case only at 5", AlertRule::deviceBattery,
         [&](auto& s) { extras(s).devices = {{device("Buds", {}, {}, {}, 5)}}; }, std::nullopt},
        {"earbuds by their lower side, case ignored", AlertRule::deviceBattery,
         [&](auto& s) { extras(s).devices = {{device("Buds", {}, 60, 12, 3)}}; }, "Buds: 12 %"},
        {"every low device in order", AlertRule::deviceBattery,
         [&](auto& s) { extras(s).devices = {{device("B", 3), device("K", 90), device("A", 15)}}; }, "B: 3 %, A: 15 %"},
        {"no device list", AlertRule::deviceBattery, [&](auto& s) { extras(s); }, std::nullopt},
        {"no latency", AlertRule::offline, [&](auto& s) { extras(s); }, std::nullopt},
        {"two failures", AlertRule::offline, latency(2), std::nullopt},
        {"three failures", AlertRule::offline, latency(3), targets},
        {"drive never has a detail", AlertRule::drive,
         [&](auto& s) {
             // Even a drive with media errors has no detail here, because drive alerts come from
             // AlertWatch, which remembers the drives between snapshots.
             DriveHealth d;
             d.name = "SSD";
             d.mediaErrors = 9;
             extras(s).drives = {{d}};
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        MiratSnapshot s;
        c.set(s);
        EXPECT_EQ(c.rule.detail(s), c.detail) << c.what;
    }
}
