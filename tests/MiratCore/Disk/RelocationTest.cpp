// Relocation records, candidates, the folder and disk checks, and move suggestions.
#include "MiratCore/Disk/Relocation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "Support/Json.hpp"
#include "Support/Tools.hpp"
#include "TestSupport.hpp"
#include "sim/HostStatisticsSim.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirat;
using Relocation::Record;
using testsupport::readText;
using testsupport::writeText;

// The record leaves fallback at its default, so a test that needs it set does so itself.
Record sampleRecord(const std::string& source, const std::string& destination) {
    Record r;
    r.id = "npm-cache";
    r.title = "npm cache";
    r.source = source;
    r.destination = destination;
    r.volumeName = "Backup";
    r.bytes = 52428800;
    // The .75 is there on purpose: the saved text holds whole seconds, so a record read back
    // differs from this one until its date is cut to 1797460200.
    r.date = support::Date::fromSecondsSince1970(1797460200.75);
    r.regrows = true;
    return r;
}

// Runs each test in a temporary home with the override variable unset, so records go to
// relocations.json in the store. The variable belongs to the whole process, so it is cleared
// before and after each test; a value left behind would send the next test's records elsewhere.
class RelocationRecords : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        ::unsetenv("VELKO_RELOCATIONS_FILE");
    }
    void TearDown() override {
        ::unsetenv("VELKO_RELOCATIONS_FILE");
        TempHome::TearDown();
    }
};

// Saves two records, checks the raw text for layout and then reads them back. The second record
// has fallback set, so both values of that flag make the round trip.
TEST_F(RelocationRecords, SavedRecordsReadBackWithWholeSecondsFromAPrettySortedFile) {
    auto a = sampleRecord(home + "/.npm", "/media/Backup/Velko Quenda — Mac/.npm");
    auto b = sampleRecord(home + "/.gradle/caches", "/media/Backup/x");
    b.fallback = true;
    Relocation::saveRecords({a, b});

    const std::string text = readText(store + "/relocations.json");
    // Two spaces before the brace and four before the key show the indented layout. "bytes" comes
    // first because keys are sorted by name, not by their order in the struct.
    EXPECT_NE(text.find("\n  {\n    \"bytes\""), std::string::npos) << text;
    EXPECT_LT(text.find("\"regrows\""), text.find("\"source\""));
    // 1797460200.75 is 22:30:00.75 on 16 December 2026 in UTC, and the fraction is dropped when
    // written.
    EXPECT_NE(text.find("\"2026-12-16T22:30:00Z\""), std::string::npos) << text;

    // The expected records lose their fraction too, or the comparison would fail on 0.75 of a
    // second.
    a.date = support::Date::fromSecondsSince1970(1797460200);
    b.date = a.date;
    EXPECT_EQ(Relocation::loadRecords(), (std::vector<Record>{a, b}));

    // Saving no records writes an empty array over the old list, so earlier records do not linger
    // in the file.
    Relocation::saveRecords({});
    EXPECT_TRUE(Relocation::loadRecords().empty());
    EXPECT_EQ(support::json::parse(readText(store + "/relocations.json")), nlohmann::json::array());
}

// Decoding is all or nothing: one bad record rejects the whole text, and loading then gives an
// empty list. Each case changes one thing in a record known to be good, so a failure points at
// that one rule.
TEST_F(RelocationRecords, AFileWithAnyFlawReadsAsNoRecords) {
    const std::string good = R"({"id":"x","title":"X","source":"/h/x","destination":"/d/x","volumeName":"D",)"
                             R"("bytes":1,"date":"2026-01-01T00:00:00Z","regrows":false,"fallback":false})";
    // The unchanged record has to decode first, or the rejections below could come from a mistake
    // in the sample itself.
    ASSERT_TRUE(Relocation::decodeRecords("[" + good + "]"));
    // Gives a one-record array that lacks the named key.
    auto without = [&](const std::string& key) {
        auto j = support::json::parse(good);
        j.erase(key);
        return "[" + j.dump() + "]";
    };
    // Gives a one-record array with one value replaced, which may also change its JSON type.
    auto with = [&](const std::string& key, const nlohmann::json& value) {
        auto j = support::json::parse(good);
        j[key] = value;
        return "[" + j.dump() + "]";
    };
    // The strict cases matter most here: a missing fallback is not read as false, and an offset is
    // refused even though 01:00+01:00 is the same moment as 00:00Z. Second 60 at the end of 9999
    // would roll over into the year 10000, which four digits cannot hold.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no fallback", without("fallback")},
        {"null fallback", with("fallback", nullptr)},
        {"fraction of a second", with("date", "2026-01-01T00:00:00.5Z")},
        {"date as a number", with("date", 1000)},
        {"date with an offset", with("date", "2026-01-01T01:00:00+01:00")},
        {"date past what can be written", with("date", "9999-12-31T23:59:60Z")},
        {"bytes as text", with("bytes", "1")},
        {"bytes with a fraction", with("bytes", 1.5)},
        {"an object, not an array", good},
        {"a good record beside a bad one", "[" + good + ",{}]"},
        {"not JSON", "[{"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Relocation::decodeRecords(text));
        writeText(store + "/relocations.json", text);
        EXPECT_TRUE(Relocation::loadRecords().empty());
        EXPECT_EQ(readText(store + "/relocations.json"), text);  // reading leaves the file alone
    }
}

// A save replaces the whole file, so text that could not be read would be lost with it. The old
// text must survive under a new name, byte for byte, while the new record takes the usual place.
TEST_F(RelocationRecords, AnUndecodableFileIsSetAsideBeforeTheNextSave) {
    writeText(store + "/relocations.json", "[{\"id\": \"mended by hand\"");
    const auto r = sampleRecord(home + "/.npm", "/media/Backup/.npm");
    Relocation::saveRecords({r});
    ASSERT_EQ(Relocation::loadRecords().size(), 1u);
    int aside = 0;
    // The name ends in a part that depends on the time of the save, so the copy is found by its
    // prefix; rfind with position 0 matches at the start of the name alone.
    for (const auto& e : fs::directory_iterator(store))
        if (e.path().filename().string().rfind("relocations.json.unreadable-", 0) == 0) {
            ++aside;
            EXPECT_EQ(readText(e.path().string()), "[{\"id\": \"mended by hand\"");
        }
    // One save of one damaged file leaves one copy, not several.
    EXPECT_EQ(aside, 1);
}

// Copies set aside earlier in the same second, by this program or another, are never replaced.
TEST_F(RelocationRecords, EarlierCopiesOfTheSameSecondStay) {
    const std::string file = store + "/relocations.json";
    // An earlier copy under every name the coming minutes could give.
    const auto first = static_cast<long long>(std::floor(support::Date::now().secondsSince1970)) - 1;
    for (long long s = first; s < first + 300; ++s)
        writeText(file + ".unreadable-" + std::to_string(s), "earlier " + std::to_string(s));
    // The first text is not JSON at all, the second is valid JSON whose record lacks its fields.
    // Both saves may fall in the same second, so their copies must also avoid each other.
    const std::string damaged[] = {"[{\"id\": \"mended by hand\"", "[{}]"};
    for (const auto& text : damaged) {
        // On the second pass this overwrites the good file left by the first save, so each save
        // starts from a damaged file.
        writeText(file, text);
        Relocation::saveRecords({sampleRecord(home + "/.npm", "/media/Backup/.npm")});
    }
    ASSERT_EQ(Relocation::loadRecords().size(), 1u);
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(store)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("relocations.json.unreadable-", 0) != 0) continue;
        const std::string text = readText(e.path().string());
        // What follows the prefix tells the copies apart. Digits alone are a name planted above,
        // which must still hold its own text; a further hyphen marks a name chosen because the
        // plain one was taken.
        const std::string seconds = name.substr(std::string("relocations.json.unreadable-").size());
        if (seconds.find('-') == std::string::npos)
            EXPECT_EQ(text, "earlier " + seconds);
        else
            kept.push_back(text);
    }
    // A directory is listed in no fixed order, so the texts are sorted before comparing. The
    // cut-off text comes first because a quote sorts before a closing brace.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"[{\"id\": \"mended by hand\"", "[{}]"}));
}

// The override replaces the usual path completely: a save that cannot use it writes nothing to
// relocations.json in the store instead.
TEST_F(RelocationRecords, AnOverridingFileCountsEvenEmptyAndItsFolderIsNeverMade) {
    const std::string file = root + "/elsewhere/moves.json";
    ::setenv("VELKO_RELOCATIONS_FILE", file.c_str(), 1);
    EXPECT_EQ(Relocation::recordsFile(), file);
    Relocation::saveRecords({sampleRecord(home + "/.npm", "/media/x")});
    // The override's parent folder does not exist yet, so the save fails quietly and does not
    // create it. A path on a disk that is not attached must not turn into a plain folder.
    EXPECT_FALSE(fs::exists(root + "/elsewhere"));
    EXPECT_TRUE(fs::is_directory(store));
    EXPECT_TRUE(Relocation::loadRecords().empty());

    // With the folder made by hand, the same call succeeds, which shows that the missing parent
    // was the one obstacle.
    fs::create_directories(root + "/elsewhere");
    Relocation::saveRecords({sampleRecord(home + "/.npm", "/media/x")});
    EXPECT_EQ(Relocation::loadRecords().size(), 1u);
    EXPECT_FALSE(fs::exists(store + "/relocations.json"));

    ::setenv("VELKO_RELOCATIONS_FILE", "", 1);
    // The optional keeps "set but empty" apart from "not set". Treating the two alike would bring
    // back the default file, which the checks below rule out.
    EXPECT_EQ(Relocation::recordsFileOverride(), std::optional<std::string>(""));
    Relocation::saveRecords({sampleRecord(home + "/.npm", "/media/x")});
    EXPECT_TRUE(Relocation::loadRecords().empty());
    EXPECT_FALSE(fs::exists(store + "/relocations.json"));
}

// ---- candidates ----

class RelocationCandidates : public RelocationRecords {
protected:
    // The base set-up runs first because root, used for the path of du.txt, comes from it.
    void SetUp() override {
        RelocationRecords::SetUp();
        ::setenv("RELOCATION_DU_SIZES", (root + "/du.txt").c_str(), 1);
        support::tools::setPath("du", testsupport::testBinDir() + "/relocation/du");
    }
    void TearDown() override {
        support::tools::resetPaths();
        ::unsetenv("RELOCATION_DU_SIZES");
        RelocationRecords::TearDown();
    }
    // Makes a folder below home, parents included, and returns its full path so that it can be
    // passed straight on to size.
    std::string folder(const std::string& relative) {
        fs::create_directories(home + "/" + relative);
        return home + "/" + relative;
    }
};

// Sizes are given in units of 1024 bytes and sit on both sides of 200,000,000 bytes: 195313 gives
// 200000512 and is offered, 195312 gives 199999488 and is not.
TEST_F(RelocationCandidates, BigOrUnmeasuredTableFoldersBiggestFirstLinksAndMovedOnesLeftOut) {
    std::string sizes;
    // Adds one line of the form "195313 /path" for the replaced du to answer from.
    auto size = [&](const std::string& path, long long kb) { sizes += std::to_string(kb) + " " + path + "\n"; };
    size(folder("Library/Developer/Xcode/DerivedData"), 195313);  // 200000512 bytes
    size(folder("Library/Developer/Xcode/Archives"), 195312);     // 199999488 bytes
    size(folder("Library/Developer/Xcode/iOS DeviceSupport"), 400000);
    size(folder(".cache/huggingface"), 400000);
    folder(".npm");  // no size reading
    size(folder("Library/Caches/pip"), 900000);
    size(folder("Library/Caches/Yarn"), 900000);
    // The cache is a link to a folder elsewhere, so moving it would free nothing at this place. It
    // is left out, although the target is a real folder.
    fs::create_directories(root + "/real-go");
    fs::create_directory_symlink(root + "/real-go", home + "/Library/Caches/go-build");
    size(folder("Library/Caches/Homebrew"), 900000);
    // Homebrew has a size as large as the biggest rows, so its record is what keeps it out of the
    // list.
    Relocation::saveRecords({sampleRecord(home + "/Library/Caches/Homebrew", "/media/x")});
    writeText(root + "/du.txt", sizes);

    std::vector<std::pair<std::string, std::optional<std::int64_t>>> got;
    // Ids and sizes are compared in order: largest first, with the unmeasured npm folder last. It
    // stays in the list with no size, since an unknown size is not the same as a small one.
    for (const auto& c : Relocation::candidates(home, 30)) got.emplace_back(c.id, c.bytes);
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> expected = {
        {"pip-cache", 921600000},          {"yarn-cache", 921600000},  {"ios-device-support", 409600000},
        {"huggingface-models", 409600000}, {"xcode-derived-data", 200000512}, {"npm-cache", std::nullopt},
    };
    EXPECT_EQ(got, expected);
}

TEST_F(RelocationCandidates, AnEmptyHomeHasNone) { EXPECT_TRUE(Relocation::candidates(home, 30).empty()); }

// Checks the reason given for refusing a folder, where no value means it may be moved. Several
// rules can fit one path, so the expected text also fixes which of them wins.
TEST_F(RelocationCandidates, FolderTest) {
    folder("Pictures/Photos Library.photoslibrary/originals");
    folder("Library/Caches/pip");
    // This folder inside the iCloud container is what marks ~/Documents as synced. There is no
    // Desktop beside it, so ~/Desktop/Notes stays movable.
    folder("Library/Mobile Documents/com~apple~CloudDocs/Documents");
    folder("Library/CloudStorage/Drive/x");
    folder("Documents/Work");
    folder("Desktop/Notes");
    folder("Music/Tools.APP/Contents");
    folder("projects/big");
    // Shares its first letters with the moved .npm but is another folder. It must be allowed, so
    // paths are compared by whole components and not as plain text.
    folder(".npm2");
    folder(".npm/_cacache");
    fs::create_directory_symlink(root, home + "/linked");
    writeText(home + "/file.txt", "x");
    // Desktop is not synced, Documents is.
    Relocation::saveRecords({sampleRecord(home + "/.npm", "/media/x")});

    // The path home + "x/y" starts with the same text as home but lies outside it, and gets that
    // reason although it does not exist, so the home check comes before the folder check. A
    // trailing slash and ".." are resolved before the rules apply, and the bundle rule also covers
    // folders within a bundle and endings in capitals.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {home, "only folders inside your home folder"},
        {root, "only folders inside your home folder"},
        {home + "x/y", "only folders inside your home folder"},
        {home + "/missing", "not a folder (or already a link)"},
        {home + "/linked", "not a folder (or already a link)"},
        {home + "/file.txt", "not a folder (or already a link)"},
        {home + "/Pictures", "a main folder of your home: move what is inside it instead"},
        {home + "/Library/", "a main folder of your home: move what is inside it instead"},
        {home + "/Library/Caches", "app data in Library: programs expect it on the Mac"},
        {home + "/Library/Caches/pip", std::nullopt},
        {home + "/Library/Caches/../Caches/pip", std::nullopt},
        {home + "/Library/CloudStorage/Drive/x", "app data in Library: programs expect it on the Mac"},
        {home + "/Documents/Work", "synced with iCloud (Desktop and Documents in iCloud Drive)"},
        {home + "/Desktop/Notes", std::nullopt},
        {home + "/Pictures/Photos Library.photoslibrary", "a Photos, Music or app bundle: use that program's own way to move it"},
        {home + "/Pictures/Photos Library.photoslibrary/originals", "a Photos, Music or app bundle: use that program's own way to move it"},
        {home + "/Music/Tools.APP/Contents", "a Photos, Music or app bundle: use that program's own way to move it"},
        {home + "/projects/big", std::nullopt},
        {home + "/.npm/_cacache", "inside or around a folder already moved"},
        {home + "/.npm2", std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Relocation::checkFolder(path, home), expected);
    }
    // A folder around a moved one.
    Relocation::saveRecords({sampleRecord(home + "/projects/big/cache", "/media/x")});
    // The record's source was not created on disk, so the overlap is found from the paths alone.
    // This save also replaced the .npm record.
    EXPECT_EQ(Relocation::checkFolder(home + "/projects", home), "inside or around a folder already moved");
    // Cloud drives inside a folder that may be moved otherwise.
    folder("projects/Library/Mobile Documents");
    // Directly under ~/Library the app data reason wins, as the CloudStorage case above shows.
    // Placing the same folder names under projects lets the cloud reason appear.
    EXPECT_EQ(Relocation::checkFolder(home + "/projects/Library/Mobile Documents", home), "an iCloud or cloud drive folder");
}

// ---- disks ----

class RelocationDisks : public RelocationRecords {
protected:
    void SetUp() override {
        RelocationRecords::SetUp();
        host = std::make_shared<platform::SimHostStatistics>();
        ReadingSources::setHostStatistics(host);
        // The function captures this fixture, so TearDown has to remove it before the fixture is
        // destroyed; otherwise later lookups would use a dead object.
        Relocation::detail::setFileSystemTypeForTesting([this](const std::string& path) {
            auto it = types.find(path);
            return it == types.end() ? std::string("ext4") : it->second;
        });
    }
    void TearDown() override {
        Relocation::detail::setFileSystemTypeForTesting(nullptr);
        ReadingSources::setHostStatistics(nullptr);
        ::unsetenv("VELKO_MOVE_ALLOW_IMAGES");
        RelocationRecords::TearDown();
    }
    // Describes an external, non-startup volume, so a test changes just the property it is about.
    // The folder is really created, because the disk checks look inside it.
    platform::VolumeInfo volume(const std::string& name, std::string format = "ext4") {
        platform::VolumeInfo v;
        v.path = root + "/" + name;
        fs::create_directories(v.path);
        v.name = name;
        v.totalBytes = 100LL << 30;
        // One byte is far below what the real file system under the folder reports, which lets the
        // free space test tell the two sources apart.
        v.availableBytes = 1;
        v.isRootFileSystem = false;
        v.isInternal = false;
        v.format = format;
        return v;
    }
    // Shared with the reading sources, so volumes assigned here after SetUp are the ones the code
    // under test sees.
    std::shared_ptr<platform::SimHostStatistics> host;
    // File system types by volume path; a path not listed counts as ext4, which raises no problem.
    std::map<std::string, std::string> types;
};

// The startup and internal volumes are dropped altogether, while unsuitable external ones stay in
// the list with a reason. The rest are sorted by name with capitals first, so "time machine lower"
// ends up last.
TEST_F(RelocationDisks, ExternalVolumesOnlyEachWithItsProblem) {
    auto startup = volume("Startup");
    startup.isRootFileSystem = true;
    auto internal = volume("Internal");
    internal.isInternal = true;
    // The type decides that the disk is unsuitable and the volume's own format name is used in the
    // message. With an empty format, as for Raw, the message falls back to the type, "exfat".
    auto fat = volume("Stick", "MS-DOS FAT32");
    types[fat.path] = "vfat";
    auto unnamed = volume("Raw", "");
    types[unnamed.path] = "exfat";
    auto backupdb = volume("Archive");
    // A Time Machine disk is known by this folder, by the marker file on Spare or by its name; one
    // sign is enough.
    fs::create_directories(backupdb.path + "/Backups.backupdb");
    auto supported = volume("Spare");
    writeText(supported.path + "/.com.apple.TimeMachine.supported", "");
    host->volumes = {startup, internal, fat, unnamed, backupdb, supported, volume("Time Machine Backups"),
                     volume("time machine lower"), volume("Backup")};

    std::vector<std::pair<std::string, std::optional<std::string>>> got;
    for (const auto& d : Relocation::disks()) got.emplace_back(d.name, d.problem);
    const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
        {"Archive", "a Time Machine disk"},
        {"Backup", std::nullopt},
        {"Raw", "exfat: permissions and links are lost there; format the disk as APFS"},
        {"Spare", "a Time Machine disk"},
        {"Stick", "MS-DOS FAT32: permissions and links are lost there; format the disk as APFS"},
        {"Time Machine Backups", "a Time Machine disk"},
        {"time machine lower", std::nullopt},
    };
    EXPECT_EQ(got, expected);
}

// Takes the larger of two readings and does not go below zero.
TEST_F(RelocationDisks, FreeBytesAreTheLargerOfTheVolumeListAndStatfs) {
    auto v = DiskUsage::readVolume(volume("Backup"));
    ASSERT_TRUE(v);
    auto disk = Relocation::checkDisk(*v);
    // The list says 1 byte, so a larger result must come from statfs on the real folder.
    EXPECT_GT(disk.freeBytes, 1);
    // Now the list's figure, 2 to the power 60, is the larger one and is returned unchanged.
    v->freeBytes = 1LL << 60;
    EXPECT_EQ(Relocation::checkDisk(*v).freeBytes, 1LL << 60);
    // A missing path gives no usable statfs reading, which leaves -5 from the list, and that is
    // raised to 0.
    v->path = root + "/missing";
    v->freeBytes = -5;
    EXPECT_EQ(Relocation::checkDisk(*v).freeBytes, 0);
}

// Builds a small sysfs tree in which dev/block maps major:minor numbers to device folders, as
// Linux does. Both flags can come from a device underneath the one asked about.
TEST_F(RelocationDisks, LoopAndCryptDevicesFromSysfs) {
    const std::string sys = root + "/sys";
    auto dir = [&](const std::string& rel) {
        fs::create_directories(sys + "/" + rel);
        return sys + "/" + rel;
    };
    writeText(dir("devices/loop0/loop") + "/backing_file", "/home/u/disk.img\n");
    // The partition has no backing file of its own; its image flag has to be found in the parent
    // folder, loop0.
    dir("devices/loop0/loop0p1");
    writeText(sys + "/devices/loop0/loop0p1/partition", "1\n");
    writeText(dir("devices/dm-0/dm") + "/uuid", "CRYPT-LUKS2-abc-luks\n");
    // This LVM device is not encrypted by its own uuid. It counts as encrypted because its slaves
    // folder links to dm-0, whose uuid begins with CRYPT.
    writeText(dir("devices/dm-1/dm") + "/uuid", "LVM-xyz\n");
    fs::create_directories(sys + "/devices/dm-1/slaves");
    // Relative targets are resolved from the folder holding the link, so this one leads from
    // dm-1/slaves up to devices and into dm-0.
    fs::create_directory_symlink("../../dm-0", sys + "/devices/dm-1/slaves/dm-0");
    dir("devices/sda");
    dir("dev/block");
    fs::create_directory_symlink("../../devices/loop0", sys + "/dev/block/7:0");
    fs::create_directory_symlink("../../devices/loop0/loop0p1", sys + "/dev/block/259:0");
    fs::create_directory_symlink("../../devices/dm-0", sys + "/dev/block/253:0");
    fs::create_directory_symlink("../../devices/dm-1", sys + "/dev/block/253:1");
    fs::create_directory_symlink("../../devices/sda", sys + "/dev/block/8:0");

    auto flags = [&](unsigned major, unsigned minor) {
        auto f = Relocation::detail::deviceFlags(sys, major, minor);
        return std::make_pair(f.image, f.encrypted);
    };
    EXPECT_EQ(flags(7, 0), std::make_pair(true, false));
    EXPECT_EQ(flags(259, 0), std::make_pair(true, false));
    EXPECT_EQ(flags(253, 0), std::make_pair(false, true));
    EXPECT_EQ(flags(253, 1), std::make_pair(false, true));
    EXPECT_EQ(flags(8, 0), std::make_pair(false, false));
    // A number without an entry in dev/block gives neither flag and no failure.
    EXPECT_EQ(flags(0, 99), std::make_pair(false, false));
}

// Values may be bare, in single quotes or in double quotes with backslash escapes. An empty value
// or a commented line counts as no name.
TEST(RelocationComputerName, PrettyHostnameFromMachineInfo) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"PRETTY_HOSTNAME=Studio\n", "Studio"},
        {"CHASSIS=desktop\nPRETTY_HOSTNAME=\"Anna's \\\"Box\\\"\"\n", "Anna's \"Box\""},
        {"PRETTY_HOSTNAME='a b'\nDEPLOYMENT=x\n", "a b"},
        {"PRETTY_HOSTNAME=\n", std::nullopt},
        {"# PRETTY_HOSTNAME=old\nICON_NAME=computer\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(Relocation::detail::prettyHostname(text), expected) << text;
    // This asks the machine running the test, so no exact name can be expected. A slash is ruled
    // out because it would split the name into two parts of a path.
    const auto name = Relocation::computerName();
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find('/'), std::string::npos);
}

// ---- suggestions ----

class RelocationSuggestions : public testsupport::TempHome {};

// Follows a suggestion from pending to answered through the files in moves/pending and moves/done.
TEST_F(RelocationSuggestions, PendingUntilAnsweredThenFoundInItsAnsweredForm) {
    // The quarter second is kept, unlike in relocation records: dates here are stored as a number
    // of seconds since 2001.
    auto first = Relocation::Suggestion::make({"npm-cache", "pip-cache"}, "the disk is almost full",
                                              support::Date::fromSecondsSince2001(800000000.25));
    EXPECT_EQ(first.status, "pending");
    EXPECT_TRUE(first.moved.empty());
    // 36 characters is the length of a UUID in text form, 32 hex digits and 4 hyphens.
    EXPECT_EQ(first.id.size(), 36u);
    // Saved second but created earlier, so its first place in the list below shows sorting by
    // creation time and not by saving order.
    auto older = Relocation::Suggestion::make({"xcode-derived-data"}, "older", support::Date::fromSecondsSince2001(700000000));
    Relocation::saveSuggestion(first);
    Relocation::saveSuggestion(older);

    auto j = support::json::parse(readText(store + "/moves/pending/" + first.id + ".json"));
    EXPECT_EQ(j["created"], 800000000.25);
    EXPECT_FALSE(j.contains("answeredAt"));
    EXPECT_EQ(readText(store + "/moves/pending/" + first.id + ".json").find('\n'), std::string::npos);

    // This file and the next hold a valid suggestion, so their names alone keep them out: the
    // ending must be .json in small letters.
    writeText(store + "/moves/pending/upper.JSON", *Relocation::encodeSuggestion(first));
    writeText(store + "/moves/pending/plain.txt", *Relocation::encodeSuggestion(first));
    writeText(store + "/moves/pending/broken.json", "{\"id\":\"x\"}");
    // A date written as text is refused, though the rest of the suggestion is valid. The new id
    // keeps it distinct from the first one.
    auto textDate = j;
    textDate["created"] = "2026-01-01T00:00:00Z";
    textDate["id"] = "text-date";
    writeText(store + "/moves/pending/text-date.json", textDate.dump());
    // Four unusable files lie beside the two good ones and are skipped one by one; unlike in the
    // records file, one flaw does not empty the list.
    EXPECT_EQ(Relocation::pendingSuggestions(), (std::vector<Relocation::Suggestion>{older, first}));

    auto answered = first;
    answered.status = "accepted";
    answered.moved = {"npm-cache"};
    answered.answeredAt = support::Date::fromSecondsSince2001(800000100);
    // Finishing takes the suggestion off the pending list, yet it can still be found by its id,
    // now with its status, moved folders and answer time.
    Relocation::finishSuggestion(answered);
    EXPECT_EQ(Relocation::pendingSuggestions(), (std::vector<Relocation::Suggestion>{older}));
    EXPECT_EQ(Relocation::findSuggestion(first.id), answered);
    EXPECT_EQ(Relocation::findSuggestion(older.id), older);
    EXPECT_FALSE(Relocation::findSuggestion("nowhere"));

    // A done file that does not decode lets the pending one answer.
    writeText(store + "/moves/done/" + older.id + ".json", "{");
    EXPECT_EQ(Relocation::findSuggestion(older.id), older);
}

// The id becomes part of a file name, so one containing a path separator is refused when saving,
// finishing and finding.
TEST_F(RelocationSuggestions, AnIdThatCannotBeAFileNameWritesAndFindsNothing) {
    auto s = Relocation::Suggestion::make({"npm-cache"}, "r");
    s.id = "../escape";
    Relocation::saveSuggestion(s);
    Relocation::finishSuggestion(s);
    // From both moves/pending and moves/done, "../escape.json" would lead to this same path, so
    // one check covers both writes.
    EXPECT_FALSE(fs::exists(store + "/moves/escape.json"));
    EXPECT_FALSE(Relocation::findSuggestion("../escape"));
}

}  // namespace
