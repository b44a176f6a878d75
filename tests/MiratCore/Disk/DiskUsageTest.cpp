/*
 * Checks the records and rules that a disk scan rests on, without walking a disk. Reports and
 * actions go through JSON and back, and broken texts must be refused. Volumes are built from
 * platform values, either passed straight to readVolume or listed through a simulated host that
 * the fixture installs and removes again. The access tests settle which folders count as protected
 * under which permission, and the key that names such a permission. The last test updates and
 * cancels one Progress from two threads.
 */
#include "MiratCore/Disk/DiskUsage.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "MiratCore/Processes/ReadingSources.hpp"
#include "Support/Json.hpp"
#include "sim/DiskAccessSim.hpp"
#include "sim/HostStatisticsSim.hpp"

namespace {

using namespace mirat::DiskUsage;
using support::json::decode;
using support::json::encodeValue;
using support::json::Json;

// Decimal, unlike the powers of two used for file sizes below. The LL makes the multiplication
// 64-bit, so that factors such as 1000 * GB fit.
constexpr std::int64_t GB = 1000LL * 1000 * 1000;

// Gives the message of the failed decoding. Input that is accepted yields "no error", so a test
// expecting a message fails visibly and does not pass by chance.
std::string errorOf(const std::string& text) {
    try {
        decode<Action>(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// Holds both states of the optional lock, absent on the root and on Library and set on Desktop,
// and non-ASCII text, so that one round trip covers them all.
Report sampleReport() {
    Report r;
    r.volume = {"/", "Macintosh HD", 1000, 400, 50, true, true, "APFS"};
    Node child{"Library", "/Users/me/Library", 2 << 20, 3, {}, std::nullopt, true, 10};
    Node locked{"Desktop", "/Users/me/Desktop", 0, 0, {}, Lock::privacy, true, 0};
    r.root = {"/Users/me", "/Users/me", 3 << 20, 5, {child, locked}, std::nullopt, true, 20};
    r.bigFiles = {{"/Users/me/a.iso", 300 << 20, support::Date::fromSecondsSince1970(1700000000)}};
    r.advice = {{"/Users/me/Library", "Library", 2 << 20,
                 Kind{Safety::review, "Cache", "Кэш", "Delete", "Удалить", Action::reveal("/Users/me/Library")}}};
    r.skipped = {locked};
    r.fullDiskAccess = false;
    r.date = support::Date::fromSecondsSince1970(1700000100);
    r.seconds = 1.5;
    r.complete = true;
    r.recent = {{"/Users/me/Library", "Library", 1 << 20}};
    r.recentSince = support::Date::fromSecondsSince1970(1699000000);
    r.accessKey = "-+user";
    return r;
}

TEST(DiskUsageRecords, ReportRoundTripsWithOptionalMembersLeftOut) {
    const Report r = sampleReport();
    const std::string text = *encodeValue(r);
    EXPECT_EQ(decode<Report>(text), r);
    const Json j = Json::parse(text);
    // An empty optional is left out of the object and not written as null.
    EXPECT_FALSE(j["root"].contains("lock"));
    EXPECT_EQ(j["root"]["children"][1]["lock"], "privacy");
    // An action is an object with its case as the only key; the case's argument sits under "_0".
    EXPECT_EQ(j["advice"][0]["kind"]["action"], Json::parse(R"({"reveal":{"_0":"/Users/me/Library"}})"));

    Json without = j;
    // Leaving out an optional member decodes to an empty value, while each of the three members
    // tried next is required.
    without.erase("recentSince");
    EXPECT_FALSE(decode<Report>(without.dump()).recentSince);
    for (const char* required : {"accessKey", "recent", "volume"}) {
        // Starts from the full record each time, so exactly one member is missing per try.
        Json missing = j;
        missing.erase(required);
        EXPECT_THROW(decode<Report>(missing.dump()), support::Error) << required;
    }
    Json noAccess = j;
    noAccess["skipped"][0]["lock"] = "noAccess";
    EXPECT_EQ(decode<Report>(noAccess.dump()).skipped[0].lock, Lock::noAccess);
    // An unknown lock name must fail the decoding; read as an empty lock, it would make a locked
    // folder look readable.
    noAccess["skipped"][0]["lock"] = "denied";
    EXPECT_THROW(decode<Report>(noAccess.dump()), support::Error);
}

TEST(DiskUsageRecords, ActionReadsExactlyOneCase) {
    struct Case {
        const char* json;
        Action expected;
    };
    const Case good[] = {
        {R"({"none":{}})", Action::none()},
        {R"({"cleanup":{}})", Action::cleanup()},
        {R"({"reveal":{"_0":"/x"},"other":1})", Action::reveal("/x")},
        {R"({"uninstall":{"_0":"com.example.app"}})", Action::uninstall("com.example.app")},
        {R"({"settings":{"_0":"x-apple.systempreferences:com.apple.preference.security"}})",
         Action::settings("x-apple.systempreferences:com.apple.preference.security")},
    };
    // The unknown key "other" beside "reveal" does no harm, since only keys that name a case are
    // counted.
    for (const auto& c : good) {
        EXPECT_EQ(decode<Action>(c.json), c.expected) << c.json;
        EXPECT_EQ(decode<Action>(*encodeValue(c.expected)), c.expected) << c.json;
    }
    // No known case, two known cases, and an unknown key alone, which counts as none: all three
    // give the same message.
    for (const char* bad : {R"({})", R"({"none":{},"cleanup":{}})", R"({"other":{}})"})
        EXPECT_EQ(errorOf(bad), "Invalid number of keys found, expected one.") << bad;
    // Here exactly one case is named but its content is missing or of the wrong type, so only the
    // throw is checked and not the text.
    for (const char* bad : {R"({"reveal":{}})", R"({"reveal":{"_0":5}})", R"({"none":1})"})
        EXPECT_THROW(decode<Action>(bad), support::Error) << bad;
    EXPECT_EQ(*encodeValue(Action::cleanup()), R"({"cleanup":{}})");
}

TEST(DiskUsageRecords, SafetyOrderAndSpecificKinds) {
    EXPECT_LT(Safety::safe, Safety::review);
    EXPECT_LT(Safety::review, Safety::keep);
    EXPECT_EQ(decode<Safety>(R"("keep")"), Safety::keep);
    // Names are matched with their case.
    EXPECT_THROW(decode<Safety>(R"("Keep")"), support::Error);

    Kind k;
    for (const char* generic : {"Your files", "App data (sandboxed apps)",
                                "Database or library of an app (DEVONthink, Lightroom, Final Cut…)"}) {
        k.what = generic;
        EXPECT_FALSE(k.isSpecific()) << generic;
    }
    // Generic texts are matched as whole strings: a trailing space or a small first letter already
    // makes a text count as specific.
    for (const char* specific : {"Your files ", "your files", "Xcode DerivedData"}) {
        k.what = specific;
        EXPECT_TRUE(k.isSpecific()) << specific;
    }
}

TEST(DiskUsageVolumes, ReadVolumeFromPlatformValues) {
    // The name, format, root and internal flags are left unset, so the checks below show what
    // readVolume falls back to.
    platform::VolumeInfo base;
    base.path = "/Volumes/Data";
    base.totalBytes = 1000 * GB;
    base.availableForImportantUsage = 500 * GB;
    base.availableBytes = 450 * GB;

    auto v = readVolume(base);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->freeBytes, 500 * GB);
    // Purgeable is what the system could free for important use beyond what is free now: 500 - 450
    // = 50 GB.
    EXPECT_EQ(v->purgeableBytes, 50 * GB);
    // Without a name the last component of the mount path is used.
    EXPECT_EQ(v->name, "Data");
    EXPECT_FALSE(v->isStartup);
    EXPECT_FALSE(v->isInternal);  // follows isStartup when not given
    EXPECT_EQ(v->format, "");

    auto noImportant = base;
    noImportant.availableForImportantUsage.reset();
    EXPECT_EQ(readVolume(noImportant)->freeBytes, 450 * GB);
    // Without the important-usage figure, free space is the plain 450 GB and nothing is known to
    // be purgeable.
    EXPECT_EQ(readVolume(noImportant)->purgeableBytes, 0);

    auto root = base;
    root.path = "/";
    root.name = "Macintosh HD";
    root.format = "ext4";
    EXPECT_TRUE(readVolume(root)->isStartup);
    EXPECT_TRUE(readVolume(root)->isInternal);
    EXPECT_EQ(readVolume(root)->name, "Macintosh HD");
    EXPECT_EQ(readVolume(root)->format, "ext4");
    // Until here the path "/" alone made this the startup volume. An explicit flag wins over the
    // path, and likewise an explicit isInternal over the value that follows isStartup.
    root.isRootFileSystem = false;
    root.isInternal = true;
    EXPECT_FALSE(readVolume(root)->isStartup);
    EXPECT_TRUE(readVolume(root)->isInternal);

    // Each copy differs from the usable base in one property, so each refusal has a single cause.
    auto network = base, readOnly = base, empty = base, noSize = base;
    network.isLocal = false;
    readOnly.isReadOnly = true;
    empty.totalBytes = 0;
    noSize.totalBytes.reset();
    for (const auto& none : {network, readOnly, empty, noSize}) EXPECT_FALSE(readVolume(none));

    Volume overfull{"/x", "x", 10, 20, 0, false, false, ""};
    // 10 - 20 would be negative; used space stops at 0. With 4 free it is 10 - 4 = 6.
    EXPECT_EQ(overfull.usedBytes(), 0);
    overfull.freeBytes = 4;
    EXPECT_EQ(overfull.usedBytes(), 6);
}

// Lets volumes() read its list from a simulated host, which TearDown uninstalls so that later
// tests do not see it.
class DiskUsageVolumeList : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_shared<platform::SimHostStatistics>();
        mirat::ReadingSources::setHostStatistics(host);
    }
    void TearDown() override { mirat::ReadingSources::setHostStatistics(nullptr); }

    // A volume that readVolume accepts: it has a size and is marked neither as remote nor as
    // read-only. Tests then spoil one property at a time.
    platform::VolumeInfo volume(const std::string& path, const std::string& name, bool root = false) {
        platform::VolumeInfo v;
        v.path = path;
        v.name = name;
        v.totalBytes = 100 * GB;
        v.availableBytes = 10 * GB;
        v.isRootFileSystem = root;
        return v;
    }
    std::shared_ptr<platform::SimHostStatistics> host;
};

TEST_F(DiskUsageVolumeList, StartupFirstThenByNameLeavingOutHiddenAndUnusable) {
    auto boot = volume("/boot/efi", "EFI");
    boot.isHidden = true;
    auto nas = volume("/mnt/nas", "NAS");
    nas.isLocal = false;
    host->volumes = {volume("/Volumes/archive", "archive"), boot, volume("/Volumes/Backup", "Backup"), nas,
                     volume("/", "Macintosh HD", true)};
    std::vector<std::string> names;
    for (const auto& v : volumes()) names.push_back(v.name);
    // Names sort by byte value, so the capital B of "Backup" comes before the small a of
    // "archive".
    EXPECT_EQ(names, (std::vector<std::string>{"Macintosh HD", "Backup", "archive"}));

    host->volumes = {volume("/b", "Zeta", true), volume("/a", "Alpha", true), volume("/c", "Beta")};
    names.clear();
    for (const auto& v : volumes()) names.push_back(v.name);
    // Two startup volumes are sorted by name between themselves, and both stay ahead of "Beta",
    // although it sorts before "Zeta".
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Zeta", "Beta"}));
}

TEST(DiskUsageVolumeOf, LongestMountPathThatHoldsThePath) {
    auto vol = [](std::string path, bool startup) { return Volume{path, path, 1, 0, 0, startup, false, ""}; };
    const std::vector<Volume> list{vol("/", true), vol("/Volumes/Data", false), vol("/Volumes/A", false),
                                   vol("/Volumes/A/B", false)};
    const std::pair<const char*, const char*> cases[] = {
        {"/Volumes/Data/Projects", "/Volumes/Data"},
        {"/Volumes/DataSet", "/"},
        {"/Volumes/Data", "/Volumes/Data"},
        {"/Volumes/A/B/c", "/Volumes/A/B"},
        {"/Volumes/A/Bc", "/Volumes/A"},
        {"/Users/me", "/"},
    };
    // A mount path holds a path only at a component boundary: "/Volumes/DataSet" begins with
    // "/Volumes/Data" but belongs to "/". Of several that fit, the longest wins, so
    // "/Volumes/A/B/c" goes to "/Volumes/A/B".
    for (const auto& [path, expected] : cases) EXPECT_EQ(volumeOf(path, list)->path, expected) << path;
    EXPECT_FALSE(volumeOf("/Volumes/Data", {}));
    // Without "/" in the list, a path may belong to no volume at all.
    EXPECT_FALSE(volumeOf("/elsewhere", {vol("/Volumes/Data", false)}));
}

TEST(DiskUsageAccess, ProtectedFoldersByPermission) {
    const std::string home = "/Users/me";
    const auto folders = protectedFolders(home);
    ASSERT_EQ(folders.size(), 8u);
    EXPECT_EQ(folders[4], "/Users/me/Library/Group Containers");

    const Access none{false, false, {}};
    for (const auto& f : folders) EXPECT_TRUE(isProtected(f, home, none)) << f;
    // Only the listed folders themselves match: not a parent, not a folder inside one, nor a path
    // that merely begins with the same letters.
    for (const char* open : {"/Users/me/Library", "/Users/me/Desktop/Projects", "/Users/me", "/Users/meDesktop"})
        EXPECT_FALSE(isProtected(open, home, none)) << open;

    const Access fda{true, false, {}};
    // Full disk access opens every listed folder but CloudStorage, which has to be among the
    // folders granted by name.
    for (const auto& f : folders) EXPECT_EQ(isProtected(f, home, fda), f == home + "/Library/CloudStorage") << f;
    const Access fdaCloud{true, false, {home + "/Library/CloudStorage"}};
    EXPECT_FALSE(isProtected(home + "/Library/CloudStorage", home, fdaCloud));

    const Access user{false, true, {home + "/Library/Mobile Documents"}};
    for (const auto& f : folders) {
        // The second flag opens the folders outside Library; those inside stay protected unless
        // named, as Mobile Documents is here.
        const bool expected = f.find("/Library/") != std::string::npos && f != home + "/Library/Mobile Documents";
        EXPECT_EQ(isProtected(f, home, user), expected) << f;
    }
    // A home written with a trailing slash matches nothing a walk meets.
    EXPECT_FALSE(isProtected("/Users/me/Desktop", "/Users/me/", none));
}

TEST(DiskUsageAccess, KeyNamesWhatCouldBeRead) {
    // The key is "fda" or "-", then "+user" if set, then the granted folders in byte order, which
    // puts "/B" before "/a". A fixed order gives equal permissions equal keys, which the
    // comparison of snapshots depends on.
    const std::pair<Access, std::string> cases[] = {
        {{true, false, {}}, "fda"},
        {{false, true, {}}, "-+user"},
        {{false, false, {}}, "-"},
        {{false, false, {"/Users/me/Desktop"}}, "-/Users/me/Desktop"},
        {{true, true, {"/b", "/a", "/B"}}, "fda+user/B,/a,/b"},
    };
    for (const auto& [access, key] : cases) EXPECT_EQ(access.key(), key);
}

TEST(DiskUsageAccess, FullDiskAccessComesFromTheInstalledProbe) {
    EXPECT_TRUE(hasFullDiskAccess());  // nothing installed: this machine's, where no folder is guarded
    auto probe = std::make_shared<platform::SimDiskAccess>(true);
    setDiskAccess(probe);
    EXPECT_TRUE(hasFullDiskAccess());
    // Changed through the shared pointer after installing: the answer must follow at once, so it
    // cannot be remembered from the call before.
    probe->granted = false;
    EXPECT_FALSE(hasFullDiskAccess());
    // The probe is shared by the whole process, so it is taken out again for the tests that
    // follow.
    setDiskAccess(nullptr);
    EXPECT_TRUE(hasFullDiskAccess());
}

TEST(DiskUsageProgress, UpdatesTogetherAndCancelsForGood) {
    Progress p;
    std::thread writer([&] {
        // Each update passes running totals, not amounts to add: the last one gives 1000 * 512 =
        // 512000 bytes and 1000 files.
        for (int i = 1; i <= 1000; ++i) p.update(i * 512, i, "/x/" + std::to_string(i));
    });
    // The cancel may land before, between or after the updates. The checks hold in each case,
    // because an update does not clear the flag and a cancel does not block later updates.
    std::thread canceller([&] { p.cancel(); });
    writer.join();
    canceller.join();
    EXPECT_EQ(p.bytes(), 512000);
    EXPECT_EQ(p.files(), 1000);
    EXPECT_EQ(p.path(), "/x/1000");
    EXPECT_TRUE(p.cancelled());
}

}  // namespace
