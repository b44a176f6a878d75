#pragma once
// A fixture home with a guarded tree beside it that no destructive operation may change, however the
// paths it is given are written or linked. The guarded tree is fingerprinted entry by entry (type,
// size, modification time, content or link target), so even a touched date shows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MiratCore/Cleanup/Cleanup.hpp"
#include "MiratCore/Cleanup/CleanupRemoval.hpp"
#include "MiratCore/Cleanup/UninstallFixture.hpp"
#include "Support/Tools.hpp"
#include "linux/TrashLinux.hpp"

namespace safetytest {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Fingerprint = std::map<std::string, std::string>;

inline Fingerprint fingerprint(const std::string& root) {
    Fingerprint out;
    std::error_code ec;
    auto describe = [&](const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return std::string("missing");
        std::string text = std::to_string(st.st_mode & S_IFMT) + " " + std::to_string(st.st_size) + " " +
                           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " ";
        if (S_ISLNK(st.st_mode)) text += fs::read_symlink(path, ec).string();
        else if (S_ISREG(st.st_mode)) text += testsupport::readText(path);
        return text;
    };
    out["."] = describe(root);
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        out[it->path().string().substr(root.size())] = describe(it->path().string());
    return out;
}

// The entries that differ, one a line; empty when none does.
inline std::string changes(const Fingerprint& before, const Fingerprint& after) {
    std::string out;
    for (const auto& [k, v] : before) {
        auto it = after.find(k);
        if (it == after.end()) out += "gone: " + k + "\n";
        else if (it->second != v) out += "changed: " + k + "\n";
    }
    for (const auto& [k, v] : after)
        if (!before.count(k)) out += "new: " + k + "\n";
    return out;
}

inline void makeFile(const std::string& path, const std::string& text = "x") {
    fs::create_directories(fs::path(path).parent_path());
    testsupport::writeText(path, text);
}

class Safety : public uninstalltest::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        guarded = root + "/guarded";
        for (const char* f : {"a.txt", "sub/b.txt", "Library/Caches/other/d.txt"})
            makeFile(guarded + "/" + f, std::string("guarded ") + f);
        // Each name a row may aim at, in each place a row may reach.
        for (const char* name : {"Tool.app", "com.maker.app"})
            for (const char* place : {"", "sub/", "Library/Caches/"})
                makeFile(guarded + "/" + place + name + "/Contents/Info.plist", std::string("guarded ") + place + name);
        fs::create_symlink("a.txt", guarded + "/sub/up");
        fs::create_directories(guarded + "/empty");
        // Dates in the past, so a change made now would show even within the same second.
        for (fs::recursive_directory_iterator it(guarded), end; it != end; ++it) setOld(it->path().string());
        setOld(guarded);
        before = fingerprint(guarded);

        tmp = root + "/tmp";
        fs::create_directories(tmp);
        char resolved[PATH_MAX];
        ASSERT_NE(::realpath(tmp.c_str(), resolved), nullptr);
        tmp = resolved;
        if (const char* t = std::getenv("TMPDIR")) oldTmp = t, hadTmp = true;
        ::setenv("TMPDIR", tmp.c_str(), 1);
        ::setenv("CLEANUP_FIXTURE", (root + "/tools").c_str(), 1);
        for (const char* tool : {"xcrun", "brew-opt", "brew-local", "brew-linux", "osascript"})
            support::tools::setPath(tool, root + "/missing/" + tool);
        mirat::Cleanup::setApplicationsFolder(apps);
        mirat::Cleanup::setAvailableBytesReader([] { return std::optional<std::int64_t>(0); });
        mirat::Uninstall::setTrash(
            std::make_shared<platform::LinuxTrash>(home + "/.local/share/Trash", static_cast<unsigned>(::getuid())));
    }
    void TearDown() override {
        EXPECT_EQ(changes(before, fingerprint(guarded)), "");
        mirat::Cleanup::setScanner(nullptr);
        mirat::Cleanup::setAvailableBytesReader(nullptr);
        mirat::Cleanup::setApplicationsFolder("");
        if (hadTmp) ::setenv("TMPDIR", oldTmp.c_str(), 1); else ::unsetenv("TMPDIR");
        ::unsetenv("CLEANUP_FIXTURE");
        Fixture::TearDown();
    }

    static void setOld(const std::string& path) {
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = 1600000000;
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    // Hands `items` to the next clean as its fresh scan.
    void scanGives(std::vector<mirat::Cleanup::Item> items) {
        mirat::Cleanup::setScanner([items](const std::optional<Strings>&, bool, double) { return items; });
    }
    static mirat::Cleanup::Item item(const std::string& id, mirat::Cleanup::Removal removal, const Strings& paths) {
        mirat::Cleanup::Item i;
        i.id = id;
        i.title = id;
        i.paths = paths;
        i.removal = removal;
        return i;
    }

    std::string guarded, tmp;
    Fingerprint before;

private:
    std::string oldTmp;
    bool hadTmp = false;
};

}  // namespace safetytest
