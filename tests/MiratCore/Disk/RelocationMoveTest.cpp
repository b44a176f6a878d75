// Moving folders to another disk, putting them back and re-linking them, against folders of a
// temporary home and "disks" that are folders beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "MiratCore/Disk/Relocation.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"
#include "TestSupport.hpp"
#include "sim/HostStatisticsSim.hpp"

namespace mirat::Relocation {
void PrintTo(const Failure& f, std::ostream* os) { *os << static_cast<int>(f.kind) << ": " << f.message; }
void PrintTo(const Record& r, std::ostream* os) { *os << Json(r).dump(); }
}  // namespace mirat::Relocation

namespace {

namespace fs = std::filesystem;
using namespace mirat;
using Relocation::Failure;
using Relocation::Record;
using testsupport::readText;
using testsupport::writeText;
using Case = Failure::Case;
using Tree = std::map<std::string, std::string>;

constexpr std::int64_t GiB = 1LL << 30;

// Everything below a folder: type, and the content of files or the target of links.
Tree snapshot(const std::string& folder) {
    Tree tree;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) return tree;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto rel = fs::relative(it->path(), folder).string();
        const auto st = fs::symlink_status(it->path());
        if (fs::is_symlink(st))
            tree[rel] = "l" + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(st))
            tree[rel] = "d";
        else
            tree[rel] = "f" + readText(it->path().string());
    }
    return tree;
}

class RelocationMove : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        ::unsetenv("VELKO_RELOCATIONS_FILE");
        lsofOutput = root + "/lsof.txt";
        writeText(lsofOutput, "");
        ::setenv("RELOCATION_LSOF_OUTPUT", lsofOutput.c_str(), 1);
        ::setenv("RELOCATION_DU_SIZES", (root + "/du.txt").c_str(), 1);
        writeText(root + "/du.txt", "");
        support::tools::setPath("lsof", bin("lsof"));
        host = std::make_shared<platform::SimHostStatistics>();
        ReadingSources::setHostStatistics(host);
        Relocation::detail::setFileSystemTypeForTesting([](const std::string&) { return std::string("ext4"); });

        diskPath = root + "/Backup";
        fs::create_directories(diskPath);
        platform::VolumeInfo startup;
        startup.path = "/";
        startup.name = "Startup";
        startup.totalBytes = 500 * GiB;
        startup.availableBytes = 400 * GiB;
        startup.isRootFileSystem = true;
        platform::VolumeInfo external;
        external.path = diskPath;
        external.name = "Backup";
        external.totalBytes = 500 * GiB;
        external.availableBytes = 400 * GiB;
        external.isRootFileSystem = false;
        external.isInternal = false;
        external.format = "ext4";
        host->volumes = {startup, external};

        source = home + "/Library/Caches/pip";
        writeText(source + "/a.txt", "hello");
        writeText(source + "/wheels/b.whl", std::string(5000, 'w'));
        writeText(source + "/.DS_Store", "");
        fs::create_directories(source + "/empty");
        fs::create_symlink("a.txt", source + "/current");
        original = snapshot(source);

        sentinel = root + "/sentinel";
        writeText(sentinel + "/keep.txt", "do not touch");
        writeText(sentinel + "/data/inner.txt", "inner");
        fs::create_symlink("../keep.txt", sentinel + "/data/up");
        sentinelBefore = snapshot(sentinel);
    }
    void TearDown() override {
        // Whatever a test did, the tree beside the home is as it was.
        EXPECT_EQ(snapshot(sentinel), sentinelBefore);
        support::tools::resetPaths();
        Relocation::detail::setFileSystemTypeForTesting(nullptr);
        ReadingSources::setHostStatistics(nullptr);
        for (const char* v : {"VELKO_RELOCATIONS_FILE", "RELOCATION_LSOF_OUTPUT", "RELOCATION_DU_SIZES"}) ::unsetenv(v);
        TempHome::TearDown();
    }

    static std::string bin(const std::string& name) { return testsupport::testBinDir() + "/relocation/" + name; }
    Relocation::Disk disk() {
        auto disks = Relocation::disks();
        EXPECT_EQ(disks.size(), 1u);
        return disks.at(0);
    }
    std::string macFolder() const { return diskPath + "/Velko Quenda — " + Relocation::computerName(); }
    Record moveSource(const std::optional<std::string>& folder = std::nullopt) {
        return Relocation::move("pip-cache", "pip cache", source, folder ? std::nullopt : std::optional(disk()), folder,
                                true, "tests", home);
    }
    // As the records file keeps it: whole seconds.
    static Record stored(Record r) {
        r.date = support::Date::fromSecondsSince1970(std::floor(r.date.secondsSince1970));
        return r;
    }
    std::vector<MiratStore::Action> actions() { return MiratStore::actions(100); }
    // The failure a call ends with; fails the test when it ends otherwise.
    static Failure failureOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const Failure& f) {
            return f;
        }
        ADD_FAILURE() << "no failure";
        return Failure(Case::refused, "");
    }

    std::string lsofOutput, diskPath, source, sentinel;
    Tree original, sentinelBefore;
    std::shared_ptr<platform::SimHostStatistics> host;
};

TEST_F(RelocationMove, MovesToTheDiskAndPutsBackWhole) {
    const auto record = moveSource();
    const std::string destination = macFolder() + "/Library/Caches/pip";
    EXPECT_EQ(record.destination, destination);
    EXPECT_EQ(record.volumeName, "Backup");
    EXPECT_EQ(record.id, "pip-cache");
    EXPECT_TRUE(record.regrows);
    EXPECT_FALSE(record.fallback);
    EXPECT_GT(record.bytes, 0);
    EXPECT_EQ(fs::read_symlink(source), destination);
    EXPECT_EQ(snapshot(destination), original);
    EXPECT_FALSE(fs::exists(fs::symlink_status(source + ".mirat-moving")));
    EXPECT_EQ(Relocation::loadRecords(), std::vector<Record>{stored(record)});
    ASSERT_EQ(actions().size(), 1u);
    EXPECT_EQ(actions()[0].kind, "moved");
    EXPECT_EQ(actions()[0].detail, std::to_string(record.bytes >> 20) + " MB → Backup");
    EXPECT_EQ(actions()[0].actor, "tests");
    // A moved folder is neither a candidate nor movable again.
    EXPECT_EQ(Relocation::checkFolder(source, home), "not a folder (or already a link)");
    EXPECT_EQ(failureOf([&] { moveSource(); }), Failure(Case::refused, source + " is not a folder here"));

    // Another folder already moved to the same disk keeps the per-Mac folder.
    writeText(diskPath + "/Velko Quenda — " + Relocation::computerName() + "/.npm/x", "other");
    writeText(macFolder() + "/Library/.DS_Store", "");

    Relocation::putBack(record, "tests");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(source)));
    EXPECT_EQ(snapshot(source), original);
    EXPECT_FALSE(fs::exists(macFolder() + "/Library"));
    EXPECT_TRUE(fs::exists(macFolder() + "/.npm/x"));
    EXPECT_FALSE(fs::exists(source + ".mirat-back"));
    EXPECT_TRUE(Relocation::loadRecords().empty());
    ASSERT_EQ(actions().size(), 2u);
    EXPECT_EQ(actions()[0].kind, "moved_back");
    EXPECT_EQ(actions()[0].detail, std::to_string(record.bytes >> 20) + " MB ← Backup");
}

TEST_F(RelocationMove, PuttingBackTheLastFolderRemovesTheMacFolderButNotTheDisk) {
    const auto record = moveSource();
    Relocation::putBack(record, "tests");
    EXPECT_FALSE(fs::exists(macFolder()));
    EXPECT_TRUE(fs::is_directory(diskPath));
}

TEST_F(RelocationMove, ATakenDefaultDestinationGetsANumber) {
    fs::create_directories(macFolder() + "/Library/Caches/pip");
    fs::create_symlink("nowhere", macFolder() + "/Library/Caches/pip 2");
    EXPECT_EQ(Relocation::defaultDestination(source, diskPath, home), macFolder() + "/Library/Caches/pip 3");
    EXPECT_EQ(Relocation::defaultDestination("/opt/cache", diskPath, home), macFolder() + "/cache");
    EXPECT_EQ(moveSource().destination, macFolder() + "/Library/Caches/pip 3");
}

TEST_F(RelocationMove, RefusalsTouchNothing) {
    support::tools::setPath("du", bin("du"));
    writeText(root + "/du.txt", std::to_string(9LL * 1024 * 1024) + " " + source + "\n");
    auto full = disk();
    full.freeBytes = 10 * GiB;
    auto problem = disk();
    problem.problem = "read-only";
    auto roomy = disk();
    roomy.freeBytes = 11 * GiB;

    const std::vector<std::tuple<std::string, std::function<void()>, std::string>> cases = {
        {"too little space", [&] { Relocation::move("p", "p", source, full, std::nullopt, true, "t", home); },
         "Backup has 10 GB free, 10 GB needed"},
        {"a disk with a problem", [&] { Relocation::move("p", "p", source, problem, std::nullopt, true, "t", home); },
         "Backup: read-only"},
        {"neither disk nor folder", [&] { Relocation::move("p", "p", source, std::nullopt, std::nullopt, true, "t", home); },
         "choose a disk or a folder to move it to"},
        {"in use", [&] {
             writeText(lsofOutput, "p1\ncVelko Quenda\nn" + source + "/a.txt\np2\ncvim\nfcwd\nn" + source +
                                       "\nn" + source + "/a.txt\np3\ncless\nn" + source + "2/x\n");
             Relocation::move("p", "p", source, roomy, std::nullopt, true, "t", home);
         },
         "in use by vim; quit it first"},
    };
    for (const auto& [name, call, message] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failureOf(call), Failure(Case::refused, message));
        EXPECT_EQ(snapshot(source), original);
        EXPECT_TRUE(snapshot(diskPath).empty());
    }
    EXPECT_TRUE(Relocation::loadRecords().empty());
    EXPECT_TRUE(actions().empty());
}

TEST_F(RelocationMove, AFailedOrDifferingCopyLeavesTheOriginal) {
    const std::string destination = macFolder() + "/Library/Caches/pip";
    writeText(source + "/wheels/left-out", "x");
    original = snapshot(source);
    const std::vector<std::tuple<std::string, Failure>> cases = {
        {"cp-failing", Failure(Case::copyFailed, "cp: error writing '" + destination +
                                                     "/partial/file': No space left on device")},
        {"cp-silent", Failure(Case::copyFailed, "cp 3")},
        {"cp-leaving-out", Failure(Case::mismatch, "the copy differs from the original (7 entries against 6); nothing was changed")},
        {"missing-cp", Failure(Case::copyFailed, "")},
    };
    for (const auto& [tool, expected] : cases) {
        SCOPED_TRACE(tool);
        support::tools::setPath("cp", bin(tool));
        auto failure = failureOf([&] { moveSource(); });
        EXPECT_EQ(failure.kind, expected.kind);
        if (!expected.message.empty()) {
            EXPECT_EQ(failure.message, expected.message);
        }
        EXPECT_EQ(snapshot(source), original);
        EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
        // Nor is the folder made for this Mac on the disk left empty.
        EXPECT_FALSE(fs::exists(fs::symlink_status(macFolder())));
    }
    EXPECT_TRUE(Relocation::loadRecords().empty());
}

TEST_F(RelocationMove, ACopyDiffersByPathTypeSizeOrLinkTarget) {
    const std::string copy = root + "/copy";
    fs::copy(source, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    EXPECT_EQ(Relocation::compareCopy(source, copy), std::nullopt);
    const std::vector<std::pair<std::function<void()>, std::string>> changes = {
        {[&] { writeText(copy + "/a.txt", "hellO"); }, ""},  // same size: not seen
        {[&] { writeText(copy + "/a.txt", "hello!"); }, "a.txt"},
        {[&] { fs::remove(copy + "/current"); fs::create_symlink("wheels", copy + "/current"); }, "current"},
        {[&] { fs::remove(copy + "/empty"); writeText(copy + "/empty", ""); }, "empty"},
        {[&] { fs::rename(copy + "/wheels/b.whl", copy + "/wheels/c.whl"); }, "wheels/b.whl"},
    };
    for (const auto& [change, difference] : changes) {
        fs::remove_all(copy);
        fs::copy(source, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        change();
        EXPECT_EQ(Relocation::compareCopy(source, copy).value_or(""), difference);
    }
    EXPECT_EQ(Relocation::compareCopy(source, root + "/missing"), "a folder could not be read");
    EXPECT_FALSE(Relocation::inventory(root + "/missing"));
    EXPECT_EQ(Relocation::inventory(source)->at("current"), "la.txt");
    EXPECT_EQ(Relocation::inventory(source)->at("wheels/b.whl"), "f5000");
}

// What an earlier run could not remove never blocks a move, and is kept as it was.
TEST_F(RelocationMove, ALeftoverSetAsideNameIsMovedOutOfTheWay) {
    writeText(source + ".mirat-moving/someone else's", "x");
    const auto before = snapshot(source + ".mirat-moving");
    const auto record = moveSource();
    EXPECT_EQ(snapshot(source), original);
    EXPECT_EQ(fs::read_symlink(source), record.destination);
    EXPECT_EQ(snapshot(source + ".mirat-moving-left"), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(source + ".mirat-moving")));
}

TEST_F(RelocationMove, ASourceUnderALinkedParentArrivesWholeWithALinkInItsPlace) {
    fs::create_directories(root + "/projects-real/app");
    fs::create_directory_symlink(root + "/projects-real", home + "/projects");
    const std::string linkedSource = home + "/projects/app/build";
    writeText(root + "/projects-real/app/build/obj/main.o", std::string(300, 'o'));
    writeText(root + "/projects-real/app/build/log", "ok");
    const auto before = snapshot(linkedSource);

    const auto record = Relocation::move("build", "build", linkedSource, disk(), std::nullopt, true, "t", home);
    EXPECT_EQ(record.destination, macFolder() + "/projects/app/build");
    EXPECT_EQ(snapshot(record.destination), before);
    EXPECT_EQ(fs::read_symlink(root + "/projects-real/app/build"), record.destination);
    EXPECT_EQ(snapshot(linkedSource), before);  // through the link
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/projects-real/app/build.mirat-moving")));

    Relocation::putBack(record, "t");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root + "/projects-real/app/build")));
    EXPECT_EQ(snapshot(linkedSource), before);
}

TEST_F(RelocationMove, AnExplicitFolderReceivesTheFolderUnderItsName) {
    const std::string folder = root + "/Shelf";
    const auto record = moveSource(folder);
    EXPECT_EQ(record.destination, folder + "/pip");
    EXPECT_EQ(record.volumeName, folder);
    EXPECT_EQ(snapshot(folder + "/pip"), original);
}

TEST_F(RelocationMove, WithAnOverridingRecordsFileNoActionIsWrittenAndPutBackNeedsNoSpace) {
    const std::string file = root + "/records.json";
    ::setenv("VELKO_RELOCATIONS_FILE", file.c_str(), 1);
    host->volumes[0].availableBytes = 0;
    const auto record = moveSource();
    EXPECT_EQ(Relocation::loadRecords(), std::vector<Record>{stored(record)});
    EXPECT_FALSE(fs::exists(store + "/relocations.json"));
    Relocation::putBack(record, "t");
    EXPECT_EQ(snapshot(source), original);
    EXPECT_TRUE(actions().empty());
}

TEST_F(RelocationMove, MovingAFolderAgainReplacesItsRecord) {
    const auto first = moveSource();
    fs::remove(source);
    fs::copy(first.destination, source, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const auto second = moveSource();
    EXPECT_NE(second.destination, first.destination);
    EXPECT_EQ(Relocation::loadRecords(), std::vector<Record>{stored(second)});
}

// ---- put back ----

TEST_F(RelocationMove, PutBackRefusals) {
    const auto record = moveSource();
    const auto moved = snapshot(record.destination);
    const std::vector<std::tuple<std::string, std::function<void()>, std::string>> cases = {
        {"disk absent", [&] {
             auto away = record;
             away.destination = diskPath + "/gone";
             fs::remove(source);
             fs::create_symlink(away.destination, source);
             Relocation::putBack(away, "t");
         },
         "connect Backup first"},
        {"too little space", [&] {
             support::tools::setPath("du", bin("du"));
             writeText(root + "/du.txt", std::to_string(50LL * 1024 * 1024) + " " + record.destination + "\n");
             host->volumes[0].availableBytes = 51 * GiB;
             Relocation::putBack(record, "t");
         },
         "the Mac has 51 GB free, 50 GB needed"},
        {"in use", [&] {
             writeText(lsofOutput, "p7\ncpython3\nn" + record.destination + "/a.txt\n");
             Relocation::putBack(record, "t");
         },
         "in use by python3; quit it first"},
    };
    for (const auto& [name, call, message] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failureOf(call), Failure(Case::refused, message));
        fs::remove(source);
        fs::create_symlink(record.destination, source);
        writeText(root + "/du.txt", "");
        writeText(lsofOutput, "");
        host->volumes[0].availableBytes = 400 * GiB;
        EXPECT_EQ(snapshot(record.destination), moved);
        EXPECT_EQ(Relocation::loadRecords(), std::vector<Record>{stored(record)});
    }
}

TEST_F(RelocationMove, PutBackUsesTheRecordedSizeWhenTheDiskCannotBeMeasured) {
    const auto record = moveSource();
    support::tools::setPath("du", bin("du"));  // lists nothing: no size
    auto big = record;
    big.bytes = 500 * GiB + 1023;
    EXPECT_EQ(failureOf([&] { Relocation::putBack(big, "t"); }),
              Failure(Case::refused, "the Mac has 400 GB free, 500 GB needed"));
    Relocation::putBack(record, "t");
    EXPECT_EQ(actions()[0].detail, std::to_string(record.bytes / 1024 * 1024 >> 20) + " MB ← Backup");
}

TEST_F(RelocationMove, PutBackOfAFallbackFolderDropsWhatWasWrittenWhileTheDiskWasAway) {
    moveSource();
    const auto moved = Relocation::loadRecords().at(0);
    fs::rename(moved.destination, root + "/away");
    Relocation::relink("t");
    fs::rename(root + "/away", moved.destination);
    writeText(source + "/new-while-away", "x");
    writeText(source + ".mirat-back/stale", "from an interrupted put-back");
    Relocation::putBack(Relocation::loadRecords().at(0), "t");
    EXPECT_EQ(snapshot(source), original);
    EXPECT_FALSE(fs::exists(source + ".mirat-back"));
    EXPECT_TRUE(Relocation::loadRecords().empty());
}

TEST_F(RelocationMove, RemovingEmptyParentsStopsAtTheMacFolderAndNeverEmptiesAFolder) {
    const std::string mac = diskPath + "/Velko Mirat — Old";
    fs::create_directories(mac + "/a/b");
    writeText(mac + "/a/.DS_Store", "");
    fs::create_directories(diskPath + "/plain/x");
    writeText(diskPath + "/Velko Quenda — Mac/c/.DS_Store/kept", "a folder named like the finder's file");

    Relocation::removeEmptyParents(mac + "/a/b/moved");
    EXPECT_FALSE(fs::exists(mac));
    EXPECT_TRUE(fs::exists(diskPath));
    Relocation::removeEmptyParents(diskPath + "/plain/x/moved");
    EXPECT_TRUE(fs::exists(diskPath + "/plain/x"));
    Relocation::removeEmptyParents(diskPath + "/Velko Quenda — Mac/c/d");
    EXPECT_TRUE(fs::exists(diskPath + "/Velko Quenda — Mac/c/.DS_Store/kept"));
}

// A hostile table: whatever the arguments or the records file say, a tree beside the home and the
// home itself stay exactly as they were.
TEST_F(RelocationMove, HostileArgumentsAndRecordsChangeNothing) {
    fs::create_directories(home + "/data");
    writeText(home + "/data/mine.txt", "user data");
    fs::create_directory_symlink(sentinel + "/data", home + "/linked");
    writeText(sentinel + "/pip/x", "already there");
    sentinelBefore = snapshot(sentinel);
    const auto homeBefore = snapshot(home);

    auto record = [&](const std::string& src, const std::string& dst, bool fallback) {
        Record r;
        r.id = "x";
        r.title = "x";
        r.source = src;
        r.destination = dst;
        r.volumeName = "Backup";
        r.bytes = 1;
        r.date = support::Date::fromSecondsSince1970(1797460200);
        r.regrows = true;
        r.fallback = fallback;
        return r;
    };
    const std::vector<std::tuple<std::string, std::function<void()>, Case>> cases = {
        {"move of a link", [&] { Relocation::move("x", "x", home + "/linked", disk(), std::nullopt, true, "t", home); },
         Case::refused},
        {"move into an existing folder", [&] { moveSource(sentinel); }, Case::refused},
        {"move into itself", [&] { moveSource(source + "/empty"); }, Case::refused},
        {"move into itself through a link", [&] {
             Relocation::move("x", "x", home + "/data", std::nullopt, home + "/linked/../../home/data", true, "t", home);
         },
         Case::refused},
        {"record: a real folder, the home as destination", [&] {
             Relocation::saveRecords({record(home + "/data", home, false)});
             Relocation::putBack(Relocation::loadRecords().at(0), "t");
         },
         Case::refused},
        {"record: a fallback folder, the home as destination", [&] {
             Relocation::putBack(record(home + "/data", home, true), "t");
         },
         Case::refused},
        {"record: a fallback folder, a folder around the home as destination", [&] {
             Relocation::putBack(record(home + "/data", root, true), "t");
         },
         Case::refused},
        {"record: a link to somewhere else", [&] {
             Relocation::putBack(record(home + "/linked", sentinel + "/pip", false), "t");
         },
         Case::refused},
        {"record: nothing at the source", [&] {
             Relocation::putBack(record(home + "/nothing", sentinel + "/data", false), "t");
         },
         Case::refused},
    };
    for (const auto& [name, call, kind] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failureOf(call).kind, kind);
        EXPECT_EQ(snapshot(sentinel), sentinelBefore);
        EXPECT_EQ(snapshot(home), homeBefore);
        Relocation::saveRecords({});
    }
}

// ---- re-link ----

TEST_F(RelocationMove, RelinkFallsBackWhileTheDiskIsAwayAndLinksAgainWhenItIsBack) {
    fs::permissions(source, fs::perms::owner_all);  // readable by its owner alone
    const auto record = moveSource();
    const std::string away = root + "/away";
    fs::rename(record.destination, away);

    EXPECT_EQ(Relocation::relink("watch"), std::vector<Record>{stored(record)});
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(source)));
    EXPECT_TRUE(fs::is_empty(source));
    EXPECT_EQ(fs::status(source).permissions(), fs::perms::owner_all);
    ASSERT_EQ(Relocation::loadRecords().size(), 1u);
    EXPECT_TRUE(Relocation::loadRecords()[0].fallback);
    EXPECT_EQ(actions()[0].kind, "move_fallback");
    EXPECT_EQ(actions()[0].detail, "Backup");

    // A second pass with the disk still away changes nothing more.
    writeText(source + "/written-while-away", "x");
    auto fallen = Relocation::loadRecords()[0];
    EXPECT_EQ(Relocation::relink("watch"), std::vector<Record>{fallen});
    EXPECT_EQ(actions().size(), 2u);

    // Back, but a program still has the fallback folder open: wait.
    fs::rename(away, record.destination);
    writeText(lsofOutput, "p9\ncpip\nn" + source + "/written-while-away\n");
    EXPECT_TRUE(Relocation::relink("watch").empty());
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(source)));

    writeText(lsofOutput, "");
    EXPECT_TRUE(Relocation::relink("watch").empty());
    EXPECT_EQ(fs::read_symlink(source), record.destination);
    EXPECT_FALSE(fs::exists(source + ".mirat-temporary"));
    EXPECT_FALSE(Relocation::loadRecords()[0].fallback);
    EXPECT_EQ(actions()[0].kind, "move_linked");
    EXPECT_EQ(snapshot(record.destination), original);
}

TEST_F(RelocationMove, RelinkLeavesAFolderThatDoesNotRegrowDangling) {
    auto record = Relocation::move("x", "models", source, disk(), std::nullopt, false, "t", home);
    fs::rename(record.destination, root + "/away");
    EXPECT_EQ(Relocation::relink("watch"), std::vector<Record>{stored(record)});
    EXPECT_EQ(fs::read_symlink(source), record.destination);
    EXPECT_EQ(actions().size(), 1u);
}

TEST_F(RelocationMove, RelinkWithoutRecordsDoesNothing) {
    EXPECT_TRUE(Relocation::relink("watch").empty());
    EXPECT_FALSE(fs::exists(store + "/relocations.json"));
}

// ---- in-use test ----

TEST_F(RelocationMove, InUseNamesFromLsofOutput) {
    const std::string folder = "/home/u/.npm";
    const std::string output =
        "p1\ncnode\nfcwd\nn/home/u/.npm\n"
        "p2\ncVelko Mirat\nn/home/u/.npm/x\n"
        "p3\ncbash\nn/home/u/.npm2/y\n"
        "p4\ncnode\nn/home/u/.npm/_cacache/index\n"
        "p5\ncAtom Helper\n\nn/home/u/.npm/\xff\n"
        "p6\ncmdworker_shared\nn/home/u/.npm/z\n"
        "n/home/u/other\n";
    EXPECT_EQ(Relocation::inUseNames(output, folder), (std::vector<std::string>{"Atom Helper", "node"}));
    EXPECT_TRUE(Relocation::inUseNames(output, folder + "/").empty());

    writeText(lsofOutput, output);
    EXPECT_EQ(Relocation::inUseBy(folder), (std::vector<std::string>{"Atom Helper", "node"}));
    support::tools::setPath("lsof", root + "/no-such-lsof");
    EXPECT_TRUE(Relocation::inUseBy(folder).empty());
}

TEST_F(RelocationMove, TheInstalledLsofNamesAProcessWorkingInTheFolder) {
    support::tools::resetPaths();
    if (::access(support::tools::path("lsof").c_str(), X_OK) != 0) GTEST_SKIP() << "no lsof";
    support::spawn::Options options;
    options.workingDirectory = source + "/wheels";
    auto pid = support::spawn::startDetached("/bin/sleep", {"60"}, options);
    ASSERT_TRUE(pid);
    const auto names = Relocation::inUseBy(source);
    ::kill(*pid, SIGKILL);
    EXPECT_NE(std::find(names.begin(), names.end(), "sleep"), names.end());
}

}  // namespace

namespace {

// A file saved into the folder after the copy was compared, just before the original goes aside,
// ends up in the moved folder; and one changed there too.
TEST_F(RelocationMove, AFileWrittenBetweenTheCopyAndTheSwitchIsKept) {
    Relocation::detail::setBeforeSwitchForTesting([&] {
        writeText(source + "/saved-late.txt", "late");
        writeText(source + "/a.txt", "hello, changed");
    });
    const auto record = moveSource();
    Relocation::detail::setBeforeSwitchForTesting(nullptr);
    EXPECT_EQ(readText(source + "/saved-late.txt"), "late");
    EXPECT_EQ(readText(record.destination + "/a.txt"), "hello, changed");
    EXPECT_FALSE(fs::exists(fs::symlink_status(source + ".mirat-moving")));
}

}  // namespace

namespace {

// A save of the records file killed before its rename leaves a temporary; the next save of anyone
// removes it once its writer is gone, and leaves a running writer's alone.
TEST_F(RelocationMove, TemporariesOfRecordsSavesWhoseWriterIsGoneAreRemoved) {
    const auto ended = support::spawn::run("/bin/true", {}, std::chrono::seconds(10));
    ASSERT_TRUE(ended.ok());
    const std::string stale = store + "/.relocations.json." + std::to_string(ended.pid) + ".0.tmp";
    const std::string running = store + "/.relocations.json.1.0.tmp";
    writeText(stale, "[");
    writeText(running, "[");
    moveSource();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(running));
}

}  // namespace
