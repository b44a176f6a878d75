/*
 * Checks how readings become short numbers, compact JSON and a one-line summary. The number cases
 * come first, since the JSON and the summary both rest on them: values are cut to one decimal or a
 * whole number and then printed. The JSON cases build small views and compare the exact text, so
 * key order and spacing count. The summary cases share one filled snapshot, then take parts away
 * and expect the matching phrases to vanish without leaving stray punctuation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "MiratCore/Sampler/Compact.hpp"

namespace Compact = mirat::Compact;
using Compact::View;

namespace compacttest {
namespace {

constexpr std::uint64_t kGiB = 1073741824;

TEST(CompactValues, OneDecimalNumbersPrintTheirFormattedText) {
    struct Case {
        double value;
        const char* json;
    };
    const Case cases[] = {
        {12.0, "12"},     {3.14159, "3.1"}, {-2.55, "-2.5"},  // "%.1f" of the binary value, not a decimal half
        {0.04, "0"},      {-0.04, "0"},     {99.96, "100"},
        {1e20, "1e+20"},  // beyond the integers: the parsed double
        {0.1, "0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(Compact::decimal(c.value).dump(), c.json) << c.value;
    // A whole result must be a JSON integer in type as well as in looks, so 12.0 prints without a
    // trailing ".0".
    EXPECT_EQ(Compact::decimal(12.0).type(), View::value_t::number_integer);

    EXPECT_EQ(Compact::gb(std::uint64_t{12} * kGiB).dump(), "12");
    // Signed and unsigned byte counts are both accepted: 3 GiB / 2 gives 1.5, and a negative count
    // keeps its sign.
    EXPECT_EQ(Compact::gb(std::int64_t{3} * std::int64_t{kGiB} / 2).dump(), "1.5");
    EXPECT_EQ(Compact::gb(std::int64_t{-2} * std::int64_t{kGiB}).dump(), "-2");
    EXPECT_EQ(Compact::mbPerSecond(1572864).dump(), "1.5");
    // Whole megabytes are cut, not rounded: one byte short of 6 MiB still gives 5.
    EXPECT_EQ(Compact::megabytes((std::uint64_t{5} << 20) + 1048575), 5);
    EXPECT_EQ(Compact::decimalText(16.0), "16");
    EXPECT_EQ(Compact::decimalText(12.34), "12.3");
}

// A key is left out rather than written as null, so only d, e and f remain. Truncation goes toward
// zero (-2.9 gives -2), while rounding takes halves away from zero (2.5 gives 3, -2.5 gives -3).
TEST(CompactValues, NonFiniteReadingsLeaveTheirKeyOut) {
    View view = View::object();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Compact::putDecimal(view, "a", nan);
    Compact::putTruncated(view, "b", inf);
    Compact::putRounded(view, "c", -inf);
    Compact::putTruncated(view, "d", -2.9);
    Compact::putRounded(view, "e", 2.5);
    Compact::putRounded(view, "f", -2.5);
    EXPECT_EQ(Compact::json(view, false), R"({"d":-2,"e":3,"f":-3})");
}

TEST(CompactJson, SortsKeysAtEveryLevelAndLeavesSlashesAlone) {
    View inner = View::object();
    inner["z"] = 1;
    inner["a"] = "/usr/bin";
    View list = View::array();
    list.push_back(inner);
    View view = View::object();
    view["b"] = list;
    view["a"] = Compact::decimal(2.0);
    view["c"] = nullptr;
    const std::string compact = Compact::json(view, false);
    EXPECT_EQ(compact, R"({"a":2,"b":[{"a":"/usr/bin","z":1}],"c":null})");
    const std::string pretty = Compact::json(view, true);
    EXPECT_NE(pretty.find('\n'), std::string::npos);
    EXPECT_EQ(View::parse(pretty), View::parse(compact));
}

TEST(CompactJson, BadTextIsRepairedAndNonFiniteNumbersGiveAnEmptyObject) {
    View view = View::object();
    // The literal is split before "1" because a hex escape would otherwise take that digit in.
    // Each of the two bad bytes becomes its own U+FFFD, which is EF BF BD in UTF-8.
    view["name"] = std::string("disk\xff\xfe" "1");
    view["ok"] = "Привет";
    EXPECT_EQ(Compact::json(view, false), "{\"name\":\"disk\xEF\xBF\xBD\xEF\xBF\xBD" "1\",\"ok\":\"Привет\"}");

    View nested = View::object();
    nested["rows"] = View::array();
    nested["rows"].push_back(View::object());
    // The infinity sits two levels down, yet the whole document collapses to {} instead of losing
    // just that value.
    nested["rows"][0]["x"] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(Compact::json(nested, false), "{}");
    EXPECT_EQ(Compact::json(nested, true), "{}");
}

mirat::MiratSnapshot summarySnapshot() {
    mirat::MiratSnapshot s;
    s.assessment.level = mirat::LoadLevel::busy;
    s.assessment.recommendedParallelJobs = 1;
    s.assessment.recommendedBuildThreads = 4;
    s.health = mirat::Health{};
    s.health->score = 82;
    s.metrics.cpu.usage = 0.644;
    s.metrics.cpu.freeCores = 3.5;
    s.metrics.cpu.logicalCores = 10;
    s.metrics.memory.usedBytes = static_cast<std::uint64_t>(12.34 * kGiB);
    s.metrics.memory.totalBytes = 16 * kGiB;
    s.metrics.memory.pressure = "normal";
    // The root volume is listed second, so the expected 41.2 GB shows that it is picked by its
    // path and not by position.
    s.metrics.volumes = {{"/Volumes/Data", "Data", 0, 0}, {"/", "Macintosh HD", 0, static_cast<std::int64_t>(41.2 * kGiB)}};
    s.metrics.thermalState = "nominal";
    s.sensors = mirat::SensorReport{};
    s.sensors->cpuCelsius = 58.7;
    return s;
}

TEST(CompactSummary, OneSentenceLeavingOutWhatIsAbsent) {
    EXPECT_EQ(Compact::summary(summarySnapshot()),
              "Mac load BUSY: Health 82/100. CPU 64% (3.5 of 10 cores free), memory 12.3/16 GB, pressure normal, "
              "disk 41.2 GB free, thermal nominal, CPU 58 \u00B0C. Parallel heavy jobs now: 1, build threads: 4.");

    auto s = summarySnapshot();
    s.health.reset();
    s.metrics.volumes.clear();
    s.sensors->cpuCelsius.reset();
    // Free cores keep their decimal even when whole ("2.0"), unlike the memory total, which prints
    // as "16".
    s.metrics.cpu.freeCores = 2.0;
    s.metrics.cpu.usage = 0.025;  // halves away from zero
    s.assessment.level = mirat::LoadLevel::critical;
    EXPECT_EQ(Compact::summary(s),
              "Mac load CRITICAL: CPU 3% (2.0 of 10 cores free), memory 12.3/16 GB, pressure normal, thermal nominal. "
              "Parallel heavy jobs now: 1, build threads: 4.");

    // Here the whole sensor report is absent, where above only its CPU temperature was.
    s.sensors.reset();
    s.assessment.level = mirat::LoadLevel::ok;
    EXPECT_EQ(Compact::summary(s).substr(0, 20), "Mac load OK: CPU 3% ");
}

}  // namespace
}  // namespace compacttest
