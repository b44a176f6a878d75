// Power summaries: bar widths and calendar days (a daylight-saving change included), coverage by the
// primary measure and by elapsed time, outages of a period, projections, widths that could never move a
// bar, and the summary's JSON form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include "MiratCore/Power/PowerHistory.hpp"
#include "MiratCore/Power/PowerSummary.hpp"
#include "Support/Json.hpp"
#include "TestSupport.hpp"

namespace powersummarytest {
namespace {

using mirat::PowerBucket;
using mirat::PowerMeasure;
using mirat::PowerOutage;
using mirat::PowerSummary;
using support::Date;
namespace json = support::json;

constexpr double kNoon = 1773144000;  // 2026-03-10T12:00:00Z
constexpr double kHour = 3600, kDay = 86400;

std::unique_ptr<icu::GregorianCalendar> utcCalendar() {
    // ICU functions return at once when handed a failure code, so the status has to start as
    // U_ZERO_ERROR.
    UErrorCode status = U_ZERO_ERROR;
    // The calendar adopts the raw time zone pointer and deletes it, so it must not be freed here.
    auto cal = std::make_unique<icu::GregorianCalendar>(icu::TimeZone::createTimeZone("UTC"), status);
    EXPECT_TRUE(U_SUCCESS(status));
    return cal;
}

// Length and covered time are both fixed at 300 s; the meters bring their own seconds, which the
// coverage tests vary independently.
PowerBucket bucket(double start, std::optional<PowerBucket::Meter> ups, std::optional<PowerBucket::Meter> mac) {
    PowerBucket b = PowerBucket::make(Date{start}, 300);
    b.covered = 300;
    b.ups = ups;
    b.mac = mac;
    return b;
}

TEST(PowerSummary, BarWidthsFromThePeriod) {
    // With an empty folder there is no history to load, so only the layout of the bars is under
    // test.
    testsupport::TempDir empty;
    struct Case {
        double span, barSeconds;
        std::size_t bars;
        double secondLength;  // 0 when there is no second bar
    };
    // Too many bars make them wider and too narrow a width is raised: an hour at 300 s gives 12
    // bars, and 1825 days at 21 days each give 86.9, hence 87.
    const Case cases[] = {
        {kDay, 300, 1, 0},              // 288 bars asked: one week wide
        {kDay, 3600, 24, 3600},
        {kHour, 0, 12, 300},            // 60 one-minute steps: the 300 s floor
        {kHour, 60, 12, 300},
        {157680000, kDay, 87, 21 * kDay},  // 1825 bars asked: three weeks (k = 3)
    };
    for (const auto& c : cases) {
        auto s = PowerSummary::make(Date{kNoon - c.span}, Date{kNoon}, "UTC", Date{kNoon}, empty.path(), c.barSeconds);
        EXPECT_EQ(s.bars.size(), c.bars) << c.span << " at " << c.barSeconds;
        // Looks at the second bar because the first can be cut short by the start of the period.
        if (c.secondLength > 0 && s.bars.size() > 1) { EXPECT_EQ(s.bars[1].length, c.secondLength) << c.span; }
        double total = 0;
        // The sum shows that the bars leave no gap and do not run past the end, even where a
        // single week-wide bar has to cover just one day.
        for (const auto& bar : s.bars) total += bar.length;
        EXPECT_DOUBLE_EQ(total, c.span) << "bars run from `from` to `to`";
    }
    auto cut = PowerSummary::make(Date{kNoon - 2000 * kDay}, Date{kNoon}, "UTC", Date{kNoon}, empty.path(), kDay);
    // 157680000 s is 1825 days, the longest period kept. The start moves forward and the end
    // stays.
    EXPECT_EQ(cut.from, Date{kNoon - 157680000});
    // A start after the end collapses onto the end, giving an empty period rather than a negative
    // one.
    auto backwards = PowerSummary::make(Date{kNoon + kDay}, Date{kNoon}, "UTC", Date{kNoon}, empty.path(), kDay);
    EXPECT_TRUE(backwards.bars.empty());
    EXPECT_EQ(backwards.elapsed, 0);
    EXPECT_EQ(backwards.from, Date{kNoon});
}

TEST(PowerSummary, DayBarsFollowLocalMidnightsAcrossSummerTime) {
    testsupport::TempDir empty;
    // Berlin moves to summer time on 2026-03-29.
    const double from = *Date::parseIso8601("2026-03-25T10:00:00Z") - Date{0};
    // Subtracting Date{0} turns the date into plain seconds.
    const double to = *Date::parseIso8601("2026-04-01T10:00:00Z") - Date{0};
    auto s = PowerSummary::make(Date{from}, Date{to}, "Europe/Berlin", Date{to}, empty.path(), kDay);
    std::vector<double> hours;
    for (const auto& bar : s.bars) hours.push_back(bar.length / kHour);
    // The period starts at 11:00 in Berlin, so 13 hours remain of that day. March 29 has 23 hours,
    // and the last bar runs from midnight to 12:00 local time. The sum is 168 hours, exactly seven
    // days.
    EXPECT_EQ(hours, (std::vector<double>{13, 24, 24, 24, 23, 24, 24, 12}));
    EXPECT_EQ(s.bars[1].start.iso8601(), "2026-03-25T23:00:00Z");
    // Local midnight moves from 23:00 to 22:00 UTC after the change; bars of a fixed 86400 s would
    // miss it.
    EXPECT_EQ(s.bars[5].start.iso8601(), "2026-03-29T22:00:00Z");
}

TEST(PowerSummary, TotalsAndCoverageByThePrimaryMeasure) {
    auto cal = utcCalendar();
    std::vector<PowerBucket> buckets;
    // Twelve buckets of 300 s fill the hour exactly. The peak rises by 1 W per bucket up to 41, so
    // the maximum must come from the last one.
    for (int i = 0; i < 12; ++i) {
        // The UPS meter answered for half of each bucket, the machine's own power all the time.
        buckets.push_back(bucket(kNoon + i * 300.0, PowerBucket::Meter{1, 150, 30.0 + i}, PowerBucket::Meter{0.5, 300, 15}));
    }
    // A single estimated bucket is enough to mark the whole UPS total as estimated.
    buckets[3].upsEstimated = true;
    buckets.push_back(bucket(kNoon - 300, std::nullopt, PowerBucket::Meter{9, 300, 99}));  // before from
    auto s = PowerSummary::build(buckets, {}, Date{kNoon}, Date{kNoon + kHour}, Date{kNoon + kHour}, *cal, 3600);

    ASSERT_EQ(s.totals.size(), 2u);
    // 12 Wh is 0.012 kWh, and 12 Wh over 1800 s averages 24 W. The average is over the metered
    // seconds, not the full hour.
    EXPECT_EQ(s.totals[0], (PowerSummary::Total{PowerMeasure::ups, 0.012, 1800, 24, 41, true}));
    EXPECT_EQ(s.totals[1].measure, PowerMeasure::mac);
    // build() does not filter the totals by period, so a caller has to pass only the buckets that
    // belong to it.
    EXPECT_EQ(s.totals[1].maxW, 99) << "totals take every bucket handed in";
    ASSERT_EQ(s.bars.size(), 1u);
    // The UPS is the primary measure, so its 1800 of 3600 s decide, although the mac meter covered
    // the full hour.
    EXPECT_DOUBLE_EQ(s.bars[0].coverage, 0.5);
    EXPECT_DOUBLE_EQ(s.bars[0].wh.at(PowerMeasure::ups), 12);
    EXPECT_DOUBLE_EQ(s.bars[0].wh.at(PowerMeasure::mac), 6) << "the bucket before the first bar is skipped";
    // A measure without data has no key in the map, rather than a zero.
    EXPECT_EQ(s.bars[0].wh.count(PowerMeasure::charger), 0u);
    EXPECT_EQ(s.primary()->measure, PowerMeasure::ups);

    // Without meters the buckets' own covered time counts.
    PowerBucket bare = PowerBucket::make(Date{kNoon}, 300);
    // 900 s is more than the bucket's own length; it is counted as it stands, 900 / 3600 = 0.25.
    bare.covered = 900;
    auto none = PowerSummary::build({bare}, {}, Date{kNoon}, Date{kNoon + kHour}, Date{kNoon + kHour}, *cal, 3600);
    EXPECT_TRUE(none.totals.empty());
    EXPECT_FALSE(none.primary());
    EXPECT_DOUBLE_EQ(none.bars[0].coverage, 0.25);
    EXPECT_DOUBLE_EQ(none.coverage(), 0.25);

    PowerSummary ordered;
    // The UPS total comes first in the list but has no seconds and no average, and the mac total,
    // which has both, is ordered ahead of it. The charger stays last.
    ordered.totals = {{PowerMeasure::ups, 0, 0, std::nullopt, 0, false}, {PowerMeasure::mac, 1, 10, 360, 5, false},
                      {PowerMeasure::charger, 1, 10, 360, 6, false}};
    auto list = ordered.orderedTotals();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].measure, PowerMeasure::mac);
    EXPECT_EQ(list[1].measure, PowerMeasure::ups);
    EXPECT_EQ(list[2].measure, PowerMeasure::charger);
}

TEST(PowerSummary, CoverageCountsOnlyThePast) {
    auto cal = utcCalendar();
    const std::vector<PowerBucket> buckets{bucket(kNoon + kHour, PowerBucket::Meter{1, 900, 5}, std::nullopt)};
    // Now lies in the middle of the second of three one-hour bars.
    auto s = PowerSummary::build(buckets, {}, Date{kNoon}, Date{kNoon + 3 * kHour}, Date{kNoon + 1.5 * kHour}, *cal, kHour);
    ASSERT_EQ(s.bars.size(), 3u);
    EXPECT_EQ(s.bars[0].coverage, 0);
    // Only 1800 s of this bar have passed, so 900 metered seconds are half of it, not a quarter.
    EXPECT_DOUBLE_EQ(s.bars[1].coverage, 0.5);
    // A bar wholly in the future has no elapsed time to divide by and reports zero.
    EXPECT_EQ(s.bars[2].coverage, 0);
    EXPECT_TRUE(s.bars[2].wh.empty());
    EXPECT_EQ(s.elapsed, 1.5 * kHour);
}

TEST(PowerSummary, OutagesOfThePeriod) {
    auto cal = utcCalendar();
    // Has no end, but was last seen 601 s before now, so it counts as over at that moment. The
    // next one, seen 540 s ago, still counts as going on.
    const PowerOutage stale{Date{kNoon - 2000}, std::nullopt, "U", 100, 90, std::nullopt, Date{kNoon - 601}, std::nullopt};
    const PowerOutage going{Date{kNoon - 1000}, std::nullopt, "U", 100, 90, std::nullopt, Date{kNoon - 540}, std::nullopt};
    const PowerOutage closed{Date{kNoon - 5000}, Date{kNoon - 4000}, "U", 100, 90, 91, Date{kNoon - 4100}, std::nullopt};
    const std::vector<PowerOutage> all{closed, stale, going};
    // Now stays at noon whatever the period, so only the choice of outages changes between calls.
    auto in = [&](double from, double to) {
        return PowerSummary::build({}, all, Date{from}, Date{to}, Date{kNoon}, *cal, 300).outages;
    };
    EXPECT_EQ(in(kNoon - 700, kNoon), (std::vector<PowerOutage>{going, stale})) << "newest start first";
    EXPECT_EQ(in(kNoon - 500, kNoon), std::vector<PowerOutage>{going}) << "ended at its lastSeen, 601 s ago";
    // An outage still going has no upper limit, so it matches even a period after now.
    EXPECT_EQ(in(kNoon + 5000, kNoon + 6000), std::vector<PowerOutage>{going}) << "still going";
    EXPECT_EQ(in(kNoon - 4500, kNoon - 4400), std::vector<PowerOutage>{closed});
    // The end is exclusive: an outage that ends exactly where the period begins is left out.
    EXPECT_TRUE(in(kNoon - 4000, kNoon - 3000).empty()) << "ended at from";

    testsupport::TempDir dir;
    testsupport::writeText(dir.path() + "/outages.json", *json::encodeValue(all));
    // Reading from the folder selects the same outages as the first call above but does not sort
    // them, so callers that need the newest first must order them.
    EXPECT_EQ(mirat::PowerHistory::outagesBetween(Date{kNoon - 700}, Date{kNoon}, Date{kNoon}, dir.path()),
              (std::vector<PowerOutage>{stale, going})) << "the file's order";
}

TEST(PowerSummary, ProjectionThresholds) {
    struct Case {
        double span, seconds, elapsed;
        bool projected;
    };
    // The metered time needed is the smaller of six hours and a quarter of the period. A quarter
    // of 30 days would be 7.5 days, so 5 days pass only thanks to the six hours; for one day both
    // limits are the same.
    const Case cases[] = {
        {30 * kDay, 5 * kDay, 30 * kDay, true},  // six hours is the lower threshold
        {kDay, 5 * kHour, kDay, false},
        {kDay, 6 * kHour, kDay, true},
        {kHour, 900, kHour, true},  // a quarter of the period
        {kHour, 899, kHour, false},
        {kDay, kDay, 0, false},
    };
    for (const auto& c : cases) {
        PowerSummary s;
        s.from = Date{kNoon};
        s.to = Date{kNoon + c.span};
        s.elapsed = c.elapsed;
        const PowerSummary::Total total{PowerMeasure::mac, 1, c.seconds, 20, 30, false};
        auto kwh = s.projectedKWh(total);
        EXPECT_EQ(kwh.has_value(), c.projected) << c.span << " " << c.seconds;
        // The average power is stretched over the whole period, and the total's own kwh of 1 plays
        // no part: one day at 20 W is 0.48 kWh.
        if (kwh) { EXPECT_DOUBLE_EQ(*kwh, c.span * 20 / 3600000); }
    }
    PowerSummary s;
    s.to = Date{kDay};
    s.elapsed = kDay;
    // A fully metered day still gives no projection without an average to extend.
    EXPECT_FALSE(s.projectedKWh(PowerSummary::Total{PowerMeasure::mac, 1, kDay, std::nullopt, 1, false}));
}

TEST(PowerSummary, WidthsThatCannotMoveABarUseTheShortestBar) {
    auto cal = utcCalendar();
    // 1e-12 is positive but far below the spacing of doubles near 1.77e9, so adding it to a start
    // time changes nothing and a loop stepping by it would never end. Each of these widths falls
    // back to 300 s, giving 12 bars for the hour.
    for (double width : {0.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e-12}) {
        auto s = PowerSummary::build({}, {}, Date{kNoon}, Date{kNoon + kHour}, Date{kNoon}, *cal, width);
        EXPECT_EQ(s.bars.size(), 12u) << width;
    }
}

TEST(PowerSummary, JsonForm) {
    auto cal = utcCalendar();
    const std::vector<PowerBucket> buckets{bucket(kNoon, PowerBucket::Meter{1, 300, 12}, std::nullopt)};
    const std::vector<PowerOutage> outages{{Date{kNoon}, std::nullopt, "U", 100, 90, std::nullopt, Date{kNoon}, std::nullopt}};
    // Two bars, one with data and one without, plus an open outage, so the round trip covers empty
    // maps and unset optional fields.
    auto s = PowerSummary::build(buckets, outages, Date{kNoon}, Date{kNoon + kHour}, Date{kNoon}, *cal, 1800);
    auto text = json::encodeValue(s);
    ASSERT_TRUE(text);
    EXPECT_EQ(json::decode<PowerSummary>(*text), s);

    const std::string bar = R"({"start":"2026-03-10T12:00:00Z","length":300,"coverage":1,"wh":{"ups":1}})";
    EXPECT_TRUE(json::tryDecode<PowerSummary::Bar>(bar));
    std::string capitals = bar;
    // Measure names used as map keys are matched as strictly as measure values, and one wrong key
    // fails the whole bar.
    capitals.replace(capitals.find("\"ups\""), 5, "\"UPS\"");
    EXPECT_FALSE(json::tryDecode<PowerSummary::Bar>(capitals));
    auto total = json::decode<PowerSummary::Total>(R"({"measure":"mac","kwh":1,"seconds":2,"maxW":3,"estimated":false})");
    // A missing average is accepted and stays unset; a missing `estimated` fails the total, as the
    // last check shows.
    EXPECT_FALSE(total.averageW);
    EXPECT_FALSE(json::tryDecode<PowerSummary::Total>(R"({"measure":"Mac","kwh":1,"seconds":2,"maxW":3,"estimated":false})"));
    EXPECT_FALSE(json::tryDecode<PowerSummary::Total>(R"({"measure":"mac","kwh":1,"seconds":2,"maxW":3})"));
}

}  // namespace
}  // namespace powersummarytest
