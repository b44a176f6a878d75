/*
 * Checks how a disk-usage report becomes the compact JSON view: which folders stay, how lists are
 * cut and how totals and free space are worked out. The tests build small trees with `node()`, or
 * alter the base report of the fixture, then compare the keys that `Compact::usageNode` and
 * `Compact::diskUsage` return. Time is passed in as `kNow`, so ages and dates come out the same on
 * each run. The change in free space comes from `DiskHistory`, so a point has to be recorded
 * before the view is built.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "MiratCore/Disk/DiskAdvice.hpp"
#include "MiratCore/Disk/DiskHistory.hpp"
#include "MiratCore/Sampler/CompactDiskUsage.hpp"
#include "TestSupport.hpp"

namespace Compact = mirat::Compact;
namespace DU = mirat::DiskUsage;
using Compact::View;
using support::Date;

namespace {

constexpr std::int64_t kGiB = 1073741824;
constexpr std::int64_t kMiB = 1048576;
const Date kNow{1'780'000'000};

// Sizes are taken as given and nothing sums the children, so a test may use a parent whose bytes
// do not match its tree.
DU::Node node(std::string path, std::int64_t bytes, std::vector<DU::Node> children = {},
              std::optional<DU::Lock> lock = {}) {
    DU::Node n;
    // The name is read from `path` before the next line moves the string away.
    n.name = DU::lastPathComponent(path);
    n.path = std::move(path);
    n.bytes = bytes;
    n.children = std::move(children);
    n.lock = lock;
    return n;
}

std::vector<std::string> childPaths(const View& view) {
    std::vector<std::string> paths;
    if (view.contains("children"))
        for (const auto& child : view["children"]) paths.push_back(child["path"].get<std::string>());
    return paths;
}

class CompactDiskUsage : public testsupport::TempHome {
protected:
    DU::Report report() {
        DU::Report r;
        r.volume = {"/", "Macintosh HD", 500 * kGiB, 120 * kGiB, 10 * kGiB, true, true, "ext4"};
        r.root = node("/", 380 * kGiB);
        r.date = kNow - 60;
        r.seconds = 42.9;
        r.complete = true;
        return r;
    }
};

TEST_F(CompactDiskUsage, ThresholdFollowsWhatWasCounted) {
    // The threshold is a 200th of the counted bytes, but at least 100 MiB. For 10,000,000,000
    // bytes a 200th is 50,000,000, so the floor applies; the two meet at 20,971,520,000 / 200 =
    // 104,857,600. 400 GiB gives 2 GiB.
    EXPECT_EQ(Compact::usageThreshold(node("/", 10'000'000'000)), 100 * kMiB);
    EXPECT_EQ(Compact::usageThreshold(node("/", 20'971'519'999)), 100 * kMiB);
    EXPECT_EQ(Compact::usageThreshold(node("/", 20'971'520'000)), 104'857'600);
    EXPECT_EQ(Compact::usageThreshold(node("/", 400 * kGiB)), 2 * kGiB);

    // Children at the threshold stay, those one byte below go; so do the grandchildren beyond the depth.
    const std::string h = home;
    DU::Node small = node(h, 10'000'000'000,
                          {node(h + "/Kept", 100 * kMiB, {node(h + "/Kept/Deep", 100 * kMiB)}), node(h + "/Gone", 100 * kMiB - 1)});
    // The last argument is the number of levels shown below the node: 1 gives Kept without Deep, 2
    // gives Deep as well, although Deep's size reaches the threshold in both calls.
    EXPECT_EQ(childPaths(Compact::usageNode(small, 0, Compact::usageThreshold(small), 1)), std::vector<std::string>{h + "/Kept"});
    EXPECT_FALSE(Compact::usageNode(small, 0, Compact::usageThreshold(small), 1)["children"][0].contains("children"));
    EXPECT_EQ(childPaths(Compact::usageNode(small, 0, Compact::usageThreshold(small), 2)["children"][0]),
              std::vector<std::string>{h + "/Kept/Deep"});

    DU::Node big = node(h, 400 * kGiB, {node(h + "/A", 2 * kGiB), node(h + "/B", 2 * kGiB - 1)});
    EXPECT_EQ(childPaths(Compact::usageNode(big, 0, Compact::usageThreshold(big), 3)), std::vector<std::string>{h + "/A"});
    View rootOnly = Compact::usageNode(big, 0, Compact::usageThreshold(big), 0);
    EXPECT_FALSE(rootOnly.contains("children"));
    EXPECT_EQ(rootOnly["size_gb"], 400);
}

TEST_F(CompactDiskUsage, LockedFoldersShowAtTheTopLevelOnly) {
    const std::string h = home;
    auto r = report();
    // 50 GiB puts the threshold at 256 MiB, so folders of 0 bytes would be dropped for size. The
    // lock is what keeps Documents and Desktop in the view.
    r.root = node(h, 50 * kGiB,
                  {node(h + "/Documents", 0, {}, DU::Lock::privacy),
                   node(h + "/Library", 30 * kGiB, {node(h + "/Library/Mail", 0, {}, DU::Lock::noAccess)}),
                   node(h + "/Desktop", 0, {}, DU::Lock::noAccess)});
    // Five levels are asked for, so the depth limit cannot be what hides Library/Mail.
    View scanned = Compact::diskUsage(r, 5, kNow)["scanned"];
    ASSERT_EQ(scanned["children"].size(), 3u);
    EXPECT_EQ(scanned["children"][0]["not_counted"], "macOS asks the owner first");
    EXPECT_TRUE(scanned["children"][0]["size_gb"].is_null());
    EXPECT_EQ(scanned["children"][2]["not_counted"], "needs Full Disk Access");
    EXPECT_FALSE(scanned["children"][1].contains("children"));  // the locked 0-byte folder one level down
    EXPECT_EQ(scanned["children"][1]["safety"], View(DU::kind(h + "/Library", h).safety));
    EXPECT_EQ(scanned["children"][1]["what"], DU::kind(h + "/Library", h).what);
}

TEST_F(CompactDiskUsage, ListsAndTotals) {
    auto r = report();
    for (int i = 0; i < 30; ++i) r.bigFiles.push_back({home + "/f" + std::to_string(i), kGiB, std::nullopt});
    r.bigFiles[0].modified = kNow - 3600;
    View view = Compact::diskUsage(r, 1, kNow);
    // Thirty files go in and the first 25 come out in the order given, f0 to f24.
    ASSERT_EQ(view["largest_files"].size(), 25u);
    EXPECT_EQ(view["largest_files"][24]["path"], home + "/f24");
    EXPECT_EQ(view["largest_files"][0]["modified"], (kNow - 3600).iso8601());
    EXPECT_TRUE(view["largest_files"][1]["modified"].is_null());
    EXPECT_EQ(view["advice"], View::array());
    EXPECT_EQ(Compact::json(view["advice_totals_may_overlap"], false), R"({"keep_gb":0,"review_gb":0,"safe_gb":0})");

    auto advice = [](std::string path, std::int64_t bytes, DU::Safety safety) {
        DU::Advice a;
        a.path = std::move(path);
        a.bytes = bytes;
        a.kind.safety = safety;
        a.kind.what = "what";
        a.kind.how = "how";
        return a;
    };
    // Nested rows are each counted: the totals may exceed the disk.
    r.advice = {advice("/a", 3 * kGiB, DU::Safety::safe), advice("/a/b", kGiB / 2, DU::Safety::safe),
                advice("/c", 2 * kGiB, DU::Safety::keep),
                advice("/d", std::numeric_limits<std::int64_t>::max(), DU::Safety::review),
                advice("/e", kGiB, DU::Safety::review)};
    view = Compact::diskUsage(r, 1, kNow);
    EXPECT_EQ(view["advice"][0], View::parse(R"({"how":"how","path":"/a","safety":"safe","size_gb":3,"what":"what"})"));
    EXPECT_EQ(view["advice_totals_may_overlap"]["safe_gb"], Compact::decimal(3.5));
    EXPECT_EQ(view["advice_totals_may_overlap"]["keep_gb"], 2);
    // Adding the 1 GiB of /e to the 64-bit maximum of /d would overflow a signed integer, so the
    // sum has to saturate.
    EXPECT_EQ(view["advice_totals_may_overlap"]["review_gb"],
              Compact::gb(std::numeric_limits<std::int64_t>::max()));  // held at the limit, never wrapped
}

TEST_F(CompactDiskUsage, VolumeGrowthAndScanFacts) {
    auto r = report();
    r.volume.freeBytes = 600 * kGiB;  // more free than total: used stays 0
    r.volume.isInternal = false;
    r.skipped = {node("/private/var/db", 0, {}, DU::Lock::noAccess)};
    r.recent = {{home + "/Downloads", "Downloads", 5 * kGiB}};
    View view = Compact::diskUsage(r, 1, kNow);
    // The whole string is compared, which also fixes the key order. Used space is 500 - 600 = -100
    // GiB before it is held at 0, and `isInternal` appears inverted as `external`.
    EXPECT_EQ(Compact::json(view["volume"], false),
              R"({"external":true,"format":"ext4","free_gb":600,"name":"Macintosh HD","path":"/","purgeable_gb":10,)"
              R"("startup":true,"total_gb":500,"used_gb":0})");
    EXPECT_EQ(view["grew_recently_basis"], "files created or changed in the last 7 days (no earlier scan to compare with yet)");
    EXPECT_EQ(view["grew_recently"][0]["size_gb"], 5);
    EXPECT_EQ(view["grew_recently"][0]["how"], DU::kind(home + "/Downloads", home).how);
    EXPECT_EQ(view["not_counted"], View::array({"/private/var/db"}));
    // 42.9 seconds are cut to whole seconds, not rounded to 43.
    EXPECT_EQ(view["seconds"], 42);
    EXPECT_EQ(view["scanned_at"], (kNow - 60).iso8601());
    EXPECT_EQ(view["full_disk_access"], false);
    EXPECT_EQ(view["complete"], true);
    EXPECT_EQ(view["safety_legend"].size(), 3u);
    // No free-space point has been recorded yet, so there is no change to report.
    EXPECT_FALSE(view.contains("free_change_gb"));

    r.recentSince = kNow - 7 * 86400;
    // The earlier point must be in the history before the next view is built. Free space was 610
    // GiB then and is 600 now, hence -10, dated by that point and not by `recentSince`.
    mirat::DiskHistory::recordFree({{"/", 610 * kGiB}}, kNow - 5 * 86400);
    view = Compact::diskUsage(r, 1, kNow);
    EXPECT_EQ(view["grew_recently_basis"], "grown since the scan of " + (kNow - 7 * 86400).iso8601());
    EXPECT_EQ(view["free_change_gb"], -10);
    EXPECT_EQ(view["free_change_since"], (kNow - 5 * 86400).iso8601());
    EXPECT_NE(Compact::json(view, true), "{}");
}

}  // namespace
