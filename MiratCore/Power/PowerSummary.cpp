/*
 * Turns the recorded power buckets and outages of a period into totals, chart bars and derived
 * figures. `make` limits the period to what the history keeps, picks a bar width, reads the lists
 * and hands them to `build`, which does the arithmetic without touching files. `build` fixes the
 * primary measure while it forms the totals, because bar coverage is then counted in that
 * measure's seconds. The accessors work only on the stored fields, so they give the same answers
 * on a summary decoded from JSON.
 */
#include "MiratCore/Power/PowerSummary.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "MiratCore/Power/PowerHistory.hpp"

namespace mirat {

namespace {

using support::Date;
namespace json = support::json;

// Bars at least this many seconds wide follow calendar days; narrower ones are plain steps of
// seconds.
constexpr double kDay = 86400;

// Sums for one measure across all buckets; slot i belongs to `allPowerMeasures[i]`.
struct Running {
    double wh = 0;
    double seconds = 0;
    double maxW = 0;
    bool estimated = false;
};

// The start of the calendar day of `t` plus `days` days; nothing when the calendar cannot say.
std::optional<double> dayBorder(icu::Calendar& calendar, double t, int days) {
    // ICU calls do nothing once `status` holds a failure, so the single check at the end covers
    // them all. The calendar works in milliseconds, hence the factors of 1000.
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(t * 1000.0, status);
    calendar.set(UCAL_HOUR_OF_DAY, 0);
    calendar.set(UCAL_MINUTE, 0);
    calendar.set(UCAL_SECOND, 0);
    calendar.set(UCAL_MILLISECOND, 0);
    // Adding to the date field moves by calendar days, not by 86400 s, so the result is midnight
    // again even when the clocks change in between.
    calendar.add(UCAL_DATE, days, status);
    const UDate next = calendar.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return next / 1000.0;
}

// Returns ascending bar starts, the first exactly at `from` and all below `to`; an empty period
// gives none. With a width of 86400 and a `from` at 15:00, the first bar runs 9 hours to midnight
// and the following ones cover whole days.
std::vector<double> barStarts(double from, double to, double width, const icu::Calendar& calendar) {
    std::vector<double> starts;
    // `dayBorder` sets the calendar's time, so it works on a clone and the caller's calendar stays
    // as it was.
    std::unique_ptr<icu::Calendar> cal(calendar.clone());
    const bool byDays = width >= kDay && cal;
    // A week's width of 604800 becomes 7 days. The cap of 1e6 keeps the cast within the range of
    // int.
    const int days = byDays ? static_cast<int>(std::max(1.0, std::min(std::round(width / kDay), 1e6))) : 0;
    for (double t = from; t < to;) {
        starts.push_back(t);
        double next = t + width;
        if (byDays) {
            if (auto border = dayBorder(*cal, t, days)) next = *border;
        }
        // A border that does not lie after `t` is replaced by the plain step. If even that cannot
        // move `t`, because the width is lost in rounding, the loop must end here or it would push
        // starts without limit.
        if (!(next > t)) next = t + width;
        if (!(next > t)) break;
        t = next;
    }
    return starts;
}

}  // namespace

PowerSummary PowerSummary::make(Date from, Date to, const std::optional<std::string>& timeZone, Date now,
                                const std::string& directory, double barSeconds) {
    // ICU answers an unknown zone name with its unknown zone, which behaves like GMT, rather than
    // with an error.
    icu::TimeZone* zone = timeZone ? icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(*timeZone))
                                   : icu::TimeZone::createDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(zone, status);  // adopts the zone

    Date start = std::max(from, to - PowerHistory::keptSeconds);
    // Keeps the start from passing the end, so the span below is never negative when `from` lies
    // after `to`.
    start = std::min(start, to);
    const double span = to - start;
    // Widths up to 60 s are counted as 60 s, which also keeps zero and negative widths out of the
    // division.
    const double count = barSeconds <= 60 ? span / 60 : span / barSeconds;
    double floorWidth = shortestBar;
    // Too many bars push the width up to whole weeks. Hourly bars over 30 days would be 720, above
    // 100, so the floor becomes ceil(2592000 / 100 / 604800) = 1 week.
    if (count > maxBars) floorWidth = std::max(1.0, std::ceil(span / maxBars / week)) * week;
    const double width = std::max(barSeconds, floorWidth);

    auto buckets = PowerHistory::bucketsBetween(start, to, directory, {});
    auto outages = PowerHistory::outagesBetween(start, to, now, directory);
    return build(buckets, outages, start, to, now, calendar, width);
}

PowerSummary PowerSummary::build(const std::vector<PowerBucket>& buckets, const std::vector<PowerOutage>& outages,
                                 Date from, Date to, Date now, const icu::Calendar& calendar, double barSeconds) {
    PowerSummary summary;
    summary.from = from;
    summary.to = to;

    std::array<Running, 3> running;
    for (const auto& bucket : buckets) {
        summary.covered += bucket.covered;
        for (std::size_t i = 0; i < allPowerMeasures.size(); ++i) {
            const auto& meter = bucket.meter(allPowerMeasures[i]);
            if (!meter) continue;
            running[i].wh += meter->wh;
            running[i].seconds += meter->seconds;
            running[i].maxW = std::max(running[i].maxW, meter->maxW);
            // A single estimated bucket marks the whole UPS total as estimated.
            if (allPowerMeasures[i] == PowerMeasure::ups && bucket.upsEstimated == true) running[i].estimated = true;
        }
    }
    std::optional<std::size_t> primary;
    for (std::size_t i = 0; i < running.size(); ++i) {
        // A measure without reading time gets no total, which also keeps the division for the
        // average from dividing by zero. The average is over seconds with readings, not over the
        // period: 50 Wh in 1800 s gives 50 * 3600 / 1800 = 100 W.
        if (!(running[i].seconds > 0)) continue;
        if (!primary) primary = i;
        summary.totals.push_back(Total{allPowerMeasures[i], running[i].wh / 1000, running[i].seconds,
                                       running[i].wh * 3600 / running[i].seconds, running[i].maxW,
                                       running[i].estimated});
    }

    // A width that could never move a bar's start would loop for ever: the shortest bar stands in.
    double width = barSeconds;
    const double f = from.secondsSince1970, t = to.secondsSince1970;
    if (!std::isfinite(width) || !(width > 0) || f + width == f) width = shortestBar;
    std::vector<double> starts;
    if (std::isfinite(f) && std::isfinite(t)) starts = barStarts(f, t, width, calendar);
    std::vector<double> covered(starts.size(), 0.0);
    for (std::size_t i = 0; i < starts.size(); ++i) {
        // Each bar ends where the next begins and the last ends at `to`, so the bars fill the
        // period without gaps.
        const double end = i + 1 < starts.size() ? starts[i + 1] : t;
        summary.bars.push_back(Bar{Date{starts[i]}, end - starts[i], {}, 0});
    }
    for (const auto& bucket : buckets) {
        // The last start not after the bucket's own start names its bar: with starts 0, 300 and
        // 600, a bucket at 450 goes to bar 1, and so does one at exactly 300. A bucket is never
        // split between bars. One that starts before the first bar, or any bucket when there are
        // no bars, is skipped here though it still counts in the totals.
        auto after = std::upper_bound(starts.begin(), starts.end(), bucket.start.secondsSince1970);
        if (after == starts.begin()) continue;
        const auto index = static_cast<std::size_t>(after - starts.begin() - 1);
        if (primary) {
            const auto& meter = bucket.meter(allPowerMeasures[*primary]);
            covered[index] += meter ? meter->seconds : 0;
        } else {
            covered[index] += bucket.covered;
        }
        for (PowerMeasure m : allPowerMeasures)
            if (const auto& meter = bucket.meter(m)) summary.bars[index].wh[m] += meter->wh;
    }
    for (std::size_t i = 0; i < summary.bars.size(); ++i) {
        auto& bar = summary.bars[i];
        // Coverage is judged against the part of the bar that has already passed. A 3600 s bar
        // that began 1800 s ago with 900 s of readings has 0.5; a bar wholly in the future has 0.
        const Date pastEnd = std::min(now, bar.start + bar.length);
        const double past = pastEnd - bar.start;
        bar.coverage = past > 0 ? std::min(1.0, covered[i] / past) : 0;
    }

    summary.elapsed = std::max(0.0, std::min(to, now) - from);

    // An outage that merely meets the period at its edge, ending exactly at `from` or starting
    // exactly at `to`, is left out.
    for (const auto& outage : outages)
        if (outage.start < to && PowerHistory::effectiveEnd(outage, now) > from) summary.outages.push_back(outage);
    // Newest first; outages with equal starts keep the order they were given in.
    std::stable_sort(summary.outages.begin(), summary.outages.end(),
                     [](const PowerOutage& a, const PowerOutage& b) { return a.start > b.start; });
    return summary;
}

// Searches in the order of `allPowerMeasures`, so the order of `totals` does not matter.
std::optional<PowerSummary::Total> PowerSummary::primary() const {
    for (PowerMeasure m : allPowerMeasures)
        for (const auto& total : totals)
            if (total.measure == m && total.seconds > 0) return total;
    return std::nullopt;
}

// Puts the primary total first and keeps the others in their order. Only the first equal entry is
// skipped, so the result has as many entries as `totals`.
std::vector<PowerSummary::Total> PowerSummary::orderedTotals() const {
    auto first = primary();
    if (!first) return totals;
    std::vector<Total> ordered{*first};
    bool skipped = false;
    for (const auto& total : totals) {
        if (!skipped && total == *first) {
            skipped = true;
            continue;
        }
        ordered.push_back(total);
    }
    return ordered;
}

double PowerSummary::coverage() const {
    if (!(elapsed > 0)) return 0;
    return std::min(1.0, covered / elapsed);
}

std::optional<double> PowerSummary::projectedKWh(const Total& total) const {
    const double span = to - from;
    if (!total.averageW || !(elapsed > 0)) return std::nullopt;
    // Needs readings for a quarter of the period or 6 hours, whichever is less: 2 hours for an
    // 8-hour period, 6 hours for a week. A total averaging 100 W over a day then projects to 86400
    // * 100 / 3600000 = 2.4 kWh.
    if (!(total.seconds >= std::min(0.25 * span, 21600.0))) return std::nullopt;
    return span * *total.averageW / 3600000.0;
}

void to_json(nlohmann::json& j, const PowerSummary::Bar& b) {
    j = nlohmann::json{{"start", b.start}, {"length", b.length}, {"wh", json::encodeMap(b.wh)}, {"coverage", b.coverage}};
}

void from_json(const nlohmann::json& j, PowerSummary::Bar& b) {
    if (!j.is_object()) throw support::Error("expected an object");
    json::required(j, "start", b.start);
    json::required(j, "length", b.length);
    b.wh = json::decodeMap<PowerMeasure, double>(j.at("wh"));
    json::required(j, "coverage", b.coverage);
}

void to_json(nlohmann::json& j, const PowerSummary::Total& t) {
    j = nlohmann::json{{"measure", t.measure}, {"kwh", t.kwh}, {"seconds", t.seconds}, {"maxW", t.maxW},
                       {"estimated", t.estimated}};
    json::putOptional(j, "averageW", t.averageW);
}

void from_json(const nlohmann::json& j, PowerSummary::Total& t) {
    if (!j.is_object()) throw support::Error("expected an object");
    json::required(j, "measure", t.measure);
    json::required(j, "kwh", t.kwh);
    json::required(j, "seconds", t.seconds);
    json::optional(j, "averageW", t.averageW);
    json::required(j, "maxW", t.maxW);
    json::required(j, "estimated", t.estimated);
}

void to_json(nlohmann::json& j, const PowerSummary& s) {
    j = nlohmann::json{{"from", s.from},         {"to", s.to},           {"totals", s.totals},
                       {"bars", s.bars},         {"covered", s.covered}, {"elapsed", s.elapsed},
                       {"outages", s.outages}};
}

// Fields are assigned one by one and a missing list throws, so after an exception `s` may be
// partly filled and should be discarded.
void from_json(const nlohmann::json& j, PowerSummary& s) {
    if (!j.is_object()) throw support::Error("expected an object");
    json::required(j, "from", s.from);
    json::required(j, "to", s.to);
    s.totals = j.at("totals").get<std::vector<PowerSummary::Total>>();
    s.bars = j.at("bars").get<std::vector<PowerSummary::Bar>>();
    json::required(j, "covered", s.covered);
    json::required(j, "elapsed", s.elapsed);
    s.outages = j.at("outages").get<std::vector<PowerOutage>>();
}

}  // namespace mirat
