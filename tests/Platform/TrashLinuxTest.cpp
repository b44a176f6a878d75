/*
 * Runs the Linux trash on folders made in temporary directories and checks what is on disk as well
 * as what is returned. The HomeTrash tests share a fixture whose trash folder does not exist at
 * first, so the first successful trash() has to make it, with files/ for the items and info/ for
 * their .trashinfo records. trash() returns the item's new path, and erase() takes that path to
 * delete item and record together. The VolumeTrash test stands apart: it gives the static
 * topDirTrash() a fresh top folder per case and checks which trash folder it picks, or that it
 * picks none.
 */
#include "linux/TrashLinux.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using platform::LinuxTrash;

// Members are initialised in the order they are declared, so dir must stay above trashDir, and
// trashDir and uid above trash.
class HomeTrash : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    std::string trashDir = dir.path() + "/data/Trash";
    unsigned uid = static_cast<unsigned>(::getuid());
    LinuxTrash trash{trashDir, uid};
};

TEST_F(HomeTrash, MovesTheItemAndRecordsWhereItCameFrom) {
    // The space and the percent sign show the two spellings of a name: it stays as it is below
    // files/ and in the record's own file name, but is escaped in the Path line.
    const std::string folder = dir.path() + "/work/Odd name%.app";
    testsupport::writeText(folder + "/Contents/Info.plist", "plist");

    const std::string moved = trash.trash(folder);

    EXPECT_EQ(moved, trashDir + "/files/Odd name%.app");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(testsupport::readText(moved + "/Contents/Info.plist"), "plist");
    const std::string info = testsupport::readText(trashDir + "/info/Odd name%.app.trashinfo");
    // regex_match needs the whole text to fit, so an extra line or a missing last newline fails.
    // The dot does not match a newline, which keeps the captured path to one line.
    const std::regex form("\\[Trash Info\\]\nPath=(.*)\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(info, m, form)) << info;
    // The space becomes %20 and the percent sign %25, while the slashes stay, so the path can be
    // decoded without doubt.
    EXPECT_EQ(m[1].str(), dir.path() + "/work/Odd%20name%25.app");
}

TEST_F(HomeTrash, SameNamesGetNumbersAndEveryItemItsOwnInfo) {
    std::vector<std::string> moved;
    for (const char* where : {"a", "b", "c"}) {
        testsupport::writeText(dir.path() + "/" + where + "/Foo.app/x", where);
        moved.push_back(trash.trash(dir.path() + "/" + where + "/Foo.app"));
    }
    // The number goes before the extension and starts at 2: Foo.app, Foo.2.app, Foo.3.app.
    EXPECT_EQ(moved, (std::vector<std::string>{trashDir + "/files/Foo.app", trashDir + "/files/Foo.2.app",
                                               trashDir + "/files/Foo.3.app"}));
    EXPECT_EQ(testsupport::readText(moved[2] + "/x"), "c");
    for (const char* info : {"Foo.app", "Foo.2.app", "Foo.3.app"})
        EXPECT_TRUE(fs::exists(trashDir + "/info/" + std::string(info) + ".trashinfo")) << info;

    // A stray item without an info file keeps its name; nothing is moved over it.
    fs::create_directories(trashDir + "/files/Bar");
    // Bar has no extension, so its number comes last. The name is free in info/ but taken in
    // files/, so both folders count when a name is chosen.
    testsupport::writeText(dir.path() + "/Bar", "new");
    EXPECT_EQ(trash.trash(dir.path() + "/Bar"), trashDir + "/files/Bar.2");
    EXPECT_TRUE(fs::is_directory(trashDir + "/files/Bar"));
    // A record under this name would pair the stray folder with an origin that is not its own.
    EXPECT_FALSE(fs::exists(trashDir + "/info/Bar.trashinfo"));
}

TEST_F(HomeTrash, ALinkGoesItselfAndWhatItPointsToStays) {
    testsupport::writeText(dir.path() + "/target/keep", "kept");
    fs::create_directories(dir.path() + "/work");
    fs::create_directory_symlink(dir.path() + "/target", dir.path() + "/work/link");

    const std::string moved = trash.trash(dir.path() + "/work/link");

    // is_symlink looks at the entry itself, so a copy or a move of the target folder in the link's
    // place would fail here.
    EXPECT_TRUE(fs::is_symlink(moved));
    EXPECT_EQ(testsupport::readText(dir.path() + "/target/keep"), "kept");
}

// Deleting for good takes the record with the item, so its name is free for the next one; what is not
// an item of a Trash is left alone.
TEST_F(HomeTrash, EraseDeletesTheItemWithItsRecord) {
    testsupport::writeText(dir.path() + "/a/Foo.app/x", "a");
    const std::string first = trash.trash(dir.path() + "/a/Foo.app");
    testsupport::writeText(dir.path() + "/target/keep", "kept");
    fs::create_directory_symlink(dir.path() + "/target", dir.path() + "/link");
    const std::string link = trash.trash(dir.path() + "/link");

    EXPECT_TRUE(trash.erase(first));
    // Deleting the link must not follow it: the target's file is read back below.
    EXPECT_TRUE(trash.erase(link));
    EXPECT_TRUE(fs::is_empty(trashDir + "/files"));
    EXPECT_TRUE(fs::is_empty(trashDir + "/info"));
    EXPECT_EQ(testsupport::readText(dir.path() + "/target/keep"), "kept");

    testsupport::writeText(dir.path() + "/b/Foo.app/x", "b");
    // Getting the first path again, not Foo.2.app, needs both the item and its record to be gone.
    EXPECT_EQ(trash.trash(dir.path() + "/b/Foo.app"), first);

    testsupport::writeText(dir.path() + "/elsewhere/item", "stays");
    EXPECT_FALSE(trash.erase(dir.path() + "/elsewhere/item"));
    EXPECT_EQ(testsupport::readText(dir.path() + "/elsewhere/item"), "stays");
}

// Only "<this Trash>/files/<name>" with its record is this Trash's to delete: a folder that is merely
// named "files", another Trash, a stray entry without a record, or a part of an item stays.
TEST_F(HomeTrash, EraseLeavesAloneWhatThisTrashDoesNotHold) {
    testsupport::writeText(dir.path() + "/a/Foo.app/x", "a");
    const std::string held = trash.trash(dir.path() + "/a/Foo.app");
    const std::string other = dir.path() + "/other/Trash";
    testsupport::writeText(other + "/files/report/page", "theirs");
    testsupport::writeText(other + "/info/report.trashinfo", "[Trash Info]\n");
    const std::string cases[] = {
        dir.path() + "/work/files/thesis",  // the user's own folder, inside one named "files"
        other + "/files/report",            // a Trash, but not this one
        trashDir + "/files/stray",          // in this Trash, without its record
        held + "/x",                        // a part of an item this Trash holds
    };
    testsupport::writeText(dir.path() + "/work/files/thesis/chapter", "mine");
    testsupport::writeText(trashDir + "/files/stray/y", "stray");
    for (const auto& path : cases) {
        // Existence alone would not notice a folder that was emptied but kept, so the files inside
        // are read back after the loop.
        const auto before = fs::exists(path);
        EXPECT_FALSE(trash.erase(path)) << path;
        EXPECT_EQ(fs::exists(path), before) << path;
    }
    EXPECT_EQ(testsupport::readText(dir.path() + "/work/files/thesis/chapter"), "mine");
    EXPECT_EQ(testsupport::readText(other + "/files/report/page"), "theirs");
    EXPECT_TRUE(fs::exists(other + "/info/report.trashinfo"));
    EXPECT_EQ(testsupport::readText(trashDir + "/files/stray/y"), "stray");
    EXPECT_EQ(testsupport::readText(held + "/x"), "a");
    // The item itself can still be erased, so the refusals above come from the paths given and not
    // from an erase that refuses everything.
    EXPECT_TRUE(trash.erase(held));
}

TEST_F(HomeTrash, FailuresCarryTheSystemErrorAndTheItemStays) {
    try {
        trash.trash(dir.path() + "/missing");
        // Reached only when trash() returns normally, so a missing item cannot pass as moved.
        FAIL() << "no error";
    } catch (const platform::FileError& e) {
        EXPECT_EQ(e.domain(), platform::FileError::posixDomain);
        EXPECT_EQ(e.code(), ENOENT);
    }
    // The home Trash cannot be made (a file where its folder belongs): refused, the item stays.
    testsupport::writeText(dir.path() + "/data", "not a folder");
    // The refusal below also relies on the failed call above having left no trash folder behind:
    // with one in place, this item would be moved.
    testsupport::writeText(dir.path() + "/item", "stays");
    EXPECT_THROW(trash.trash(dir.path() + "/item"), platform::FileError);
    EXPECT_EQ(testsupport::readText(dir.path() + "/item"), "stays");
}

TEST(VolumeTrash, SharedStickyFolderElsePerUserFolderElseNone) {
    const unsigned uid = static_cast<unsigned>(::getuid());
    const std::string mine = std::to_string(uid);
    struct Case {
        const char* what;
        std::function<void(const std::string&)> prepare;
        std::optional<std::string> expected;  // relative to the top
    };
    const std::vector<Case> cases{
        {"sticky shared folder", [](const std::string& top) {
             // The mode given when a folder is made is cut by the umask, so chmod sets the sticky
             // bit and the write bits exactly.
             fs::create_directory(top + "/.Trash");
             ::chmod((top + "/.Trash").c_str(), 01777);
         }, "/.Trash/" + mine},
        {"shared folder without the sticky bit", [](const std::string& top) {
             fs::create_directory(top + "/.Trash");
             ::chmod((top + "/.Trash").c_str(), 0777);
         }, "/.Trash-" + mine},
        {"shared folder is a link to a sticky folder", [](const std::string& top) {
             fs::create_directory(top + "/elsewhere");
             ::chmod((top + "/elsewhere").c_str(), 01777);
             // The link leads to a folder with the right mode, so only a check of the entry
             // itself, not of what it points to, turns it down.
             fs::create_directory_symlink(top + "/elsewhere", top + "/.Trash");
         }, "/.Trash-" + mine},
        {"nothing there yet", [](const std::string&) {}, "/.Trash-" + mine},
        {"per-user folder is a file", [&](const std::string& top) {
             // A name that is taken by something other than a real folder gives no trash at all;
             // it is neither replaced nor numbered.
             testsupport::writeText(top + "/.Trash-" + mine, "x");
         }, std::nullopt},
        {"per-user folder is a link", [&](const std::string& top) {
             fs::create_directory(top + "/elsewhere");
             fs::create_directory_symlink(top + "/elsewhere", top + "/.Trash-" + mine);
         }, std::nullopt},
    };
    for (const auto& c : cases) {
        testsupport::TempDir top;
        c.prepare(top.path());
        const auto found = LinuxTrash::topDirTrash(top.path(), uid);
        if (!c.expected) {
            EXPECT_FALSE(found) << c.what;
            continue;
        }
        ASSERT_TRUE(found) << c.what;
        EXPECT_EQ(*found, top.path() + *c.expected) << c.what;
        struct stat st {};
        // lstat does not follow links, so the result must itself be a folder. With user id 1000
        // that is .Trash/1000 in the sticky case and .Trash-1000 in the other successful ones.
        ASSERT_EQ(::lstat(found->c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
        // The folder is the user's alone, even inside a shared folder that is open to everyone.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << c.what;
        // Matters where .Trash is a link: turning it down must come before anything is made behind
        // it.
        EXPECT_FALSE(fs::exists(top.path() + "/elsewhere/" + mine)) << c.what;
    }
}

}  // namespace
