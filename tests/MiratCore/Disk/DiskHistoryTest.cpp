/*
 * Checks the two histories kept per Mac: free space per volume over time, and snapshots of folder
 * sizes from which growth is measured. The tests write JSON files into a temporary home or let
 * recordFree() and save() create them, then read back through freeChange(), load() and baseline().
 * Time is passed in as kNow, so ages and limits are exact to the second, and the time zone is
 * pinned because snapshots are kept per local day. The last tests cover damaged files, which a
 * write sets aside, and several writers at once.
 */
#include "MiratCore/Disk/DiskHistory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "TestSupport.hpp"

namespace diskhistorytest {
namespace {

using namespace mirat;
using namespace mirat::DiskHistory;
namespace fs = std::filesystem;
using support::Date;

constexpr double kDay = 86400;
constexpr std::int64_t MiB = 1048576;
// 2026-12-16 22:30:00 UTC
const Date kNow = Date::fromSecondsSince1970(1797460200);

// Each test gets its own temporary store, so histories do not leak from one case to the next.
class DiskHistoryTest : public testsupport::TempHome {
protected:
    // Calendar days are local: pin the zone so the cases mean the same everywhere.
    void SetUp() override {
        // The base class runs first here and last in TearDown, so the zone is changed and restored
        // while the temporary home is in place.
        TempHome::SetUp();
        if (const char* tz = std::getenv("TZ")) oldZone_ = tz;
        setZone("UTC0");
    }
    void TearDown() override {
        setZone(oldZone_);
        TempHome::TearDown();
    }
    // No value means that TZ was not set at all, which differs from an empty TZ, so the variable
    // is removed. tzset() makes the C library take up the change.
    static void setZone(const std::optional<std::string>& zone) {
        if (zone) {
            ::setenv("TZ", zone->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    std::string historyFile(const std::string& name) { return store + "/disk-history/" + name; }
    // Writes the file directly, past the hourly and monthly rules of recordFree(), so a test can
    // start from points of any age.
    void writeFree(const std::vector<FreePoint>& points) { MiratStore::writeJSON(points, historyFile("free.json")); }
    // A missing or undecodable file reads as an empty list, so a test that expects points fails on
    // its comparison.
    std::vector<FreePoint> readFree() {
        return MiratStore::readJSON<std::vector<FreePoint>>(historyFile("free.json")).value_or(std::vector<FreePoint>{});
    }
    // The default of 60 MiB lies above the 50 MiB minimum for snapshots, so the root is recorded
    // in the sizes.
    static DiskUsage::Report report(const std::string& volume, const std::string& key, std::int64_t rootBytes = 60 * MiB) {
        DiskUsage::Report r;
        r.volume.path = volume;
        r.accessKey = key;
        r.root.path = volume;
        r.root.bytes = rootBytes;
        return r;
    }
    void writeSnapshots(const std::string& volume, const std::vector<Snapshot>& list) {
        MiratStore::writeJSON(list, historyFile(fileName(volume) + ".json"));
    }

private:
    std::optional<std::string> oldZone_;
};

TEST_F(DiskHistoryTest, FileNamesPerVolume) {
    // The root has a name of its own; elsewhere slashes become underscores and spaces stay.
    const std::pair<const char*, const char*> cases[] = {
        {"/", "startup"}, {"/Volumes/Backup", "_Volumes_Backup"}, {"/Volumes/My Disk", "_Volumes_My Disk"}};
    for (const auto& [path, name] : cases) EXPECT_EQ(fileName(path), name);
    save(report("/Volumes/My Disk", "fda"), kNow);
    EXPECT_TRUE(fs::exists(historyFile("_Volumes_My Disk.json")));
    EXPECT_EQ(load("/Volumes/My Disk").size(), 1u);
}

TEST_F(DiskHistoryTest, RecordFreeAtMostHourlyPerVolumeAndForAMonth) {
    // With no history there is nothing to compare with, and the answer is no value, not a change
    // of zero.
    EXPECT_FALSE(freeChange("/", 100, kNow, 7));
    recordFree({{"/", 100}, {"/Volumes/B", 5}, {"/", 999}}, kNow);  // a path twice in one call: once
    EXPECT_EQ(readFree(), (std::vector<FreePoint>{{kNow, "/", 100}, {kNow, "/Volumes/B", 5}}));

    // The points sit on both sides of each limit: 30 days old and one second less, an hour old and
    // one second less.
    writeFree({{kNow - 30 * kDay, "/", 1},
               {kNow - (30 * kDay - 1), "/", 2},
               {kNow - 3600, "/", 3},
               {kNow - 3599, "/Volumes/B", 4}});
    recordFree({{"/", 10}, {"/Volumes/B", 20}}, kNow);
    // The 30-day-old point goes; exactly an hour old allows a new point, under an hour does not.
    EXPECT_EQ(readFree(), (std::vector<FreePoint>{{kNow - (30 * kDay - 1), "/", 2},
                                                  {kNow - 3600, "/", 3},
                                                  {kNow - 3599, "/Volumes/B", 4},
                                                  {kNow, "/", 10}}));
}

TEST_F(DiskHistoryTest, FreeChangeAgainstThePointNearestTheDaysAsked) {
    // The expected pair is the change in free bytes, now minus then, and the date of the point
    // used. With 100 free now and 20 six days ago the change is 80.
    struct Case {
        const char* what;
        std::vector<FreePoint> points;
        std::optional<std::pair<std::int64_t, Date>> expected;
    };
    const Case cases[] = {
        {"only points an hour old or younger", {{kNow - 3600, "/", 50}, {kNow - 10, "/", 60}}, std::nullopt},
        {"just over an hour", {{kNow - 3601, "/", 50}}, std::pair{std::int64_t{50}, kNow - 3601}},
        {"nearest to a week", {{kNow - 2 * kDay, "/", 10}, {kNow - 6 * kDay, "/", 20}, {kNow - 9 * kDay, "/", 30}},
         std::pair{std::int64_t{80}, kNow - 6 * kDay}},
        {"a tie keeps the earlier in the file", {{kNow - 8 * kDay, "/", 40}, {kNow - 6 * kDay, "/", 20}},
         std::pair{std::int64_t{60}, kNow - 8 * kDay}},
        {"other volumes do not count", {{kNow - 7 * kDay, "/Volumes/B", 1}}, std::nullopt},
    };
    // For a week, points 2, 6 and 9 days old are 5, 1 and 2 days off, so the one from 6 days ago
    // wins. Points 8 and 6 days old are both one day off, and the first in the file is used.
    for (const auto& c : cases) {
        writeFree(c.points);
        EXPECT_EQ(freeChange("/", 100, kNow, 7), c.expected) << c.what;
    }
}

TEST_F(DiskHistoryTest, SaveKeepsOneSnapshotPerDayAndAccessWithinItsLimits) {
    // All three saves fall on the same day. The third has the same access key as the first and
    // replaces it, while the "-" snapshot stays, so two are left with the newest at the end.
    save(report("/", "fda"), kNow - 3600);
    save(report("/", "-"), kNow - 1800);
    save(report("/", "fda", 70 * MiB), kNow);
    auto list = load("/");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].accessKey, "-");
    EXPECT_EQ(list[1].date, kNow);
    EXPECT_EQ(list[1].sizes, (std::map<std::string, std::int64_t>{{"/", 70 * MiB}}));

    std::vector<Snapshot> old;
    old.push_back({kNow - 31 * kDay, "fda", {}});
    // Each entry has a key of its own, so none is replaced as the same day's snapshot; only the
    // limits on age and number can remove them. The oldest of these is 19.5 days and 7 hours old,
    // well inside the month.
    for (int i = 39; i >= 1; --i) old.push_back({kNow - i * 0.5 * kDay - 7 * 3600, "k" + std::to_string(i), {}});
    writeSnapshots("/", old);
    save(report("/", "fda"), kNow);
    list = load("/");
    ASSERT_EQ(list.size(), 40u);  // the 31-day-old one went, then nothing more had to
    EXPECT_EQ(list.front().accessKey, "k39");

    // The first entry is now 30 days old instead of 31, so the stored list has 40 entries before
    // the new one is added.
    old.front().date = kNow - 30 * kDay;
    writeSnapshots("/", old);
    save(report("/", "fda"), kNow);
    list = load("/");
    ASSERT_EQ(list.size(), 40u);  // 41 young ones: the first in stored order goes
    EXPECT_EQ(list.front().accessKey, "k39");
    EXPECT_EQ(list.back().date, kNow);
}

TEST_F(DiskHistoryTest, SameDayIsTheLocalCalendarDay) {
    // 22:30 and 00:30 UTC the next day: two days in UTC, one day three hours east of it.
    const std::pair<const char*, std::size_t> zones[] = {{"UTC0", 2u}, {"EAST-3", 1u}};
    for (const auto& [zone, expected] : zones) {
        setZone(std::string(zone));
        // The second zone has to start without the snapshots of the first, or they would be
        // counted too.
        fs::remove_all(store + "/disk-history");
        save(report("/", "fda"), kNow);
        save(report("/", "fda"), kNow + 2 * 3600);
        EXPECT_EQ(load("/").size(), expected) << zone;
    }
}

TEST_F(DiskHistoryTest, BaselineIsTheSnapshotNearestAWeekAgoAtLeast20HoursOld) {
    struct Case {
        const char* what;
        std::vector<Snapshot> stored;
        std::optional<Date> expected;
    };
    // The age limit includes its edge: 20 hours is old enough, 19 is not. A snapshot taken under
    // another access key is passed over even at exactly seven days, since different access can
    // show different folders.
    const Case cases[] = {
        {"only 19 hours old", {{kNow - 19 * 3600, "fda", {}}}, std::nullopt},
        {"1, 6 and 9 days", {{kNow - kDay, "fda", {}}, {kNow - 6 * kDay, "fda", {}}, {kNow - 9 * kDay, "fda", {}}},
         kNow - 6 * kDay},
        {"yesterday when nothing older", {{kNow - 20 * 3600, "fda", {}}}, kNow - 20 * 3600},
        {"another access key", {{kNow - 7 * kDay, "-", {}}}, std::nullopt},
        {"a tie keeps the first stored", {{kNow - 8 * kDay, "fda", {}}, {kNow - 6 * kDay, "fda", {}}}, kNow - 8 * kDay},
    };
    for (const auto& c : cases) {
        writeSnapshots("/", c.stored);
        auto b = baseline("/", "fda", kNow);
        EXPECT_EQ(b ? std::optional<Date>(b->date) : std::nullopt, c.expected) << c.what;
    }
}

TEST_F(DiskHistoryTest, FolderSizesDownTenLevelsOfBigUnlockedFolders) {
    auto folder = [](std::string path, std::int64_t bytes) {
        DiskUsage::Node n;
        n.path = std::move(path);
        n.bytes = bytes;
        return n;
    };
    std::map<std::string, std::int64_t> sizes;
    // One byte under the minimum, with a larger child. The walk stops at the parent, so the child
    // is not recorded either.
    auto small = folder("/r", 50 * MiB - 1);
    small.children = {folder("/r/big", 60 * MiB)};
    folderSizes(small, 0, kSnapshotMinimumBytes, sizes, kSnapshotMaximumDepth);
    EXPECT_TRUE(sizes.empty());

    // A chain of twelve levels, with a locked big folder beside the first.
    DiskUsage::Node chain = folder("/l11", 60 * MiB);
    // The chain is built from the innermost folder outwards, each new parent taking over the part
    // already made.
    for (int level = 10; level >= 0; --level) {
        auto parent = folder("/l" + std::to_string(level), 60 * MiB);
        parent.children.push_back(std::move(chain));
        chain = std::move(parent);
    }
    auto locked = folder("/locked", 60 * MiB);
    locked.lock = DiskUsage::Lock::noAccess;
    locked.children = {folder("/locked/inner", 60 * MiB)};
    chain.children.push_back(locked);
    // The walk starts at depth 0, so a maximum depth of 10 records /l0 to /l10, eleven entries,
    // and leaves out /l11. The locked folder is skipped together with what lies inside it.
    folderSizes(chain, 0, kSnapshotMinimumBytes, sizes, kSnapshotMaximumDepth);
    EXPECT_EQ(sizes.size(), 11u);
    EXPECT_TRUE(sizes.count("/l10"));
    EXPECT_FALSE(sizes.count("/l11"));
    EXPECT_FALSE(sizes.count("/locked"));
    EXPECT_FALSE(sizes.count("/locked/inner"));
}

TEST_F(DiskHistoryTest, AnUndecodableHistoryIsSetAsideBeforeAWrite) {
    testsupport::writeText(historyFile("free.json"), "[{\"date\":");
    EXPECT_FALSE(freeChange("/", 1, kNow, 7));
    EXPECT_TRUE(fs::exists(historyFile("free.json")));  // reading leaves it alone
    // The write moves the damaged file aside and starts a new list, so the new point is stored and
    // the old text is still there to be looked at.
    recordFree({{"/", 7}}, kNow);
    EXPECT_EQ(readFree().size(), 1u);
    int aside = 0;
    for (const auto& e : fs::directory_iterator(store + "/disk-history"))
        if (e.path().filename().string().rfind("free.json.unreadable-", 0) == 0) {
            ++aside;
            EXPECT_EQ(testsupport::readText(e.path().string()), "[{\"date\":");
        }
    EXPECT_EQ(aside, 1);
}

// Damaged histories found in the same second, by one program or several, are each kept under a name
// of their own, dated by the writer's time.
TEST_F(DiskHistoryTest, UndecodableHistoriesOfTheSameSecondAreAllKept) {
    const struct {
        const char* file;
        std::function<void()> write;
    } writers[] = {
        {"free.json", [] { recordFree({{"/", 7}}, kNow); }},
        {"startup.json", [] { save(report("/", "fda"), kNow); }},
    };
    // Two texts are cut off in the middle; the third is valid JSON but an object where a list is
    // expected, which counts as undecodable too.
    const std::string damaged[] = {"[{\"date\":", "[1,2", "{}"};
    for (const auto& w : writers) {
        SCOPED_TRACE(w.file);
        for (const auto& text : damaged) {
            // Each round overwrites the good file left by the round before, so each write meets
            // damage again.
            testsupport::writeText(historyFile(w.file), text);
            w.write();
        }
        // The number is kNow in seconds since 1970. The first file takes the plain name, and later
        // ones get "-1" and "-2" instead of overwriting it.
        const std::string aside = historyFile(w.file) + ".unreadable-1797460200";
        EXPECT_EQ(testsupport::readText(aside), damaged[0]);
        EXPECT_EQ(testsupport::readText(aside + "-1"), damaged[1]);
        EXPECT_EQ(testsupport::readText(aside + "-2"), damaged[2]);
    }
    EXPECT_EQ(readFree().size(), 1u);
    EXPECT_EQ(load("/").size(), 1u);
}

TEST_F(DiskHistoryTest, WritersAtTheSameTimeKeepEachOthersAdditions) {
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([i] {
            // i * 5 + round gives each call a volume of its own, 0 to 39. Repeated paths would be
            // dropped by the hourly rule, as all calls use the same time.
            for (int round = 0; round < 5; ++round) recordFree({{"/Volumes/V" + std::to_string(i * 5 + round), i}}, kNow);
        });
    for (auto& t : writers) t.join();
    // 8 threads with 5 rounds make 40 points. Fewer would mean that one writer had overwritten a
    // list another had just extended.
    EXPECT_EQ(readFree().size(), 40u);
}

}  // namespace
}  // namespace diskhistorytest
