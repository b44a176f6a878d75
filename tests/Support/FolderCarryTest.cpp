// Carrying what programs wrote into a folder's original after its copy into the copy in use since:
// a change made in one place only is taken whole, a unit changed in both places stays as it is in each
// (the caller undoes the switch), nothing is ever spliced, names of one file and a database with its
// companions go as one unit, a walk that did not see everything carries and removes nothing, and a
// carry-over run again over its saved state and steps (a killed run's repair) leaves what was carried
// as it is.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ChildProgram.hpp"
#include "Support/FolderEnd.hpp"
#include "Support/Spawn.hpp"
#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
namespace folders = support::folders;
using testsupport::readText;
using testsupport::writeText;

// Rewrites the file itself (same inode), as a program saving its index in place does.
void rewriteInPlace(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

void append(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

std::map<std::string, std::string> contents(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        out[it->path().string().substr(folder.size() + 1)] = it->is_directory() ? "/" : readText(it->path().string());
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The folder copied as `cp -a` copies it (names of one file linked there too), with its manifest.
folders::Manifest copyLikeCp(const std::string& old, const std::string& to) {
    const timespec takenAt = folders::stampClock();
    const auto before = folders::walkTree(old);
    const auto copied = support::spawn::run("/bin/cp", {"-a", "-T", "--", old, to}, std::chrono::seconds(60));
    EXPECT_TRUE(copied.ok()) << copied.stderrText;
    const auto after = folders::walkTree(to);
    EXPECT_TRUE(before && after);
    return folders::manifestOf(*before, *after, takenAt);
}

// `old` holding app.log, copied into `to`, and a line written into the original since.
folders::Manifest copiedAndWrittenSince(const std::string& old, const std::string& to) {
    writeText(old + "/app.log", "one\n");
    fs::create_directories(to);
    folders::Manifest manifest;
    EXPECT_EQ(folders::copyTree(old, to, "", manifest), "");
    append(old + "/app.log", "two\n");
    return manifest;
}

using FolderCarry = testsupport::TempHome;

TEST_F(FolderCarry, LateWritesAreTakenWholeAndOnesMadeInBothPlacesStayAsTheyAreInEach) {
    const std::string old = root + "/old", to = root + "/to", state = root + "/carry";
    const std::string longName(240, 'n');
    writeText(old + "/index.json", R"({"a": 1})");
    writeText(old + "/log.txt", "one\n");
    writeText(old + "/both.log", "one\n");
    writeText(old + "/gone.txt", "gone");
    writeText(old + "/wheels/b.whl", "wheel");
    writeText(old + "/" + longName, "long");
    writeText(old + "/removed-in-use.txt", "x");
    fs::create_directories(to);
    folders::Manifest manifest;
    ASSERT_EQ(folders::copyTree(old, to, "", manifest), "");
    ASSERT_TRUE(folders::saveCarryState(state, {*folders::Identity::of(old), *folders::Identity::of(to), manifest, folders::CarryPhase::carrying, {}}));

    // The original, between the copy and the switch.
    rewriteInPlace(old + "/index.json", R"({"a": 1, "b": 2})");
    append(old + "/log.txt", "two\n");
    append(old + "/both.log", "two\n");
    writeText(old + "/new.txt", "new");
    fs::remove(old + "/gone.txt");
    writeText(old + "/wheels/.b.new", "wheel 2");
    fs::rename(old + "/wheels/.b.new", old + "/wheels/b.whl");
    rewriteInPlace(old + "/" + longName, "long, changed");
    rewriteInPlace(old + "/removed-in-use.txt", "y");
    // The copy, in use since the switch.
    rewriteInPlace(to + "/index.json", R"({"a": 1, "c": 3})");
    append(to + "/both.log", "three\n");
    fs::remove(to + "/removed-in-use.txt");

    folders::CarryLog log(state);
    const auto carried = folders::carryOver(old, to, manifest, {true, true}, log);
    EXPECT_EQ(carried.left, "");
    EXPECT_EQ(sorted(carried.conflicts), (std::vector<std::string>{"both.log", "index.json", "removed-in-use.txt"}));
    const std::map<std::string, std::string> expected = {
        {"index.json", R"({"a": 1, "c": 3})"},
        {"log.txt", "one\ntwo\n"},
        {"both.log", "one\nthree\n"},
        {"new.txt", "new"},
        {"wheels", "/"},
        {"wheels/b.whl", "wheel 2"},
        {longName, "long, changed"},
    };
    EXPECT_EQ(contents(to), expected);
    EXPECT_EQ(readText(old + "/index.json"), R"({"a": 1, "b": 2})");

    // A repair resuming from the saved state and its steps finds the rest carried already.
    auto saved = folders::carryStateOf(state, old, to);
    ASSERT_TRUE(saved);
    const auto again = folders::carryOver(old, to, saved->manifest, true);
    EXPECT_EQ(again.left, "");
    EXPECT_EQ(again.changed, 0u);
    EXPECT_EQ(sorted(again.conflicts), sorted(carried.conflicts));
    EXPECT_EQ(contents(to), expected);
    // The state belongs to that pair of folders only.
    EXPECT_FALSE(folders::carryStateOf(state, to, root));
}

// A program appends to the copy (in use through the link) between the plan's look at it and the carry
// of the original's change: the carry stands back, and the file counts as changed in both places, so
// the original's write is neither overwritten in the copy nor taken for carried (and removed with it).
TEST_F(FolderCarry, AFileTheCopyChangesWhileItsCarryIsUnderWayIsNoCarriedOne) {
    const std::string old = root + "/old", to = root + "/to";
    folders::Manifest manifest = copiedAndWrittenSince(old, to);
    const auto walked = folders::walkTree(old);
    ASSERT_TRUE(walked);
    const folders::Looks looks{[&](const std::string& rel) { return folders::stampOf(to + "/" + rel); },
                               [&](const std::string& rel) { return folders::sameBytes(old + "/" + rel, to + "/" + rel); }};
    const auto plan = folders::planCarry(*walked, manifest, looks, {true, true});
    append(to + "/app.log", "three\n");
    folders::CarryLog log;
    const auto applied = folders::applyPlan(plan, old, to, manifest, log);
    EXPECT_EQ(applied.left, "");
    EXPECT_EQ(applied.vanished, 1u);
    EXPECT_EQ(readText(to + "/app.log"), "one\nthree\n");
    const auto again = folders::carryOver(old, to, manifest, {true, true}, log);
    EXPECT_EQ(again.conflicts, std::vector<std::string>{"app.log"});
    EXPECT_EQ(readText(old + "/app.log"), "one\ntwo\n");
    EXPECT_EQ(readText(to + "/app.log"), "one\nthree\n");
}

// A program opened the copy's file (through the link) before the carry replaces it, and writes after:
// the carry stands back rather than leave its write in a file no name leads to any more, whether the
// original's change is a removal, a symbolic link put in the file's place or a write.
TEST_F(FolderCarry, AFileAProgramHasOpenInTheCopyIsNotReplacedUnderIt) {
    testsupport::ChildProgram writer([](const testsupport::ChildProgram::Words& w) -> std::string {
        static int fd = -1;
        if (w[0] == "open") return (fd = ::open(w[1].c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)) >= 0 ? "open" : "failed";
        return ::write(fd, w[1].data(), w[1].size()) == static_cast<ssize_t>(w[1].size()) ? "written" : "failed";
    });
    const std::string old = root + "/old", to = root + "/to";
    for (const std::string change : {"removal", "symbolic link", "write"}) {
        SCOPED_TRACE(change);
        fs::remove_all(old);
        fs::remove_all(to);
        folders::Manifest manifest = copiedAndWrittenSince(old, to);
        if (change != "write") fs::remove(old + "/app.log");
        if (change == "symbolic link") fs::create_symlink("elsewhere.log", old + "/app.log");
        ASSERT_EQ(writer.ask({"open", to + "/app.log"}), "open");
        folders::CarryLog log;
        const auto carried = folders::carryOver(old, to, manifest, {true, true}, log);
        EXPECT_EQ(carried.left, "");
        EXPECT_EQ(writer.ask({"write", "three"}), "written");
        EXPECT_EQ(readText(to + "/app.log"), "one\nthree");
        // Once the program is done with it, the file counts as changed in both places.
        const auto again = folders::carryOver(old, to, manifest, {true, true}, log);
        EXPECT_EQ(again.conflicts, std::vector<std::string>{"app.log"});
        EXPECT_EQ(std::count_if(fs::directory_iterator(to), fs::directory_iterator(), [](auto&) { return true; }), 1);
    }
    EXPECT_EQ(readText(old + "/app.log"), "one\ntwo\n");

    // A folder left beside merged into the one in use: the same.
    const std::string beside = root + "/beside";
    writeText(beside + "/app.log", "later");
    const timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (beside + "/app.log").c_str(), later, 0), 0);
    EXPECT_EQ(folders::mergeInto(beside, to), "cannot carry over " + beside + "/app.log: " + to + "/app.log changed meanwhile");
    EXPECT_EQ(writer.ask({"write", " four"}), "written");
    EXPECT_EQ(readText(to + "/app.log"), "one\nthree four");
}

// A database whose log of commits a program has open in the folder in use: the log stays, and so does the
// database beside it, rather than a newer database taking that log for its own.
TEST_F(FolderCarry, ADatabaseWhoseLogIsOpenInTheFolderInUseWaitsWhole) {
    const std::string old = root + "/old", to = root + "/to";
    writeText(old + "/app.db", "db one");
    writeText(old + "/app.db-wal", "wal one");
    fs::create_directories(to);
    folders::Manifest manifest;
    ASSERT_EQ(folders::copyTree(old, to, "", manifest), "");
    writeText(old + "/app.db", "db two, longer");
    fs::remove(old + "/app.db-wal");
    testsupport::ChildProgram holder([](const testsupport::ChildProgram::Words& w) -> std::string {
        static int fd = -1;
        return (fd = ::open(w[0].c_str(), O_RDWR | O_CLOEXEC)) >= 0 ? "open" : "failed";
    });
    ASSERT_EQ(holder.ask({to + "/app.db-wal"}), "open");
    folders::CarryLog log;
    const auto carried = folders::carryOver(old, to, manifest, {true, true}, log);
    EXPECT_EQ(carried.left, "");
    EXPECT_GT(carried.vanished, 0u);
    EXPECT_EQ(readText(to + "/app.db"), "db one");
    EXPECT_EQ(readText(to + "/app.db-wal"), "wal one");
    // Once the program is done with it, the database and its log go over together.
    holder.end();
    const auto again = folders::carryOver(old, to, manifest, {true, true}, log);
    EXPECT_EQ(again.left, "");
    EXPECT_EQ(readText(to + "/app.db"), "db two, longer");
    EXPECT_FALSE(fs::exists(to + "/app.db-wal"));
}

// Before the switch the copy is the mover's alone: every change of the original is caught up, and
// only what changes after the catch-up is left for the carry-over.
TEST_F(FolderCarry, TheCatchUpBeforeTheSwitchTakesEveryChange) {
    const std::string old = root + "/old", to = root + "/to";
    writeText(old + "/a.txt", "a");
    writeText(old + "/gone.txt", "gone");
    fs::create_directories(to);
    folders::Manifest manifest;
    ASSERT_EQ(folders::copyTree(old, to, "", manifest), "");
    append(old + "/a.txt", "b");
    fs::remove(old + "/gone.txt");
    writeText(old + "/sub/new.txt", "new");
    EXPECT_EQ(folders::catchUp(old, to, manifest), "");
    EXPECT_EQ(contents(to), contents(old));

    append(old + "/a.txt", "c");
    const auto carried = folders::carryOver(old, to, manifest, true);
    EXPECT_TRUE(carried.conflicts.empty());
    EXPECT_EQ(readText(to + "/a.txt"), "abc");
}

// Names of one file keep being one file: a late write through one of them is carried into one file
// the copy's names share, also when a killed carry-over is run again; and a file written during the
// copy and once more just before the switch is no change in both places, though the catch-up linked its
// names anew in the copy.
TEST_F(FolderCarry, NamesOfOneFileAreCarriedAsOneUnit) {
    const std::string old = root + "/old", to = root + "/to";
    writeText(old + "/a.txt", "one");
    fs::create_directories(old + "/sub");
    fs::create_hard_link(old + "/a.txt", old + "/sub/b.txt");
    writeText(old + "/apart.txt", "apart");
    auto manifest = copyLikeCp(old, to);
    ASSERT_TRUE(fs::equivalent(to + "/a.txt", to + "/sub/b.txt"));
    const auto saved = manifest;

    // Written during the copy: caught up, the names linked anew.
    rewriteInPlace(old + "/sub/b.txt", "two");
    EXPECT_EQ(folders::catchUp(old, to, manifest), "");
    EXPECT_EQ(readText(to + "/a.txt"), "two");
    EXPECT_TRUE(fs::equivalent(to + "/a.txt", to + "/sub/b.txt"));
    // Written again just before the switch: carried, as one file, and no change in both places.
    rewriteInPlace(old + "/a.txt", "three");
    const auto carried = folders::carryOver(old, to, manifest, true);
    EXPECT_EQ(carried.left, "");
    EXPECT_TRUE(carried.conflicts.empty()) << carried.conflicts.front();
    EXPECT_EQ(readText(to + "/sub/b.txt"), "three");
    EXPECT_TRUE(fs::equivalent(to + "/a.txt", to + "/sub/b.txt"));
    EXPECT_EQ(fs::hard_link_count(to + "/a.txt"), 2u);

    // Resumed from the state saved before the switch, after a run that had carried one name alone.
    fs::remove(to + "/sub/b.txt");
    fs::copy_file(old + "/sub/b.txt", to + "/sub/b.txt");
    manifest = saved;
    const auto resumed = folders::carryOver(old, to, manifest, false);
    EXPECT_EQ(resumed.left, "");
    EXPECT_TRUE(fs::equivalent(to + "/a.txt", to + "/sub/b.txt"));
    EXPECT_EQ(readText(to + "/a.txt"), "three");
    EXPECT_EQ(readText(to + "/apart.txt"), "apart");
}

// A file removed from the copy since frees its number, which a file made there later may get: that file
// is no name of the removed one, and is carried as itself.
TEST_F(FolderCarry, AFileRemovedFromTheCopyJoinsNoFileThatGotItsNumberSince) {
    const std::string old = root + "/old", to = root + "/to";
    writeText(old + "/removed.txt", "x");
    writeText(old + "/later.txt", "one");
    auto manifest = copyLikeCp(old, to);
    fs::remove(to + "/removed.txt");
    rewriteInPlace(old + "/removed.txt", "y");
    rewriteInPlace(old + "/later.txt", "two");
    // As a file system that hands the number out again would have it.
    const auto later = folders::stampOf(to + "/later.txt");
    ASSERT_TRUE(later);
    manifest["removed.txt"].copy.device = later->device;
    manifest["removed.txt"].copy.inode = later->inode;

    const auto carried = folders::carryOver(old, to, manifest, true);
    EXPECT_EQ(carried.left, "");
    EXPECT_EQ(carried.conflicts, std::vector<std::string>{"removed.txt"});
    EXPECT_EQ(readText(to + "/later.txt"), "two");
    EXPECT_FALSE(fs::exists(to + "/removed.txt"));
}

// A database is carried with its companions, and a companion changed in the copy makes the database a
// change in both places; a database alone changed is taken whole with its log.
TEST_F(FolderCarry, ADatabaseGoesWithItsCompanions) {
    const std::string old = root + "/old", to = root + "/to";
    writeText(old + "/app.db", "db 1");
    writeText(old + "/app.db-wal", "wal 1");
    writeText(old + "/other.db", "other 1");
    auto manifest = copyLikeCp(old, to);
    rewriteInPlace(old + "/app.db", "db 2");
    fs::remove(old + "/app.db-wal");
    writeText(old + "/other.db", "other 2");
    writeText(old + "/other.db-wal", "other wal 2");
    // A program opened the copy's app.db after the switch and wrote its log.
    append(to + "/app.db-wal", " and more");
    const auto carried = folders::carryOver(old, to, manifest, true);
    EXPECT_EQ(carried.conflicts, std::vector<std::string>{"app.db"});
    EXPECT_EQ(readText(to + "/app.db"), "db 1");
    EXPECT_EQ(readText(to + "/app.db-wal"), "wal 1 and more");
    EXPECT_EQ(readText(to + "/other.db"), "other 2");
    EXPECT_EQ(readText(to + "/other.db-wal"), "other wal 2");
}

// The walk of a folder that went away (a disk taken out), or of one a part of which cannot be read,
// is no removal of anything: nothing is carried, nothing removed, and the carry says why.
TEST_F(FolderCarry, AWalkThatDidNotCompleteCarriesAndRemovesNothing) {
    const std::string old = root + "/old", to = root + "/to";
    for (int i = 0; i < 20; ++i) writeText(old + "/f" + std::to_string(i), "x");
    writeText(old + "/sub/inner", "y");
    auto manifest = copyLikeCp(old, to);
    const auto before = contents(to);
    fs::rename(old, root + "/away");
    for (const bool inUse : {true, false}) {
        const auto carried = folders::carryOver(old, to, manifest, inUse);
        EXPECT_NE(carried.left, "");
        EXPECT_EQ(carried.changed, 0u);
        EXPECT_EQ(contents(to), before);
    }
}

// What a carry did before it was killed is in its saved steps: a file it made that the user removed
// from the folder in use since is not made again, and one it was about to put in place when killed is
// carried by the resumed run.
TEST_F(FolderCarry, AResumedCarryKnowsWhatTheKilledOneDid) {
    const std::string old = root + "/old", to = root + "/to", state = root + "/carry";
    writeText(old + "/a.txt", "a");
    auto manifest = copyLikeCp(old, to);
    ASSERT_TRUE(folders::saveCarryState(state, {*folders::Identity::of(old), *folders::Identity::of(to), manifest, folders::CarryPhase::carrying, {}}));
    writeText(old + "/late.txt", "late");
    folders::CarryLog log(state);
    ASSERT_TRUE(folders::carryOver(old, to, manifest, {true, true}, log).conflicts.empty());
    fs::remove(to + "/late.txt");  // the user's, after the carry put it there
    // A step the killed run had begun: its file made under a temporary name, not yet renamed.
    writeText(old + "/later.txt", "later");
    writeText(to + "/.later.txt.tmp-999999-0", "later");
    log.putting("later.txt", to + "/.later.txt.tmp-999999-0", *folders::stampOf(old + "/later.txt"), std::nullopt);

    // Read as the killed run left it, again and again (reading it changes nothing), then resumed: carried,
    // and the original removed.
    ASSERT_TRUE(folders::carryStateOf(state, old, to));
    ASSERT_TRUE(folders::carryStateOf(state, old, to));
    folders::setQuietForTesting(0);
    const auto resumed = folders::resume(state, old, to);
    folders::setQuietForTesting(-1);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->outcome, folders::Drained::Outcome::removed) << resumed->left;
    EXPECT_EQ(contents(to), (std::map<std::string, std::string>{{"a.txt", "a"}, {"later.txt", "later"}}));
    EXPECT_FALSE(fs::exists(old));
}

}  // namespace

namespace {

// A file system that keeps whole seconds (ext2 with small inodes), on a loop device: what a coarse
// clock does to file times, made certain. Nothing when it cannot be mounted here.
class CoarseTimes : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
        image = root + "/coarse.img";
        mountPoint = root + "/coarse";
        fs::create_directories(mountPoint);
        const auto made = support::spawn::run("/sbin/mkfs.ext2", {"-q", "-F", "-I", "128", image, "4M"},
                                              std::chrono::seconds(60));
        if (!made.ok()) GTEST_SKIP() << "no mkfs.ext2 here: " << made.stderrText << made.error;
        const auto mounted = support::spawn::run("/bin/mount", {"-o", "loop", image, mountPoint}, std::chrono::seconds(60));
        if (!mounted.ok()) GTEST_SKIP() << "cannot mount a loop device here: " << mounted.stderrText;
        isMounted = true;
    }
    void TearDown() override {
        if (isMounted) support::spawn::run("/bin/umount", {mountPoint}, std::chrono::seconds(60));
        TempHome::TearDown();
    }
    std::string image, mountPoint;
    bool isMounted = false;
};

// A same-size rewrite in the same second as the catch-up read the file leaves all its times as they
// were: the catch-up compares such a file's bytes again rather than taking the copy for current.
TEST_F(CoarseTimes, ARewriteInTheTickOfTheReadIsCaughtUp) {
    const std::string old = mountPoint + "/old", to = mountPoint + "/to";
    for (int attempt = 0; attempt < 20; ++attempt) {
        fs::remove_all(old);
        fs::remove_all(to);
        writeText(old + "/index", "aaaa");
        fs::create_directories(to);
        folders::Manifest manifest;
        ASSERT_EQ(folders::copyTree(old, to, "", manifest), "");
        const auto read = folders::stampOf(old + "/index");
        rewriteInPlace(old + "/index", "bbbb");
        const auto after = folders::stampOf(old + "/index");
        // Only a rewrite within the same second shows the fault: another second, another try.
        if (!read->same(*after)) continue;
        EXPECT_EQ(folders::catchUp(old, to, manifest), "");
        EXPECT_EQ(readText(to + "/index"), "bbbb");
        return;
    }
    GTEST_SKIP() << "no rewrite fell within the second of its read";
}

}  // namespace
