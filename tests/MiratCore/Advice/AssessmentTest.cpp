// Load levels by rank, the assessment's JSON with its optional fields, and the figure formatters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "MiratCore/Advice/Assessment.hpp"
#include "Support/Json.hpp"

namespace {

using namespace mirat;
using support::json::Json;

// Checks the load levels, the JSON form of an assessment and the figure formatters, each on its
// own. The assessment tests share sample(), which fills every required key; they encode it, remove
// or change keys in the parsed JSON and decode it again, one test for the keys that may be absent
// and one for those that may not. The formatter test works from tables of values at rounding edges
// and beyond the range of 64-bit integers.
TEST(LoadLevel, OrderedByRankRawValuesExact) {
    const LoadLevel all[] = {LoadLevel::ok, LoadLevel::busy, LoadLevel::overloaded, LoadLevel::critical};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(order(all[i]), i);
        EXPECT_EQ(loadLevel(rawValue(all[i])), all[i]);
        EXPECT_EQ(Json(all[i]).get<std::string>(), rawValue(all[i]));
    }
    EXPECT_EQ(rawValue(LoadLevel::overloaded), "overloaded");
    EXPECT_TRUE(LoadLevel::overloaded > LoadLevel::busy);
    EXPECT_TRUE(LoadLevel::critical >= LoadLevel::critical);
    EXPECT_FALSE(LoadLevel::critical < LoadLevel::critical);
    EXPECT_TRUE(LoadLevel::ok <= LoadLevel::busy);
    // std::max relies on operator<, so this shows that levels compare by rank: as texts, "ok"
    // would sort after "busy".
    EXPECT_EQ(std::max(LoadLevel::ok, LoadLevel::busy), LoadLevel::busy);
    EXPECT_EQ(std::max(LoadLevel::critical, LoadLevel::busy), LoadLevel::critical);
    std::unordered_set<LoadLevel> set{LoadLevel::busy, LoadLevel::busy};
    EXPECT_EQ(set.size(), 1u);
    for (const char* other : {"Busy", "OK", "", "warning", "critical "}) EXPECT_FALSE(loadLevel(other)) << other;
}

// admissionSlots is the one optional left unset; the JSON test relies on that to see its key left
// out before it sets the field itself.
Assessment sample() {
    Assessment a;
    a.level = LoadLevel::busy;
    a.reasons = {"CPU 70% used"};
    a.reasonsRu = {"процессор 70%"};
    a.reasonsHe = std::vector<std::string>{"מעבד 70%"};
    a.reasonsEn = std::vector<std::string>{"CPU 70%"};
    a.recommendedParallelJobs = 2;
    a.recommendedBuildThreads = 4;
    a.advice = {"Mac is busy"};
    AppGroup g;
    g.name = "Xcode";
    a.quitCandidates = {g};
    ProcessSample s;
    s.pid = 42;
    s.name = "node";
    s.category = ProcessCategory::aiTask;
    a.heavyAITasks = {s};
    a.hungProcesses = {"mds"};
    a.freeCores = 2.5;
    a.freeMemoryBytes = 1e9;
    return a;
}

TEST(Assessment, JsonLeavesAbsentOptionalsOutAndReadsThemBack) {
    Assessment a = sample();
    auto text = support::json::encodeValue(a);
    // Encoding may yield nothing, so this has to stop the test before the result is dereferenced.
    ASSERT_TRUE(text);
    Json j = Json::parse(*text);
    EXPECT_FALSE(j.contains("admissionSlots"));
    EXPECT_EQ(j["level"], "busy");
    EXPECT_EQ(support::json::decode<Assessment>(*text), a);

    // Now with the optional present: a field that was written but not read back would break the
    // equality.
    a.admissionSlots = 1;
    EXPECT_EQ(support::json::decode<Assessment>(*support::json::encodeValue(a)), a);

    // Older writers had no Hebrew or short lists, nor the free figures.
    j.erase("reasonsHe");
    j.erase("reasonsEn");
    j.erase("freeCores");
    j.erase("freeMemoryBytes");
    auto old = support::json::decode<Assessment>(j.dump());
    EXPECT_FALSE(old.reasonsHe);
    EXPECT_FALSE(old.reasonsEn);
    EXPECT_FALSE(old.freeCores);
    EXPECT_EQ(old.reasons, a.reasons);
}

TEST(Assessment, DecodingRefusesUnknownLevelsAndMissingKeys) {
    Json j = Json::parse(*support::json::encodeValue(sample()));
    for (const char* key : {"level", "reasons", "reasonsRu", "recommendedParallelJobs", "recommendedBuildThreads", "advice",
                            "quitCandidates", "heavyAITasks", "hungProcesses"}) {
        // A fresh copy for each key, so exactly one is missing and a failure names the key that
        // was wrongly accepted as optional.
        Json missing = j;
        missing.erase(key);
        EXPECT_FALSE(support::json::tryDecode<Assessment>(missing.dump())) << key;
    }
    for (const char* level : {"Busy", "warning", ""}) {
        Json bad = j;
        bad["level"] = level;
        EXPECT_FALSE(support::json::tryDecode<Assessment>(bad.dump())) << level;
    }
    // 1 is the rank of busy, yet a level is read only from its text.
    Json number = j;
    number["level"] = 1;
    EXPECT_FALSE(support::json::tryDecode<Assessment>(number.dump()));
}

TEST(FigureText, PercentAndByteSize) {
    // Halves round away from zero: 0.875 is 87.5 and gives 88%, -0.005 is -0.5 and gives -1%.
    // Infinity gives 0% here, unlike in the alert details, where it is held at the largest
    // integer; finite giants are held at the limits in both.
    const std::pair<double, const char*> percents[] = {
        {0.874, "87%"}, {0.875, "88%"}, {1, "100%"}, {0.005, "1%"}, {0.0049, "0%"}, {-0.005, "-1%"},
        {std::numeric_limits<double>::quiet_NaN(), "0%"}, {INFINITY, "0%"}, {-INFINITY, "0%"},
        {1e300, "9223372036854775807%"}, {-1e300, "-9223372036854775808%"},
    };
    for (const auto& [fraction, text] : percents) EXPECT_EQ(percentText(fraction), text) << fraction;

    // Megabytes are cut, not rounded, so one byte short of 1 MB shows 0 MB. From 1073741824 bytes
    // on, the text changes to gigabytes with one decimal: 1610612736 / 1073741824 = 1.5.
    const std::pair<std::uint64_t, const char*> sizes[] = {
        {0, "0 MB"}, {1048575, "0 MB"}, {1048576, "1 MB"}, {1073741823, "1023 MB"}, {1073741824, "1.0 GB"},
        {1610612736, "1.5 GB"}, {std::numeric_limits<std::uint64_t>::max(), "17179869184.0 GB"},
    };
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(byteSizeText(bytes), text) << bytes;

    EXPECT_EQ(truncatedWhole(-2.9), -2);
    EXPECT_EQ(roundedWhole(-2.5), -3);
    EXPECT_EQ(roundedWhole(2.5), 3);
    // 2^63 is one more than the largest std::int64_t, and converting it directly would be
    // undefined behaviour, so it must be held at the maximum. -2^63 is exactly the minimum.
    EXPECT_EQ(truncatedWhole(9223372036854775808.0), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(truncatedWhole(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(roundedWhole(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(oneDecimalText(4.96), "5.0");
    EXPECT_EQ(oneDecimalText(0.25), "0.2");  // as printf rounds the exact binary value
}

}  // namespace
