// The per-target cleaners and the clean, against a temporary home, fake Homebrew and simulator tools, a
// simulated Trash and a scan the test hands over.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MiratCore/Cleanup/CleanupRemoval.hpp"
#include "MiratCore/Cleanup/UninstallRun.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Processes/MiratConfig.hpp"
#include "MiratCore/Cleanup/CleanupFixture.hpp"
#include "sim/TrashSim.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirat;
using cleanuptest::makeFile;
using Strings = std::vector<std::string>;
using Cleanup::Item;
using Cleanup::Removal;

// The cleaners' fakes live in cleanup-removal, beside the folder that the fixture's useFake reads,
// so tests here set the tool path themselves when they need one of these.
std::string removalFake(const std::string& name) { return testsupport::testBinDir() + "/cleanup-removal/" + name; }

// Fills only what the cleaners and the log need. The skip texts and the command stay absent, so a
// test that needs them sets them afterwards. Without bytes the log line starts with "? GB".
Item item(const std::string& id, Removal removal, Strings paths, std::optional<std::int64_t> bytes = std::nullopt) {
    Item i;
    i.id = id;
    i.title = "Title of " + id;
    i.titleRu = "Заголовок";
    i.paths = std::move(paths);
    i.bytes = bytes;
    i.removal = removal;
    return i;
}

// Replaces what a clean reads from or does to the machine: the scan, the free space, the Trash and
// the applications folder. A test first fills scanned and readings, then calls clean, then looks
// at the result, the disk and the action log.
class CleanupRemoval : public cleanuptest::CleanupHome {
protected:
    void SetUp() override {
        CleanupHome::SetUp();
        // Gives back whatever scanned holds at the moment of the call, so a test may fill it after
        // SetUp. The expectation inside also runs for each clean that scans and pins the limit it
        // passes on.
        Cleanup::setScanner([this](const std::optional<Strings>&, bool, double limit) {
            EXPECT_EQ(limit, 60.0);
            return scanned;
        });
        // Each call takes one reading from the front: a clean takes the first before its work and
        // the second after it. An empty queue reads as 0, so tests that don't care about the gain
        // need no setup. A nullopt in the queue plays a failed reading.
        Cleanup::setAvailableBytesReader([this]() -> std::optional<std::int64_t> {
            if (readings.empty()) return 0;
            auto r = readings.front();
            readings.pop_front();
            return r;
        });
        // The simulated Trash records paths and can be told to refuse one, so nothing reaches the
        // user's real Trash.
        Uninstall::setTrash(trash);
        apps = root + "/Applications";
        fs::create_directories(apps);
        Cleanup::setApplicationsFolder(apps);
        // The temporary folder may itself be reached through a link, as /tmp is on macOS. The
        // temp-files cleaner takes canonical paths only, so the tests build theirs from the
        // resolved name.
        char resolved[PATH_MAX];
        ASSERT_NE(::realpath(tmp.c_str(), resolved), nullptr);
        realTmp = resolved;
    }
    // These hooks outlive a single test, and the scanner and the reader capture this fixture. They
    // must be cleared before it is destroyed, or a later test would call into a dead object.
    void TearDown() override {
        Cleanup::setScanner(nullptr);
        Cleanup::setAvailableBytesReader(nullptr);
        Cleanup::setRemovalFault(nullptr);
        Cleanup::setApplicationsFolder("");
        Uninstall::setTrash(nullptr);
        CleanupHome::TearDown();
    }
    // Reads the log a fake leaves in the fixture folder, one line per call. No log file means no
    // call was made. Text after the last newline is not counted, so only whole lines come back.
    Strings calls(const std::string& tool) {
        Strings lines;
        std::string text = fs::exists(fixture + "/" + tool + ".calls") ? testsupport::readText(fixture + "/" + tool + ".calls") : "";
        for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
        return lines;
    }
    // Runs a clean as the actor "tests" with a default configuration. Administrator items are not
    // allowed unless the test asks for them.
    Cleanup::Result clean(const Strings& ids, bool allowAdmin = false, const std::string& note = "") {
        return Cleanup::clean(ids, "tests", note, MiratConfig{}, true, allowAdmin);
    }

    // What the next scan finds; a clean can only touch items listed here.
    std::vector<Item> scanned;
    // Free-space readings in the order they are taken, two for each clean.
    std::deque<std::optional<std::int64_t>> readings;
    // Shared with the code under test, so a test can set refusals beforehand and read what was
    // moved afterwards.
    std::shared_ptr<platform::SimTrash> trash = std::make_shared<platform::SimTrash>();
    std::string apps, realTmp;
};

// ---- the cleaners ----

TEST_F(CleanupRemoval, HomebrewCleansUpWithoutUpdatingAndReportsTheRunnersText) {
    // The fixture points each brew location at a missing file, so the first attempt must end with
    // one error and no call. The item's path is never passed on: the command line below names no
    // folder, and the tool decides what goes.
    const auto brewItem = item("homebrew-old", Removal::command, {"/opt/homebrew/Cellar/x/1.0"});
    EXPECT_EQ(Cleanup::cleanTarget(brewItem), Strings{"brew not found"});
    EXPECT_TRUE(calls("brew").empty());

    support::tools::setPath("brew-opt", removalFake("brew"));
    EXPECT_EQ(Cleanup::cleanTarget(brewItem), Strings{});
    EXPECT_EQ(calls("brew"), Strings{"cleanup --prune=all [1] []"});

    // The fake now ends with status 1. The error is the runner's text unchanged: the tool's full
    // path, its arguments and the exit code.
    answer("brew.status", "1");
    EXPECT_EQ(Cleanup::cleanTarget(brewItem), Strings{removalFake("brew") + " cleanup --prune=all failed (1)"});
}

TEST_F(CleanupRemoval, EachRuntimeIsDeletedByItsIdentifierAndAFailureDoesNotStopTheNext) {
    support::tools::setPath("xcrun", removalFake("xcrun"));
    // Makes the fake fail for A1 alone. The identifier is the part after the " · ", so "iOS 17.2 ·
    // A1" gives A1, and an entry without the separator, such as C3, is used whole.
    answer("fail-A1", "");
    const auto errors = Cleanup::cleanTarget(
        item("old-simulator-runtimes", Removal::command, {"iOS 17.2 · A1", "watchOS 10.0 · B2", "C3"}));
    EXPECT_EQ(errors, Strings{removalFake("xcrun") + " simctl runtime delete A1 failed (2)"});
    // All three calls are recorded in the order of the paths, although the first one failed.
    EXPECT_EQ(calls("xcrun"), (Strings{"simctl runtime delete A1", "simctl runtime delete B2", "simctl runtime delete C3"}));

    // Nullopt says that this target has no cleaner of its own. That differs from an empty list,
    // which says that a cleaner ran without errors.
    EXPECT_EQ(Cleanup::cleanTarget(item("xcode-derived-data", Removal::contents, {home + "/x"})), std::nullopt);
}

TEST_F(CleanupRemoval, TemporaryFilesGoOnlyFromInsideTheCanonicalTemporaryFolder) {
    makeFile(realTmp + "/old.txt");
    makeFile(realTmp + "/oldDir/inner/file");
    makeFile(realTmp + "/real/f", "kept");
    // The link and its target both lie inside the temporary folder, so a refusal here comes from
    // the link and not from where it leads.
    fs::create_directory_symlink(realTmp + "/real", realTmp + "/link");
    makeFile(home + "/outside.txt", "kept");
    makeFile(realTmp + "/twice", "kept");
    // One path for each reason to refuse: a missing file, a file reached through a link, a file
    // outside, two spellings that are not canonical though the file exists, the temporary folder
    // itself, and a link as the last component.
    const Strings refused{realTmp + "/gone", realTmp + "/link/f", home + "/outside.txt", realTmp + "//twice",
                          realTmp + "/./twice", realTmp, realTmp + "/link"};
    Strings paths{realTmp + "/old.txt", realTmp + "/oldDir"};
    paths.insert(paths.end(), refused.begin(), refused.end());

    const auto errors = Cleanup::cleanTarget(item("temp-files", Removal::del, paths));

    // One error for each refused path, in the order given. The two valid paths before them leave
    // no error.
    Strings expected;
    for (const auto& p : refused) expected.push_back(p + ": refused (not in the temporary folder)");
    EXPECT_EQ(errors, expected);
    EXPECT_FALSE(fs::exists(realTmp + "/old.txt"));
    EXPECT_FALSE(fs::exists(realTmp + "/oldDir"));
    EXPECT_EQ(testsupport::readText(realTmp + "/real/f"), "kept");
    EXPECT_EQ(testsupport::readText(home + "/outside.txt"), "kept");
    // Neither the link nor what it points to may go.
    EXPECT_TRUE(fs::is_symlink(realTmp + "/link"));
    EXPECT_TRUE(fs::exists(realTmp + "/twice"));
}

TEST_F(CleanupRemoval, OlderAppCopiesAreTrashedOnlyFromTheApplicationsFolderOrTheHome) {
    // A real bundle outside both allowed places. The links below lead to it, so a check that
    // followed them would find something to trash.
    fs::create_directories(root + "/elsewhere/Evil.app");
    fs::create_directory_symlink(root + "/elsewhere", apps + "/Linked");
    fs::create_directory_symlink(root + "/elsewhere", home + "/Linked");
    // Neither bundle is created on disk: the check judges the path and any links on the way, not
    // whether the copy exists.
    const Strings accepted{apps + "/Tool.app", home + "/Downloads/Tool.app"};
    // In order: outside both places, no .app ending, a ".." that leaves the folder, a link under
    // the applications folder, a doubled slash, a link under the home, and a link followed by
    // "..". The last would name the accepted Downloads copy if it were only shortened as text.
    const Strings refused{root + "/Volumes/Disk/Tool.app", apps + "/Tool", apps + "/../elsewhere/Evil.app",
                          apps + "/Linked/Evil.app", apps + "//Tool.app", home + "/Linked/Evil.app",
                          home + "/Linked/../Downloads/Tool.app"};
    for (const auto& p : accepted) EXPECT_TRUE(Cleanup::isApplicationCopy(p)) << p;
    for (const auto& p : refused) EXPECT_FALSE(Cleanup::isApplicationCopy(p)) << p;

    // This path passes the check, so its error comes from the Trash and not from the guard.
    trash->refuse(apps + "/Stuck.app", EACCES);
    Strings paths = accepted;
    paths.insert(paths.end(), refused.begin(), refused.end());
    paths.push_back(apps + "/Stuck.app");
    const auto errors = Cleanup::cleanTarget(item("old-app-versions", Removal::trash, paths));

    Strings expected;
    for (const auto& p : refused) expected.push_back(p + ": refused");
    // The file manager's fallback has no script host here: the Trash's own error stands.
    expected.push_back(apps + "/Stuck.app: Permission denied");
    EXPECT_EQ(errors, expected);
    // The stuck copy is missing here, and the refused paths never got as far as the Trash.
    EXPECT_EQ(trash->trashed(), accepted);
}

// ---- the clean ----

TEST_F(CleanupRemoval, CleanWorksOnlyOnWhatTheFreshScanFoundAndLogsEachCleanedItem) {
    const std::string caches = home + "/Library/Caches/tool";
    // A plain file, a hidden one and a nested one: emptying a folder has to take all three kinds
    // and still leave the folder itself.
    makeFile(caches + "/a");
    makeFile(caches + "/.hidden");
    makeFile(caches + "/sub/b");
    const std::string busyPath = home + "/Library/Developer/Xcode/DerivedData";
    makeFile(busyPath + "/x");
    // The scan marks a busy item through its skip text. The clean must leave its files alone and
    // pass the English text on as the reason.
    auto busy = item("xcode-derived-data", Removal::contents, {busyPath}, 30LL << 30);
    busy.skipped = "Xcode is running";
    busy.skippedRu = "Xcode запущен";
    auto admin = item("simulator-images-spare", Removal::admin, {assets + "/x"});
    admin.command = "sudo rm -rf -- 'x'";
    // The last item is found by the scan but not asked for, so its files must stay.
    scanned = {item("tool-cache", Removal::contents, {caches}, 3435973837LL), busy, admin,
               item("not-wanted", Removal::del, {home + "/Library/Caches/other"})};
    makeFile(home + "/Library/Caches/other/f");
    readings = {1000, 4000};

    // The repeated id must be cleaned and logged once. "gone" is asked for but not in the scan, so
    // it is reported as skipped and not as an error.
    const auto result = clean({"tool-cache", "xcode-derived-data", "tool-cache", "simulator-images-spare", "gone"},
                              false, "asked in chat");

    EXPECT_EQ(result.cleaned, Strings{"tool-cache"});
    EXPECT_EQ(result.skipped, (std::map<std::string, std::string>{
                                  {"xcode-derived-data", "Xcode is running"},
                                  {"simulator-images-spare",
                                   "needs the administrator password on the Mac (Clean up window); or in Terminal: "
                                   "sudo rm -rf -- 'x'"},
                                  {"gone", "nothing to clean"}}));
    // The second reading minus the first: 4000 - 1000. The size the scan gave for the item plays
    // no part.
    EXPECT_EQ(result.freedBytes, 3000);
    EXPECT_TRUE(result.errors.empty());
    EXPECT_TRUE(fs::is_directory(caches));
    EXPECT_TRUE(fs::is_empty(caches));
    EXPECT_TRUE(fs::exists(busyPath + "/x"));
    EXPECT_TRUE(fs::exists(home + "/Library/Caches/other/f"));

    const auto actions = MiratStore::actions(10);
    // Skipped items leave no entry in the log; only the cleaned one does.
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].actor, "tests");
    EXPECT_EQ(actions[0].kind, "cleanup");
    EXPECT_EQ(actions[0].pid, 0);
    EXPECT_EQ(actions[0].name, "Title of tool-cache");
    // The size is the scan's: 3435973837 / 2^30 is 3.2. The removal kind, the number of paths and
    // the caller's note follow, and no error count appears when there were none.
    EXPECT_EQ(actions[0].detail, "3.2 GB · contents · 1 path(s) · asked in chat");

    // Nothing wanted: nothing done, the gain still measured.
    readings = {500, 700};
    EXPECT_EQ(clean({}), (Cleanup::Result{{}, {}, 200, {}}));
}

TEST_F(CleanupRemoval, FreedBytesAreNeverNegativeAndNothingWhenAReadingFails) {
    using Reading = std::optional<std::int64_t>;
    // The gain is after minus before, never below 0: 250 - 100 gives 150, while 100 - 250 would be
    // -150 and gives 0. If either reading is missing there is no difference to take, and the
    // result is 0 as well.
    const std::vector<std::tuple<Reading, Reading, std::int64_t>> cases{
        {100, 250, 150}, {250, 100, 0}, {std::nullopt, 100, 0}, {100, std::nullopt, 0}};
    for (const auto& [before, after, freed] : cases) {
        readings = {before, after};
        EXPECT_EQ(clean({"x"}).freedBytes, freed);
    }
}

TEST_F(CleanupRemoval, AdministratorItemsGoThroughThePromptWhenAllowed) {
    const std::string image = assets + "/com_apple_MobileAsset_iOSSimulatorRuntime/" + std::string(40, 'a') + ".asset";
    makeFile(image + "/AssetData/Restore/image.dmg");
    auto admin = item("simulator-images-installed", Removal::admin, {image});
    admin.command = "sudo rm -rf -- '" + image + "'";
    scanned = {admin};
    useFake("osascript", "osascript");
    answer("osascript.mode", "remove");

    // Without permission the item is only skipped, even though a working prompt tool is in place,
    // and the image stays.
    EXPECT_EQ(clean({"simulator-images-installed"}).skipped.count("simulator-images-installed"), 1u);
    EXPECT_TRUE(fs::exists(image));

    // The same scan result, now with permission: the fake prompt removes the folder, and the item
    // counts as cleaned.
    const auto result = clean({"simulator-images-installed"}, true);
    EXPECT_EQ(result.cleaned, Strings{"simulator-images-installed"});
    EXPECT_TRUE(result.errors.empty());
    EXPECT_FALSE(fs::exists(image));
    // The item was built without a size, hence the question mark.
    EXPECT_EQ(MiratStore::actions(10).at(0).detail, "? GB · admin · 1 path(s)");
}

TEST_F(CleanupRemoval, OnlyFiveErrorsOfAnItemReachTheResultButAllAreCounted) {
    const std::string folder = home + "/Library/Caches/locked";
    for (int k = 0; k < 8; ++k) makeFile(folder + "/entry" + std::to_string(k));
    // Fails the removal of anything below the folder. The slash in the prefix keeps the folder
    // itself and the next item out of the fault.
    Cleanup::setRemovalFault([&](const std::string& path) { return path.rfind(folder + "/", 0) == 0 ? EACCES : 0; });
    scanned = {item("locked", Removal::contents, {folder}), item("next", Removal::del, {home + "/Library/Caches/next"})};
    makeFile(home + "/Library/Caches/next/x");

    const auto result = clean({"locked", "next"});

    // An item counts as cleaned once it has been worked on, even if each of its entries failed;
    // the errors tell the rest.
    EXPECT_EQ(result.cleaned, (Strings{"locked", "next"}));
    ASSERT_EQ(result.errors.size(), 5u);
    // A folder is listed in no fixed order, so which five of the eight entries are reported is
    // open. Only the shape of each text is checked; 19 is the length of ": Permission denied".
    for (const auto& e : result.errors) {
        EXPECT_EQ(e.rfind(folder + "/entry", 0), 0u) << e;
        EXPECT_EQ(e.substr(e.size() - 19), ": Permission denied") << e;
    }
    for (int k = 0; k < 8; ++k) EXPECT_TRUE(fs::exists(folder + "/entry" + std::to_string(k)));
    EXPECT_FALSE(fs::exists(home + "/Library/Caches/next"));
    const auto actions = MiratStore::actions(10);
    ASSERT_EQ(actions.size(), 2u);
    // Newest first.
    EXPECT_EQ(actions[1].detail, "? GB · contents · 1 path(s) · 8 error(s)");
    // The second item's line has no error count: the failures of the first don't carry over.
    EXPECT_EQ(actions[0].detail, "? GB · delete · 1 path(s)");
}

TEST_F(CleanupRemoval, EachPathIsRecheckedAndTheOthersStillGo) {
    // A name of one character directly below the home is too short for the guard, while "ab"
    // passes.
    makeFile(home + "/a", "kept");
    makeFile(home + "/ab/x");
    makeFile(home + "/real/x", "kept");
    fs::create_directory_symlink(home + "/real", home + "/lnk");
    makeFile(home + "/Downloads/old.dmg");
    fs::create_directories(home + "/Library/Caches/empty");
    // The missing path passes the guard and fails only at the removal, so its error is the
    // system's own. An empty folder whose contents are to go is no error and stays in place.
    scanned = {item("d", Removal::del, {home + "/a", home + "/ab", home + "/lnk/x", home + "/missing"}),
               item("t", Removal::trash, {home + "/Downloads/old.dmg", home + "/lnk/x"}),
               item("c", Removal::contents, {home + "/Library/Caches/empty"})};

    const auto result = clean({"d", "t", "c"});

    const std::string refused = ": refused (outside home or a link)";
    // The errors follow the order of the items and of their paths. The last one is the trash
    // item's own refusal of the same linked path.
    EXPECT_EQ(result.errors, (Strings{home + "/a" + refused, home + "/lnk/x" + refused,
                                      home + "/missing: No such file or directory", home + "/lnk/x" + refused}));
    EXPECT_EQ(testsupport::readText(home + "/a"), "kept");
    EXPECT_FALSE(fs::exists(home + "/ab"));
    EXPECT_EQ(testsupport::readText(home + "/real/x"), "kept");
    EXPECT_EQ(trash->trashed(), Strings{home + "/Downloads/old.dmg"});
    EXPECT_TRUE(fs::is_directory(home + "/Library/Caches/empty"));
}

TEST_F(CleanupRemoval, UnavailableSimulatorsAreDeletedByTheToolEvenWhenEveryPathIsRefused) {
    support::tools::setPath("xcrun", removalFake("xcrun"));
    // The device folder lies outside the home, so the guard refuses it. The tool picks the devices
    // itself and is called without a path, so the refusal must not keep it from running.
    scanned = {item("unavailable-simulators", Removal::command, {root + "/Devices/A"})};
    answer("fail-unavailable", "");

    const auto result = clean({"unavailable-simulators"});

    // The guard's refusal comes first, then the tool's failure, and the log counts both.
    EXPECT_EQ(result.errors, (Strings{root + "/Devices/A: refused (outside home or a link)",
                                      removalFake("xcrun") + " simctl delete unavailable failed (3)"}));
    EXPECT_EQ(calls("xcrun"), Strings{"simctl delete unavailable"});
    EXPECT_EQ(MiratStore::actions(10).at(0).detail, "? GB · command · 1 path(s) · 2 error(s)");
}

}  // namespace
