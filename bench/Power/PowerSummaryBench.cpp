// A two-year power summary: two years of day files (the last 32 days in 300 s buckets, older days
// compacted to hours), summarized at day-wide bars, against one `jq -s` over all the day files summing
// their watt-hours, on the same files in the same run; prints both times and their ratio (target: at
// most half of jq's time).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "MiratCore/Power/PowerHistory.hpp"
#include "MiratCore/Power/PowerSummary.hpp"
#include "Support/Files.hpp"
#include "Support/Json.hpp"
#include "Support/Spawn.hpp"

namespace {

using namespace mirat;
using support::Date;
using Clock = std::chrono::steady_clock;

constexpr const char* kJq = "/usr/bin/jq";
// Seconds in a UTC day; with no clock changes in UTC, adding multiples of it to a midnight lands
// on a midnight again.
constexpr double kDay = 86400;

// Wall time, so for jq it takes in starting the process and reading its output as well as its own
// work.
double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Writes the day files; returns their paths.
std::vector<std::string> writeHistory(const std::string& dir, double today) {
    std::vector<std::string> paths;
    // Oldest first and both ends included: 731 files, the last one for today, filled to its end
    // even though part of it is still to come.
    for (int age = 730; age >= 0; --age) {
        const double midnight = today - age * kDay;
        // A 300 s day holds 288 buckets, an hourly one 24. Ages 0 to 32 are fine-grained, so the
        // set has 33 × 288 + 698 × 24 = 26256 buckets.
        const std::int64_t length = age <= 32 ? 300 : 3600;
        std::vector<PowerBucket> day;
        for (double t = midnight; t < midnight + kDay; t += static_cast<double>(length)) {
            PowerBucket b = PowerBucket::make(Date{t}, length);
            // A load swinging between 10 and 30 W, computed from the time alone.
            const double w = 20 + 10 * std::sin(t / 1700);
            b.covered = static_cast<double>(length);
            // Watts times seconds over 3600 gives watt-hours: at w = 20 a 300 s bucket gets 30 W ×
            // 300 / 3600 = 2.5 Wh here and about 1.67 Wh for `mac`.
            b.ups = PowerBucket::Meter{(1.2 * w + 6) * b.covered / 3600, b.covered, 1.2 * w + 6};
            b.mac = PowerBucket::Meter{w * b.covered / 3600, b.covered, w};
            day.push_back(b);
        }
        const std::string path = dir + "/days/" + PowerHistory::dayKey(Date{midnight}) + ".json";
        support::files::writeAtomically(path, *support::json::encodeValue(day));
        paths.push_back(path);
    }
    return paths;
}

// The files are written once, before the timed loop; each pass then runs the summary and jq in
// turn on them. The times are overwritten, so those printed are the last pass's.
void SummaryVsJq(benchmark::State& state) {
    // mkdtemp writes the directory's name into this array, so it can't be a string literal.
    char tmpl[] = "/tmp/velko-power-bench-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const double now = std::floor(Date::now().secondsSince1970);
    const double today = std::floor(now / kDay) * kDay;
    const auto paths = writeHistory(dir, today);
    // `-s` gathers the files into one array of days, `.[][]` walks their buckets, and `// 0`
    // counts a meter that is absent or null as nothing.
    std::vector<std::string> jqArgs{"-s", "[.[][] | (.ups.wh // 0) + (.mac.wh // 0) + (.charger.wh // 0)] | add"};
    jqArgs.insert(jqArgs.end(), paths.begin(), paths.end());

    double oursMs = 0, jqMs = 0, oursKwh = 0;
    std::string jqOut;
    for (auto _ : state) {
        auto start = Clock::now();
        auto summary = PowerSummary::make(Date{today - 730 * kDay}, Date{today + kDay}, "UTC", Date{now}, dir, kDay);
        oursMs = millisecondsSince(start);
        // Cleared in each pass, or three passes would print three times the energy.
        oursKwh = 0;
        for (const auto& total : summary.totals) oursKwh += total.kwh;
        benchmark::DoNotOptimize(summary);

        start = Clock::now();
        auto jq = support::spawn::run(kJq, jqArgs, std::chrono::seconds(60));
        jqMs = millisecondsSince(start);
        jqOut = jq.stdoutText;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);

    // Above 1 the summary is faster; the target of half jq's time is a ratio of 2 or more.
    const double ratio = oursMs > 0 ? jqMs / oursMs : 0.0;
    state.counters["ours_ms"] = oursMs;
    state.counters["jq_ms"] = jqMs;
    state.counters["ratio"] = ratio;
    while (!jqOut.empty() && (jqOut.back() == '\n' || jqOut.back() == ' ')) jqOut.pop_back();
    // The units differ: 1.5 kWh on the left corresponds to 1500 Wh on the right.
    std::printf("(%zu day files; ours %.3f kWh, jq %s Wh)\n", paths.size(), oursKwh, jqOut.c_str());
    std::printf("PowerSummaryTwoYears: ours %.3f ms, jq %.3f ms, ratio %.1f\n", oursMs, jqMs, ratio);
}

BENCHMARK(SummaryVsJq)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
