// Where the suite keeps its own files (the XDG base folders and the store's variable), and the one-time
// move of each older ~/Library folder: a rename, a copy to another file system, a move refused while a
// second process holds a lock of the folder, a failed copy, a new place that is never overwritten, the
// line said when a folder does not move, and the suite's own files taken out of ~/Library/Preferences.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Foundation/SelfUpdate.hpp"
#include "Support/FolderMove.hpp"
#include "Support/Paths.hpp"
#include "ChildProgram.hpp"
#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
namespace paths = support::paths;
using testsupport::readText;
using testsupport::writeText;

// Runs each test in the temporary home that TempHome sets up and checks folder lookups by their
// result, by what they print to stderr and by what lies on disk afterwards. A lookup settles a
// folder once per pair of old and new place within a process, so a test that needs a fresh
// decision sets HOME to another folder or starts a child program. The rename used for moves can be
// replaced through a process-wide hook, whose return value is taken as the errno of the attempt.
class SuiteFolders : public testsupport::TempHome {
protected:
    void TearDown() override {
        // Some hooks capture locals of the test body by reference, so the hook must go before the
        // next test; TearDown also runs when an ASSERT has ended the test early.
        support::folders::setRenameForTesting(nullptr);
        TempHome::TearDown();
    }
    static void setOrUnset(const char* name, const std::optional<std::string>& value) {
        // No value and an empty value are different states: the first removes the variable, the
        // second sets it to "". The cases "unset" and "empty" need both.
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Every entry below the folder with its content ("d" for a folder, "-> target" for a link).
    static std::map<std::string, std::string> tree(const std::string& folder) {
        // Keys are relative to the folder, so trees at two different places compare equal when
        // their contents do, whatever order the iterator delivers.
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            const std::string rel = fs::relative(e.path(), folder).string();
            // The link test comes first because is_directory and is_regular_file follow links,
            // which would record the target's kind instead of the link. The iterator does not
            // descend into linked folders either.
            if (e.is_symlink())
                out[rel] = "-> " + fs::read_symlink(e.path()).string();
            else if (e.is_directory())
                out[rel] = "d";
            else if (e.is_regular_file())
                out[rel] = readText(e.path().string());
            else
                out[rel] = "special";
        }
        return out;
    }
};

TEST_F(SuiteFolders, BaseFoldersFollowTheXdgRulesAndTheStoreItsVariable) {
    struct Case {
        const char* label;
        std::optional<std::string> config, data, cache, store;
        std::string preferences, dataFolder, caches, storeFolder;
    };
    const std::string h = home;
    // Relative and empty values count as unset, so "conf" still gives ~/.config. Absolute ones are
    // tidied: "/x/data/" becomes "/x/data" and "/x//cache" becomes "/x/cache". In the last case
    // the store's own variable moves the store alone, while the data folder stays at /x/data.
    const Case cases[] = {
        {"unset", {}, {}, {}, {}, h + "/.config/VelkoMirat", h + "/.local/share", h + "/.cache",
         h + "/.local/share/VelkoMirat"},
        {"absolute", "/x/conf", "/x/data/", "/x//cache", {}, "/x/conf/VelkoMirat", "/x/data", "/x/cache",
         "/x/data/VelkoMirat"},
        {"relative", "conf", "data", "./cache", {}, h + "/.config/VelkoMirat", h + "/.local/share", h + "/.cache",
         h + "/.local/share/VelkoMirat"},
        {"empty", "", "", "", "", h + "/.config/VelkoMirat", h + "/.local/share", h + "/.cache",
         h + "/.local/share/VelkoMirat"},
        {"store set", {}, "/x/data", {}, "/s/store", h + "/.config/VelkoMirat", "/x/data", h + "/.cache", "/s/store"},
    };
    for (const auto& c : cases) {
        setOrUnset("XDG_CONFIG_HOME", c.config);
        setOrUnset("XDG_DATA_HOME", c.data);
        setOrUnset("XDG_CACHE_HOME", c.cache);
        setOrUnset("VELMIRAT_STORE_DIR", c.store);
        // Has to come after the variables are set and before folder() is called, so that the store
        // is looked up anew for this case and does not keep the answer of the previous one.
        mirat::MiratStore::resetFolderForTesting();
        EXPECT_EQ(paths::preferencesFolder(), c.preferences) << c.label;
        EXPECT_EQ(paths::applicationSupportFolder(), c.dataFolder) << c.label;
        EXPECT_EQ(paths::cachesFolder(), c.caches) << c.label;
        EXPECT_EQ(paths::appGroupContainer("G.group"), c.dataFolder + "/G.group") << c.label;
        EXPECT_EQ(mirat::MiratStore::folder(), c.storeFolder) << c.label;
        // The update folder follows the caches folder, not the store, so setting the store's
        // variable leaves it where it was.
        EXPECT_EQ(mirat::SelfUpdate::workFolder(mirat::SelfUpdate::Product::host()),
                  c.caches + "/VelkoMirat/update")
            << c.label;
        // The prefix expands to the settled folder, not to the raw variable: in the "relative"
        // case this is ~/.cache/pip and not ./cache/pip.
        EXPECT_EQ(paths::expandBaseFolder("$XDG_CACHE_HOME/pip"), c.caches + "/pip") << c.label;
        EXPECT_EQ(paths::expandBaseFolder("$XDG_DATA_HOME"), c.dataFolder) << c.label;
    }
    // The variable's name has to end at a slash or at the end of the text. A plain prefix match
    // would turn this into /x/dataX/a, as XDG_DATA_HOME is still /x/data from the last case. Other
    // text, "~" included, comes back unchanged.
    EXPECT_EQ(paths::expandBaseFolder("$XDG_DATA_HOMEX/a"), "$XDG_DATA_HOMEX/a");
    EXPECT_EQ(paths::expandBaseFolder("~/.npm"), "~/.npm");
    // Nothing looked up is made.
    EXPECT_FALSE(fs::exists(home + "/.config"));
    EXPECT_FALSE(fs::exists(home + "/.local"));
}

// One kind of folder of ours: where older builds kept it, and the lookup that settles where it is now.
struct Kind {
    const char* name;
    std::string oldRelative;  // below the home folder
    std::string newRelative;
    // Works out the places when it is called, not when the list is built, so a test sets HOME
    // between kinds() and the call.
    std::function<std::string()> lookup;
};

// The folders that move whole (the preferences move file by file, below).
std::vector<Kind> kinds() {
    return {
        {"store", "Library/Application Support/VelkoMirat", ".local/share/VelkoMirat",
         [] {
             ::unsetenv("VELMIRAT_STORE_DIR");
             // The store needs both steps: a set variable would replace the place under
             // .local/share, and a store folder settled earlier would be returned again. The other
             // two lookups have no such reset here and depend on a home not used before.
             mirat::MiratStore::resetFolderForTesting();
             return mirat::MiratStore::folder();
         }},
        {"caches", "Library/Caches/VelkoMirat", ".cache/VelkoMirat",
         [] { return paths::cachesFolder("VelkoMirat"); }},
        {"group container", "Library/Group Containers/ZKT481WNB3.com.ombel.VelkoMirat",
         ".local/share/ZKT481WNB3.com.ombel.VelkoMirat",
         [] { return paths::appGroupContainer("ZKT481WNB3.com.ombel.VelkoMirat"); }},
    };
}

// Fills the folder with what a copy loses most easily: a restricted mode, a large file, an empty
// file, an empty folder and a link.
void fillOldFolder(const std::string& folder) {
    writeText(folder + "/a.plist", "first");
    // 3 << 20 is 3,145,728 bytes, so a copy that stops after its first buffer shows up as a
    // shorter text.
    writeText(folder + "/power/days/2026-01-02.json", std::string(3 << 20, 'p'));  // more than one read
    writeText(folder + "/queue.lock", "");
    // A copy that makes folders only on the way to their files would drop this one.
    fs::create_directories(folder + "/empty");
    // The target is relative, so the link works at either place, and tree() compares the target
    // text itself, which a copy must keep as written.
    fs::create_symlink("a.plist", folder + "/link");
    ::chmod((folder + "/a.plist").c_str(), 0600);
}

TEST_F(SuiteFolders, EachKindMovesOnceByRenameOrAcrossFileSystems) {
    for (bool otherFileSystem : {false, true}) {
        for (const auto& kind : kinds()) {
            const std::string label = std::string(kind.name) + (otherFileSystem ? " (copied)" : " (renamed)");
            // A home of its own for each case: the answer is settled once per pair of places.
            const std::string caseHome = root + "/" + kind.name + (otherFileSystem ? "-copied" : "-renamed");
            ::setenv("HOME", caseHome.c_str(), 1);
            const std::string from = caseHome + "/" + kind.oldRelative;
            const std::string to = caseHome + "/" + kind.newRelative;
            fillOldFolder(from);
            // Taken before the lookup, because afterwards the old path is a link to the new folder
            // and no longer shows what was there.
            const auto before = tree(from);
            int renames = 0;
            if (otherFileSystem) {
                // EXDEV is what rename reports between two file systems, so the copying path runs
                // without a second file system being mounted.
                support::folders::setRenameForTesting([&](const std::string&, const std::string&) {
                    ++renames;
                    return EXDEV;
                });
            } else {
                support::folders::setRenameForTesting(nullptr);
            }

            testing::internal::CaptureStderr();
            EXPECT_EQ(kind.lookup(), to) << label;
            const std::string said = testing::internal::GetCapturedStderr();

            // The whole text is compared, so any further line on stderr fails the test as well.
            EXPECT_EQ(said, "Moved " + from + " to " + to +
                                (otherFileSystem ? " (copied to the other file system)" : "") + "\n")
                << label;
            EXPECT_EQ(tree(to), before) << label;
            // tree() records no modes, so the 0600 set by fillOldFolder is checked separately for
            // both the rename and the copy.
            EXPECT_EQ(fs::status(to + "/a.plist").permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write)
                << label;
            // The old place leads to the new one, for whoever still writes there.
            ASSERT_TRUE(fs::is_symlink(from)) << label;
            EXPECT_EQ(fs::read_symlink(from).string(), to) << label;
            // The case has a home of its own, so the parent folder holds exactly one entry; a
            // temporary copy left behind would make it two.
            EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(to).parent_path()), fs::directory_iterator()), 1)
                << label << ": no copy left beside the new place";
            // The one entry allowed here is the link itself. An old folder set aside under another
            // name would be a second.
            EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(from).parent_path()), fs::directory_iterator()), 1)
                << label << ": nothing left beside the old place";
            if (otherFileSystem) {
                // A count of 1 means the refused rename was not tried again, and that the finished
                // copy reached its place without this hook, which would have refused it with EXDEV
                // too.
                EXPECT_EQ(renames, 1) << label;
            }

            // Settled: a second lookup says nothing more.
            testing::internal::CaptureStderr();
            // For the store this is a real second decision, since its lookup resets first: it
            // finds the link at the old place leading to the new one and stays silent.
            EXPECT_EQ(kind.lookup(), to) << label;
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << label;
        }
    }
}

TEST_F(SuiteFolders, OtherContentOfTheLibraryStays) {
    writeText(home + "/Library/Caches/VelkoMirat/update/new.txt", "x");
    writeText(home + "/Library/Caches/other/keep", "y");
    testing::internal::CaptureStderr();
    // Library/Caches is shared with other programs, so just the VelkoMirat folder in it may move,
    // not its parent. The printed line is captured only to keep it out of the test output.
    EXPECT_EQ(paths::cachesFolder("VelkoMirat"), home + "/.cache/VelkoMirat");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(readText(home + "/.cache/VelkoMirat/update/new.txt"), "x");
    EXPECT_EQ(readText(home + "/Library/Caches/other/keep"), "y");
}

TEST_F(SuiteFolders, AnExistingNewPlaceIsNeverOverwritten) {
    const std::string from = home + "/Library/Application Support/VelkoMirat";
    const std::string to = home + "/.local/share/VelkoMirat";
    // Both places hold the same file name with different text, so an overwrite or a merge in
    // either direction would be seen.
    writeText(from + "/status.json", "old");
    writeText(to + "/status.json", "new");
    ::unsetenv("VELMIRAT_STORE_DIR");
    mirat::MiratStore::resetFolderForTesting();

    testing::internal::CaptureStderr();
    EXPECT_EQ(mirat::MiratStore::folder(), to);
    // Only that something is said matters here; AFolderThatDoesNotMoveIsSaidWhy checks the exact
    // words.
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(readText(to + "/status.json"), "new");
    EXPECT_EQ(readText(from + "/status.json"), "old");

    // An empty new folder holds nothing: the old one takes its place.
    writeText(home + "/Library/Caches/VelkoMirat/update/a.dmg", "image");
    // An existing folder alone does not block the move; what counts is whether it holds anything.
    // The caches are used because this home's store has files at both places.
    fs::create_directories(home + "/.cache/VelkoMirat");
    testing::internal::CaptureStderr();
    EXPECT_EQ(paths::cachesFolder("VelkoMirat"), home + "/.cache/VelkoMirat");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(readText(home + "/.cache/VelkoMirat/update/a.dmg"), "image");
}

// A look-up that moves nothing says why, unless there was nothing to move or the old place leads to
// the new one already.
TEST_F(SuiteFolders, AFolderThatDoesNotMoveIsSaidWhy) {
    struct Case {
        const char* label;
        // Builds the situation below a new home before the lookup. Neither the old nor the new
        // place exists until this makes it.
        std::function<void(const std::string& from, const std::string& to, const std::string& elsewhere)> arrange;
        // True when the lookup must answer with the old path, which happens here only for a link
        // that leads to an existing folder elsewhere.
        bool usesOld;
        // FROM, TO and ELSEWHERE stand for paths known only once the case's home is chosen; the
        // loop below fills them in.
        std::string said;  // the line after "Did not move FROM to TO: ", or nothing
    };
    const Case cases[] = {
        {"nothing at the old place", [](auto&, auto&, auto&) {}, false, ""},
        {"the old place links to the new one",
         [](auto& from, auto& to, auto&) {
             writeText(to + "/queue.json", "{}");
             fs::create_directories(fs::path(from).parent_path());
             fs::create_directory_symlink(to, from);
         },
         false, ""},
        {"an empty old folder",
         [](auto& from, auto& to, auto&) {
             // An empty old folder has nothing to lose, so the new place is used without a word
             // even though it is filled.
             fs::create_directories(from);
             writeText(to + "/queue.json", "{}");
         },
         false, ""},
        {"the new place holds files",
         [](auto& from, auto& to, auto&) {
             writeText(from + "/queue.json", "old");
             writeText(to + "/queue.json", "new");
         },
         false, "TO already holds files, which are never overwritten; using TO and leaving FROM as it is"},
        {"the old place links elsewhere",
         [](auto& from, auto&, auto& elsewhere) {
             // The target exists and holds files, so they stay in use through the old path, and
             // the link is neither moved nor followed to move its target.
             writeText(elsewhere + "/queue.json", "kept");
             fs::create_directories(fs::path(from).parent_path());
             fs::create_directory_symlink(elsewhere, from);
         },
         true, "it is a symbolic link to ELSEWHERE; using FROM"},
        {"the old place links nowhere",
         [](auto& from, auto&, auto& elsewhere) {
             fs::create_directories(fs::path(from).parent_path());
             // The target is never made, so the link dangles. Using the old path would lead
             // nowhere, hence the new place is the answer here.
             fs::create_directory_symlink(elsewhere, from);
         },
         false, "it is a symbolic link to ELSEWHERE; using TO"},
    };
    for (const auto& c : cases) {
        const std::string caseHome = root + "/" + c.label;
        ::setenv("HOME", caseHome.c_str(), 1);
        const std::string from = caseHome + "/Library/Application Support/VelkoMirat";
        const std::string to = caseHome + "/.local/share/VelkoMirat";
        const std::string elsewhere = root + "/elsewhere-" + c.label;
        c.arrange(from, to, elsewhere);
        ::unsetenv("VELMIRAT_STORE_DIR");
        mirat::MiratStore::resetFolderForTesting();

        testing::internal::CaptureStderr();
        EXPECT_EQ(mirat::MiratStore::folder(), c.usesOld ? from : to) << c.label;
        std::string expected;
        if (!c.said.empty()) {
            expected = "Did not move FROM to TO: " + c.said + "\n";
            // Replaces each word until none is left, which relies on no path containing one of
            // these upper-case words. The search is case-sensitive, so the "to" in "FROM to TO"
            // stays as it is.
            for (const auto& [word, value] : {std::pair{"FROM", from}, {"TO", to}, {"ELSEWHERE", elsewhere}})
                for (std::size_t at; (at = expected.find(word)) != std::string::npos;)
                    expected.replace(at, std::string(word).size(), value);
        }
        // For a case with no reason given, expected is still empty, so this also checks the
        // silence.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected) << c.label;
    }
}

// ~/Library/Preferences is shared with every other program: only the suite's domains and lock files
// move, and each start takes a file of the suite found there again.
TEST_F(SuiteFolders, OnlyTheSuitesOwnPreferenceFilesMove) {
    const std::string from = home + "/Library/Preferences";
    const std::string to = home + "/.config/VelkoMirat";
    writeText(from + "/com.ombel.VelkoMirat.plist", "host");
    writeText(from + "/com.ombel.VelkoDock.plist", "dock");
    writeText(from + "/com.ombel.VelkoMirat.lock", "");
    // Each entry misses the rule in its own way: a foreign domain, a suite name that does not end
    // in .plist or .lock, a file one folder further down, or an unrelated name.
    const std::map<std::string, std::string> others = {
        {"com.apple.dock.plist", "not ours"},
        {"org.other.app.plist", "not ours"},
        {"com.ombel.VelkoMirat.plist.damaged-1700000000", "not a domain"},
        {"ByHost/com.ombel.VelkoMirat.0A1B.plist", "not here"},
        {"notes.txt", "anything"},
    };
    for (const auto& [name, text] : others) writeText(from + "/" + name, text);
    // The name would qualify, but it is a link and not a regular file, so it must stay. Its target
    // is not created.
    fs::create_symlink(root + "/elsewhere.plist", from + "/com.ombel.Linked.plist");
    ::chmod((from + "/com.ombel.VelkoMirat.plist").c_str(), 0600);

    testing::internal::CaptureStderr();
    EXPECT_EQ(paths::preferencesFolder(), to);
    // The lines come in name order, VelkoDock before VelkoMirat and .lock before .plist, although
    // the host's file was written first.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Moved " + from + "/com.ombel.VelkoDock.plist to " + to + "/com.ombel.VelkoDock.plist\n" +  //
                  "Moved " + from + "/com.ombel.VelkoMirat.lock to " + to + "/com.ombel.VelkoMirat.lock\n" +
                  "Moved " + from + "/com.ombel.VelkoMirat.plist to " + to + "/com.ombel.VelkoMirat.plist\n");
    EXPECT_EQ(tree(to), (std::map<std::string, std::string>{{"com.ombel.VelkoDock.plist", "dock"},
                                                            {"com.ombel.VelkoMirat.lock", ""},
                                                            {"com.ombel.VelkoMirat.plist", "host"}}));
    EXPECT_EQ(fs::status(to + "/com.ombel.VelkoMirat.plist").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // What tree() reports beyond the written files: the ByHost folder as an entry of its own, and
    // the link. Comparing with this also shows that a moved preference file leaves no link behind,
    // unlike a folder that moves whole.
    auto left = others;
    left["ByHost"] = "d";
    left["com.ombel.Linked.plist"] = "-> " + root + "/elsewhere.plist";
    EXPECT_EQ(tree(from), left);
}

TEST_F(SuiteFolders, APreferenceFileWrittenAgainAtTheOldPlaceIsTakenAtTheNextStart) {
    const std::string from = home + "/Library/Preferences";
    const std::string to = home + "/.config/VelkoMirat";
    const std::string name = "com.ombel.VelkoMirat.plist";
    writeText(from + "/" + name, "first");
    writeText(from + "/com.apple.dock.plist", "not ours");
    // Each start is a program of its own, settling the folder once.
    const support::folders::Combine combine = [](const std::string& current, const std::string& later) {
        return std::optional<std::string>(current + "+" + later);
    };
    auto start = [&] {
        testsupport::ChildProgram program([&](const auto&) { return paths::preferencesFolder(combine); });
        return program.ask({"folder"});
    };
    EXPECT_EQ(start(), to);
    EXPECT_EQ(readText(to + "/" + name), "first");

    // An older build still running writes its domain at the old place, after the copy in the new one.
    writeText(from + "/" + name, "older build");
    // The time is set by hand because two writes in quick succession can carry the same time
    // stamp, and the order of the two copies depends on it.
    const auto later = fs::last_write_time(to + "/" + name) + std::chrono::seconds(5);
    fs::last_write_time(from + "/" + name, later);
    EXPECT_EQ(start(), to);
    // The new place's copy is the older of the two, so combine gets "first" as current and "older
    // build" as later.
    EXPECT_EQ(readText(to + "/" + name), "first+older build");
    // The old file has to be gone once it is merged, or the next start would merge the same text a
    // second time.
    EXPECT_FALSE(fs::exists(from + "/" + name));
    EXPECT_EQ(readText(from + "/com.apple.dock.plist"), "not ours");

    // One older than the new place's copy, which was written over since, was still written at the old
    // place after the move: it is read in all the same, under the new place's later one.
    writeText(from + "/" + name, "earlier");
    // An hour before is older than the new place's copy, so the arguments change sides: "earlier"
    // becomes current and the existing text is laid over it.
    fs::last_write_time(from + "/" + name, later - std::chrono::hours(1));
    EXPECT_EQ(start(), to);
    EXPECT_EQ(readText(to + "/" + name), "earlier+first+older build");
    EXPECT_FALSE(fs::exists(from + "/" + name));

    // A file an earlier start had claimed when it stopped is taken like the file itself.
    writeText(from + "/." + name + ".moving-4242-0", "claimed");
    fs::last_write_time(from + "/." + name + ".moving-4242-0", later + std::chrono::hours(1));
    EXPECT_EQ(start(), to);
    EXPECT_EQ(readText(to + "/" + name), "earlier+first+older build+claimed");
    EXPECT_EQ(tree(from), (std::map<std::string, std::string>{{"com.apple.dock.plist", "not ours"}}));
}

// Holds an exclusive lock on one file from a second process until the object goes.
class LockHolder {
public:
    // Returns only after the child has reported through the first pipe, so the lock is either held
    // or known to have failed by then. The file must exist already, as it is opened without
    // O_CREAT.
    explicit LockHolder(const std::string& path) {
        int ready[2], release[2];
        // Without pipes no child is started: held() stays false and the destructor has nothing to
        // close or wait for.
        if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            // Opened after the fork, so the lock belongs to the child's own open file and the test
            // process has no share in it.
            const int fd = ::open(path.c_str(), O_RDWR);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            // _exit leaves without running the exit handlers or flushing the buffers that the
            // child inherited from the test program.
            if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
            char byte;
            // Nothing is ever sent: read blocks until every write end of the pipe is closed. That
            // is why the child closes its own copy of that end first; with it open, the end would
            // never come.
            while (::read(release[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char ok = 'n';
        // If the fork failed or the child died early, read returns 0 because no write end is left
        // open, and held_ stays false instead of the test hanging.
        held_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~LockHolder() {
        // Closing comes before waiting: it ends the child's read and thereby the child and its
        // lock. The other way round, waitpid would wait forever.
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

TEST_F(SuiteFolders, StoreStaysWhileAnotherProcessHoldsOneOfItsLocks) {
    // One lock lies directly in the store and one in a subfolder, so a search of the top level
    // alone would not be enough.
    for (const std::string lockFile : {"queue.lock", "power/writer.lock"}) {
        // The lock's name may contain a slash, which would nest one home in another; the hash
        // gives a flat name that differs for each case.
        const std::string caseHome = root + "/" + std::to_string(std::hash<std::string>{}(lockFile));
        ::setenv("HOME", caseHome.c_str(), 1);
        const std::string from = caseHome + "/Library/Application Support/VelkoMirat";
        writeText(from + "/queue.json", "{}");
        writeText(from + "/" + lockFile, "");
        const auto before = tree(from);

        // Lives until the end of this round, so the lookup and the checks after it all run while
        // the lock is held.
        LockHolder other(from + "/" + lockFile);
        ASSERT_TRUE(other.held());
        ::unsetenv("VELMIRAT_STORE_DIR");
        mirat::MiratStore::resetFolderForTesting();
        testing::internal::CaptureStderr();
        EXPECT_EQ(mirat::MiratStore::folder(), from) << lockFile;
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said, "Left " + from + " in place for now (another process holds " + from + "/" + lockFile +
                            "); a later start moves it to " + caseHome + "/.local/share/VelkoMirat\n");
        EXPECT_EQ(tree(from), before) << lockFile;
        // Not even an empty folder may appear, as the data stays in use at the old place until a
        // later start.
        EXPECT_FALSE(fs::exists(caseHome + "/.local/share/VelkoMirat")) << lockFile;
    }
}

TEST_F(SuiteFolders, AFailedMoveLeavesTheOldFolderWholeAndInUse) {
    struct Case {
        const char* label;
        int renameError;
        bool fifo;  // something no copy can take along
        // The expected reason as printed. For the pipe it begins with a path below the case's
        // home, so caseHome is put in front of it further down.
        std::string why;
    };
    // EIO is not a sign of a second file system, so no copy is tried and the system's error text
    // is the reason. EXDEV does start a copy, which then meets the pipe and has to be given up.
    const Case cases[] = {
        {"rename refused", EIO, false, "Input/output error"},
        {"copy impossible", EXDEV, true, "/Library/Caches/VelkoMirat/pipe is neither a file, a folder nor a link"},
    };
    for (const auto& c : cases) {
        const std::string caseHome = root + "/" + c.label;
        ::setenv("HOME", caseHome.c_str(), 1);
        const std::string from = caseHome + "/Library/Caches/VelkoMirat";
        const std::string to = caseHome + "/.cache/VelkoMirat";
        writeText(from + "/update/update.dmg", "image");
        if (c.fifo) {
            ASSERT_EQ(::mkfifo((from + "/pipe").c_str(), 0600), 0);
        }
        const auto before = tree(from);
        // Set anew in each round because it refers to the current case; it is called only while
        // that case is running.
        support::folders::setRenameForTesting([&](const std::string&, const std::string&) { return c.renameError; });

        testing::internal::CaptureStderr();
        EXPECT_EQ(paths::cachesFolder("VelkoMirat"), from) << c.label;
        const std::string said = testing::internal::GetCapturedStderr();
        const std::string why = c.fifo ? caseHome + c.why : c.why;
        EXPECT_EQ(said, "Could not move " + from + " to " + to + ": " + why + "; using " + from + " as it is\n");
        // The old folder is complete even after a copy was begun, with the pipe listed as
        // "special".
        EXPECT_EQ(tree(from), before) << c.label;
        EXPECT_FALSE(fs::exists(to)) << c.label;
        // is_empty throws if the folder is missing, so this also shows that .cache was made for
        // the attempt and that nothing was left in it.
        EXPECT_TRUE(fs::is_empty(caseHome + "/.cache")) << c.label << ": no partial copy is left";
    }
}

}  // namespace
