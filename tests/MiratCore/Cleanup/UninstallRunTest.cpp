/*
 * Runs whole uninstalls in a temporary home and checks their order: the app's path and running
 * state are checked first, then the bundle is removed, then those chosen leftovers that a new
 * search finds, and one log entry is written if something went. A bundle that stays ends the run
 * before its leftovers. The Trash and the script runner are installed through setters shared by
 * the whole process, while a Remover passed to the call takes the place of the Trash. The last
 * tests call the helpers for failure kinds, texts and the Trash directly.
 */
#include "MiratCore/Cleanup/UninstallRun.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "UninstallFixture.hpp"
#include "linux/TrashLinux.hpp"
#include "sim/TrashSim.hpp"

namespace {

using namespace mirat;
using Kind = Uninstall::Failure::Kind;
namespace fs = uninstalltest::fs;

// Sets up an app with a preference, a cache and a container of its own, next to two things that
// are not its leftovers: another app's preference and a file in Documents that merely carries the
// identifier.
class UninstallRun : public uninstalltest::Fixture {
protected:
    std::string maker, prefs, caches, container, documents, trashDir;

    void SetUp() override {
        // Must run first: the paths below are built on the folders it provides.
        Fixture::SetUp();
        maker = bundle("Maker", "com.maker.app");
        testsupport::writeText(maker + "/Contents/MacOS/Maker", "binary");
        prefs = put("Preferences/com.maker.app.plist", "prefs");
        put("Caches/com.maker.app/blob", "cache");
        caches = library + "/Caches/com.maker.app";
        put("Containers/com.maker.app/Data/x", "data");
        container = library + "/Containers/com.maker.app";
        put("Preferences/com.other.plist", "other");
        documents = home + "/Documents/com.maker.app";
        testsupport::writeText(documents, "mine");
        // Sizes are in KiB: 300 MB, 5 MB and 5 MB. The files themselves hold a few bytes, and
        // items without a set size show up as 0 MB in these tests.
        duSize(maker, 300 * 1024);
        duSize(caches, 5 * 1024);
        duSize(prefs, 5 * 1024);
        trashDir = home + "/.local/share/Trash";
    }
    // Moves items for real into a Trash below the temporary home, for tests that look into its
    // files and info folders afterwards.
    void useRealTrash() {
        Uninstall::setTrash(std::make_shared<platform::LinuxTrash>(trashDir, static_cast<unsigned>(::getuid())));
    }
    // The newest entry comes first, so logged()[0] is the last uninstall that removed something.
    std::vector<MiratStore::Action> logged() { return MiratStore::actions(100); }
};

TEST_F(UninstallRun, ToTheTrashBundleFirstThenTheChosenLeftovers) {
    useRealTrash();
    const auto libraryBefore = uninstalltest::snapshot(library + "/Preferences/com.other.plist");

    // prefs is chosen twice but removed and counted once. documents exists, yet the search does
    // not come upon it, so it is reported as gone and left in place: a choice narrows what was
    // found and cannot add to it.
    const auto result = Uninstall::uninstall(maker, {caches, prefs, documents, prefs}, "agent", "asked in chat", false,
                                             home, {apps}, true);

    EXPECT_EQ(result.trashed, (std::vector<std::string>{maker, caches, prefs}));
    EXPECT_TRUE(result.deleted.empty());
    // 300 + 5 + 5 MB; the second prefs adds nothing.
    EXPECT_EQ(result.bytes, 310LL * 1048576);
    EXPECT_EQ(result.errors, std::vector<std::string>{documents + ": not found again, left alone"});
    EXPECT_EQ(result.failures,
              (std::vector<Uninstall::Failure>{{documents, "not found again, left alone", Kind::gone, "Maker"}}));
    for (const auto& name : {"Maker.app", "com.maker.app", "com.maker.app.plist"}) {
        EXPECT_TRUE(fs::exists(trashDir + "/files/" + name)) << name;
        EXPECT_TRUE(fs::exists(trashDir + "/info/" + std::string(name) + ".trashinfo")) << name;
    }
    EXPECT_EQ(testsupport::readText(trashDir + "/files/Maker.app/Contents/MacOS/Maker"), "binary");
    EXPECT_FALSE(fs::exists(maker));
    EXPECT_TRUE(fs::exists(container));  // found, not chosen
    EXPECT_EQ(testsupport::readText(documents), "mine");
    EXPECT_EQ(testsupport::readText(library + "/Preferences/com.other.plist"), "other");

    const auto actions = logged();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].actor, "agent");
    EXPECT_EQ(actions[0].kind, "uninstall");
    EXPECT_EQ(actions[0].pid, 0);
    EXPECT_EQ(actions[0].name, "Maker");
    EXPECT_EQ(actions[0].detail, "310 MB · 3 item(s) to the Trash · 1 error(s) · asked in chat");
}

TEST_F(UninstallRun, PermanentDeletesFromTheTrashUnlessItCannot) {
    useRealTrash();
    auto result = Uninstall::uninstall(maker, {prefs}, "owner", "", true, home, {apps}, true);
    // Permanent removal passes through the Trash, so a deleted item stands in both lists. The log
    // counts the difference as left there: 2 trashed less 2 deleted is 0.
    EXPECT_EQ(result.trashed, (std::vector<std::string>{maker, prefs}));
    EXPECT_EQ(result.deleted, result.trashed);
    EXPECT_FALSE(fs::exists(trashDir + "/files/Maker.app"));
    EXPECT_FALSE(fs::exists(prefs));
    // Nothing of the deleted items stays in the Trash, not even their records.
    EXPECT_TRUE(fs::is_empty(trashDir + "/files"));
    EXPECT_TRUE(fs::is_empty(trashDir + "/info"));
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_EQ(logged()[0].detail, "305 MB · 2 deleted, 0 to the Trash");

    // So the next copy goes to the Trash under its own name.
    maker = bundle("Maker", "com.maker.app");
    // A file or record still named Maker.app in the Trash would force another name on this one.
    result = Uninstall::uninstall(maker, {}, "owner", "", false, home, {apps}, false);
    EXPECT_EQ(result.trashed, std::vector<std::string>{maker});
    EXPECT_TRUE(fs::is_directory(trashDir + "/files/Maker.app"));

    // A Trash that gives no path back keeps the item: it counts as "to the Trash".
    const auto other = bundle("Other", "com.other");
    const auto sim = std::make_shared<platform::SimTrash>();
    Uninstall::setTrash(sim);
    result = Uninstall::uninstall(other, {library + "/Preferences/com.other.plist"}, "owner", "", true, home, {apps}, true);
    EXPECT_EQ(result.trashed.size(), 2u);
    EXPECT_TRUE(result.deleted.empty());
    // With nothing deleted the log uses the wording of a plain move to the Trash, although
    // permanent was asked for.
    EXPECT_EQ(logged()[0].detail, "0 MB · 2 item(s) to the Trash");
}

// As the ordinary user it belongs to, a bundle holding a read-only folder is deleted for good whole:
// the user's own folders are made writable before they are emptied, and nothing of it stays in the
// Trash, its record neither.
TEST_F(UninstallRun, ABundleWithAReadOnlyFolderIsDeletedWhole) {
    // Root ignores mode bits, so the folders below would not resist removal without the switch of
    // user.
    if (!testsupport::canRunAsOrdinaryUser()) GTEST_SKIP() << "runs as an ordinary user through setpriv, from root";
    const std::string locked = maker + "/Contents/Resources/locked";
    testsupport::writeText(locked + "/inner/kept.txt", "kept");
    // Without write permission on inner its file cannot be removed, and 0555 on locked holds inner
    // in place the same way.
    ASSERT_EQ(::chmod((locked + "/inner").c_str(), 0500), 0);
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    // Comes after the tree is built so that everything in it changes owner; an ordinary user may
    // change the mode of their own folders only.
    testsupport::giveToOrdinaryUser(root);

    const auto run = testsupport::runAsOrdinaryUser(VELKO_USER_STEPS, {"uninstall", maker, apps}, {{"HOME", home}});

    EXPECT_EQ(run.output, "trashed " + maker + "\ndeleted " + maker + "\n") << run.errors;
    EXPECT_FALSE(fs::exists(maker));
    EXPECT_TRUE(fs::is_empty(trashDir + "/files"));
    EXPECT_TRUE(fs::is_empty(trashDir + "/info"));
}

TEST_F(UninstallRun, RefusalsOfTheWholeUninstallTouchNothing) {
    const auto sim = std::make_shared<platform::SimTrash>();
    Uninstall::setTrash(sim);
    uninstalltest::writePlist(apps + "/Safari.app", {{"CFBundleIdentifier", "com.apple.Safari"}});
    fs::create_directory_symlink(maker, apps + "/Link.app");
    uninstalltest::writePlist(root + "/elsewhere/Maker.app", {{"CFBundleIdentifier", "com.maker.app"}});
    // The path must be spelled as the app list gives it. A trailing or doubled slash names the
    // same folder and a link leads to it, yet all three are refused, as are a bundle outside the
    // given folder and one the list excludes.
    for (const std::string& path : {maker + "/", apps + "/Link.app", root + "/elsewhere/Maker.app", apps + "/Safari.app",
                                    apps + "//Maker.app"}) {
        const auto result = Uninstall::uninstall(path, {prefs}, "owner", "", false, home, {apps}, true);
        // The message goes into errors alone; failures stays empty, so a refusal leaves nothing to
        // remember for a retry.
        EXPECT_EQ(result, (Uninstall::Result{{}, {}, 0, {path + ": not an installed app Velko Quenda offers"}, {}})) << path;
    }

    // Running for this user: refused; running only for another user: not.
    processes->put(100, 1, static_cast<std::uint32_t>(::getuid()) + 1, "Maker", 1100,
                   platform::ProcessCommand{maker + "/Contents/MacOS/Maker", {}});
    // The refusal comes from 101. Once that is removed, 100 still runs for the other user and does
    // not stop the uninstall.
    processes->put(101, 1, static_cast<std::uint32_t>(::getuid()), "Maker", 1101,
                   platform::ProcessCommand{maker + "/Contents/MacOS/Maker", {}});
    const auto running = Uninstall::uninstall(maker, {prefs}, "owner", "", false, home, {apps}, true);
    EXPECT_EQ(running, (Uninstall::Result{{}, {}, 0, {"Maker is running: quit it first"}, {}}));
    EXPECT_TRUE(sim->trashed().empty());
    EXPECT_TRUE(logged().empty());

    processes->remove(101);
    // Drops what the table has read, so that the next check does not work with a list that still
    // holds 101.
    ProcessTable::resetForTesting();
    EXPECT_EQ(Uninstall::uninstall(maker, {}, "owner", "", false, home, {apps}, false).trashed,
              std::vector<std::string>{maker});
}

TEST_F(UninstallRun, ABundleThatStaysStopsBeforeAnyLeftover) {
    const auto sim = std::make_shared<platform::SimTrash>();
    Uninstall::setTrash(sim);
    sim->refuse(maker, EACCES);
    // The Trash refuses the bundle, so the file manager is tried next and fails too, once without
    // a message and once with one. Its message wins; without one the Trash's own text is used.
    for (const std::optional<std::string>& message : {std::optional<std::string>{}, std::optional<std::string>{"Finder said no"}}) {
        scripts->setOutcome({false, message});
        const auto result = Uninstall::uninstall(maker, {prefs, caches, documents}, "owner", "", false, home, {apps}, true);
        const std::string reason = message ? *message : "Permission denied";
        EXPECT_TRUE(result.trashed.empty());
        EXPECT_EQ(result.bytes, 0);
        // documents comes first because the choice is matched against the search before the bundle
        // is touched.
        EXPECT_EQ(result.errors, (std::vector<std::string>{documents + ": not found again, left alone", maker + ": " + reason}));
        ASSERT_EQ(result.failures.size(), 2u);
        // The file manager's error carries no system number: not a permission problem any more.
        EXPECT_EQ(result.failures[1], (Uninstall::Failure{maker, reason, Kind::other, "Maker"}));
    }
    EXPECT_TRUE(sim->trashed().empty());
    EXPECT_TRUE(fs::exists(prefs) && fs::exists(caches) && fs::exists(maker));
    EXPECT_TRUE(logged().empty());
    EXPECT_EQ(scripts->scripts().back(), "tell application \"Finder\" to delete (POSIX file \"" + maker + "\" as alias)");

    // When the file manager takes it, the bundle counts as removed.
    scripts->setOutcome({true, std::nullopt});
    // The file manager takes the bundle alone; prefs goes through the Trash, which refuses only
    // maker.
    EXPECT_EQ(Uninstall::uninstall(maker, {prefs}, "owner", "", false, home, {apps}, false).trashed,
              (std::vector<std::string>{maker, prefs}));
}

TEST_F(UninstallRun, LeftoverProblemsAreSortedAndTheRestGoesOn) {
    std::vector<std::string> removed;
    // Its true counts as deleted for good even though the call below does not ask for permanent
    // removal.
    const Uninstall::Remover remover = [&](const std::string& path) -> bool {
        if (path == container) throw platform::FileError::fromErrno(EACCES);
        if (path == caches) throw platform::FileError::fromErrno(EPERM);
        if (path == prefs) throw platform::FileError("busy", "posix", EBUSY);
        removed.push_back(path);
        return true;
    };
    const auto logs = put("Logs/com.maker.app", "log");
    const auto result = Uninstall::uninstall(maker, {container, caches, prefs, logs}, "owner", "", false, home, {apps},
                                             true, remover);
    EXPECT_EQ(removed, (std::vector<std::string>{maker, logs}));
    EXPECT_EQ(result.deleted, removed);
    // Leftovers are not handled in the order chosen: caches comes before container here. Access
    // errors become protected in Containers and permission in Caches; EBUSY is neither, so it is
    // other and keeps the text it was made with.
    EXPECT_EQ(result.failures, (std::vector<Uninstall::Failure>{{caches, "Operation not permitted", Kind::permission, "Maker"},
                                                                {container, "Permission denied", Kind::protected_, "Maker"},
                                                                {prefs, "busy", Kind::other, "Maker"}}));
    // Only removed items are added up: the 5 MB each of caches and prefs are left out.
    EXPECT_EQ(logged()[0].detail, "300 MB · 2 deleted, 0 to the Trash · 3 error(s)");
}

TEST_F(UninstallRun, HostileBundleNamesAndGroupsReachNothingOutsideTheirEntry) {
    useRealTrash();
    // Joined to a folder as they stand, these would name something else: Group
    // Containers/../Preferences is Preferences, and an empty name or a single dot is the whole
    // folder.
    const std::vector<std::string> hostile{"../Preferences", "..", "a/b", "", "."};
    const auto evil = bundle("Evil", "com.evil", "../Preferences");
    signatures->setApplicationGroups(evil, hostile);
    put("Application Support/a/b", "b");
    const auto before = uninstalltest::snapshot(library);
    std::vector<std::string> chosen{library + "/Preferences", library + "/Application Support/a/b"};
    // Chooses the very paths such names would give. The search must not offer them, so they come
    // back as gone.
    for (const auto& h : hostile) {
        chosen.push_back(library + "/Group Containers/" + h);
        chosen.push_back(library + "/Application Support/" + h);
    }

    const auto result = Uninstall::uninstall(evil, chosen, "owner", "", false, home, {apps}, false);

    EXPECT_EQ(result.trashed, std::vector<std::string>{evil});
    for (const auto& f : result.failures) EXPECT_EQ(f.kind, Kind::gone) << f.path;
    EXPECT_EQ(uninstalltest::snapshot(library), before);
}

TEST(UninstallFailureKind, FromDomainCodeAndPath) {
    const std::string container = "/Users/u/Library/Containers/x";
    const std::string group = "/Users/u/Library/Group Containers/x";
    const std::string caches = "/Users/u/Library/Caches/x";
    struct Case {
        platform::FileError error;
        std::string path;
        Kind kind;
    };
    // Domain, code and path decide together. EACCES and EPERM mean permission, which the two
    // container folders turn into protected, while ENOENT there stays other. A cocoa error counts
    // by its own code or by the system number it carries, so code 4 is permission with EACCES and
    // other with ENOSPC. VelkoMirat 13 stays other although EACCES is 13 too, because its domain
    // is not a system one.
    const std::vector<Case> cases{
        {platform::FileError::fromErrno(EACCES), container, Kind::protected_},
        {platform::FileError::fromErrno(EPERM), group, Kind::protected_},
        {platform::FileError::fromErrno(EACCES), caches, Kind::permission},
        {platform::FileError::fromErrno(ENOENT), container, Kind::other},
        {platform::FileError("x", "cocoa", 513), caches, Kind::permission},
        {platform::FileError("x", "cocoa", 257), container, Kind::protected_},
        {platform::FileError("x", "cocoa", 4, EACCES), caches, Kind::permission},
        {platform::FileError("x", "cocoa", 4, ENOSPC), caches, Kind::other},
        {platform::FileError("x", "VelkoMirat", 1), caches, Kind::other},
        {platform::FileError("x", "VelkoMirat", 13), caches, Kind::other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Uninstall::failureKind(c.error, c.path), c.kind) << c.error.domain() << " " << c.error.code();
    EXPECT_EQ(Uninstall::failureKind(std::runtime_error("x"), caches), Kind::other);
}

TEST(UninstallTexts, SizesAndTheFileManagerScript) {
    // Megabytes are cut off, gigabytes rounded to one decimal: 1048575 is a byte short of 1 MB and
    // gives 0 MB, while 1181116006 is just below 1.1 * 1073741824 and still gives 1.1 GB.
    for (const auto& [bytes, text] : std::vector<std::pair<std::int64_t, std::string>>{
             {0, "0 MB"}, {1048575, "0 MB"}, {1073741823, "1023 MB"}, {1073741824, "1.0 GB"},
             {2684354560, "2.5 GB"}, {1181116006, "1.1 GB"}})
        EXPECT_EQ(Uninstall::sizeText(bytes), text) << bytes;
    // Quotes and backslashes both need escaping, or the path would end the AppleScript string
    // early or be read differently.
    EXPECT_EQ(Uninstall::finderDeleteScript("/Applications/A \"B\" \\C.app"),
              "tell application \"Finder\" to delete (POSIX file \"/Applications/A \\\"B\\\" \\\\C.app\" as alias)");
}

TEST(UninstallTrash, OnlyBundlesGetTheFileManagerAndItsError) {
    const auto sim = std::make_shared<platform::SimTrash>();
    const auto scripts = std::make_shared<platform::SimAppleScript>();
    Uninstall::setTrash(sim);
    Uninstall::setAppleScript(scripts);
    sim->refuse("/x/Doc.txt", EACCES);
    sim->refuse("/x/Tool.app", EACCES);
    try {
        Uninstall::trash("/x/Doc.txt");
        ADD_FAILURE() << "no error";
    } catch (const platform::FileError& e) {
        EXPECT_EQ(e.code(), EACCES);
    }
    EXPECT_TRUE(scripts->scripts().empty());
    try {
        Uninstall::deleteItem("/x/Tool.app");
        ADD_FAILURE() << "no error";
    } catch (const platform::FileError& e) {
        // Once the script has failed too, a new error is thrown with its own domain and the
        // Trash's text, since the script gave no message. That domain is why failureKind no longer
        // sees a permission problem.
        EXPECT_EQ(e.domain(), "VelkoMirat");
        EXPECT_EQ(e.code(), 1);
        EXPECT_STREQ(e.what(), "Permission denied");
    }
    EXPECT_EQ(scripts->scripts().size(), 1u);
    scripts->setOutcome({true, std::nullopt});
    // The file manager took it but gives no path in the Trash, so nothing could be deleted for
    // good.
    EXPECT_FALSE(Uninstall::deleteItem("/x/Tool.app"));
    // No fixture cleans up here, and the installed objects would carry over into later tests.
    Uninstall::setTrash(nullptr);
    Uninstall::setAppleScript(nullptr);
}

}  // namespace
