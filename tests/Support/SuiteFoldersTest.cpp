// Where the suite keeps its own files (the XDG base folders and the store's variable), and the one-time
// move of each older ~/Library folder: a rename, a copy to another file system, a move refused while a
// second process holds a lock of the folder, a failed copy, and a new place that is never overwritten.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Foundation/SelfUpdate.hpp"
#include "Support/FolderMove.hpp"
#include "Support/Paths.hpp"
#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
namespace paths = support::paths;
using testsupport::readText;
using testsupport::writeText;

class SuiteFolders : public testsupport::TempHome {
protected:
    void TearDown() override {
        support::folders::setRenameForTesting(nullptr);
        TempHome::TearDown();
    }
    static void setOrUnset(const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Every entry below the folder with its content ("d" for a folder, "-> target" for a link).
    static std::map<std::string, std::string> tree(const std::string& folder) {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            const std::string rel = fs::relative(e.path(), folder).string();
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
        mirat::MiratStore::resetFolderForTesting();
        EXPECT_EQ(paths::preferencesFolder(), c.preferences) << c.label;
        EXPECT_EQ(paths::applicationSupportFolder(), c.dataFolder) << c.label;
        EXPECT_EQ(paths::cachesFolder(), c.caches) << c.label;
        EXPECT_EQ(paths::appGroupContainer("G.group"), c.dataFolder + "/G.group") << c.label;
        EXPECT_EQ(mirat::MiratStore::folder(), c.storeFolder) << c.label;
        EXPECT_EQ(mirat::SelfUpdate::workFolder(mirat::SelfUpdate::Product::host()),
                  c.caches + "/VelkoMirat/update")
            << c.label;
        EXPECT_EQ(paths::expandBaseFolder("$XDG_CACHE_HOME/pip"), c.caches + "/pip") << c.label;
        EXPECT_EQ(paths::expandBaseFolder("$XDG_DATA_HOME"), c.dataFolder) << c.label;
    }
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
    std::function<std::string()> lookup;
};

std::vector<Kind> kinds() {
    return {
        {"preferences", "Library/Preferences", ".config/VelkoMirat", [] { return paths::preferencesFolder(); }},
        {"store", "Library/Application Support/VelkoMirat", ".local/share/VelkoMirat",
         [] {
             ::unsetenv("VELMIRAT_STORE_DIR");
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

void fillOldFolder(const std::string& folder) {
    writeText(folder + "/a.plist", "first");
    writeText(folder + "/power/days/2026-01-02.json", std::string(3 << 20, 'p'));  // more than one read
    writeText(folder + "/queue.lock", "");
    fs::create_directories(folder + "/empty");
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
            const auto before = tree(from);
            int renames = 0;
            if (otherFileSystem)
                support::folders::setRenameForTesting([&](const std::string&, const std::string&) {
                    ++renames;
                    return EXDEV;
                });
            else
                support::folders::setRenameForTesting(nullptr);

            testing::internal::CaptureStderr();
            EXPECT_EQ(kind.lookup(), to) << label;
            const std::string said = testing::internal::GetCapturedStderr();

            EXPECT_EQ(said, "Moved " + from + " to " + to +
                                (otherFileSystem ? " (copied to the other file system)" : "") + "\n")
                << label;
            EXPECT_EQ(tree(to), before) << label;
            EXPECT_EQ(fs::status(to + "/a.plist").permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write)
                << label;
            EXPECT_FALSE(fs::exists(from)) << label;
            // The Library folders the move left empty go with it.
            EXPECT_FALSE(fs::exists(caseHome + "/Library")) << label;
            EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(to).parent_path()), fs::directory_iterator()), 1)
                << label << ": no copy left beside the new place";
            if (otherFileSystem) EXPECT_EQ(renames, 1) << label;

            // Settled: a second lookup says nothing more.
            testing::internal::CaptureStderr();
            EXPECT_EQ(kind.lookup(), to) << label;
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << label;
        }
    }
}

TEST_F(SuiteFolders, OtherContentOfTheLibraryStays) {
    writeText(home + "/Library/Caches/VelkoMirat/update/new.txt", "x");
    writeText(home + "/Library/Caches/other/keep", "y");
    testing::internal::CaptureStderr();
    EXPECT_EQ(paths::cachesFolder("VelkoMirat"), home + "/.cache/VelkoMirat");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(readText(home + "/.cache/VelkoMirat/update/new.txt"), "x");
    EXPECT_EQ(readText(home + "/Library/Caches/other/keep"), "y");
}

TEST_F(SuiteFolders, AnExistingNewPlaceIsNeverOverwritten) {
    const std::string from = home + "/Library/Application Support/VelkoMirat";
    const std::string to = home + "/.local/share/VelkoMirat";
    writeText(from + "/status.json", "old");
    writeText(to + "/status.json", "new");
    ::unsetenv("VELMIRAT_STORE_DIR");
    mirat::MiratStore::resetFolderForTesting();

    testing::internal::CaptureStderr();
    EXPECT_EQ(mirat::MiratStore::folder(), to);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(readText(to + "/status.json"), "new");
    EXPECT_EQ(readText(from + "/status.json"), "old");

    // An empty new folder holds nothing: the old one takes its place.
    writeText(home + "/Library/Preferences/d.plist", "prefs");
    fs::create_directories(home + "/.config/VelkoMirat");
    testing::internal::CaptureStderr();
    EXPECT_EQ(paths::preferencesFolder(), home + "/.config/VelkoMirat");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(readText(home + "/.config/VelkoMirat/d.plist"), "prefs");
}

// Holds an exclusive lock on one file from a second process until the object goes.
class LockHolder {
public:
    explicit LockHolder(const std::string& path) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(path.c_str(), O_RDWR);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
            char byte;
            while (::read(release[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char ok = 'n';
        held_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~LockHolder() {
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
    for (const std::string lockFile : {"queue.lock", "power/writer.lock"}) {
        const std::string caseHome = root + "/" + std::to_string(std::hash<std::string>{}(lockFile));
        ::setenv("HOME", caseHome.c_str(), 1);
        const std::string from = caseHome + "/Library/Application Support/VelkoMirat";
        writeText(from + "/queue.json", "{}");
        writeText(from + "/" + lockFile, "");
        const auto before = tree(from);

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
        EXPECT_FALSE(fs::exists(caseHome + "/.local/share/VelkoMirat")) << lockFile;
    }
}

TEST_F(SuiteFolders, AFailedMoveLeavesTheOldFolderWholeAndInUse) {
    struct Case {
        const char* label;
        int renameError;
        bool fifo;  // something no copy can take along
        std::string why;
    };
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
        if (c.fifo) ASSERT_EQ(::mkfifo((from + "/pipe").c_str(), 0600), 0);
        const auto before = tree(from);
        support::folders::setRenameForTesting([&](const std::string&, const std::string&) { return c.renameError; });

        testing::internal::CaptureStderr();
        EXPECT_EQ(paths::cachesFolder("VelkoMirat"), from) << c.label;
        const std::string said = testing::internal::GetCapturedStderr();
        const std::string why = c.fifo ? caseHome + c.why : c.why;
        EXPECT_EQ(said, "Could not move " + from + " to " + to + ": " + why + "; using " + from + " as it is\n");
        EXPECT_EQ(tree(from), before) << c.label;
        EXPECT_FALSE(fs::exists(to)) << c.label;
        EXPECT_TRUE(fs::is_empty(caseHome + "/.cache")) << c.label << ": no partial copy is left";
    }
}

}  // namespace
