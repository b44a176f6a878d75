/*
 * Walks real folder trees built in temporary directories and compares the nodes, totals and
 * skipped folders with sizes read back from the file system. Expected sizes come from lstat and
 * not from the written lengths, because a file system allocates whole blocks. A Walker gathers its
 * totals, seen hard links and skipped folders across the whole walk, so a test that checks them
 * starts with a new one. The counting and node tests need no files: they hand made-up entries and
 * frames straight to countFile and node, where sizes can sit exactly on a limit.
 */
#include "MiratCore/Disk/Walker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>

#include "TestSupport.hpp"

namespace walkertest {
namespace {

using namespace mirat::DiskUsage;
namespace fs = std::filesystem;
using support::Date;

constexpr std::int64_t MiB = 1048576;

// Writes real data, since a file that is only extended may have no blocks to count. Missing parent
// folders are made first.
void writeBytes(const std::string& path, std::size_t size) {
    fs::create_directories(fs::path(path).parent_path());
    testsupport::writeText(path, std::string(size, 'x'));
}

// st_blocks counts units of 512 bytes. lstat measures a link itself and not its target; a failed
// call records a test failure and gives 0.
std::int64_t allocated(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return static_cast<std::int64_t>(st.st_blocks) * 512;
}

// Looks at direct children only. The pointer goes into n, so it is valid only while that node
// lives; null also covers a folder dropped for its size.
const Node* child(const Node& n, const std::string& name) {
    for (const auto& c : n.children)
        if (c.name == name) return &c;
    return nullptr;
}

// The deadline lies an hour ahead so that it does not end the walk. The last argument is the
// cutoff for recent bytes, and 0 places it at 1970.
Walker makeWalker(const std::string& home, Access access = {}) {
    return Walker(std::move(access), home, Date::now() + 3600, std::make_shared<Progress>(), 0);
}

// root/one: a 1.5 MiB file and a file with a second name in root/two; root/two: a 1.2 MiB file; a file
// link and a folder link; root/refused (its open fails); root/home/Desktop (protected) and
// root/home/Projects.
class WalkerTree : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path() + "/root";
        writeBytes(root + "/one/big", 1536 * 1024);
        writeBytes(root + "/one/shared", 300 * 1024);
        writeBytes(root + "/two/other", 1228 * 1024);
        ASSERT_EQ(::link((root + "/one/shared").c_str(), (root + "/two/shared-again").c_str()), 0);
        fs::create_symlink("one/big", root + "/file-link");
        fs::create_symlink("one", root + "/folder-link");
        writeBytes(root + "/refused/inside", 4096);
        writeBytes(root + "/home/Desktop/secret", 2 * MiB);
        writeBytes(root + "/home/Projects/code", 1100 * 1024);
    }
    testsupport::TempDir dir;
    std::string root;
};

TEST_F(WalkerTree, CountsAllocatedBytesOnceAndMarksWhatItCouldNotRead) {
    // Six paths, one per counted file. The second name of shared, the contents of refused and
    // Desktop, and the blocks of the folders themselves are left out.
    const std::int64_t counted = allocated(root + "/one/big") + allocated(root + "/one/shared") +
                                 allocated(root + "/two/other") + allocated(root + "/file-link") +
                                 allocated(root + "/folder-link") + allocated(root + "/home/Projects/code");
    std::optional<Node> first;
    for (unsigned readers : {0u, 3u}) {
        Walker w = makeWalker(root + "/home");
        w.readerThreads = readers;
        w.refuseOpen = [&](const std::string& path) { return path == root + "/refused"; };
        auto tree = w.walk(root);
        ASSERT_TRUE(tree);
        EXPECT_EQ(tree->name, root);
        EXPECT_EQ(tree->bytes, counted);
        EXPECT_EQ(tree->files, 6);  // two links counted as files, the second name of shared not at all
        EXPECT_EQ(w.totalBytes, counted);
        EXPECT_EQ(w.totalFiles, 6);
        EXPECT_EQ(w.seenInodes.size(), 1u);

        const Node* one = child(*tree, "one");
        const Node* two = child(*tree, "two");
        // Both stay above 1 MiB whichever of them gets the shared file: 1.5 MiB and about 1.2 MiB
        // without it.
        ASSERT_TRUE(one && two);
        EXPECT_EQ(one->path, root + "/one");
        // The shared file counts in whichever folder the walk reached first.
        EXPECT_EQ(one->bytes + two->bytes,
                  allocated(root + "/one/big") + allocated(root + "/one/shared") + allocated(root + "/two/other"));
        EXPECT_EQ(one->files + two->files, 3);
        EXPECT_FALSE(child(*tree, "folder-link"));  // never followed

        const Node* refused = child(*tree, "refused");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->lock, Lock::noAccess);
        EXPECT_EQ(refused->bytes, 0);
        const Node* home = child(*tree, "home");
        ASSERT_TRUE(home);
        // Projects is kept because 1100 KiB is above 1024 KiB; Desktop has no counted bytes and is
        // kept because it is locked.
        ASSERT_EQ(home->children.size(), 2u);
        EXPECT_EQ(home->children[0].name, "Projects");
        EXPECT_EQ(home->children[1].path, root + "/home/Desktop");
        EXPECT_EQ(home->children[1].lock, Lock::privacy);
        // Locked folders come after the counted ones.
        EXPECT_TRUE(tree->children.back().lock);
        EXPECT_FALSE(tree->children.front().lock);

        // A set, because the order of skipped folders follows the order in which the file system
        // lists them.
        std::set<std::pair<std::string, Lock>> skipped;
        for (const auto& s : w.skipped) skipped.insert({s.path, *s.lock});
        EXPECT_EQ(skipped, (std::set<std::pair<std::string, Lock>>{{root + "/refused", Lock::noAccess},
                                                                   {root + "/home/Desktop", Lock::privacy}}));
        if (first) {
            EXPECT_EQ(*tree, *first) << "reading ahead changed the result";
        }
        first = tree;
    }
}

TEST_F(WalkerTree, RootsThatGiveNoTree) {
    struct Case {
        std::string root;
        std::string home;
        std::int64_t files;
        std::optional<Lock> skipped;
    };
    const Case cases[] = {
        {root + "/one/big", "/nowhere", 1, std::nullopt},             // a file counts only in the totals
        {root + "/folder-link", "/nowhere", 1, std::nullopt},         // a link is not followed
        {root + "/missing", "/nowhere", 0, std::nullopt},
        {root + "/home/Desktop", root + "/home", 0, Lock::privacy},   // protected itself
        {root + "/refused", "/nowhere", 0, Lock::noAccess},
    };
    for (const auto& c : cases) {
        Walker w = makeWalker(c.home);
        w.refuseOpen = [&](const std::string& path) { return path == root + "/refused"; };
        EXPECT_FALSE(w.walk(c.root)) << c.root;
        EXPECT_EQ(w.totalFiles, c.files) << c.root;
        ASSERT_EQ(w.skipped.size(), c.skipped ? 1u : 0u) << c.root;
        if (c.skipped) {
            EXPECT_EQ(w.skipped[0].lock, c.skipped);
        }
        EXPECT_FALSE(w.stopped);
    }
}

TEST_F(WalkerTree, FirstFolderIsNamedAsGivenAndInsideAProtectedFolderIsRead) {
    writeBytes(root + "/home/Desktop/sub/notes", 2 * MiB);
    Walker w = makeWalker(root + "/home");
    // The slash is kept in the root's name but not doubled in child paths. The same folder given
    // without it is the locked case of RootsThatGiveNoTree.
    auto desktop = w.walk(root + "/home/Desktop/");
    ASSERT_TRUE(desktop);
    EXPECT_EQ(desktop->name, root + "/home/Desktop/");
    ASSERT_EQ(desktop->children.size(), 1u);
    EXPECT_EQ(desktop->children[0].path, root + "/home/Desktop/sub");
    EXPECT_EQ(desktop->children[0].name, "sub");
    EXPECT_EQ(w.totalFiles, 2);
    EXPECT_TRUE(w.skipped.empty());
}

// Readers racing ahead of the walk must not change which folder a shared file counts in, nor any total.
TEST(Walker, ReadingAheadKeepsTheFileSystemsOrder) {
    testsupport::TempDir dir;
    const std::string root = dir.path() + "/r";
    // 64 files of 300 KB, four to a folder, so the folders above them pass 1 MiB and stay in the tree.
    std::vector<std::string> files;
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b)
            for (int c = 0; c < 4; ++c) {
                files.push_back(root + "/a" + std::to_string(a) + "/b" + std::to_string(b) + "/c" + std::to_string(c) + "/f");
                writeBytes(files.back(), 300 * 1024);
            }
    // Every file gets a second name in a folder met earlier or later, depending on the order.
    const int n = static_cast<int>(files.size());
    for (int i = 0; i < n; ++i) {
        // i / 16 is the file's own top folder, so the links pair a0 with a3 and a1 with a2: file
        // 20 lies in a1 and gets the name a2/l20.
        const std::string other = root + "/a" + std::to_string(3 - i / 16) + "/l" + std::to_string(i);
        ASSERT_EQ(::link(files[i].c_str(), other.c_str()), 0);
    }
    std::optional<Node> alone;
    // Thread timing differs between runs, so the walk with 4 readers is done twice.
    for (unsigned readers : {0u, 4u, 4u}) {
        Walker w = makeWalker("/nowhere");
        w.readerThreads = readers;
        auto tree = w.walk(root);
        ASSERT_TRUE(tree);
        EXPECT_EQ(tree->files, n);
        // The first of a pair counts 32 files, 16 of its own and 16 through links; the other is
        // left with 0 bytes and is dropped.
        EXPECT_EQ(tree->children.size(), 2u);  // of a0 and a3 (a1 and a2), the one met first holds all
        if (!alone) {
            alone = tree;
            continue;
        }
        EXPECT_EQ(*tree, *alone) << readers << " readers";
    }
}

TEST(Walker, RecentBytesByModificationOrCreation) {
    testsupport::TempDir dir;
    const std::string folder = dir.path() + "/f";
    writeBytes(folder + "/changed", 8192);
    writeBytes(folder + "/old", 16384);
    // Whole seconds, because setModified drops any fraction and the test compares exactly at the
    // cutoff.
    const double now = std::floor(Date::now().secondsSince1970);
    auto setModified = [](const std::string& path, double when) {
        timespec times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    // Birth time cannot be set: the cutoff lies after both files were made.
    const double cutoff = now + 1000;
    // A time equal to the cutoff counts as recent; one second earlier does not.
    setModified(folder + "/changed", cutoff);
    setModified(folder + "/old", cutoff - 1);
    Walker w(Access{}, "/nowhere", Date::now() + 3600, nullptr, cutoff);
    auto tree = w.walk(folder);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->recentBytes, allocated(folder + "/changed"));
    EXPECT_EQ(tree->bytes, allocated(folder + "/changed") + allocated(folder + "/old"));

    Walker before(Access{}, "/nowhere", Date::now() + 3600, nullptr, now - 3600);
    EXPECT_EQ(before.walk(folder)->recentBytes, tree->bytes);  // created after the cutoff
}

TEST(Walker, StopsAtTheCheckAfterTheDeadlineAndWalksNothingMore) {
    testsupport::TempDir dir;
    const std::string folder = dir.path() + "/many";
    fs::create_directories(folder);
    // More than 5000 entries, so the check is reached. Each descriptor is closed at once to stay
    // under the open-file limit.
    for (int i = 0; i < 5200; ++i) ::close(::open((folder + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
    fs::create_directories(dir.path() + "/next");

    // Cancelling beforehand and passing the deadline end the walk at the same entry, so a cancel
    // too takes effect only at that check.
    for (bool cancel : {false, true}) {
        auto progress = std::make_shared<Progress>();
        const Date deadline = Date::fromSecondsSince1970(1000);
        Walker w(Access{}, "/nowhere", deadline, progress, 0);
        w.clock = [&] { return cancel ? deadline : deadline + 1; };
        if (cancel) progress->cancel();
        auto tree = w.walk(folder);
        ASSERT_TRUE(tree);
        EXPECT_TRUE(w.stopped);
        // The folder is entry 1; entries 2 to 4999 are counted; the 5000th stops the walk unhandled.
        EXPECT_EQ(tree->files, 4998);
        EXPECT_EQ(progress->files(), 4998);
        EXPECT_EQ(progress->path().rfind(folder + "/", 0), 0u);
        // A stopped walker stays stopped and gives nothing for a further root.
        EXPECT_FALSE(w.walk(dir.path() + "/next"));
    }
}

// An entry with no file behind it. Bytes are cut to whole 512-byte blocks, so sizes are given as
// multiples of 512.
Walker::Entry status(std::int64_t bytes, std::uint32_t mode = S_IFREG | 0644, std::uint64_t links = 1,
                     std::uint64_t device = 1, std::uint64_t inode = 1) {
    Walker::Entry e;
    e.hasStat = true;
    e.mode = mode;
    e.blocks = bytes / 512;
    e.links = links;
    e.device = device;
    e.inode = inode;
    return e;
}

TEST(WalkerCounting, BigFilesArePrunedPastTheirLimit) {
    Walker w = makeWalker("/nowhere");
    // A link is counted as a file but is not listed as a big one, whatever its size.
    w.countFile("/x", "link", status(300 * MiB, S_IFLNK | 0777));
    w.countFile("/x", "small", status(Walker::kBigFileBytes - 512));
    EXPECT_TRUE(w.bigFiles.empty());
    for (int i = 1; i <= 120; ++i) w.countFile("/x", "f" + std::to_string(i), status(Walker::kBigFileBytes + i * 512));
    ASSERT_EQ(w.bigFiles.size(), 120u);
    EXPECT_EQ(w.bigFiles.front().path, "/x/f1");  // in the order found until a prune
    // The 121st entry goes past the limit of 120 and triggers the prune, which sorts by size and
    // keeps the largest 60: f121 down to f62.
    w.countFile("/x", "f121", status(Walker::kBigFileBytes + 121 * 512));
    ASSERT_EQ(w.bigFiles.size(), 60u);
    EXPECT_EQ(w.bigFiles.front().path, "/x/f121");
    EXPECT_EQ(w.bigFiles.back().path, "/x/f62");
    EXPECT_EQ(w.totalFiles, 123);
}

TEST(WalkerCounting, HardLinksAreKnownByDeviceAndInodeTogether) {
    Walker w = makeWalker("/nowhere");
    // These two would share one key if device and inode were packed into 64 bits.
    w.countFile("/x", "a", status(4096, S_IFREG | 0644, 2, 1, 0));
    // With the device shifted up by 40 bits, device 1 with inode 0 and device 0 with inode 1 << 40
    // would both pack to 1 << 40.
    w.countFile("/x", "b", status(4096, S_IFREG | 0644, 2, 0, std::uint64_t{1} << 40));
    w.countFile("/x", "c", status(4096, S_IFREG | 0644, 2, 1, 0));  // a second name of "a"
    w.countFile("/x", "d", status(4096));
    w.countFile("/x", "e", status(4096));  // single names never enter the set, even with equal numbers
    EXPECT_EQ(w.totalFiles, 4);
    EXPECT_EQ(w.seenInodes.size(), 2u);
}

TEST(WalkerNode, KeepsChildrenOfAtLeastOneMebibyteAndLockedOnesUpTo300) {
    auto folder = [](std::string name, std::int64_t bytes, std::optional<Lock> lock = std::nullopt) {
        Node n;
        n.name = name;
        n.path = "/r/" + name;
        n.bytes = bytes;
        n.lock = lock;
        return n;
    };
    Walker::Frame f{"/r", "/r", 50 * MiB, 7, 3, {}};
    // under is one byte short and is dropped, exact is at the limit and stays, and locked stays
    // with 0 bytes but goes last. The two of 2 MiB keep their given order.
    f.children = {folder("locked", 0, Lock::privacy), folder("under", MiB - 1), folder("exact", MiB),
                  folder("larger", 2 * MiB), folder("same", 2 * MiB)};
    Node n = Walker::node(f);
    std::vector<std::string> names;
    for (const auto& c : n.children) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"larger", "same", "exact", "locked"}));
    EXPECT_EQ(n.bytes, 50 * MiB);  // the frame's own totals, dropped children included
    EXPECT_EQ(n.files, 7);
    EXPECT_EQ(n.recentBytes, 3);
    EXPECT_FALSE(n.lock);

    Walker::Frame wide{"/r", "r", 0, 0, 0, {}};
    // Sizes rise by one byte each, so c0 is the smallest of the 301 and the one cut at 300.
    for (int i = 0; i < 301; ++i) wide.children.push_back(folder("c" + std::to_string(i), 2 * MiB + i));
    Node cut = Walker::node(wide);
    ASSERT_EQ(cut.children.size(), 300u);
    EXPECT_EQ(cut.children.front().name, "c300");
    EXPECT_EQ(cut.children.back().name, "c1");
}

}  // namespace
}  // namespace walkertest
