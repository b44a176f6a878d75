// The power history with explicit wall-clock times and uptimes: which intervals are credited and where,
// outage tracking, when files are written, what happens to unreadable and damaged files, compaction,
// the readers, and the demonstration data.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Power/PowerHistory.hpp"
#include "Support/Json.hpp"
#include "TestSupport.hpp"

namespace {

using mirat::PowerBucket;
using mirat::PowerHistory;
using mirat::PowerOutage;
using mirat::PowerReading;
using mirat::PowerSample;
using support::Date;
namespace fs = std::filesystem;
namespace json = support::json;

// Noon UTC is also a multiple of 300, so the five-minute buckets start at kNoon plus multiples of
// 300 and the expected starts below can be read off directly.
constexpr double kNoon = 1773144000;  // 2026-03-10T12:00:00Z
constexpr double kDay = 86400;

// Leaves the other measures unset, so the buckets it produces carry a mac meter and nothing else.
PowerSample macOnly(double watts) {
    PowerSample s;
    s.mac = watts;
    return s;
}

// The two flags are opposites: a UPS that is not on battery is reported as being on mains.
PowerReading ups(bool onBattery, std::int64_t percent) {
    return PowerReading{PowerReading::Kind::ups, "Eaton 5E", percent, onBattery, !onBattery, std::nullopt, std::nullopt};
}

// With the error code overload a missing folder gives an empty list instead of an exception. The
// names are sorted because directory order is unspecified and the tests compare by position.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The helpers look at a day from two sides: buckets() reads what the history holds in memory,
// stored() decodes the file on disk. Comparing them shows whether a change was merely recorded or
// also saved.
class PowerHistoryTest : public testsupport::TempHome {
protected:
    std::string dir() const { return root + "/power"; }
    std::string dayFile(const std::string& key) const { return dir() + "/days/" + key + ".json"; }
    // Returns a copy, and an empty list for a day that is not cached. Tests that must tell "not
    // cached" from "cached but empty" look at cachedDays() themselves.
    std::vector<PowerBucket> buckets(const PowerHistory& h, const std::string& key) const {
        auto it = h.cachedDays().find(key);
        return it == h.cachedDays().end() ? std::vector<PowerBucket>{} : it->second;
    }
    std::vector<PowerBucket> stored(const std::string& key) const {
        return json::decode<std::vector<PowerBucket>>(testsupport::readText(dayFile(key)));
    }
};

// An interval counts when its wall time is above zero and at most 30 s, and the awake uptime
// differs from it by less than 5 s. So 30 against 26 or 34.9 is credited, while 30 against 25 is
// exactly 5 s apart and is dropped.
TEST_F(PowerHistoryTest, CreditsOnlyCloseAwakeIntervals) {
    struct Case {
        double wall, awake;
        bool credited;
    };
    const Case cases[] = {
        {30, 30, true},    {30.5, 30.5, false}, {30, 24, false},  {30, 25, false}, {30, 26, true},
        {30, 34.9, true},  {0, 0, false},       {-10, -10, false}, {10, 0, false} /* slept */,
    };
    for (const auto& c : cases) {
        // Each case needs its own instance, because the previous sample is state that would carry
        // over into the next case.
        PowerHistory h(dir());
        // Starting 10 s past noon keeps all cases on the same day and, up to 40 s past noon, in
        // the 12:00 bucket. The case with -10 s lands exactly on noon.
        h.record(macOnly(12), std::nullopt, Date{kNoon + 10}, 500);
        h.record(macOnly(12), std::nullopt, Date{kNoon + 10 + c.wall}, 500 + c.awake);
        auto day = buckets(h, "2026-03-10");
        if (!c.credited) {
            EXPECT_TRUE(day.empty()) << c.wall << " / " << c.awake;
            continue;
        }
        ASSERT_EQ(day.size(), 1u) << c.wall << " / " << c.awake;
        EXPECT_DOUBLE_EQ(day[0].covered, c.wall);
        // Energy is watts times wall seconds over 3600: 12 W for 30 s gives 0.1 Wh.
        EXPECT_DOUBLE_EQ(day[0].mac->wh, 12 * c.wall / 3600);
    }
    EXPECT_FALSE(fs::exists(dir())) << "recording alone writes nothing";
}

TEST_F(PowerHistoryTest, FirstSampleOfAnInstanceAndEmptySamples) {
    {
        PowerHistory h(dir());
        h.record(macOnly(10), std::nullopt, Date{kNoon}, 100);
        EXPECT_TRUE(h.cachedDays().empty());
        // The empty sample earns nothing but still becomes the previous point. That is why the
        // next sample, 40 s after the first one, is credited with 20 s.
        h.record(PowerSample{}, std::nullopt, Date{kNoon + 20}, 120);
        EXPECT_TRUE(h.cachedDays().empty()) << "an empty sample credits nothing";
        PowerSample flagOnly;
        // A sample without any watts counts as non-empty once this flag is set: time is covered
        // and counted as on battery, and no meter is created.
        flagOnly.onUPSBattery = true;
        h.record(flagOnly, std::nullopt, Date{kNoon + 40}, 140);
        auto day = buckets(h, "2026-03-10");
        ASSERT_EQ(day.size(), 1u);
        EXPECT_EQ(day[0].covered, 20);
        EXPECT_EQ(day[0].onBattery, 20);
        EXPECT_FALSE(day[0].mac || day[0].ups || day[0].charger);
        // Forced, so that history really is on disk before the second instance starts.
        h.save(Date{kNoon + 40}, true, 60);
    }
    PowerHistory restarted(dir());
    // Only 20 s after the last sample in both clocks, so the interval would qualify. It is dropped
    // because the previous sample lives in memory and is not restored from the files.
    restarted.record(macOnly(10), std::nullopt, Date{kNoon + 60}, 160);
    EXPECT_TRUE(restarted.cachedDays().empty()) << "the first sample after a restart is not credited";
}

// An interval is never split between buckets or days. Its midpoint picks one bucket, and a
// midpoint exactly on a boundary belongs to the bucket that starts there.
TEST_F(PowerHistoryTest, WholeIntervalGoesToItsMidpointsBucket) {
    PowerHistory h(dir());
    // 12:04:50 to 12:05:10: midpoint 12:05:00.
    PowerSample s;
    s.ups = 36;
    s.upsEstimated = true;
    s.mac = 18;
    h.record(s, std::nullopt, Date{kNoon + 290}, 0);
    h.record(s, std::nullopt, Date{kNoon + 310}, 20);
    // 23:59:40 to 00:00:10: midpoint 23:59:55, the day before.
    const double midnight = kNoon + 12 * 3600;
    // The hours since the previous sample are far beyond the 30 s limit, so this sample only sets
    // a new starting point for the one after midnight.
    h.record(s, std::nullopt, Date{midnight - 20}, 1000);
    h.record(s, std::nullopt, Date{midnight + 10}, 1030);

    auto day = buckets(h, "2026-03-10");
    ASSERT_EQ(day.size(), 2u);
    EXPECT_EQ(day[0].start, Date{kNoon + 300});
    EXPECT_EQ(day[0].covered, 20);
    // 36 W for 20 s is 720 Ws, or 0.2 Wh; the other two values are the metered seconds and the
    // highest watts.
    EXPECT_EQ(*day[0].ups, (PowerBucket::Meter{0.2, 20, 36}));
    EXPECT_EQ(day[0].upsEstimated, true);
    // The midpoint 23:59:55 falls in the 23:55 bucket, so all 30 s go there, including the 10 s
    // after midnight.
    EXPECT_EQ(day[1].start, Date{midnight - 300});
    EXPECT_EQ(day[1].covered, 30);
    EXPECT_TRUE(buckets(h, "2026-03-11").empty());

    // The first save of an instance has no earlier save to wait for, so the day file is written
    // without force.
    h.save(Date{midnight + 10}, false, 60);
    EXPECT_EQ(stored("2026-03-10"), day);
    EXPECT_FALSE(fs::exists(dayFile("2026-03-11")));
}

// An outage opens at a UPS reading on battery and closes at the next one on mains. The time
// between readings decides how exactly its end is known, and the three gaps below (100 s, 200 s
// and 90,000 s) each give a different kind of end.
TEST_F(PowerHistoryTest, OutagesFollowUPSReadingsOnly) {
    PowerHistory h(dir());
    const PowerSample none;
    // It says "on battery" just as the UPS does, so its kind alone must keep it from opening an
    // outage.
    const PowerReading internal{PowerReading::Kind::battery, "InternalBattery-0", 50, true, false, std::nullopt, std::nullopt};
    h.record(none, internal, Date{kNoon}, 0);
    EXPECT_TRUE(h.outages().empty()) << "an internal battery never opens an outage";

    h.record(none, ups(true, 90), Date{kNoon + 10}, 10);
    h.record(none, ups(true, 85), Date{kNoon + 40}, 40);
    h.record(none, std::nullopt, Date{kNoon + 70}, 70);
    h.record(none, internal, Date{kNoon + 80}, 80);
    ASSERT_EQ(h.outages().size(), 1u);
    EXPECT_FALSE(h.outages()[0].end) << "no UPS reading leaves it open";
    h.record(none, ups(false, 86), Date{kNoon + 140}, 140);  // 100 s after the last reading on battery
    h.record(none, ups(true, 95), Date{kNoon + 1000}, 1000);
    h.record(none, ups(false, 96), Date{kNoon + 1200}, 1200);  // 200 s after
    h.record(none, ups(true, 97), Date{kNoon + 2000}, 2000);
    h.record(none, ups(true, 60), Date{kNoon + 92000}, 92000);  // 90,000 s later

    const auto& o = h.outages();
    ASSERT_EQ(o.size(), 4u);
    // The end is the time of the mains reading, while the lastSeen time stays at the last reading
    // on battery, 40 s past noon. The lowest charge is 85, from the second reading, and 86 is the
    // charge at the end.
    EXPECT_EQ(o[0], (PowerOutage{Date{kNoon + 10}, Date{kNoon + 140}, "Eaton 5E", 90, 85, 86, Date{kNoon + 40}, std::nullopt}));
    // With 200 s between the readings the return of mains could lie anywhere in between, so
    // offFrom records the last moment the UPS was known to be on battery.
    EXPECT_EQ(o[1].offFrom, Date{kNoon + 1000});
    EXPECT_EQ(o[1].endPercent, 96);
    // After 90,000 s without a reading the old outage is not stretched to the new one. It is
    // closed at its own last reading, without an end percentage, and a new outage starts.
    EXPECT_EQ(o[2], (PowerOutage{Date{kNoon + 2000}, Date{kNoon + 2000}, "Eaton 5E", 97, 97, std::nullopt, Date{kNoon + 2000}, std::nullopt}));
    EXPECT_EQ(o[3].start, Date{kNoon + 92000});
    EXPECT_FALSE(o[3].end);
    EXPECT_EQ(o[3].lowest, 60);
}

TEST_F(PowerHistoryTest, SaveWritesOutagesAtOnceAndDaysAtTheirInterval) {
    PowerHistory h(dir());
    double up = 0;
    // Uptime moves exactly with wall time here, so every 20 s step is credited and only the saving
    // rules decide what reaches the disk.
    auto step = [&](double t, std::optional<PowerReading> r) { h.record(macOnly(10), r, Date{kNoon + t}, up = t); };
    step(0, std::nullopt);
    step(20, std::nullopt);
    h.save(Date{kNoon + 20}, false, 60);
    ASSERT_EQ(stored("2026-03-10").size(), 1u);
    const double firstCovered = stored("2026-03-10")[0].covered;

    // Opening an outage changes the list itself, so the next save writes outages.json even though
    // the day files are not yet due.
    step(40, ups(true, 99));
    h.save(Date{kNoon + 79}, false, 60);  // 59 s after the last save
    ASSERT_TRUE(fs::exists(dir() + "/outages.json"));
    EXPECT_EQ(json::decode<std::vector<PowerOutage>>(testsupport::readText(dir() + "/outages.json")), h.outages());
    EXPECT_EQ(stored("2026-03-10")[0].covered, firstCovered) << "day files wait for the interval";
    EXPECT_EQ(h.dirtyDays().count("2026-03-10"), 1u);

    // Exactly 60 s after the save at 20 s: the interval is met when it is reached, not only when
    // it is exceeded.
    h.save(Date{kNoon + 80}, false, 60);
    EXPECT_EQ(stored("2026-03-10")[0].covered, 40);
    EXPECT_TRUE(h.dirtyDays().empty());

    step(60, std::nullopt);
    // Time since the last save is negative here. It has to count as due, or nothing would be
    // written until the clock caught up with the old save time.
    h.save(Date{kNoon - 3600}, false, 60);  // the clock was set back
    EXPECT_EQ(stored("2026-03-10")[0].covered, 60);

    step(80, std::nullopt);
    // Only 10 s after the previous save and with an interval of 300 s, so nothing but force can
    // cause this write.
    h.save(Date{kNoon - 3590}, true, 300);
    EXPECT_EQ(stored("2026-03-10")[0].covered, 80) << "force ignores the interval";
}

// An open outage gets a new lastSeen with each reading. Writing that alone is held back for 30 s,
// which spares the disk a write per sample; the cost is that the time on disk may lag behind
// memory.
TEST_F(PowerHistoryTest, LastSeenAloneIsWrittenEveryThirtySecondsOrWhenForced) {
    PowerHistory h(dir());
    const PowerSample none;
    h.record(none, ups(true, 99), Date{kNoon}, 0);
    h.save(Date{kNoon}, false, 60);
    auto onDisk = [&] { return json::decode<std::vector<PowerOutage>>(testsupport::readText(dir() + "/outages.json")); };
    h.record(none, ups(true, 99), Date{kNoon + 20}, 20);
    h.save(Date{kNoon + 20}, false, 60);
    EXPECT_EQ(onDisk()[0].lastSeen, Date{kNoon}) << "a new lastSeen alone waits";
    h.record(none, ups(true, 99), Date{kNoon + 30}, 30);
    // Exactly 30 s after the first write, so the limit is inclusive. The save in between wrote
    // nothing and did not restart the wait.
    h.save(Date{kNoon + 30}, false, 60);
    EXPECT_EQ(onDisk()[0].lastSeen, Date{kNoon + 30});
    h.record(none, ups(true, 99), Date{kNoon + 40}, 40);
    h.save(Date{kNoon + 40}, true, 300);
    EXPECT_EQ(onDisk()[0].lastSeen, Date{kNoon + 40});
}

// The result has three meanings callers must keep apart: a missing file is an empty list, a file
// that cannot be read or moved aside is no value, and a damaged file is moved aside and then
// counts as empty.
TEST_F(PowerHistoryTest, LoadArrayOutcomes) {
    // The fraction shows that the damaged name uses whole seconds cut off, not rounded: .7 still
    // ends in 000.
    const Date stamp{1773144000.7};
    fs::create_directories(dir());
    const std::string file = dir() + "/outages.json";

    auto missing = PowerHistory::loadArray<PowerOutage>(file, stamp);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());

    // A directory in the file's place fails to read even for root, whom permission bits would not
    // stop.
    fs::create_directories(file);  // unreadable as a file
    EXPECT_FALSE(PowerHistory::loadArray<PowerOutage>(file, stamp));
    fs::remove(file);

    // Well-formed JSON is not enough: an outage lacking its other required fields makes the whole
    // file damaged.
    testsupport::writeText(file, R"([{"start":"2026-03-10T12:00:00Z"}])");
    auto damaged = PowerHistory::loadArray<PowerOutage>(file, stamp);
    ASSERT_TRUE(damaged);
    EXPECT_TRUE(damaged->empty());
    EXPECT_EQ(namesIn(dir()), std::vector<std::string>{"outages.json.damaged-1773144000"});

    // A move that cannot happen: the damaged name is longer than a file name may be.
    const std::string longFile = dir() + "/" + std::string(240, 'o') + ".json";
    // The name has 245 characters and fits the usual limit of 255. The 19 characters of
    // ".damaged-1773144000" bring it to 264, so the rename fails, and the content must stay where
    // it is.
    testsupport::writeText(longFile, "{");
    EXPECT_FALSE(PowerHistory::loadArray<PowerOutage>(longFile, stamp));
    EXPECT_EQ(testsupport::readText(longFile), "{");
}

TEST_F(PowerHistoryTest, DamagedCopiesOfTheSameSecondAreAllKept) {
    const Date stamp{1773144000.2};
    const std::string file = dir() + "/outages.json";
    const std::string aside = file + ".damaged-1773144000";
    // Being a directory with content, it could not be replaced by a rename either. The search for
    // a free name has to step over it, which is why the second copy gets "-2".
    fs::create_directories(aside + "-1/x");  // something else already has the next name
    for (const char* text : {"first", "second", "third"}) {
        testsupport::writeText(file, text);
        auto read = PowerHistory::loadArray<PowerOutage>(file, stamp);
        ASSERT_TRUE(read) << text;
        EXPECT_TRUE(read->empty());
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(testsupport::readText(aside), "first");
    EXPECT_TRUE(fs::is_directory(aside + "-1/x"));
    EXPECT_EQ(testsupport::readText(aside + "-2"), "second");
    EXPECT_EQ(testsupport::readText(aside + "-3"), "third");
}

// While the file cannot be read, the history keeps its outages in memory and refuses to write,
// because writing would destroy entries it has not seen. Once a read succeeds, both lists are
// joined by start time and saved.
TEST_F(PowerHistoryTest, UnreadableOutagesFileIsNeverOverwrittenAndJoinedOnceRead) {
    const std::string file = dir() + "/outages.json";
    fs::create_directories(file);
    PowerHistory h(dir());
    EXPECT_TRUE(h.outagesBlocked());
    h.record(PowerSample{}, ups(true, 90), Date{kNoon}, 0);
    // Even force does not lift the block.
    h.save(Date{kNoon}, true, 60);
    EXPECT_TRUE(fs::is_directory(file)) << "left as it was";
    EXPECT_TRUE(h.outagesBlocked());

    fs::remove(file);
    // One entry before the outage in memory, one with the same start, and one after it, so the
    // join has to order by start as well as drop the duplicate.
    const std::vector<PowerOutage> earlier{
        {Date{kNoon - 9000}, Date{kNoon - 8000}, "Eaton 5E", 100, 70, 71, Date{kNoon - 8100}, std::nullopt},
        {Date{kNoon}, std::nullopt, "stale copy", 1, 1, std::nullopt, Date{kNoon}, std::nullopt},
        {Date{kNoon + 5000}, Date{kNoon + 5100}, "Eaton 5E", 100, 99, 99, Date{kNoon + 5050}, std::nullopt},
    };
    testsupport::writeText(file, *json::encodeValue(earlier));
    h.record(PowerSample{}, ups(true, 80), Date{kNoon + 40}, 40);
    h.save(Date{kNoon + 40}, false, 60);
    EXPECT_FALSE(h.outagesBlocked());
    ASSERT_EQ(h.outages().size(), 3u);
    EXPECT_EQ(h.outages()[0], earlier[0]);
    EXPECT_EQ(h.outages()[1].ups, "Eaton 5E") << "memory wins for the same start";
    // 80 is the lower of the two readings in memory; the copy on disk would have given 1.
    EXPECT_EQ(h.outages()[1].lowest, 80);
    EXPECT_EQ(h.outages()[2], earlier[2]);
    EXPECT_EQ(json::decode<std::vector<PowerOutage>>(testsupport::readText(file)), h.outages());
}

TEST_F(PowerHistoryTest, DamagedDayFileIsMovedAsideAndUnreadableOneSkipsItsSamples) {
    // The bucket lacks required fields, so the file decodes as damaged and is renamed, and the day
    // begins again empty.
    testsupport::writeText(dayFile("2026-03-10"), "[{\"start\":\"2026-03-10T12:00:00Z\",\"length\":300}]");
    fs::create_directories(dayFile("2026-03-11"));
    PowerHistory h(dir());
    h.record(macOnly(10), std::nullopt, Date{kNoon}, 0);
    h.record(macOnly(10), std::nullopt, Date{kNoon + 20}, 20);
    EXPECT_EQ(buckets(h, "2026-03-10").size(), 1u);
    auto names = namesIn(dir() + "/days");
    // The moved copy and the directory standing in for the next day's file. There is no new file
    // for the first day, as nothing has been saved.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[0].starts_with("2026-03-10.json.damaged-")) << names[0];

    const double tomorrow = kNoon + kDay;
    h.record(macOnly(10), std::nullopt, Date{tomorrow}, 1000);
    h.record(macOnly(10), std::nullopt, Date{tomorrow + 20}, 1020);
    // Caching an empty day here would let a later save replace a file that could not be read.
    EXPECT_EQ(h.cachedDays().count("2026-03-11"), 0u) << "nothing cached for an unreadable day";
    fs::remove(dayFile("2026-03-11"));
    h.record(macOnly(10), std::nullopt, Date{tomorrow + 40}, 1040);
    // The value is 20 and not 40: the interval recorded while the file was unreadable is lost, not
    // kept for later.
    EXPECT_EQ(buckets(h, "2026-03-11").at(0).covered, 20) << "the next sample tries the file again";
}

TEST_F(PowerHistoryTest, CompactionAndDeletionOfOldDays) {
    // Writes 24 five-minute buckets, two hours from midnight, each with 1 Wh over 300 s. The
    // maximum rises from 10 to 33 W, so a merged bucket reveals which ones went into it.
    auto writeDay = [&](double midnight) {
        std::vector<PowerBucket> list;
        for (int i = 0; i < 24; ++i) {
            PowerBucket b = PowerBucket::make(Date{midnight + i * 300.0}, 300);
            b.covered = 300;
            b.mac = PowerBucket::Meter{1, 300, 10.0 + i};
            list.push_back(b);
        }
        const std::string key = PowerHistory::dayKey(Date{midnight});
        testsupport::writeText(dayFile(key), *json::encodeValue(list));
        return key;
    };
    // Ages are counted from midnight of the current day, so the three files are exactly 20, 33 and
    // 731 days old.
    const double today = std::floor(kNoon / kDay) * kDay;
    const std::string young = writeDay(today - 20 * kDay);
    const std::string old = writeDay(today - 33 * kDay);
    const std::string ancient = writeDay(today - 731 * kDay);
    // Its name does not parse as a day key, so the cleanup has to leave it alone.
    testsupport::writeText(dir() + "/days/notes.json", "x");

    PowerHistory h(dir());
    h.save(Date{kNoon}, false, 60);
    EXPECT_EQ(stored(young).size(), 24u);
    auto compacted = stored(old);
    ASSERT_EQ(compacted.size(), 2u);
    EXPECT_EQ(compacted[0].length, 3600);
    EXPECT_EQ(compacted[0].covered, 12 * 300);
    // The second hour merges entries 12 to 23: energy and seconds add up to 12 Wh and 3600 s,
    // while the maximum is the largest single one, 10 + 23 = 33.
    EXPECT_EQ(*compacted[1].mac, (PowerBucket::Meter{12, 3600, 33}));
    EXPECT_FALSE(fs::exists(dayFile(ancient)));
    EXPECT_TRUE(fs::exists(dir() + "/days/notes.json"));

    // At most every six hours.
    const std::string later = writeDay(today - 40 * kDay);
    // Exactly six hours after the last run is still too early. The next save, one second later and
    // forced, compacts the file.
    h.save(Date{kNoon + 21600}, false, 60);
    EXPECT_EQ(stored(later).size(), 24u);
    h.save(Date{kNoon + 21601}, true, 60);
    EXPECT_EQ(stored(later).size(), 2u);
}

TEST_F(PowerHistoryTest, ReadersUseTheCacheAndNeverTouchFiles) {
    const double midnight = std::floor(kNoon / kDay) * kDay;
    std::vector<PowerBucket> day;
    // Buckets at 00:10, 11:55, 12:00 and 12:05, so the range below has one before it, two inside
    // and one on its end.
    for (double t : {midnight + 600, kNoon - 300, kNoon, kNoon + 300}) {
        PowerBucket b = PowerBucket::make(Date{t}, 300);
        b.covered = 1;
        day.push_back(b);
    }
    testsupport::writeText(dayFile("2026-03-10"), *json::encodeValue(day));
    testsupport::writeText(dayFile("2026-03-09"), "damaged");
    testsupport::writeText(dir() + "/outages.json", "damaged");

    // The range includes its start and excludes its end: 11:55 and 12:00 are found, 12:05 is not.
    auto found = PowerHistory::bucketsBetween(Date{kNoon - 300}, Date{kNoon + 300}, dir(), {});
    ASSERT_EQ(found.size(), 2u) << "a bucket before from, on the same day, is not counted";
    EXPECT_EQ(found[0].start, Date{kNoon - 300});
    // Crosses the damaged day, which adds nothing and does not stop the search. The two hits are
    // 00:10 and 11:55 of the last day.
    EXPECT_TRUE(PowerHistory::bucketsBetween(Date{kNoon - 2 * kDay}, Date{kNoon}, dir(), {}).size() == 2);
    EXPECT_TRUE(PowerHistory::outagesBetween(Date{0}, Date{kNoon}, Date{kNoon}, dir()).empty());
    EXPECT_EQ(testsupport::readText(dayFile("2026-03-09")), "damaged");
    EXPECT_EQ(testsupport::readText(dir() + "/outages.json"), "damaged");

    // A cached day replaces its file completely instead of being merged with it: the file holds
    // four buckets, but only the cached one comes back.
    PowerHistory::DayCache cache{{"2026-03-10", {day[2]}}};
    EXPECT_EQ(PowerHistory::bucketsBetween(Date{midnight}, Date{midnight + kDay}, dir(), cache), (std::vector<PowerBucket>{day[2]}));
}

TEST(PowerHistoryKeys, DayKeys) {
    EXPECT_EQ(PowerHistory::dayKey(Date{kNoon}), "2026-03-10");
    // Half a second before midnight must stay on the earlier day; rounding to whole seconds would
    // move it to the next.
    EXPECT_EQ(PowerHistory::dayKey(Date{std::floor(kNoon / kDay) * kDay - 0.5}), "2026-03-09");
    EXPECT_EQ(PowerHistory::parseDayKey("2026-03-10"), Date{std::floor(kNoon / kDay) * kDay});
    // Parsing is strict about form as well as the calendar, because the keys are file names and
    // cleanup deletes files by them.
    for (const char* bad : {"2026-02-30", "2026-13-01", "2026-3-10", "2026-03-10x", "20a6-03-10", ""})
        EXPECT_FALSE(PowerHistory::parseDayKey(bad)) << bad;
}

TEST_F(PowerHistoryTest, DemonstrationDataOnlyIntoAnEmptyFolder) {
    const std::string withUPS = root + "/demo-ups";
    // Called with UPS data wanted, which is why the buckets checked below have ups and mac meters
    // but no charger.
    ASSERT_TRUE(PowerHistory::sample(withUPS, Date{kNoon}, true));
    auto days = namesIn(withUPS + "/days");
    EXPECT_GE(days.size(), 35u);
    auto outages = json::decode<std::vector<PowerOutage>>(testsupport::readText(withUPS + "/outages.json"));
    ASSERT_EQ(outages.size(), 2u);
    EXPECT_EQ(outages[0].ups, "Eaton 5E");
    EXPECT_TRUE(outages[0].end && outages[1].end);
    auto summaryDay = PowerHistory::bucketsBetween(Date{kNoon - 2 * kDay}, Date{kNoon - kDay}, withUPS, {});
    ASSERT_FALSE(summaryDay.empty());
    EXPECT_TRUE(summaryDay[0].ups && summaryDay[0].mac && !summaryDay[0].charger);

    // Never into a folder with history, nor into the store's own one.
    const std::string before = testsupport::readText(withUPS + "/outages.json");
    // A later date would produce different data, so the unchanged outages file shows that the
    // refusal came before any write.
    EXPECT_FALSE(PowerHistory::sample(withUPS, Date{kNoon + kDay}, true));
    EXPECT_EQ(testsupport::readText(withUPS + "/outages.json"), before);
    // With the override in place the default directory is elsewhere, so the refusal below must
    // compare with the store's own folder. The trailing slash in that call must not make the two
    // paths look different.
    PowerHistory::directoryOverride() = root + "/elsewhere";
    EXPECT_FALSE(PowerHistory::sample(mirat::MiratStore::folder() + "/power/", Date{kNoon}, true));
    EXPECT_FALSE(fs::exists(mirat::MiratStore::folder() + "/power"));
    EXPECT_EQ(PowerHistory::defaultDirectory(), root + "/elsewhere");
    // The override is static and outlives this test, so it has to be cleared for the tests that
    // follow.
    PowerHistory::directoryOverride().reset();
    EXPECT_EQ(PowerHistory::defaultDirectory(), mirat::MiratStore::folder() + "/power");
}

}  // namespace
