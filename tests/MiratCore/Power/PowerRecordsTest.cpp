// The power records: their stored form (required keys fail the whole file, absent fields left out,
// measure texts exact) and their small operations.
#include <gtest/gtest.h>

#include "MiratCore/Power/PowerRecords.hpp"
#include "Support/Json.hpp"

namespace powerrecordstest {
namespace {

using mirat::PowerBucket;
using mirat::PowerMeasure;
using mirat::PowerOutage;
using mirat::PowerSample;
using support::Date;
namespace json = support::json;

constexpr double kNoon = 1773144000;  // 2026-03-10T12:00:00Z

// Pins the split between fields that are written even when zero and fields that are written only
// when set.
TEST(PowerRecords, BucketsStoreOnlyWhatTheyHave) {
    PowerBucket bare = PowerBucket::make(Date{kNoon}, 300);
    // A fresh bucket writes `covered` as 0.0, while the meters, `onBattery` and `upsEstimated`
    // leave no key behind. The comparison is on exact text, so key order and number format count
    // too.
    EXPECT_EQ(json::encodeValue(bare), R"({"covered":0.0,"length":300,"start":"2026-03-10T12:00:00Z"})");

    PowerBucket full = bare;
    full.covered = 30;
    full.ups = PowerBucket::Meter{0.25, 30, 31};
    full.onBattery = 30;
    full.upsEstimated = true;
    // A full and a bare bucket share one list, so the round trip shows that set fields survive and
    // that unset ones come back unset rather than as zero.
    auto text = json::encodeValue(std::vector<PowerBucket>{full, bare});
    ASSERT_TRUE(text);
    EXPECT_EQ(json::decode<std::vector<PowerBucket>>(*text), (std::vector<PowerBucket>{full, bare}));
}

// The first bucket in the list is valid in every case, so a failed decode shows that one bad
// neighbour discards the good one with it.
TEST(PowerRecords, DayFileDecodingIsAllOrNothing) {
    const std::string good = R"({"start":"2026-03-10T12:00:00Z","length":300,"covered":30})";
    struct Case {
        const char* name;
        std::string second;
        bool decodes;
    };
    // The order matters: the check after the loop takes cases[0] as the entry that decodes and
    // carries a `mac` meter.
    const Case cases[] = {
        {"a bucket with a meter and an unknown key",
         R"({"start":"2026-03-10T12:05:00Z","length":300,"covered":1,"mac":{"wh":1,"seconds":1,"maxW":2,"x":0},"new":1})",
         true},
        {"no covered", R"({"start":"2026-03-10T12:05:00Z","length":300})", false},
        {"meter without wh", R"({"start":"2026-03-10T12:05:00Z","length":300,"covered":1,"ups":{"seconds":1,"maxW":2}})", false},
        {"meter without seconds", R"({"start":"2026-03-10T12:05:00Z","length":300,"covered":1,"mac":{"wh":1,"maxW":2}})", false},
        {"meter without maxW", R"({"start":"2026-03-10T12:05:00Z","length":300,"covered":1,"charger":{"wh":1,"seconds":1}})", false},
        {"length with a fraction", R"({"start":"2026-03-10T12:05:00Z","length":300.5,"covered":1})", false},
        {"start not a date", R"({"start":1773144300,"length":300,"covered":1})", false},
        {"upsEstimated not a Boolean", R"({"start":"2026-03-10T12:05:00Z","length":300,"covered":1,"upsEstimated":1})", false},
    };
    for (const auto& c : cases) {
        auto list = json::tryDecode<std::vector<PowerBucket>>("[" + good + "," + c.second + "]");
        EXPECT_EQ(list.has_value(), c.decodes) << c.name;
    }
    // Unknown keys are skipped at both levels, `new` in the bucket and `x` in the meter, and the
    // meter still reads as wh 1, seconds 1, maxW 2.
    auto read = json::decode<std::vector<PowerBucket>>("[" + good + "," + cases[0].second + "]");
    ASSERT_TRUE(read[1].mac);
    EXPECT_EQ(*read[1].mac, (PowerBucket::Meter{1, 1, 2}));
}

TEST(PowerRecords, OutagesOpenAndClosed) {
    // Positional order: start, end, ups, startPercent, lowest, endPercent, lastSeen, offFrom. An
    // empty `end` is what makes the outage open.
    PowerOutage open{Date{kNoon}, std::nullopt, "Eaton 5E", 100, 80, std::nullopt, Date{kNoon + 600}, std::nullopt};
    auto text = json::encodeValue(open);
    ASSERT_TRUE(text);
    // Searching the raw text tells a missing key from one written as null, which a decoded value
    // could not show.
    for (const char* key : {"\"end\"", "\"endPercent\"", "\"offFrom\""}) EXPECT_EQ(text->find(key), std::string::npos) << key;
    EXPECT_FALSE(open.duration());
    EXPECT_EQ(json::decode<PowerOutage>(*text), open);

    PowerOutage closed = open;
    closed.end = Date{kNoon + 900};
    closed.endPercent = 79;
    closed.offFrom = Date{kNoon + 600};
    // The duration runs from start to `end`, 900 s here, and not to `lastSeen`, which lies at 600
    // s.
    EXPECT_EQ(closed.duration(), 900);
    EXPECT_EQ(json::decode<PowerOutage>(*json::encodeValue(closed)), closed);

    EXPECT_FALSE(json::tryDecode<PowerOutage>(R"({"start":"2026-03-10T12:00:00Z","ups":"U","startPercent":1,"lowest":1})"))
        << "lastSeen is required";
}

TEST(PowerRecords, MeasureTextsAreExact) {
    EXPECT_EQ(json::encodeValue(PowerMeasure::charger), "\"charger\"");
    EXPECT_EQ(json::decode<PowerMeasure>("\"mac\""), PowerMeasure::mac);
    // No trimming and no case folding: a capital, a trailing blank, the empty text and a bare
    // number are all refused.
    for (const char* text : {"\"UPS\"", "\"Mac\"", "\"ups \"", "\"\"", "1"})
        EXPECT_FALSE(json::tryDecode<PowerMeasure>(text)) << text;
    std::map<PowerMeasure, double> wh{{PowerMeasure::ups, 1}, {PowerMeasure::charger, 2}};
    EXPECT_EQ(json::encode(json::encodeMap(wh)), R"({"charger":2.0,"ups":1.0})");
    // A map key that is not an exact measure text throws instead of being dropped, so a misspelt
    // measure cannot vanish unnoticed.
    EXPECT_THROW((json::decodeMap<PowerMeasure, double>(json::parse(R"({"Ups":1})"))), support::Error);
}

TEST(PowerRecords, AddMergesMetersAndFlags) {
    PowerBucket into = PowerBucket::make(Date{kNoon}, 3600);
    into.ups = PowerBucket::Meter{1, 10, 50};
    into.upsEstimated = true;

    PowerBucket other = PowerBucket::make(Date{kNoon + 300}, 300);
    other.covered = 20;
    other.ups = PowerBucket::Meter{2, 20, 40};
    other.mac = PowerBucket::Meter{0.5, 20, 12};
    other.onBattery = 20;
    other.upsEstimated = false;
    // The first call has to create `mac` and `onBattery`, which `into` lacks; the second has to
    // sum onto them.
    into.add(other);
    into.add(other);

    EXPECT_EQ(into.start, Date{kNoon});
    EXPECT_EQ(into.length, 3600);
    EXPECT_EQ(into.covered, 40);
    // Energy and seconds add up while the peak is a maximum: 1 + 2 + 2 Wh, 10 + 20 + 20 s, and 50
    // W stays because 40 is lower.
    EXPECT_EQ(*into.ups, (PowerBucket::Meter{5, 50, 50}));
    EXPECT_EQ(*into.mac, (PowerBucket::Meter{1, 40, 12}));
    EXPECT_EQ(into.onBattery, 40);
    EXPECT_EQ(into.upsEstimated, true) << "a false flag never clears a true one";

    PowerBucket plain = PowerBucket::make(Date{kNoon}, 3600);
    plain.add(other);
    // The flag stays unset here, not false.
    EXPECT_FALSE(plain.upsEstimated) << "a false flag is not copied";
}

TEST(PowerRecords, SmallOperations) {
    EXPECT_FALSE((PowerBucket::Meter{0, 0, 0}).averageW());
    // Without seconds there is no average, even when energy was recorded, which avoids a division
    // by zero.
    EXPECT_FALSE((PowerBucket::Meter{1, 0, 0}).averageW());
    // 1 Wh is 3600 J, and 3600 J over 360 s gives 10 W.
    EXPECT_DOUBLE_EQ(*(PowerBucket::Meter{1, 360, 12}).averageW(), 10);

    PowerSample onlyFlags;
    onlyFlags.onUPSBattery = true;
    onlyFlags.upsEstimated = true;
    EXPECT_TRUE(onlyFlags.isEmpty());
    // Presence counts, not size: a charger reading of 0 W is a measurement, whereas the two flags
    // alone measure nothing.
    onlyFlags.charger = 0;
    EXPECT_FALSE(onlyFlags.isEmpty());
}

}  // namespace
}  // namespace powerrecordstest
