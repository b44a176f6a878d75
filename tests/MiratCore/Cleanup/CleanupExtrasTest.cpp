/*
 * Exercises the search for extra things to clean up: temporary files, logs, partial downloads,
 * Homebrew leftovers, device support, simulator runtimes, older app copies and old tool versions.
 * Fixture tests build real files under a temporary home, set their ages by hand and compare the
 * paths found. Outside tools are replaced by fakes, registered with useFake and fed through
 * answer, so a tool's result can appear only after both steps. Parsers and pickers run on plain
 * tables without files. The extraItems tests cover the step that joins the separate finds into
 * items with an id, paths, size and a reason to skip.
 */
#include "MiratCore/Cleanup/CleanupExtras.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "CleanupFixture.hpp"

namespace {

using namespace cleanuptest;
namespace Cleanup = mirat::Cleanup;
using Json = nlohmann::json;
using support::Date;
using Strings = std::vector<std::string>;

const double kDay = 86400.0;

class CleanupExtras : public CleanupHome {};

// ---- by age ----

TEST_F(CleanupExtras, TemporaryEntriesByAgeNameKindOwnerAndUse) {
    // Returns the top-level entry, not the file made: for "cache/a/b" the result is the cache
    // folder, because the search reports whole entries of the temporary folder.
    auto entry = [&](const std::string& name, double age) {
        makeFile(tmp + "/" + name);
        ageTree(tmp + "/" + fs::path(name).begin()->string(), age);
        return tmp + "/" + fs::path(name).begin()->string();
    };
    std::string oldFile = entry("old.txt", 4 * kDay);
    entry("young.txt", 2 * kDay);
    std::string oldFolder = entry("cache/a/b", 4 * kDay);
    entry("touched1/a", 4 * kDay);
    // Only the inner file becomes young while the folders above it keep their four days, so the
    // entry is spared only if the search looks inside.
    setAge(tmp + "/touched1/a", 3600);  // one level down
    entry("touched2/a/b", 4 * kDay);
    setAge(tmp + "/touched2/a/b", 3600);  // two levels down
    std::string deep = entry("deep/a/b/c", 4 * kDay);
    setAge(tmp + "/deep/a/b/c", 3600);  // three levels down: not seen
    // Nine days is well past the limit, so only their names can keep these three out of the
    // result.
    for (const char* hidden : {"com.apple.x", ".hidden", "TemporaryItems"}) entry(hidden, 9 * kDay);
    // A running program inside the folder spares the whole tool entry, and exe is spared by its
    // own path.
    std::string used = entry("tool/bin/run", 4 * kDay);
    std::string exe = entry("exe", 4 * kDay);
    // The link is left out by its kind, although the file it points to is itself listed.
    fs::create_symlink(oldFile, tmp + "/link");
    setAge(tmp + "/link", 9 * kDay);
    std::string theirs = entry("theirs", 9 * kDay);
    // Giving a file away needs root. Without it the entry stays ours and, being nine days old,
    // belongs in the expected list.
    bool chowned = ::lchown(theirs.c_str(), 65534, 65534) == 0;

    auto found = Cleanup::oldTemporaryFiles({used + "/bin/run", exe}, Date::now());
    Strings expected{oldFolder, deep, oldFile};
    if (!chowned) expected.push_back(theirs);
    // The result is compared as returned, so the search itself has to deliver its paths in sorted
    // order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
}

TEST_F(CleanupExtras, NewestLookStopsAfterFiveHundredEntries) {
    const std::string big = tmp + "/big";
    fs::create_directories(big);
    for (int i = 0; i < 501; ++i) makeFile(big + "/f" + std::to_string(i));
    // The file system decides the order of a listing, so the test asks for it instead of assuming
    // that f500 comes last.
    auto names = Cleanup::detail::listFolder(big).value();
    ageTree(big, 4 * kDay);
    setAge(big + "/" + names[500], 60);  // the 501st of the listing
    // Indexes 0 to 499 are the 500 entries looked at, all four days old, so the minute-old one at
    // index 500 goes unnoticed. The same age at index 499 is seen and spares the folder.
    EXPECT_EQ(Cleanup::oldTemporaryFiles({}, Date::now()), Strings{big});
    setAge(big + "/" + names[499], 60);
    EXPECT_TRUE(Cleanup::oldTemporaryFiles({}, Date::now()).empty());
}

TEST_F(CleanupExtras, OldLogsByAgeDepthPackagesAndCap) {
    const std::string logs = home + "/Library/Logs";
    auto log = [&](const std::string& rel, double age) {
        makeFile(logs + "/" + rel);
        setAge(logs + "/" + rel, age);
        return logs + "/" + rel;
    };
    std::string old = log("DiagnosticReports/a.crash", 31 * kDay);
    log("DiagnosticReports/b.crash", 29 * kDay);
    // Levels count from the logs folder: a, b, c and then d.log as the fourth, which is the
    // deepest one found.
    std::string level4 = log("a/b/c/d.log", 40 * kDay);
    log("a/b/c/d/e.log", 40 * kDay);  // level 5
    // Old enough and shallow enough, but nothing inside an .app folder is reported. The link below
    // is left out too, although its target is listed.
    log("Thing.app/x.log", 40 * kDay);
    fs::create_symlink(old, logs + "/link.log");
    EXPECT_EQ(Cleanup::oldLogs(Date::now()), (Strings{old, level4}));

    // With the two found above this makes 5102 candidates, so the result shows the cap and not the
    // number of files.
    for (int i = 0; i < 5100; ++i) log("many/" + std::to_string(i), 40 * kDay);
    EXPECT_EQ(Cleanup::oldLogs(Date::now()).size(), 5000u);
}

TEST_F(CleanupExtras, PartialDownloads) {
    const std::string dl = home + "/Downloads";
    struct Case {
        std::string name;
        double age;
        bool listed;
    };
    // Both the ending and the age must fit. The upper-case .PART shows that case is ignored, half
    // a day is too young, and a finished archive is left alone even after nine days.
    const Case cases[] = {
        {"movie.mp4.crdownload", 2 * kDay, true}, {"archive.zip.PART", 2 * kDay, true},
        {"x.opdownload", 2 * kDay, true},         {"y.partial", 2 * kDay, true},
        {"movie2.crdownload", 0.5 * kDay, false}, {"archive.zip", 9 * kDay, false},
    };
    Strings expected;
    for (const auto& c : cases) {
        makeFile(dl + "/" + c.name);
        setAge(dl + "/" + c.name, c.age);
        if (c.listed) expected.push_back(dl + "/" + c.name);
    }
    // This partial download is a folder and is listed as one entry, so the search must not limit
    // itself to plain files.
    fs::create_directories(dl + "/report.pdf.download");
    setAge(dl + "/report.pdf.download", 2 * kDay);
    expected.push_back(dl + "/report.pdf.download");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Cleanup::partialDownloads(Date::now()), expected);

    // Downloads on another disk, reached through a link: refused.
    fs::rename(dl, root + "/otherdisk");
    fs::create_symlink(root + "/otherdisk", dl);
    EXPECT_TRUE(Cleanup::partialDownloads(Date::now()).empty());
}

// ---- Homebrew ----

TEST(CleanupBrew, EstimateTexts) {
    struct Case {
        const char* text;
        std::int64_t bytes;
    };
    // Units are powers of 1000, so 4.5MB is 4500000. Malformed numbers such as 1.2.3 and a missing
    // "approximately" give 0. 9999999999TB would be about 10^22, beyond the 64-bit maximum of
    // about 9.2 * 10^18, so it is held there. Of two estimates the first counts.
    const Case cases[] = {
        {"would free approximately 4.5MB of disk space", 4500000},
        {"approximately 1.2GB", 1200000000},
        {"approximately 2KB", 2000},
        {"approximately 512B", 512},
        {"approximately 3TB", 3000000000000},
        {"approximately 1.2.3GB", 0},
        {"approximately .B", 0},
        {"about 4MB", 0},
        {"approximately 9999999999TB", INT64_MAX},
        {"approximately 1MB then approximately 2GB", 1000000},
    };
    for (const auto& c : cases) EXPECT_EQ(Cleanup::brewEstimate(c.text), c.bytes) << c.text;
}

TEST(CleanupBrew, DryRunLines) {
    // A line counts only if it starts exactly with "Would remove: ", which rules out the indented
    // and the lower-case one. The bracket with the size is cut from the path.
    auto r = Cleanup::parseBrewDryRun(
        "Would remove: /opt/homebrew/Cellar/a/1.0 (10 files, 1.5MB)\n"
        "  Would remove: /indented (1B)\n"
        "would remove: /lower\n"
        "Would remove: /Users/me/Library/Caches/Homebrew/b--2.0.tar.gz (3MB)\n"
        "\n"
        "This operation would free approximately 4.5MB of disk space.\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, (Strings{"/opt/homebrew/Cellar/a/1.0", "/Users/me/Library/Caches/Homebrew/b--2.0.tar.gz"}));
    EXPECT_EQ(r->second, 4500000);
    // With no bracket the whole rest of the line is the path, space included, and a missing
    // estimate reads as 0.
    r = Cleanup::parseBrewDryRun("Would remove: /a b");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, Strings{"/a b"});
    EXPECT_EQ(r->second, 0);
    // An estimate without a single path is no result at all, unlike paths without an estimate.
    EXPECT_FALSE(Cleanup::parseBrewDryRun("approximately 4MB\n"));
}

TEST_F(CleanupExtras, BrewIsFoundInOrderAndItsFailuresGiveNothing) {
    EXPECT_FALSE(Cleanup::brewPath());
    EXPECT_FALSE(Cleanup::brewDryRun());
    // No call was logged, so without a path the dry run gives up before starting anything.
    EXPECT_FALSE(fs::exists(fixture + "/brew.calls"));

    // Homebrew's shared prefix on Linux comes last.
    useFake("brew-linux", "brew");
    EXPECT_EQ(Cleanup::brewPath(), fake("brew"));
    // Points the Linux entry at a missing file so that it cannot supply the answers that follow.
    support::tools::setPath("brew-linux", root + "/missing/brew-linux");

    // The first path exists but cannot be run: the second is used.
    makeFile(root + "/opt/brew");
    fs::permissions(root + "/opt/brew", fs::perms::owner_read);
    support::tools::setPath("brew-opt", root + "/opt/brew");
    useFake("brew-local", "brew");
    // The expectation holds only where the system really refuses to run the file, so the test asks
    // the system first.
    if (::access((root + "/opt/brew").c_str(), X_OK) != 0) {
        EXPECT_EQ(Cleanup::brewPath(), fake("brew"));
    }
    useFake("brew-opt", "brew");

    answer("brew.txt", "Would remove: /x (1B)\nThis would free approximately 2KB.\n");
    auto r = Cleanup::brewDryRun();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, Strings{"/x"});
    // The 2000 comes from the 2KB estimate, not from the 1B in the path's bracket.
    EXPECT_EQ(r->second, 2000);
    // A single logged line shows that the brewPath calls above started nothing and that the dry
    // run started brew once.
    EXPECT_EQ(testsupport::readText(fixture + "/brew.calls"), "cleanup --prune=all -n 11\n");

    // The fake's text is still in place, so it is the failing exit status alone that discards the
    // result.
    answer("brew.status", "1");
    EXPECT_FALSE(Cleanup::brewDryRun());
}

// ---- device support and runtimes ----

TEST(CleanupDeviceSupport, KeepsTheTwoNewestMinorVersions) {
    struct Case {
        Strings names;
        Strings old;
    };
    // Patch releases and builds share a minor version: 17.4 and 17.4.1 count once, so 17.3 is the
    // second one kept and 16.7 goes. Likewise two builds of 17.5 leave room for 17.4. Two minor
    // versions are both kept, however far apart. A device name before the version is skipped over,
    // and names without a version are never reported.
    const Case cases[] = {
        {{"17.4 (21E219)", "17.4.1 (21E236)", "17.3 (21D50)", "16.7 (20H19)"}, {"16.7 (20H19)"}},
        {{"17.5 (a)", "17.5 (b)", "17.4 (c)", "17.2 (d)"}, {"17.2 (d)"}},
        {{"17.4", "16.1"}, {}},
        {{"Watch6,1 10.4 (21T216)", "Watch6,1 10.3", "Watch6,1 9.0", "README", ".DS_Store"}, {"Watch6,1 9.0"}},
    };
    for (const auto& c : cases) {
        auto old = Cleanup::oldDeviceSupportNames(c.names);
        std::sort(old.begin(), old.end());
        EXPECT_EQ(old, c.old) << c.names[0];
    }
}

TEST_F(CleanupExtras, DeviceSupportFoldersAcrossPlatforms) {
    const std::string x = home + "/Library/Developer/Xcode/";
    // Each platform keeps its own two newest. Counted together, 17.4 and 17.3 would push out every
    // watchOS folder.
    for (const char* v : {"17.4", "17.3", "16.7"}) fs::create_directories(x + "iOS DeviceSupport/" + v);
    for (const char* v : {"10.4", "10.3", "9.0"}) fs::create_directories(x + "watchOS DeviceSupport/" + v);
    EXPECT_EQ(Cleanup::oldDeviceSupport(),
              (Strings{x + "iOS DeviceSupport/16.7", x + "watchOS DeviceSupport/9.0"}));
}

// Builds one runtime entry for the picking tests. No value for usedSecondsAgo means no recorded
// use, and an empty runtimeId is filled in from the id.
Cleanup::RuntimeInfo runtime(std::string id, std::string version, std::optional<double> usedSecondsAgo, Date now,
                             bool deletable = true, std::string runtimeId = "") {
    Cleanup::RuntimeInfo r;
    r.id = std::move(id);
    r.runtime = runtimeId.empty() ? "com.apple.CoreSimulator.SimRuntime." + r.id : runtimeId;
    r.platform = "iphonesimulator";
    r.version = std::move(version);
    r.bytes = 1000;
    if (usedSecondsAgo) r.used = now - *usedSecondsAgo;
    r.deletable = deletable;
    return r;
}

TEST(CleanupRuntimes, Picking) {
    const Date now{1800000000.0};
    auto ids = [](const std::vector<Cleanup::Runtime>& rs) {
        Strings out;
        for (const auto& r : rs) out.push_back(r.id);
        return out;
    };
    // Newest stays, last used stays, the rest may go.
    auto picked = Cleanup::pickOldRuntimes(
        {runtime("A", "17.0", 10 * kDay, now), runtime("B", "17.2", 40 * kDay, now), runtime("C", "17.4", std::nullopt, now)}, {},
        now);
    ASSERT_EQ(ids(picked), Strings{"B"});
    EXPECT_EQ(picked[0].label, "iOS 17.2 · B");
    EXPECT_EQ(picked[0].bytes, 1000);

    // 30 days exactly stays; a second more goes; no date counts as never used.
    auto edge = Cleanup::pickOldRuntimes({runtime("N", "18.0", std::nullopt, now), runtime("L", "17.9", kDay, now),
                                          runtime("E", "17.1", 2592000, now), runtime("O", "17.0", 2592001, now),
                                          runtime("U", "16.0", std::nullopt, now)},
                                         {}, now);
    EXPECT_EQ(ids(edge), (Strings{"U", "O"}));  // by label

    // Not deletable, or in use by a device, never goes; a lone runtime of its family never goes.
    auto kept = Cleanup::pickOldRuntimes(
        {runtime("N", "18.0", std::nullopt, now), runtime("D", "17.0", std::nullopt, now, false),
         runtime("V", "16.0", std::nullopt, now, true, "rt.used"),
         runtime("P", "15.0", std::nullopt, now, true, "rt-iPad14-1"),
         runtime("Q", "15.0", std::nullopt, now, true, "rt-iPhone16-2")},
        {"rt.used"}, now);
    EXPECT_TRUE(kept.empty());
}

TEST(CleanupRuntimes, Reading) {
    Json entry{{"version", "17.2"},
               {"identifier", "ID"},
               {"runtimeIdentifier", "rt"},
               {"platformIdentifier", "com.apple.platform.iphonesimulator"},
               {"sizeBytes", 3000000000LL},
               {"lastUsedAt", "2026-01-01T00:00:00Z"},
               {"deletable", true}};
    auto r = Cleanup::runtimeInfo("KEY", entry);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, "ID");
    // The leading "com.apple.platform." is dropped, which gives the short form the picking tests
    // use.
    EXPECT_EQ(r->platform, "iphonesimulator");
    EXPECT_EQ(r->bytes, 3000000000LL);
    EXPECT_TRUE(r->used);
    EXPECT_TRUE(r->deletable);

    // Without an identifier the key of the entry serves as id. A date with fractions of a second
    // is not read and counts as no date, and a deletable of 1 is not taken for true, which keeps
    // the runtime.
    r = Cleanup::runtimeInfo("KEY", Json{{"version", "1.0"}, {"lastUsedAt", "2026-01-01T00:00:00.5Z"}, {"deletable", 1}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, "KEY");
    EXPECT_FALSE(r->used);
    EXPECT_FALSE(r->deletable);
    // A version that is not a string rejects the entire entry.
    EXPECT_FALSE(Cleanup::runtimeInfo("KEY", Json{{"version", 1}}));

    EXPECT_FALSE(Cleanup::parseRuntimeList("{\"a\": 1}"));
    EXPECT_FALSE(Cleanup::parseRuntimeList("[]"));
    // A runtime is in use only if its device list has at least one entry; the empty list of b does
    // not count, and a value that is no list is ignored.
    EXPECT_EQ(Cleanup::runtimesInUse(R"({"devices": {"a": [{}], "b": []}})"), std::set<std::string>{"a"});
    EXPECT_TRUE(Cleanup::runtimesInUse(R"({"devices": {"a": 1}})").empty());
}

TEST_F(CleanupExtras, RuntimesThroughTheToolAndTheExtraItem) {
    EXPECT_TRUE(Cleanup::oldRuntimes(Date::now()).empty());  // no tool
    useFake("xcrun", "xcrun");
    auto rt = [](const char* id, const char* version, long long bytes) {
        return Json{{"version", version},
                    {"identifier", id},
                    {"runtimeIdentifier", std::string("rt.") + id},
                    {"platformIdentifier", "com.apple.platform.iphonesimulator"},
                    {"sizeBytes", bytes},
                    {"deletable", true}};
    };
    answer("runtimes.json",
           Json{{"a", rt("A", "17.0", 3000000000)}, {"b", rt("B", "17.1", 1500000000)}, {"c", rt("C", "17.4", 1)},
                {"d", rt("D", "16.0", 9)}}
               .dump());
    // A device protects its runtime even while shut down, so D stays although it is the oldest.
    answer("devices.json", R"({"devices": {"rt.D": [{"state": "Shutdown"}]}})");
    auto items = Cleanup::extraItems({"simctl"}, {}, false, Date::now());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, "old-simulator-runtimes");
    EXPECT_EQ(items[0].paths, (Strings{"iOS 17.0 · A", "iOS 17.1 · B"}));
    // C stays as the newest and D has a device, so A and B go: 3000000000 + 1500000000.
    EXPECT_EQ(items[0].bytes, 4500000000LL);
    // A running program does not hide the item; it is still listed with its paths and size,
    // together with the reason for skipping it.
    EXPECT_EQ(items[0].skipped, "simctl is running");

    // Without the device list every runtime counts as unused.
    fs::remove(fixture + "/devices.json");
    EXPECT_EQ(Cleanup::oldRuntimes(Date::now()).size(), 3u);
    // Valid JSON of the wrong shape ends in an empty result, as a missing tool does.
    answer("runtimes.json", "[1]");
    EXPECT_TRUE(Cleanup::oldRuntimes(Date::now()).empty());
}

// ---- old versions ----

mirat::Uninstall::App app(std::string path, std::optional<std::string> id, std::optional<std::string> version,
                          bool running = false) {
    mirat::Uninstall::App a;
    a.name = fs::path(path).stem().string();
    a.path = std::move(path);
    a.bundleID = std::move(id);
    a.version = std::move(version);
    a.running = running;
    return a;
}

TEST(CleanupOldApps, OlderCopies) {
    struct Case {
        const char* what;
        std::vector<mirat::Uninstall::App> apps;
        Strings processPaths;
        Strings old;
    };
    // Copies are compared only within one bundle identifier, so apps without one are never
    // matched. A copy is spared if it is marked as running or a process path lies inside it. A
    // missing version ranks below 2.0, but "beta" has no numbers either, so those two tie and
    // neither goes.
    const Case cases[] = {
        {"older in Downloads",
         {app("/Applications/E.app", "e", "2.1.0"), app("/d/E.app", "e", "2.0.3")},
         {},
         {"/d/E.app"}},
        {"same version", {app("/a/E.app", "e", "2.0"), app("/b/E.app", "e", "2.0")}, {}, {}},
        {"running", {app("/a/E.app", "e", "2.0"), app("/b/E.app", "e", "1.0", true)}, {}, {}},
        {"executed from", {app("/a/E.app", "e", "2.0"), app("/b/E.app", "e", "1.0")}, {"/b/E.app/Contents/MacOS/E"}, {}},
        {"no numbers", {app("/a/E.app", "e", "2.0"), app("/b/E.app", "e", std::nullopt)}, {}, {"/b/E.app"}},
        {"both without numbers", {app("/a/E.app", "e", "beta"), app("/b/E.app", "e", std::nullopt)}, {}, {}},
        {"no identifier", {app("/a/E.app", std::nullopt, "2.0"), app("/b/E.app", std::nullopt, "1.0")}, {}, {}},
        {"unique identifiers", {app("/a/E.app", "e", "2.0"), app("/b/F.app", "f", "1.0")}, {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Cleanup::olderCopies(c.apps, c.processPaths), c.old) << c.what;
}

TEST_F(CleanupExtras, OlderAppCopiesInDownloadsOnlyWhenAllowed) {
    // Writes the smallest bundle the search can read: both copies share one identifier and differ
    // in version only.
    auto bundle = [&](const std::string& path, const std::string& version) {
        makeFile(path + "/Contents/Info.plist",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                 "<key>CFBundleIdentifier</key><string>com.example.editor</string>"
                 "<key>CFBundleShortVersionString</key><string>" + version + "</string></dict></plist>");
    };
    bundle(home + "/Applications/Editor.app", "2.1.0");
    bundle(home + "/Downloads/Editor.app", "2.0.3");
    // Without permission for the user's folders the older copy in Downloads is not reported,
    // although the newer one is installed.
    EXPECT_TRUE(Cleanup::oldAppVersions(false, {}).empty());
    EXPECT_EQ(Cleanup::oldAppVersions(true, {}), Strings{home + "/Downloads/Editor.app"});
    EXPECT_TRUE(Cleanup::oldAppVersions(true, {home + "/Downloads/Editor.app/Contents/MacOS/Editor"}).empty());
}

TEST(CleanupOldTools, VersionFolderNames) {
    // A name needs at least two number parts, may start with a lower-case v and may end in a
    // suffix after "-", "+" or "_". So "1" has too few parts, "1.2-" has an empty suffix, and a
    // space or a capital V rules a name out.
    for (const char* yes : {"1.2", "2.0.0-beta.1", "1.0.0+build5", "3.4.5_1", "1.2.3.4.5", "v1.2", "v2.0.0-beta.1",
                            "v1.0.0+build5", "v3.4.5_1", "v1.2.3.4.5"})
        EXPECT_TRUE(Cleanup::isVersionFolderName(yes)) << yes;
    for (const char* no : {"1", "version-1.2", "1.2-", "1.2 beta", "V1.2", ""})
        EXPECT_FALSE(Cleanup::isVersionFolderName(no)) << no;
}

TEST_F(CleanupExtras, ToolVersionStores) {
    const std::string store = home + "/.local/share/tool/versions";
    for (const char* v : {"1.0.40", "1.0.41", "1.0.39"}) fs::create_directories(store + "/" + v);
    EXPECT_EQ(Cleanup::oldToolVersions({}), (Strings{store + "/1.0.39", store + "/1.0.40"}));
    // A path in use spares only the version folder it lies in; 1.0.39 still goes.
    EXPECT_EQ(Cleanup::oldToolVersions({store + "/1.0.40/bin/tool"}), Strings{store + "/1.0.39"});

    // A single version folder is entered; depth 3 is not searched; hidden, .app, never-entered and linked
    // folders are not entered.
    const std::string support = home + "/Library/Application Support";
    for (const char* v : {"1.0", "2.0"}) fs::create_directories(support + "/one/3.0/" + v);
    // Every parent from here on holds the pair 1.0 and 2.0, so any folder entered by mistake would
    // show up in the result with its 1.0.
    for (const char* v : {"1.0", "2.0"}) fs::create_directories(support + "/a/b/c/" + v);
    for (const char* parent : {".hidden", "X.app", "Google", "node_modules"})
        for (const char* v : {"1.0", "2.0"}) fs::create_directories(support + "/" + parent + "/" + v);
    for (const char* v : {"1.0", "2.0"}) fs::create_directories(root + "/linked/" + v);
    fs::create_symlink(root + "/linked", support + "/linked");
    EXPECT_EQ(Cleanup::oldToolVersions({}),
              (Strings{store + "/1.0.39", store + "/1.0.40", support + "/one/3.0/1.0"}));
}

TEST_F(CleanupExtras, NothingFoundGivesNoItemsAndItemsFollowTheTableOrder) {
    EXPECT_TRUE(Cleanup::extraItems({}, {}, true, Date::now()).empty());
    // The folders and files are made in a different order from the one expected below, so the ids
    // cannot match by order of creation.
    for (const char* v : {"1.0", "2.0"}) fs::create_directories(home + "/.cache/t/" + v);
    makeFile(home + "/Library/Logs/old.log");
    setAge(home + "/Library/Logs/old.log", 40 * kDay);
    fs::create_directories(home + "/Library/Developer/Xcode/iOS DeviceSupport/1.0");
    fs::create_directories(home + "/Library/Developer/Xcode/iOS DeviceSupport/2.0");
    fs::create_directories(home + "/Library/Developer/Xcode/iOS DeviceSupport/3.0");
    makeFile(home + "/Downloads/a.part");
    setAge(home + "/Downloads/a.part", 2 * kDay);
    auto items = Cleanup::extraItems({"Xcode"}, {}, false, Date::now());
    Strings ids;
    for (const auto& i : items) ids.push_back(i.id);
    // a.part is old enough but lies in Downloads, and the third argument is false, so it gives no
    // item here.
    EXPECT_EQ(ids, (Strings{"old-logs", "device-support", "old-tool-versions"}));
    EXPECT_EQ(items[1].skipped, "Xcode is running");
    EXPECT_EQ(items[1].paths.size(), 1u);
    // With permission the partial downloads take index 1, between the logs and device support,
    // rather than being added at the end.
    EXPECT_EQ(Cleanup::extraItems({}, {}, true, Date::now())[1].id, "partial-downloads");
}

TEST_F(CleanupExtras, HomebrewItemCarriesTheEstimate) {
    useFake("brew-opt", "brew");
    // Has a path but no "approximately" line, so the item appears with a size of 0; the 1B in the
    // bracket is not used in its place.
    answer("brew.txt", "Would remove: /x (1B)\n");
    auto items = Cleanup::extraItems({}, {}, false, Date::now());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, "homebrew-old");
    EXPECT_EQ(items[0].bytes, 0);
    EXPECT_EQ(items[0].removal, Cleanup::Removal::command);
}

}  // namespace
