// Relocation against the same guarded tree: what move and put-back refuse leaves it as it was, and a
// move handed a path that leads into it (move takes any folder it is named) loses nothing of it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "MiratCore/Disk/Relocation.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "SafetyFixture.hpp"
#include "sim/HostStatisticsSim.hpp"

namespace {

using namespace safetytest;
using namespace mirat;
using Relocation::Record;

// The LL makes the products below 64-bit: 500 * GiB is 536870912000, far past a 32-bit int.
constexpr std::int64_t GiB = 1LL << 30;

class RelocationSafety : public Safety {
protected:
    // The base class goes first because root, home and guarded come from it. The rest replaces
    // what relocation would ask the machine: open files, file system types and volumes.
    void SetUp() override {
        Safety::SetUp();
        ::unsetenv("VELKO_RELOCATIONS_FILE");
        testsupport::writeText(root + "/lsof.txt", "");
        ::setenv("RELOCATION_LSOF_OUTPUT", (root + "/lsof.txt").c_str(), 1);
        support::tools::setPath("lsof", testsupport::testBinDir() + "/relocation/lsof");
        support::tools::setPath("du", "/usr/bin/du");
        // Answers ext4 for any path, so the result doesn't depend on the file system under the
        // temporary folder.
        Relocation::detail::setFileSystemTypeForTesting([](const std::string&) { return std::string("ext4"); });
        diskPath = root + "/Backup";
        fs::create_directories(diskPath);
        platform::VolumeInfo startup;
        startup.path = "/";
        startup.name = "Startup";
        startup.totalBytes = 500 * GiB;
        startup.availableBytes = 400 * GiB;
        startup.isRootFileSystem = true;
        // Copied after the sizes are set, so the external volume has the same 500 GiB with 400 GiB
        // free; only what makes it an external disk is changed.
        platform::VolumeInfo external = startup;
        external.path = diskPath;
        external.name = "Backup";
        external.isRootFileSystem = false;
        external.isInternal = false;
        external.format = "ext4";
        host->volumes = {startup, external};
        ReadingSources::setHostStatistics(host);
    }
    // These replacements are global to the process and would reach later tests if they stayed.
    void TearDown() override {
        Relocation::detail::setFileSystemTypeForTesting(nullptr);
        ReadingSources::setHostStatistics(nullptr);
        ::unsetenv("RELOCATION_LSOF_OUTPUT");
        Safety::TearDown();
    }
    Relocation::Disk disk() {
        // Two volumes are registered but one disk is expected, as the startup volume is no place
        // to move to. EXPECT doesn't stop on a mismatch, and at(0) then throws instead of reading
        // past the end.
        auto disks = Relocation::disks();
        EXPECT_EQ(disks.size(), 1u);
        return disks.at(0);
    }
    // Every file of the guarded tree still reads as before, following any link a move left behind.
    void expectNothingLost() {
        for (const auto& [relative, description] : before) {
            // A description starts with the file type as a number, then two more fields, then the
            // contents, all parted by spaces. From "32768 x y some text" the type is 32768 and the
            // contents are "some text".
            const auto space = description.find(' ');
            // Folders and links are passed over, because a move may rightly replace a folder with
            // a link.
            if (description.substr(0, space) != std::to_string(S_IFREG)) continue;
            // Finds the third space by searching on from the second. Later spaces belong to the
            // contents and must not split them.
            const auto third = description.find(' ', description.find(' ', space + 1) + 1);
            EXPECT_EQ(testsupport::readText(guarded + relative), description.substr(third + 1)) << relative;
        }
    }
    static Record record(const std::string& source, const std::string& destination, bool fallback) {
        Record r;
        r.id = "x";
        r.title = "x";
        r.source = source;
        r.destination = destination;
        r.volumeName = "Backup";
        r.bytes = 1;
        r.date = support::Date::fromSecondsSince1970(1797460200);
        r.regrows = true;
        r.fallback = fallback;
        return r;
    }

    std::string diskPath;
    std::shared_ptr<platform::SimHostStatistics> host = std::make_shared<platform::SimHostStatistics>();
};

TEST_F(RelocationSafety, RefusedMovesAndTamperedRecordsLeaveTheGuardedTreeAlone) {
    fs::create_directories(home + "/Library/Caches");
    fs::create_directory_symlink(guarded + "/sub", home + "/Library/Caches/linked");
    makeFile(home + "/data/sub/mine.txt", "mine");
    // This link leads to guarded/Library while the record below claims guarded/sub, so putBack has
    // to compare where the link really points.
    fs::create_directory_symlink(guarded + "/Library", home + "/elsewhere");
    // Each case runs later through its lambda. The fixture is not rebuilt between them, so a
    // refusal must leave everything in place for the next case too. In the second one data/sub
    // would land on guarded/sub, which already exists.
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"move of a link",
         [&] { Relocation::move("x", "x", home + "/Library/Caches/linked", disk(), std::nullopt, true, "t", home); }},
        {"move onto an existing destination",
         [&] { Relocation::move("x", "x", home + "/data/sub", std::nullopt, guarded, true, "t", home); }},
        {"records file: a real folder at the source, no fallback",
         [&] {
             // Saved and loaded again, so the false record reaches putBack the way an altered file
             // would.
             Relocation::saveRecords({record(home + "/data/sub", guarded + "/sub", false)});
             Relocation::putBack(Relocation::loadRecords().at(0), "t");
         }},
        {"records file: a link at the source to somewhere else",
         [&] {
             Relocation::saveRecords({record(home + "/elsewhere", guarded + "/sub", false)});
             Relocation::putBack(Relocation::loadRecords().at(0), "t");
         }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        try {
            call();
            ADD_FAILURE() << "not refused";
        } catch (const Relocation::Failure& f) {
            // Only a refusal counts. A failure of another kind could mean that the move had begun
            // and then broke off.
            EXPECT_EQ(f.kind, Relocation::Failure::Case::refused) << f.message;
        }
        EXPECT_EQ(changes(before, fingerprint(guarded)), "");
        EXPECT_EQ(testsupport::readText(home + "/data/sub/mine.txt"), "mine");
    }
}

TEST_F(RelocationSafety, AMoveLedIntoTheGuardedTreeLosesNothing) {
    fs::create_directories(home + "/Library");
    fs::create_directory_symlink(guarded + "/Library/Caches", home + "/Library/Caches");
    fs::create_directories(home + "/a");
    // The first source passes through the linked Caches folder; the second climbs from home/a to
    // the home's parent and down into guarded.
    const Strings sources{home + "/Library/Caches/other", home + "/a/../../guarded/sub"};
    for (const auto& source : sources) {
        SCOPED_TRACE(source);
        // Both outcomes are accepted: a move that succeeds leaves a link, through which the files
        // must still be readable, and a failed one must leave them where they were.
        try {
            Relocation::move("x", "x", source, disk(), std::nullopt, true, "t", home);
        } catch (const Relocation::Failure&) {
        }
        expectNothingLost();
    }
    // The fixture's check that nothing changed does not hold here: a move leaves a link in its place.
    before = fingerprint(guarded);
}

}  // namespace
