// Moving folders to another disk, putting them back and re-linking them, against folders of a
// temporary home and "disks" that are folders beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "Support/Clock.hpp"
#include "Support/FolderEnd.hpp"
#include "Support/FolderHolders.hpp"
#include "Support/FolderSteps.hpp"

#include "ChildProgram.hpp"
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
        // A removal waits for no quiet spell here: what the tests change is done by the time they look.
        support::folders::setQuietForTesting(0);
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
        support::folders::setQuietForTesting(-1);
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

namespace {

// A program of another kind holding a file of the folder open and writing into it, in a process of
// its own: "open PATH" opens it to append, "write LINE" writes a line through that descriptor,
// "pid" answers its pid.
std::string serveHolder(const testsupport::ChildProgram::Words& w) {
    static int fd = -1;
    if (w[0] == "open") {
        fd = ::open(w[1].c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        return fd >= 0 ? "open" : "failed";
    }
    if (w[0] == "write") {
        const std::string line = w[1] + "\n";
        return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? "written" : "failed";
    }
    if (w[0] == "close") return ::close(fd) == 0 ? "closed" : "failed";
    if (w[0] == "pid") return std::to_string(::getpid());
    return "unknown";
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string nameOf(const std::string& pid) {
    std::string name = readText("/proc/" + pid + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

class RelocationSwitch : public RelocationMove {
protected:
    void TearDown() override {
        support::folders::setPauseForTesting(nullptr);
        support::folders::setPassForTesting(nullptr);
        support::folders::setClockForTesting(nullptr);
        Relocation::detail::setBeforeSwitchForTesting(nullptr);
        Relocation::detail::setAfterSwitchForTesting(nullptr);
        support::folders::setAfterCarryForTesting(nullptr);
        support::folders::setProcessesUnreadableForTesting(false);
        RelocationMove::TearDown();
    }
    std::string journals() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(store + "/relocations.d", ec))
            if (e.path().extension() == ".journal") all += readText(e.path().string());
        return all;
    }
};

// A program that opened a file of the folder after the in-use test, and writes into it while the move
// waits for it: the folder is not switched away under it, and every line it wrote is in the folder;
// once it quits during a wait, the move goes on and its lines arrive with the folder. The same for a
// put-back, where it writes through the link into the disk's folder.
TEST_F(RelocationSwitch, AFolderAProgramHoldsIsNotSwitchedAwayUnderIt) {
    for (const bool back : {false, true}) {
        SCOPED_TRACE(back ? "put-back" : "move");
        std::optional<Record> moved;
        if (back) moved = moveSource();
        std::string lines = readText(source + "/a.txt");
        int waits = 0;
        {
            testsupport::ChildProgram holder(serveHolder);
            const std::string pid = holder.ask({"pid"});
            ASSERT_EQ(holder.ask({"open", source + "/a.txt"}), "open");
            // It writes while the operation waits for it (not while a file's tick is waited out).
            support::folders::setPauseForTesting([&](double seconds) {
                if (seconds < 0.1) return;
                const std::string line = "while it waits " + std::to_string(++waits);
                EXPECT_EQ(holder.ask({"write", line}), "written");
                lines += line + "\n";
            });
            const auto failure = failureOf([&] {
                if (back)
                    Relocation::putBack(*moved, "t");
                else
                    moveSource();
            });
            EXPECT_EQ(failure, Failure(Case::refused, source + " is in use by " + nameOf(pid) + " (" + pid +
                                                          "); quit it first; nothing was changed"));
            EXPECT_GT(waits, 0);
            EXPECT_EQ(readText(source + "/a.txt"), lines);
            EXPECT_EQ(fs::is_symlink(fs::symlink_status(source)), back);
            EXPECT_EQ(Relocation::loadRecords().size(), back ? 1u : 0u);
            EXPECT_EQ(namesIn(fs::path(source).parent_path().string()), std::vector<std::string>{"pip"});
            if (!back) EXPECT_TRUE(snapshot(diskPath).empty());
        }

        // One that quits during the first wait: the folder is switched, with all it wrote.
        testsupport::ChildProgram quitting(serveHolder);
        ASSERT_EQ(quitting.ask({"open", source + "/a.txt"}), "open");
        waits = 0;
        support::folders::setPauseForTesting([&](double seconds) {
            if (seconds < 0.1 || waits++ > 0) return;
            EXPECT_EQ(quitting.ask({"write", "last"}), "written");
            lines += "last\n";
            quitting.end();
        });
        if (back)
            Relocation::putBack(Relocation::loadRecords().at(0), "t");
        else
            moveSource();
        EXPECT_EQ(waits, 1);
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(source)), !back);
        EXPECT_EQ(readText(source + "/a.txt"), lines);
        original["a.txt"] = "f" + lines;
        EXPECT_EQ(snapshot(source), original);
        support::folders::setPauseForTesting(nullptr);
        if (!back) Relocation::putBack(Relocation::loadRecords().at(0), "t");
    }
}

// A program that opened a file of the original in the instant before the switch still holds it once
// what changed was carried: the original stays beside the folder, named, and the move says so; what it
// writes into it afterwards is carried by the next operation once it has quit, and the original goes.
TEST_F(RelocationSwitch, TheOriginalStaysWhileAProgramHoldsItAndGoesOnceItQuits) {
    testsupport::ChildProgram holder(serveHolder);
    const std::string pid = holder.ask({"pid"});
    Relocation::detail::setAfterSwitchForTesting([&] { ASSERT_EQ(holder.ask({"open", source + ".mirat-moving/a.txt"}), "open"); });
    testing::internal::CaptureStderr();
    const auto record = moveSource();
    const std::string said = testing::internal::GetCapturedStderr();
    Relocation::detail::setAfterSwitchForTesting(nullptr);
    const std::string stays = "the original stays at " + source + ".mirat-moving while " + nameOf(pid) + " (" + pid + ") holds it";
    EXPECT_NE(said.find(stays), std::string::npos) << said;
    EXPECT_EQ(actions().at(0).detail, std::to_string(record.bytes >> 20) + " MB → Backup; " + stays);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(source + ".mirat-moving")));

    ASSERT_EQ(holder.ask({"write", "written into the original"}), "written");
    holder.end();
    EXPECT_TRUE(Relocation::relink("t").empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(source + ".mirat-moving")));
    EXPECT_EQ(readText(source + "/a.txt"), "hellowritten into the original\n");

    // The same for a put-back: the disk's folder stays, named, while a program holds a file of it.
    testsupport::ChildProgram diskHolder(serveHolder);
    const std::string diskPid = diskHolder.ask({"pid"});
    Relocation::detail::setAfterSwitchForTesting([&] { ASSERT_EQ(diskHolder.ask({"open", record.destination + "/a.txt"}), "open"); });
    testing::internal::CaptureStderr();
    Relocation::putBack(Relocation::loadRecords().at(0), "t");
    const std::string saidBack = testing::internal::GetCapturedStderr();
    Relocation::detail::setAfterSwitchForTesting(nullptr);
    const std::string staysBack = "its copy on Backup stays at " + record.destination + " while " + nameOf(diskPid) +
                                  " (" + diskPid + ") holds it";
    EXPECT_NE(saidBack.find(staysBack), std::string::npos) << saidBack;
    EXPECT_NE(actions().at(0).detail.find(staysBack), std::string::npos);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(source)));
    EXPECT_TRUE(Relocation::loadRecords().empty());
    ASSERT_EQ(diskHolder.ask({"write", "written on the disk"}), "written");
    diskHolder.end();
    EXPECT_TRUE(Relocation::relink("t").empty());
    EXPECT_FALSE(fs::exists(record.destination));
    EXPECT_EQ(readText(source + "/a.txt"), "hellowritten into the original\nwritten on the disk\n");
    EXPECT_TRUE(journals().empty());
}

// A SQLite database committed into just before the switch and, through the old path, right after it by
// a program that keeps it open: the move is undone and names that program; the database at the old
// path is whole with the commit made before (and, without one after, the moved database too), and
// nothing "kept from the old place" appears.
class Sqlite {
public:
    explicit Sqlite(const std::string& database) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
            ::execl("/usr/bin/sqlite3", "sqlite3", database.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Sqlite() { quit(); }
    // Runs the statements and waits until the shell has run them.
    void run(const std::string& sql) {
        const std::string text = sql + "\n.print done\n";
        ASSERT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        std::string line;
        for (char c; ::read(from_, &c, 1) == 1;) {
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line == "done") return;
            line.clear();
        }
        ADD_FAILURE() << "sqlite3 ended";
    }
    void quit() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        to_ = from_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

std::string query(const std::string& database, const std::string& sql) {
    const auto r = support::spawn::run("/usr/bin/sqlite3", {database, sql}, std::chrono::seconds(60));
    return r.stdoutText + r.stderrText;
}

TEST_F(RelocationSwitch, ASQLiteDatabaseCommittedAroundTheSwitchIsNeverSplit) {
    if (::access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "no sqlite3";
    const std::string db = source + "/app.db";
    ASSERT_EQ(query(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(v TEXT); INSERT INTO t VALUES('first');"), "wal\n");
    auto kept = [&](const std::string& folder) {
        std::vector<std::string> out;
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
            if (it->path().filename().string().find("kept from the old place") != std::string::npos)
                out.push_back(it->path().string());
        return out;
    };
    // A commit just before the switch only: it arrives with the database.
    Relocation::detail::setBeforeSwitchForTesting([&] { query(db, "INSERT INTO t VALUES('before the move');"); });
    const auto record = moveSource();
    Relocation::detail::setBeforeSwitchForTesting(nullptr);
    EXPECT_EQ(query(db, "SELECT v FROM t ORDER BY rowid;"), "first\nbefore the move\n");
    EXPECT_EQ(query(db, "PRAGMA integrity_check;"), "ok\n");

    // Around the put-back's switch, the second by a program that keeps the database open.
    std::optional<Sqlite> writer;
    Relocation::detail::setBeforeSwitchForTesting([&] { query(db, "INSERT INTO t VALUES('before');"); });
    Relocation::detail::setAfterSwitchForTesting([&] {
        writer.emplace(db);
        writer->run("INSERT INTO t VALUES('after');");
    });
    const auto failure = failureOf([&] { Relocation::putBack(Relocation::loadRecords().at(0), "t"); });
    Relocation::detail::setBeforeSwitchForTesting(nullptr);
    Relocation::detail::setAfterSwitchForTesting(nullptr);
    ASSERT_TRUE(writer);
    const std::string who = "sqlite3 (" + std::to_string(writer->pid()) + ")";
    EXPECT_EQ(failure.message.find("app.db was changed both on Backup and at home as " + source +
                                   " was switched; " + who + " writes in it; quit it first"),
              0u)
        << failure.message;
    writer->quit();
    // The disk's folder is in use again, whole, with the commit made before the switch.
    EXPECT_EQ(fs::read_symlink(source), record.destination);
    EXPECT_EQ(query(db, "SELECT v FROM t ORDER BY rowid;"), "first\nbefore the move\nbefore\n");
    EXPECT_EQ(query(db, "PRAGMA integrity_check;"), "ok\n");
    EXPECT_TRUE(kept(root).empty());
    // What the program wrote at home is kept whole, named, until the user takes it.
    const auto at = failure.message.rfind(" is at ");
    ASSERT_NE(at, std::string::npos);
    const std::string home = failure.message.substr(at + 7, failure.message.find(" until", at) - at - 7);
    EXPECT_EQ(query(home + "/app.db", "SELECT v FROM t ORDER BY rowid;"), "first\nbefore the move\nafter\n");
    EXPECT_NE(journals().find(home), std::string::npos);
}

// A file a program removes while cp copies the folder is a removal the catch-up carries; a folder a
// program keeps changing is refused with its own message, by the number of catch-up passes or by their
// time, and nothing changes.
TEST_F(RelocationSwitch, RemovalsDuringTheCopyAreCarriedAndAFolderThatKeepsChangingStays) {
    writeText(source + "/gone.txt", "x");
    support::tools::setPath("cp", bin("cp-removing"));
    const auto record = moveSource();
    support::tools::setPath("cp", "/bin/cp");
    EXPECT_EQ(snapshot(source), original);
    EXPECT_FALSE(fs::exists(record.destination + "/gone.txt"));
    Relocation::putBack(record, "t");

    for (const bool byTime : {false, true}) {
        SCOPED_TRACE(byTime ? "by time" : "by passes");
        auto clock = std::make_shared<support::ManualClock>();
        support::folders::setClockForTesting(clock);
        int passes = 0;
        support::folders::setPassForTesting([&] {
            writeText(source + "/log.txt", "pass " + std::to_string(++passes));
            if (byTime) clock->advance(61);
        });
        const auto failure = failureOf([&] { moveSource(); });
        EXPECT_EQ(failure, Failure(Case::mismatch, source + " keeps changing while it is copied: a program writes in "
                                                            "it; quit it first; nothing was changed"));
        EXPECT_EQ(passes, byTime ? 1 : 12);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(source)));
        EXPECT_TRUE(snapshot(diskPath).empty());
        EXPECT_TRUE(Relocation::loadRecords().empty());
        support::folders::setPassForTesting(nullptr);
    }
}

// What is written at home right after a put-back's switch, when the disk goes away before the disk's
// last writes are carried: the switch is undone, and the home write stays where the message says, named
// in the folder's journal, until the next put-back carries it to the disk and brings the folder home
// with it.
TEST_F(RelocationSwitch, AWriteAtHomeIsNeverStrandedWhenTheDiskGoesAfterTheSwitch) {
    const auto record = moveSource();
    Relocation::detail::setAfterSwitchForTesting([&] {
        writeText(source + "/written at home.txt", "home");
        fs::rename(diskPath, root + "/away");
    });
    const auto failure = failureOf([&] { Relocation::putBack(record, "t"); });
    Relocation::detail::setAfterSwitchForTesting(nullptr);
    const std::string at = source + ".mirat-back-left";
    EXPECT_EQ(failure.kind, Case::copyFailed);
    EXPECT_NE(failure.message.find("what was written at home meanwhile is at " + at + " until"), std::string::npos)
        << failure.message;
    EXPECT_EQ(readText(at + "/written at home.txt"), "home");
    EXPECT_NE(journals().find(at), std::string::npos);
    EXPECT_EQ(Relocation::loadRecords().size(), 1u);

    fs::rename(root + "/away", diskPath);
    Relocation::putBack(Relocation::loadRecords().at(0), "t");
    original["written at home.txt"] = "fhome";
    EXPECT_EQ(snapshot(source), original);
    EXPECT_FALSE(fs::exists(at));
    EXPECT_TRUE(journals().empty());
}

// A folder whose permissions were never noted (moved by an earlier build) falls back to a folder of its
// owner's alone.
TEST_F(RelocationSwitch, AFallbackFolderOfUnknownPermissionsIsItsOwnersAlone) {
    const auto record = moveSource();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store + "/relocations.d", ec))
        if (e.path().extension() == ".mode") fs::remove(e.path());
    fs::rename(record.destination, root + "/away");
    Relocation::relink("t");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(source)));
    EXPECT_EQ(fs::status(source).permissions(), fs::perms::owner_all);
}

// A folder whose name leaves no room for the names a move (and later a re-link) sets beside it is
// refused as such: one with no room for ".mirat-moving", and one with no room for the re-link's names.
TEST_F(RelocationSwitch, ANameTooLongToMoveIsRefusedAsSuch) {
    for (const std::size_t length : {245, 240}) {
        const std::string longSource = home + "/" + std::string(length, 'p');
        writeText(longSource + "/a.txt", "a");
        EXPECT_EQ(failureOf([&] { Relocation::move("x", "x", longSource, disk(), std::nullopt, true, "t", home); }),
                  Failure(Case::refused, longSource + " has a name too long to move: the names set beside it would "
                                                      "not fit; nothing was changed"));
        EXPECT_TRUE(snapshot(diskPath).empty());
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(longSource)));
    }
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// A program of another kind writing into the folder on its own, in a process of its own: a shell
// script with arguments, which ends by itself; waited for when the object goes.
class Writer {
public:
    Writer(const std::string& program, std::vector<std::string> args)
        : thread_([this, program, args] { result_ = support::spawn::run(program, args, 120s); }) {}
    ~Writer() { wait(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    const support::spawn::Result& wait() {
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    support::spawn::Result result_;
    std::thread thread_;
};

std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(readText(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Until the file holds `n` lines (a generous limit: only a hung writer comes near it).
bool awaitLines(const std::string& path, std::size_t n) {
    for (int i = 0; i < 2400; ++i) {
        if (linesOf(path).size() >= n) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// The lines "line 1" … "line n".
std::string numberedLines(std::size_t n) {
    std::string out;
    for (std::size_t i = 1; i <= n; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
}

// Waits that are a program's time to act in: each wait of a held folder lets `act` run once; the short
// waits for a tick of the file clock are slept.
void actDuringWaits(const std::function<void()>& act) {
    support::folders::setPauseForTesting([act](double seconds) {
        if (seconds < 0.1) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            return;
        }
        act();
    });
}

// A program opens a file of the folder after the last look for holders, right before the switch, writes,
// writes again once the carry-over could have looked at it, and closes before the original is looked at
// again; and something writes into the original by its name after its carry. Nothing of it is lost with
// the original: it is carried only once no program holds it, and again after any change.
TEST_F(RelocationSwitch, WritesIntoTheOriginalAfterItsCarryAreCarriedToo) {
    testsupport::ChildProgram program(serveHolder);
    bool closed = false;
    auto writeAgainAndClose = [&] {
        if (std::exchange(closed, true)) return;
        EXPECT_EQ(program.ask({"write", "2"}), "written");
        EXPECT_EQ(program.ask({"close"}), "closed");
    };
    Relocation::detail::setBeforeSwitchForTesting([&] {
        ASSERT_EQ(program.ask({"open", source + "/a.txt"}), "open");
        ASSERT_EQ(program.ask({"write", "1"}), "written");
    });
    actDuringWaits(writeAgainAndClose);
    int carries = 0;
    support::folders::setAfterCarryForTesting([&] {
        writeAgainAndClose();
        if (++carries == 1) writeText(source + ".mirat-moving/late.txt", "late");
    });
    const auto record = moveSource();
    EXPECT_GE(carries, 2);
    EXPECT_EQ(readText(source + "/a.txt"), "hello1\n2\n");
    EXPECT_EQ(readText(source + "/late.txt"), "late");
    EXPECT_FALSE(fs::exists(fs::symlink_status(source + ".mirat-moving")));
}

// A program this user may not look into (here every program is taken for one) holds a file of the
// original after the switch: the files themselves tell that one of them is open, so the original is
// carried again, and goes, only once it has quit.
TEST_F(RelocationSwitch, AProgramThatCannotBeLookedIntoHoldsTheOriginalUntilItQuits) {
    testsupport::ChildProgram program(serveHolder);
    support::folders::setProcessesUnreadableForTesting(true);
    Relocation::detail::setAfterSwitchForTesting([&] {
        ASSERT_EQ(program.ask({"open", source + ".mirat-moving/a.txt"}), "open");
    });
    std::size_t written = 0;
    actDuringWaits([&] {
        if (++written <= 2) EXPECT_EQ(program.ask({"write", "line " + std::to_string(written)}), "written");
        if (written == 2) program.end();
    });
    const auto record = moveSource();
    support::folders::setProcessesUnreadableForTesting(false);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(readText(source + "/a.txt"), "hello" + numberedLines(2));
    EXPECT_FALSE(fs::exists(fs::symlink_status(source + ".mirat-moving")));
}

// A program in a mount namespace of its own reaches the folder through a bind mount at another path (a
// container's volume) and appends to a log while the folder is moved: it holds the folder as any other
// program, and no line it wrote is lost.
TEST_F(RelocationSwitch, AProgramReachingTheFolderThroughABindMountHoldsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
    const std::string unshare = "/usr/bin/unshare", mount = root + "/volume", acks = root + "/acks";
    fs::create_directories(mount);
    if (!support::spawn::run(unshare, {"-m", "--propagation", "private", "/bin/mount", "--bind", source, mount}, 60s).ok())
        GTEST_SKIP() << "this machine permits no mount namespace with a bind mount";
    writeText(source + "/app.log", "");
    Writer writer(unshare, {"-m", "--propagation", "private", "/bin/sh", "-c",
                            "/bin/mount --bind \"$1\" \"$2\" || exit 3; exec 3>>\"$2/app.log\"; i=1; "
                            "while [ $i -le 20 ]; do echo \"line $i\" >&3 && echo $i >> \"$3\"; i=$((i+1)); sleep 0.1; done",
                            "sh", source, mount, acks});
    ASSERT_TRUE(awaitLines(acks, 1));
    std::optional<Failure> failure;
    try {
        moveSource();
    } catch (const Failure& f) {
        failure = f;
    }
    EXPECT_TRUE(writer.wait().ok()) << writer.wait().stderrText;
    if (failure) EXPECT_EQ(failure->message.find(source + " is in use by "), 0u) << failure->message;
    EXPECT_EQ(readText(source + "/app.log"), numberedLines(linesOf(acks).size()));
}

// The late write does not fit on the disk, so the switch is undone, while a program that opened a file
// through the old path right after the switch writes on into the copy: the copy goes only once it has
// quit, with every line it wrote carried back.
TEST_F(RelocationSwitch, AnUndoneSwitchWaitsForAProgramWritingIntoTheCopy) {
    if (::geteuid() != 0) GTEST_SKIP() << "a small disk (tmpfs) needs root";
    if (!support::spawn::run("/bin/mount", {"-t", "tmpfs", "-o", "size=512k", "tmpfs", diskPath}, 60s).ok())
        GTEST_SKIP() << "this machine mounts no tmpfs";
    struct Unmount {
        std::string path;
        ~Unmount() { support::spawn::run("/bin/umount", {"-l", path}, 60s); }
    } unmount{diskPath};
    writeText(source + "/app.log", "");
    testsupport::ChildProgram program(serveHolder);
    Relocation::detail::setBeforeSwitchForTesting([&] { writeText(source + "/big.bin", std::string(1 << 20, 'b')); });
    Relocation::detail::setAfterSwitchForTesting([&] {
        ASSERT_EQ(program.ask({"open", source + "/app.log"}), "open");
        ASSERT_EQ(program.ask({"write", "line 1"}), "written");
    });
    std::size_t written = 1;
    bool quit = false;
    auto writeOn = [&] {
        if (quit) return;
        EXPECT_EQ(program.ask({"write", "line " + std::to_string(++written)}), "written");
        if (written == 4) {
            program.end();
            quit = true;
        }
    };
    actDuringWaits(writeOn);
    const auto failure = failureOf([&] { moveSource(); });
    // A program still writing once the move has given up writes its last lines now.
    while (!quit) writeOn();
    EXPECT_EQ(failure.message.find("the copy differs from the original (cannot carry over " + source +
                                   ".mirat-moving/big.bin: No space left on device); nothing was changed"),
              0u)
        << failure.message;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(source)));
    EXPECT_EQ(readText(source + "/app.log"), numberedLines(4));
    EXPECT_TRUE(snapshot(diskPath).empty());
    EXPECT_TRUE(Relocation::loadRecords().empty());
}

// The move keeps the original beside the folder while a program holds a file of it; a put-back meanwhile
// is refused, and once the program has quit, the next operation carries all it wrote into the folder.
TEST_F(RelocationSwitch, AnOriginalKeptWhileAProgramHoldsItIsCarriedBeforeAnyOtherOperation) {
    testsupport::ChildProgram program(serveHolder);
    Relocation::detail::setAfterSwitchForTesting([&] {
        ASSERT_EQ(program.ask({"open", source + ".mirat-moving/a.txt"}), "open");
    });
    std::size_t written = 0;
    actDuringWaits([&] { EXPECT_EQ(program.ask({"write", "line " + std::to_string(++written)}), "written"); });
    testing::internal::CaptureStderr();
    const auto record = moveSource();
    Relocation::detail::setAfterSwitchForTesting(nullptr);
    const auto refused = failureOf([&] { Relocation::putBack(record, "t"); });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(refused.kind, Case::refused);
    EXPECT_NE(refused.message.find("holds writes not yet carried into " + record.destination), std::string::npos)
        << refused.message;
    EXPECT_EQ(fs::read_symlink(source), record.destination);
    ASSERT_EQ(program.ask({"write", "line " + std::to_string(++written)}), "written");
    program.end();
    support::folders::setPauseForTesting(nullptr);

    EXPECT_TRUE(Relocation::relink("t").empty());
    EXPECT_EQ(readText(source + "/a.txt"), "hello" + numberedLines(written));
    EXPECT_EQ(namesIn(fs::path(source).parent_path().string()), std::vector<std::string>{"pip"});
    EXPECT_TRUE(journals().empty());
    Relocation::putBack(Relocation::loadRecords().at(0), "t");
    EXPECT_EQ(readText(source + "/a.txt"), "hello" + numberedLines(written));
}

// A file written in both places as the folder is switched, by no program that is still there: the
// undone move names none.
TEST_F(RelocationSwitch, AChangeInBothPlacesNamesNoProgramThatHasQuit) {
    Relocation::detail::setBeforeSwitchForTesting([&] { writeText(source + "/a.txt", "before the switch"); });
    Relocation::detail::setAfterSwitchForTesting([&] { writeText(source + "/a.txt", "after the switch"); });
    const auto failure = failureOf([&] { moveSource(); });
    EXPECT_EQ(failure.message, "a.txt was changed both in " + source +
                                   " and in its copy as the folder was switched; " + source +
                                   " is in place again, and what was written into its copy meanwhile stays there, at " +
                                   macFolder() + "/Library/Caches/pip");
}

// A folder named with a slash at its end is the folder itself.
TEST_F(RelocationSwitch, AFolderNamedWithATrailingSlashMovesItself) {
    const auto record = Relocation::move("pip-cache", "pip cache", source + "/", disk(), std::nullopt, true, "t", home);
    EXPECT_EQ(record.source, source);
    EXPECT_EQ(fs::read_symlink(source), record.destination);
    EXPECT_EQ(snapshot(record.destination), original);
    Relocation::putBack(record, "t");
    EXPECT_EQ(snapshot(source), original);
}

// The real cp (whose messages begin with its own path, "/bin/cp: cannot stat …") while a program removes
// files of the folder under it: the removals are carried, and the move goes on.
TEST_F(RelocationSwitch, FilesRemovedWhileTheRealCpCopiesAreRemovalsToCarry) {
    for (int i = 0; i < 5; ++i) writeText(source + "/gone" + std::to_string(i), "gone");
    ::setenv("VELKO_REMOVING_UNDER_CP", VELKO_REMOVING_UNDER_CP, 1);
    ::setenv("VELKO_REMOVE_UNDER", source.c_str(), 1);
    support::tools::setPath("cp", bin("cp-real-removing"));
    const auto record = moveSource();
    ::unsetenv("VELKO_REMOVING_UNDER_CP");
    ::unsetenv("VELKO_REMOVE_UNDER");
    EXPECT_EQ(snapshot(record.destination), original);
    EXPECT_EQ(snapshot(source), original);
}

// A program that keeps writing through a whole move, in the two ways that made moves fail with the
// wrong words: SQLite connecting, committing and closing (its "-wal" and "-shm" come and go with each
// connection), and a log appended to. The folder is moved with every write, or refused as a folder
// that is in use or keeps changing, naming the program, or, when the program opened a file in the
// instant before the switch and wrote into both the original and the copy, put back in place with the
// copy's writes brought back or kept where the message says. No write is lost in any of these.
TEST_F(RelocationSwitch, AFolderAProgramKeepsWritingIsMovedWholeOrRefusedAsSuch) {
    if (::access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "no sqlite3";
    struct Kind {
        const char* what;
        std::string setUp, write;
        std::function<std::string(const std::string& folder)> read;
    };
    const std::string db = source + "/app.db", log = source + "/app.log";
    const std::string copy = macFolder() + "/Library/Caches/pip";
    const Kind kinds[] = {
        {"a database reopened for each commit", "/usr/bin/sqlite3 '" + db + "' 'PRAGMA journal_mode=WAL; CREATE TABLE t(v);' >/dev/null",
         "/usr/bin/sqlite3 '" + db + "' \"PRAGMA journal_mode=WAL; INSERT INTO t VALUES($i);\" >/dev/null",
         [](const std::string& folder) { return "/usr/bin/sqlite3 '" + folder + "/app.db' 'SELECT v FROM t ORDER BY rowid;'"; }},
        {"a log appended to", ": > '" + log + "'", "echo $i >> '" + log + "' && sleep 0.02",
         [](const std::string& folder) { return "cat '" + folder + "/app.log'"; }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.what);
        const std::string acks = root + "/acks", stop = root + "/stop";
        fs::remove(acks);
        fs::remove(stop);
        ASSERT_TRUE(support::spawn::run("/bin/sh", {"-c", kind.setUp}, 60s).ok());
        Writer writer("/bin/sh", {"-c", "i=1; while [ ! -e '" + stop + "' ] && [ $i -le 2000 ]; do " + kind.write +
                                            " && echo $i >> '" + acks + "'; i=$((i+1)); done"});
        ASSERT_TRUE(awaitLines(acks, 3));
        std::optional<Failure> failure;
        std::optional<Record> moved;
        try {
            moved = moveSource();
        } catch (const Failure& f) {
            failure = f;
        }
        writeText(stop, "");
        writer.wait();
        bool bothChanged = false;
        if (failure) {
            bothChanged = failure->message.find(" was changed both in " + source + " and in its copy") != std::string::npos &&
                          failure->message.find(", at " + copy) != std::string::npos;
            const bool broughtBack =
                failure->message.find(" was changed both in " + source + " and in its copy") != std::string::npos &&
                failure->message.ends_with("; nothing was changed");
            const bool asSuch = failure->message.find(" keeps changing while it is copied: ") != std::string::npos ||
                                failure->message.find(" is in use by ") != std::string::npos || bothChanged ||
                                broughtBack;
            EXPECT_TRUE(asSuch) << failure->message;
            EXPECT_EQ(failure->message.find("a program writes"), std::string::npos) << failure->message;
        }
        std::string written;
        for (const auto& line : linesOf(acks)) written += line + "\n";
        const std::string inFolder = support::spawn::run("/bin/sh", {"-c", kind.read(source)}, 60s).stdoutText;
        if (!bothChanged) {
            EXPECT_EQ(inFolder, written) << (failure ? failure->message : "moved");
        } else {
            // Each acknowledged write is in the folder or in the copy kept beside it.
            const std::string inCopy = support::spawn::run("/bin/sh", {"-c", kind.read(copy)}, 60s).stdoutText;
            std::set<std::string> kept;
            for (const std::string* text : {&inFolder, &inCopy})
                for (std::size_t at = 0, end; (end = text->find('\n', at)) != std::string::npos; at = end + 1)
                    kept.insert(text->substr(at, end - at));
            for (const auto& line : linesOf(acks)) EXPECT_TRUE(kept.count(line)) << line;
            // The user takes what they need from the copy; the next move finds nothing of this one.
            fs::remove_all(copy);
        }
        if (moved) Relocation::putBack(*moved, "t");
        fs::remove(db);
        fs::remove(log);
    }
}

}  // namespace
