/*
 * Runs the disk scan over a real temporary home while the volume's figures come from a simulated
 * host and chosen folders are refused through a seam. A fixture test sets the volume with
 * startup(), fills the home, adds refusals, then calls run() and checks the Report. Because used
 * space is simply total minus free, a test can decide exactly how much of it the walk leaves
 * unexplained. Snapshots kept by DiskHistory link one run to the next, so some tests save or
 * delete one on purpose. The last test skips the walk and gives adviceList a Report built by hand.
 */
#include "MiratCore/Disk/DiskScan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "MiratCore/Disk/DiskAdvice.hpp"
#include "MiratCore/Disk/DiskHistory.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "TestSupport.hpp"
#include "sim/HostStatisticsSim.hpp"

namespace diskscantest {
namespace {

using namespace mirat;
using namespace mirat::DiskUsage;
namespace fs = std::filesystem;
using support::Date;

constexpr std::int64_t MiB = 1048576;
constexpr std::int64_t GiB = 1073741824;

// Space reserved without writing it: counted in the file's blocks at once.
void reserve(const std::string& path, std::int64_t bytes) {
    fs::create_directories(fs::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    // posix_fallocate returns the error number itself and does not set errno, hence the comparison
    // with 0.
    ASSERT_EQ(::posix_fallocate(fd, 0, bytes), 0) << path;
    ::close(fd);
}

// Keeps the order of the nodes, so comparing the result also checks the order the scan gave them.
std::vector<std::string> paths(const std::vector<Node>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.path);
    return out;
}

// A simulated startup volume over a temporary home. The walk never opens the machine's
// "/Applications": the seam refuses it, as a missing folder would give nothing.
class Scan : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        host = std::make_shared<platform::SimHostStatistics>();
        ReadingSources::setHostStatistics(host);
        // Reader threads may ask at the same time; the set only changes between scans.
        seams.refuseOpen = [this](const std::string& path) {
            // Paths are compared as whole strings, so an entry must be spelled as the walk spells
            // it. The set is read at each call, which lets a test add folders after SetUp.
            return path == "/Applications" || refused.count(path) > 0;
        };
        fs::create_directories(home);
    }
    void TearDown() override {
        // The host is installed for the whole process; without this, later tests would go on
        // reading this one's volumes.
        ReadingSources::setHostStatistics(nullptr);
        TempHome::TearDown();
    }
    // Replaces the whole volume list, so a test may call it again between runs. Only
    // availableBytes is given, so free space is exactly `free` and used space is total - free.
    void startup(std::int64_t total, std::int64_t free) {
        platform::VolumeInfo v;
        v.path = "/";
        v.name = "Disk";
        v.totalBytes = total;
        v.availableBytes = free;
        v.isLocal = true;
        v.isReadOnly = false;
        v.isRootFileSystem = true;
        host->volumes = {v};
    }
    // Without a folder the startup volume is scanned. A negative `seconds` puts the deadline in
    // the past before the walk begins.
    Report run(const Access& access = {}, double seconds = 600, std::optional<std::string> folder = std::nullopt) {
        return scan(folder, std::nullopt, access, std::make_shared<Progress>(), seconds, home, seams);
    }

    std::shared_ptr<platform::SimHostStatistics> host;
    ScanSeams seams;
    std::set<std::string> refused;
};

TEST_F(Scan, StartupVolumeAddsTheUncountedRowUpToTheUsedSpace) {
    reserve(home + "/Projects/data.bin", 8 * MiB);
    // Free equals total, so used space is 0 and no uncounted row appears: this run only measures
    // what the walk counts in the home.
    startup(1000 * GiB, 1000 * GiB);
    const Report measured = run();
    const std::int64_t counted = measured.root.bytes;
    ASSERT_GE(counted, 8 * MiB);
    EXPECT_EQ(paths(measured.root.children), (std::vector<std::string>{home}));

    // Used space is now counted + 50 GiB. The walk explains `counted` of it, which leaves exactly
    // 50 GiB for the row.
    startup(1000 * GiB, 1000 * GiB - counted - 50 * GiB);
    const Report r = run();
    EXPECT_EQ(r.root.name, "Disk");
    EXPECT_EQ(r.root.path, "/");
    EXPECT_EQ(r.root.bytes, counted + 50 * GiB);
    ASSERT_EQ(r.root.children.size(), 2u);
    const Node& row = r.root.children[0];
    EXPECT_EQ(row, (Node{"macOS, system and not counted", "/System", 50 * GiB, 0, {}, std::nullopt, false, 0}));
    EXPECT_EQ(r.root.children[1].path, home);
    // The row brings bytes but no files, so the root's file count is the home's alone.
    EXPECT_EQ(r.root.files, r.root.children[1].files);
    EXPECT_TRUE(r.complete);
    // The row is advised as the system's part.
    ASSERT_FALSE(r.advice.empty());
    EXPECT_EQ(r.advice.back().path, "/System");

    // Home unreadable: the row holds the whole used space.
    refused.insert(home);
    const Report blind = run();
    EXPECT_EQ(paths(blind.root.children), (std::vector<std::string>{"/System"}));
    // The total is the same as before: what the walk can no longer count moves into the row
    // instead of getting lost.
    EXPECT_EQ(blind.root.bytes, counted + 50 * GiB);
}

TEST_F(Scan, KeepsOnlyTheSkippedFoldersWorthTelling) {
    startup(1000 * GiB, 1000 * GiB);
    reserve(home + "/Projects/data.bin", 2 * MiB);
    for (const char* f : {"/Locked", "/Projects/Deep", "/Library/Mail", "/Work/Old.photoslibrary", "/Desktop"}) {
        testsupport::writeText(home + f + "/file", "x");
        // Desktop stays openable for the seam, so its lock below can only come from the missing
        // permission in Access.
        if (std::string(f) != "/Desktop") refused.insert(home + f);
    }
    const Report r = run(Access{false, false, {}});
    std::vector<std::string> skipped = paths(r.skipped);
    std::sort(skipped.begin(), skipped.end());
    // Four of the five locked folders are told; /Projects/Deep is the one left out.
    EXPECT_EQ(skipped, (std::vector<std::string>{home + "/Desktop", home + "/Library/Mail", home + "/Locked",
                                                 home + "/Work/Old.photoslibrary"}));
    for (const auto& n : r.skipped) EXPECT_EQ(n.lock, n.path == home + "/Desktop" ? Lock::privacy : Lock::noAccess);
    // The deeper one stays in its parent's children.
    const Node* projects = Node::find(r.root, home + "/Projects");
    ASSERT_TRUE(projects);
    // The one child is Deep: data.bin is a file and gets no node of its own here.
    ASSERT_EQ(projects->children.size(), 1u);
    EXPECT_EQ(projects->children[0].lock, Lock::noAccess);
    EXPECT_FALSE(r.fullDiskAccess);
    EXPECT_EQ(r.accessKey, "-");
}

TEST_F(Scan, ADeadlineStopsTheWalkAndStoresNoSnapshot) {
    startup(1000 * GiB, 1000 * GiB);
    fs::create_directories(home + "/many");
    for (int i = 0; i < 5100; ++i) std::ofstream(home + "/many/f" + std::to_string(i));

    // The deadline has already passed, so the walk is cut short whatever the machine's speed.
    const Report cut = run({}, -1);
    EXPECT_FALSE(cut.complete);
    // A partial scan kept as a baseline would make folders it never reached look like growth
    // later.
    EXPECT_TRUE(DiskHistory::load("/").empty());

    const Report whole = run({}, 600);
    EXPECT_TRUE(whole.complete);
    const auto stored = DiskHistory::load("/");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NEAR(stored[0].date.secondsSince1970, whole.date.secondsSince1970, 1.0);  // stored in whole seconds
    EXPECT_EQ(stored[0].accessKey, whole.accessKey);

    // A folder scan stores nothing either.
    fs::remove(fs::path(store) / "disk-history" / "startup.json");
    const Report folderScan = run({}, 600, home + "/many");
    EXPECT_TRUE(folderScan.complete);
    EXPECT_EQ(folderScan.root.name, home + "/many");
    // This can only hold because startup.json was removed above; the whole scan's snapshot would
    // otherwise still be found.
    EXPECT_TRUE(DiskHistory::load("/").empty());
}

TEST_F(Scan, AFolderThatCannotBeOpenedGivesAPlaceholderRoot) {
    startup(1000 * GiB, 1000 * GiB);
    fs::create_directories(home + "/Closed");
    refused.insert(home + "/Closed");
    const Report r = run({}, 600, home + "/Closed");
    // The placeholder is named by its last path component, while a folder scan that could open its
    // root is named by the whole path.
    EXPECT_EQ(r.root, (Node{"Closed", home + "/Closed", 0, 0, {}, Lock::noAccess, true, 0}));
    EXPECT_TRUE(r.recent.empty());
    // A refused folder is a result, not an interruption, so the report still counts as complete.
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.volume.path, "/");
}

TEST_F(Scan, GrowthComparesWithASnapshotOfTheSameAccessOnly) {
    startup(1000 * GiB, 1000 * GiB);
    reserve(home + "/Grown/data.bin", 600 * MiB);
    const Access access{true, false, {}};
    const Date weekAgo = Date::now() - 8 * 86400.0;

    // The earlier snapshot: Grown held 100 MiB then.
    Report earlier;
    earlier.volume.path = "/";
    earlier.accessKey = access.key();
    // Grown has the same path as the real folder, which is how the two states can be matched.
    earlier.root = Node{"Disk", "/", 100 * MiB, 1, {Node{"Grown", home + "/Grown", 100 * MiB, 1, {}, std::nullopt, true, 0}},
                        std::nullopt, true, 0};
    DiskHistory::save(earlier, weekAgo);

    const Report same = run(access);
    ASSERT_TRUE(same.recentSince);
    // Compared with the date read back from the store and not with weekAgo, since dates are stored
    // in whole seconds.
    EXPECT_EQ(*same.recentSince, DiskHistory::load("/").front().date);
    const Node* grown = Node::find(same.root, home + "/Grown");
    ASSERT_TRUE(grown);
    ASSERT_EQ(same.recent.size(), 1u);
    // The change is the difference between the two states: about 600 - 100 = 500 MiB.
    EXPECT_EQ(same.recent[0], (Change{home + "/Grown", "Grown", grown->bytes - 100 * MiB}));

    // Another access key: the recent window instead.
    const Report other = run(Access{false, true, {}});
    // This access has the key "-+user" while the saved snapshot has "fda". Comparing them would
    // report a change of permission as growth.
    EXPECT_FALSE(other.recentSince);
    const Node* recent = Node::find(other.root, home + "/Grown");
    ASSERT_TRUE(recent);
    ASSERT_EQ(other.recent.size(), 1u);
    EXPECT_EQ(other.recent[0], (Change{home + "/Grown", "Grown", recent->recentBytes}));
    // The file was written moments ago, so its whole 600 MiB falls in the recent window.
    EXPECT_GE(recent->recentBytes, 600 * MiB);
}

TEST(AdviceList, BigFilesOutsideAdvisedPlacesAndSafeRowsFirst) {
    const std::string home = "/Users/me";
    Report r;
    r.volume = Volume{"/", "Disk", 0, 0, 0, true, true, ""};
    std::vector<Node> homeChildren;
    // Sizes fall by 1 MiB from 1 GiB to 990 MiB, so the order by size is fixed and each folder is
    // larger than the 400 MiB .npm.
    for (int i = 0; i < 35; ++i)
        homeChildren.push_back(Node{"P" + std::to_string(i), home + "/P" + std::to_string(i), GiB - i * MiB, 1, {},
                                    std::nullopt, true, 0});
    homeChildren.push_back(Node{".npm", home + "/.npm", 400 * MiB, 1, {}, std::nullopt, true, 0});
    r.root = Node{"Disk", "/", 400 * GiB, 1, {Node{"me", home, 400 * GiB, 1, homeChildren, std::nullopt, true, 0}},
                  std::nullopt, true, 0};
    r.bigFiles = {
        {home + "/P0/movie.mov", 2 * GiB, std::nullopt},       // inside an advised folder
        {"/Volumes/X/Mail.photoslibrary", 2 * GiB, std::nullopt},  // keep: no row
        {home + "/Elsewhere/disk.iso", 900 * MiB, std::nullopt},   // too small for a row of its own
        {home + "/Elsewhere/os.iso", GiB, std::nullopt},
        {home + "/P00/clip.mov", 3 * GiB, std::nullopt},       // "P0" is not a folder above it
    };
    const auto rows = adviceList(r, home, 30);
    ASSERT_EQ(rows.size(), 30u);
    // The 1 GiB image and the 400 MiB .npm come before a 3 GiB clip: safety decides first, and
    // size only within the same safety.
    EXPECT_EQ(rows[0].path, home + "/Elsewhere/os.iso");
    EXPECT_EQ(rows[0].name, "os.iso");
    EXPECT_EQ(rows[1].path, home + "/.npm");
    EXPECT_EQ(rows[2].path, home + "/P00/clip.mov");  // review, but larger than every folder below
    EXPECT_EQ(rows[3].path, home + "/P0");
    // At 2 GiB the film would sort ahead of P0, so it is missing because its folder is advised
    // already, not because of the limit of 30.
    for (const auto& row : rows) EXPECT_NE(row.path, home + "/P0/movie.mov");
    EXPECT_EQ(adviceList(r, home, 0).size(), 0u);
}

}  // namespace
}  // namespace diskscantest
