/*
 * Checks how QueueGuardSettings turns stored preferences into usable limits, and how it reads and
 * writes durations as text. The first test fills a simulated preferences domain with values of
 * right and wrong types, then builds settings objects from it and looks at their fields. The
 * duration tests are plain tables and need no store.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "MiratCore/Queue/QueueGuardSettings.hpp"
#include "sim/PreferencesSim.hpp"

using namespace mirat;

TEST(QueueGuardSettingsTest, StoredValuesCountOnlyWithTheirOwnType) {
    EXPECT_EQ(QueueGuardSettings(nullptr), QueueGuardSettings());
    EXPECT_EQ(QueueGuardSettings(7, 45), QueueGuardSettings(7, 45));

    platform::SimPreferences prefs;
    auto* d = prefs.domain(QueueGuardSettings::suite);
    ASSERT_NE(d, nullptr);
    // A value of the right type but out of range is moved to the nearest limit: 0 slots become 1
    // and -5 minutes become 0. A value of the wrong type is dropped, and the field keeps its
    // default.
    d->setValue("queueSlots", platform::PlistValue(0));
    d->setValue("queueSilentMinutes", platform::PlistValue(-5));
    d->setValue("queueLimitMinutes", platform::PlistValue(std::string("5")));  // a text, even of a number
    d->setValue("queueStopSilentMinutes", platform::PlistValue(60.0));         // a whole real converts
    d->setValue("queueSimulatorJobs", platform::PlistValue(2.5));              // a fraction does not
    d->setValue("queueSimulatorCheck", platform::PlistValue(false));
    d->setValue("queueShutDownSimulators", platform::PlistValue(0));           // a number is no Boolean
    d->setValue("queueShutDownIdleSimulators", platform::PlistValue(std::string("no")));
    QueueGuardSettings s(d);
    EXPECT_EQ(s.slotCeiling, 1);
    EXPECT_EQ(s.silentMinutes, 0);
    EXPECT_EQ(s.limitMinutes, QueueGuardSettings::defaultLimitMinutes);
    EXPECT_EQ(s.stopSilentMinutes, 60);
    EXPECT_EQ(s.simulatorJobs, 0);
    EXPECT_FALSE(s.simulatorCheck);
    EXPECT_TRUE(s.shutDownAfterJob);
    EXPECT_TRUE(s.shutDownIdleSimulators);

    d->setValue("queueSlots", platform::PlistValue(-3));
    d->setValue("queueLimitMinutes", platform::PlistValue(120));
    d->setValue("queueSimulatorJobs", platform::PlistValue(-1));
    QueueGuardSettings t(d);
    EXPECT_EQ(t.slotCeiling, 1);
    EXPECT_EQ(t.limitMinutes, 120);
    EXPECT_EQ(t.simulatorJobs, 0);
}

TEST(QueueGuardSettingsTest, ParseDuration) {
    // The largest duration is 30 days, 30 * 86400 = 2592000 seconds, and that value itself still
    // passes. Parts with units add up, so 1h30m is 3600 + 1800 = 5400, but a bare number after a
    // part, as in 1h30, is refused. Zero is accepted as a word or a plain 0, not as 0m. Blanks and
    // tabs around the text are dropped, a newline is not.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {" \tOFF\t ", 0.0}, {"none", 0.0}, {"no", 0.0}, {"0", 0.0},
        {"2592000", 2592000.0}, {"2592001", std::nullopt}, {"30d", 2592000.0}, {"31d", std::nullopt},
        {"-5", std::nullopt}, {"1h30m", 5400.0}, {"1.5h", 5400.0}, {"90s", 90.0}, {"90", 90.0}, {"5", 5.0},
        {"m", std::nullopt}, {"1h 30m", std::nullopt}, {"10x", std::nullopt}, {"0m", std::nullopt},
        {"1h30", std::nullopt}, {"..m", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
        {"1e400", std::nullopt}, {"\n5", std::nullopt}, {"", std::nullopt}, {"2M", 120.0},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(QueueGuardSettings::parseDuration(text), want) << text;
}

TEST(QueueGuardSettingsTest, DurationText) {
    // The largest unit that divides the rounded seconds evenly is used: 5400 is no whole number of
    // hours and becomes 90 min, 61 stays in seconds. Rounding comes first, so 59.5 turns into 60
    // and then 1 min.
    const std::pair<double, const char*> cases[] = {
        {7200, "2 h"}, {5400, "90 min"}, {90, "90 s"}, {0, "0 s"}, {59.5, "1 min"}, {3600, "1 h"},
        {3660, "61 min"}, {61, "61 s"}, {-30, "-30 s"}, {-0.4, "0 s"},
        // Values without a whole number in range get a text instead of an undefined conversion.
        {NAN, "0 s"}, {std::numeric_limits<double>::infinity(), "9223372036854775807 s"},
        {-1e300, "-9223372036854775808 s"},
    };
    for (const auto& [seconds, want] : cases) EXPECT_EQ(QueueGuardSettings::durationText(seconds), want) << seconds;
}
