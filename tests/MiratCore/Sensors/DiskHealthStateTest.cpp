// The remembered disk health: what is told over a sequence of readings, and the state's file.
#include <gtest/gtest.h>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Sensors/DiskHealthState.hpp"
#include "TestSupport.hpp"

namespace {

using mirat::DiskHealthEvent;
using mirat::DiskHealthState;
using mirat::DiskLevel;
using mirat::DiskVerdict;
using support::Date;
using C = DiskVerdict::Counter;

constexpr double hour = 3600, day = 86400;

// The id is fixed, so successive verdicts in a test update the same record. Level and steady level
// are always equal here, and a reading counts as complete unless a test says otherwise.
DiskVerdict verdict(std::optional<DiskLevel> steady, std::map<C, std::uint64_t> counts = {},
                    std::optional<std::int64_t> wear = {}, bool complete = true) {
    DiskVerdict v;
    v.id = "ssd:S1";
    v.name = "Fast SSD";
    v.isSSD = true;
    v.level = v.steady = steady;
    v.counts = std::move(counts);
    v.wear = wear;
    v.complete = complete;
    return v;
}

TEST(DiskHealthStateUpdate, FirstSightings) {
    DiskHealthState s;
    // Without a steady level nothing is stored, not even the counter of 9, so a later reading is
    // still a first sighting.
    EXPECT_TRUE(s.update({verdict(std::nullopt, {{C::media, 9}})}, Date{0}).empty());
    EXPECT_TRUE(s.disks.empty());

    // A healthy disk is remembered silently, and told stays empty because no event was raised.
    EXPECT_TRUE(s.update({verdict(DiskLevel::ok, {{C::media, 0}})}, Date{0}).empty());
    EXPECT_FALSE(s.disks.at("ssd:S1").told);

    DiskHealthState worn;
    // A disk already worn when first seen is told at once. Wear of 92 is reported and stored as
    // the step 90, not as the exact figure.
    auto v = verdict(DiskLevel::watch, {{C::media, 0}}, 92);
    auto events = worn.update({v}, Date{50});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (DiskHealthEvent{v, {}, 90}));
    EXPECT_EQ(worn.disks.at("ssd:S1"), (DiskHealthState::Disk{DiskLevel::watch, {{"media", 0}}, 90, Date{50}, {}}));
}

TEST(DiskHealthStateUpdate, RisesAreToldAtOnceGrowthsOncePerWindow) {
    DiskHealthState s;
    s.update({verdict(DiskLevel::ok, {{C::media, 0}})}, Date{0});
    // Ten seconds after the first reading is enough, since a rise in level does not wait for any
    // window.
    ASSERT_EQ(s.update({verdict(DiskLevel::watch, {{C::media, 0}})}, Date{10}).size(), 1u);
    EXPECT_EQ(s.disks.at("ssd:S1").level, DiskLevel::watch);
    EXPECT_EQ(s.disks.at("ssd:S1").told, Date{10});

    // Stored fail with media 1, told two hours ago: a growth waits; seven hours after, it is told.
    DiskHealthState f;
    // While the growth waits, the stored count stays at 1. Storing 3 at the second hour would lose
    // the change, and the event at the seventh hour could no longer report 1 to 3.
    f.disks["ssd:S1"] = {DiskLevel::fail, {{"media", 1}}, 0, Date{0}, {}};
    EXPECT_TRUE(f.update({verdict(DiskLevel::fail, {{C::media, 3}})}, Date{2 * hour}).empty());
    EXPECT_EQ(f.disks.at("ssd:S1").counts.at("media"), 1u);
    auto events = f.update({verdict(DiskLevel::fail, {{C::media, 3}})}, Date{7 * hour});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].grown, (std::vector<DiskHealthEvent::Change>{{C::media, 1, 3}}));
    EXPECT_EQ(f.disks.at("ssd:S1").counts.at("media"), 3u);
    EXPECT_EQ(f.disks.at("ssd:S1").told, Date{7 * hour});

    // A counter new to the record is no growth, and is remembered.
    DiskHealthState n;
    // With no earlier value there is nothing to compare 5 with, so it becomes the baseline for
    // later growth.
    n.disks["ssd:S1"] = {DiskLevel::fail, {}, 0, {}, {}};
    EXPECT_TRUE(n.update({verdict(DiskLevel::fail, {{C::media, 5}})}, Date{0}).empty());
    EXPECT_EQ(n.disks.at("ssd:S1").counts.at("media"), 5u);
}

TEST(DiskHealthStateUpdate, WearStepsAreToldEvenRecentlyAndNeverGoDown) {
    DiskHealthState s;
    // Told at 0 and read again after one hour: a counter growth would still wait, but moving from
    // step 80 to 90 with wear 91 does not.
    s.disks["ssd:S1"] = {DiskLevel::watch, {{"media", 0}}, 80, Date{0}, {}};
    auto events = s.update({verdict(DiskLevel::watch, {{C::media, 0}}, 91)}, Date{hour});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].wearCrossed, 90);
    EXPECT_EQ(s.disks.at("ssd:S1").wearStep, 90);
    // Wear of 85 belongs to a lower step, yet the stored 90 stays even after 30 days, so reaching
    // 90 again is not told twice.
    EXPECT_TRUE(s.update({verdict(DiskLevel::watch, {{C::media, 0}}, 85)}, Date{30 * day}).empty());
    EXPECT_EQ(s.disks.at("ssd:S1").wearStep, 90);
}

TEST(DiskHealthStateUpdate, ABetterLevelIsBelievedAfterAnUnbrokenWeek) {
    DiskHealthState s;
    s.disks["ssd:S1"] = {DiskLevel::fail, {{"media", 0}}, 0, Date{0}, {}};
    auto better = verdict(DiskLevel::watch, {{C::media, 0}});
    // The first better reading only starts the clock; the stored level stays at fail until the
    // week is over.
    EXPECT_TRUE(s.update({better}, Date{0}).empty());
    EXPECT_EQ(s.disks.at("ssd:S1").betterSince, Date{0});
    s.update({verdict(DiskLevel::fail, {{C::media, 0}})}, Date{3 * day});  // interrupts the week
    EXPECT_FALSE(s.disks.at("ssd:S1").betterSince);
    s.update({better}, Date{4 * day});
    // Ten days after the first better reading but only six after the restart on day 4, so the
    // level must not change yet.
    s.update({better}, Date{10 * day});
    EXPECT_EQ(s.disks.at("ssd:S1").level, DiskLevel::fail);
    // Day 11 is exactly seven days after day 4, which is enough. The better level is taken over
    // without an event, and the clock is cleared.
    EXPECT_TRUE(s.update({better}, Date{11 * day}).empty());
    EXPECT_EQ(s.disks.at("ssd:S1").level, DiskLevel::watch);
    EXPECT_FALSE(s.disks.at("ssd:S1").betterSince);

    // Incomplete readings neither start nor finish the week.
    DiskHealthState i;
    i.disks["ssd:S1"] = {DiskLevel::fail, {{"media", 0}}, 0, {}, {}};
    for (double d : {0.0, 7.0, 30.0}) i.update({verdict(DiskLevel::watch, {{C::media, 0}}, {}, false)}, Date{d * day});
    EXPECT_EQ(i.disks.at("ssd:S1").level, DiskLevel::fail);
    EXPECT_FALSE(i.disks.at("ssd:S1").betterSince);
}

TEST(DiskHealthStateUpdate, LowerCountersAreTakenAfterAWeek) {
    DiskHealthState s;
    // The level stays the same and only the counter falls, from 8 to 6. That also counts as better
    // and runs on the same clock, with 8 kept as the baseline meanwhile.
    s.disks["hdd:U1"] = {DiskLevel::watch, {{"reallocated", 8}}, 0, {}, {}};
    auto v = verdict(DiskLevel::watch, {{C::reallocated, 6}});
    v.id = "hdd:U1";
    s.update({v}, Date{0});
    EXPECT_EQ(s.disks.at("hdd:U1").level, DiskLevel::watch);
    EXPECT_EQ(s.disks.at("hdd:U1").betterSince, Date{0});
    EXPECT_EQ(s.disks.at("hdd:U1").counts.at("reallocated"), 8u);
    s.update({v}, Date{7 * day});
    EXPECT_EQ(s.disks.at("hdd:U1").counts.at("reallocated"), 6u);
    EXPECT_FALSE(s.disks.at("hdd:U1").betterSince);
}

class DiskHealthStateFile : public testsupport::TempHome {};

TEST_F(DiskHealthStateFile, SavesAndLoadsEveryRecord) {
    DiskHealthState s;
    // One record has every field set and the other leaves out both dates, so the round trip covers
    // present and absent optionals.
    s.disks["ssd:S1"] = {DiskLevel::fail, {{"media", 3}}, 90, Date{1700000000}, Date{1700003600}};
    s.disks["hdd:U1"] = {DiskLevel::ok, {{"reallocated", 0}, {"pending", 0}}, 0, {}, {}};
    DiskHealthState::save(s, DiskHealthState::fileName);
    EXPECT_EQ(DiskHealthState::load(DiskHealthState::fileName), s);
    // The two file names lead to separate files, and a missing file loads as an empty state.
    EXPECT_TRUE(DiskHealthState::load(DiskHealthState::macFileName).disks.empty());
    const auto file = nlohmann::json::parse(testsupport::readText(store + "/disk-health.json"));
    // Dates that are not set are left out instead of written as null. Comparing parsed JSON keeps
    // the order of keys out of the check.
    EXPECT_EQ(file["disks"]["hdd:U1"], nlohmann::json::parse(R"({"counts":{"pending":0,"reallocated":0},"level":"ok","wearStep":0})"));
    // Dates are written as UTC text: 1700000000 seconds is 22:13:20 on 14 November 2023.
    EXPECT_EQ(file["disks"]["ssd:S1"]["told"], "2023-11-14T22:13:20Z");
}

TEST_F(DiskHealthStateFile, AnyBadRecordMakesTheFileEmpty) {
    const std::string good = R"({"level":"ok","counts":{},"wearStep":0})";
    // In turn an unknown level, missing counts, a negative count and a wear step given as text.
    // Each sits next to a good record, so an empty result means the good one was dropped as well.
    for (const std::string bad : {R"({"level":"bad","counts":{},"wearStep":0})", R"({"level":"ok","wearStep":0})",
                                  R"({"level":"ok","counts":{"media":-1},"wearStep":0})",
                                  R"({"level":"ok","counts":{},"wearStep":"0"})"}) {
        testsupport::writeText(store + "/disk-health.json", R"({"disks":{"a":)" + good + R"(,"b":)" + bad + "}}");
        EXPECT_TRUE(DiskHealthState::load(DiskHealthState::fileName).disks.empty()) << bad;
    }
    // The good record alone loads, which shows that the bad neighbour caused the empty results
    // above.
    testsupport::writeText(store + "/disk-health.json", R"({"disks":{"a":)" + good + "}}");
    EXPECT_EQ(DiskHealthState::load(DiskHealthState::fileName).disks.size(), 1u);
}

}  // namespace
