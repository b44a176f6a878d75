/*
 * Pins down the made-up report that previews show, comparing it with values written out by hand.
 * The report is built from a home path and a date passed in, so the tests use fixed ones and get
 * the same result on each run. One test covers the rows of advice and recent growth, the other the
 * volume, folder tree, big files, skipped folders and scan details. A change to the sample data
 * has to be matched here.
 */
#include "MiratCore/Disk/SampleReport.hpp"

#include <gtest/gtest.h>

namespace samplereporttest {
namespace {

using namespace mirat::DiskUsage;
using support::Date;

// Binary units, so the expected sizes are exact byte counts: 400 * MiB is 419430400.
constexpr std::int64_t MiB = 1048576;
constexpr std::int64_t GiB = 1073741824;

TEST(SampleReport, AdviceAndRecentRowsComeFromTheSampleTree) {
    const std::string home = "/Users/sample";
    const Date now = Date::fromSecondsSince1970(1797460200);
    const Report r = sampleReport(home, now);
    const std::string lib = home + "/Library";

    // Rows are grouped as safe, review and keep, and run from largest to smallest within each
    // group. That is why the 400 MiB of logs come before the 22 GiB of simulator devices.
    const struct {
        std::string path;
        std::int64_t bytes;
        Safety safety;
        const char* what;
    } advice[] = {
        {lib + "/Developer/Xcode/DerivedData", 9 * GiB, Safety::safe, "Xcode build data"},
        {lib + "/Caches", 7 * GiB, Safety::safe, "Cache"},
        {lib + "/Developer/Xcode/iOS DeviceSupport", 6 * GiB, Safety::safe, "iOS device symbols"},
        {home + "/.npm", 2 * GiB, Safety::safe, "npm cache"},
        {lib + "/Logs", 400 * MiB, Safety::safe, "Logs"},
        {lib + "/Developer/CoreSimulator/Devices", 22 * GiB, Safety::review, "Simulator devices"},
        {home + "/Movies", 12 * GiB, Safety::review, "Your files"},
        {"/Applications/Xcode.app", 12 * GiB, Safety::review, "App"},
        {home + "/Downloads", 9 * GiB, Safety::review, "Downloads"},
        {"/Applications/Final Cut Pro.app", 6 * GiB, Safety::review, "App"},
        {lib + "/Developer/Xcode/Archives", 3 * GiB, Safety::review, "Xcode archives"},
        {"/Applications/Logic Pro.app", 3 * GiB, Safety::review, "App"},
        {"/Applications/Keynote.app", 900 * MiB, Safety::review, "App"},
        {"/System", 135 * GiB, Safety::keep, "macOS, swap, snapshots, other users and the folders not counted"},
        {home + "/Pictures/Photos Library.photoslibrary", 38 * GiB, Safety::keep, "Photos library"},
        {lib + "/Application Support/Google", 4 * GiB, Safety::keep, "App data"},
        {lib + "/Application Support/Slack", 3 * GiB, Safety::keep, "App data"},
    };
    // Stops the test on a different count, since the loop below uses the report's size to index
    // the expected array.
    ASSERT_EQ(r.advice.size(), std::size(advice));
    for (std::size_t i = 0; i < r.advice.size(); ++i) {
        EXPECT_EQ(r.advice[i].path, advice[i].path) << i;
        EXPECT_EQ(r.advice[i].bytes, advice[i].bytes) << i;
        EXPECT_EQ(r.advice[i].kind.safety, advice[i].safety) << i;
        EXPECT_EQ(r.advice[i].kind.what, advice[i].what) << i;
    }
    // Row 13 is /System, the first after 5 safe and 8 review rows.
    EXPECT_EQ(r.advice[13].name, "macOS, system and not counted");

    // Sizes here are growth, not totals: DerivedData holds 9 GiB, of which 4 GiB are new. The
    // largest growth comes first.
    const std::vector<Change> recent{
        {lib + "/Developer/Xcode/DerivedData", "DerivedData", 4 * GiB},
        {lib + "/Developer/CoreSimulator/Devices", "Devices", 3 * GiB},
        {home + "/Downloads", "Downloads", 2400 * MiB},
        {lib + "/Caches", "Caches", 1 * GiB},
        {home + "/Movies", "Movies", 600 * MiB},
    };
    EXPECT_EQ(r.recent, recent);
    EXPECT_FALSE(r.recentSince);
}

TEST(SampleReport, TheFixedPartsAreAsPreviewsExpectThem) {
    const std::string home = "/Users/sample";
    const Date now = Date::fromSecondsSince1970(1797460200);
    const Report r = sampleReport(home, now);
    // A second call with the same arguments must match in full, so nothing in the report may
    // depend on the clock or on chance.
    EXPECT_EQ(r, sampleReport(home, now));

    EXPECT_EQ(r.volume, (Volume{"/", "Macintosh HD", 530428461056, 210453397504, 12884901888, true, true, "APFS"}));
    EXPECT_EQ(r.root.name, "Macintosh HD");
    EXPECT_EQ(r.root.path, "/");
    // This agrees with the volume above: 494 GiB in total less 196 GiB free leaves 298 GiB.
    EXPECT_EQ(r.root.bytes, 298 * GiB);
    ASSERT_EQ(r.root.children.size(), 3u);
    EXPECT_EQ(r.root.children[0].path, "/System");  // children largest first at every level
    EXPECT_FALSE(r.root.children[0].isFolder);
    EXPECT_EQ(r.root.children[1].path, home);
    EXPECT_EQ(r.root.children[1].children[0].path, home + "/Library");
    EXPECT_EQ(r.root.children[1].children.back().path, home + "/Desktop");  // equal sizes keep their order
    EXPECT_EQ(r.root.children[1].children.back().lock, Lock::privacy);

    ASSERT_EQ(r.bigFiles.size(), 2u);
    // Dates of big files are set back from the given date in seconds, here 90 days or 7776000
    // seconds, so they move along with it.
    EXPECT_EQ(r.bigFiles[0], (BigFile{home + "/Movies/Trip 2026.mov", 6 * GiB, now - 90 * 86400.0}));
    EXPECT_EQ(r.bigFiles[1], (BigFile{home + "/Downloads/Installer.dmg", 2 * GiB, now - 40 * 86400.0}));
    ASSERT_EQ(r.skipped.size(), 3u);
    // A folder closed for privacy is listed with 0 bytes, because its contents could not be
    // measured.
    EXPECT_EQ(r.skipped[2], (Node{"Containers", home + "/Library/Containers", 0, 1, {}, Lock::privacy, true, 0}));
    EXPECT_EQ(r.date, now);
    EXPECT_EQ(r.seconds, 34.0);
    EXPECT_TRUE(r.complete);
    EXPECT_FALSE(r.fullDiskAccess);
    EXPECT_EQ(r.accessKey, "");
}

}  // namespace
}  // namespace samplereporttest
