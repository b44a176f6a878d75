/*
 * Exercises the shell scripts that swap an installed application for its prepared copy and that
 * rename a bundle, first as composed argument lists, then by running them on folders under a
 * temporary root. Outcomes are read from the disk: marker files tell which copy stands at a path,
 * and the link's text tells whether it was repointed. Tests that start a script through install or
 * run must wait for the returned process id before they look, while runScript waits by itself.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "MiratCore/Foundation/Rename.hpp"
#include "MiratCore/Foundation/SelfUpdate.hpp"
#include "Support/Spawn.hpp"
#include "TestSupport.hpp"

namespace fs = std::filesystem;
namespace SelfUpdate = mirat::SelfUpdate;
namespace Rename = mirat::Rename;
using namespace std::chrono_literals;

namespace {

// No process has this id (it is above any pid_max), so the scripts' wait ends at once.
constexpr std::int32_t kGonePid = 2147483647;

// Without a line break rfind gives npos, npos + 1 wraps to 0 and the whole script comes back;
// "a\nb" gives "b".
std::string lastLine(const std::string& script) { return script.substr(script.rfind('\n') + 1); }
std::string withoutLastLine(const std::string& script) { return script.substr(0, script.rfind('\n')); }

// Runs "/bin/sh" with the composed arguments and waits for it.
void runScript(const std::vector<std::string>& args) {
    // The assertions return from this helper, not from the calling test. Callers judge the script
    // by what is on the disk afterwards, since a swap that backs out is an expected result too.
    auto result = support::spawn::run("/bin/sh", args, 60s);
    ASSERT_TRUE(result.started);
    ASSERT_FALSE(result.timedOut);
}

// Waits until a process we did not wait for ourselves has ended.
void waitForExit(int pid) {
    // waitpid works for direct children only, while a pidfd can be had for another process and
    // turns readable when it ends.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;  // already gone
    pollfd p{fd, POLLIN, 0};
    // poll gives 1 once the process has ended and 0 after 60 seconds. EXPECT instead of ASSERT
    // lets the descriptor be closed either way.
    EXPECT_EQ(::poll(&p, 1, 60'000), 1) << "the script did not end";
    ::close(fd);
}

// Answers by exact path, so a folder must itself be listed; with the sets left empty, nothing is
// writable and nothing exists.
class FakeFiles : public mirat::FileManager {
public:
    std::set<std::string> writable, existing;
    bool isWritable(const std::string& p) const override { return writable.count(p) > 0; }
    bool exists(const std::string& p) const override { return existing.count(p) > 0; }
};

class Install : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        product = SelfUpdate::Product{"Velko Dock", "com.ombel.VelkoDock", "https://h/v.json", std::nullopt};
        apps = root + "/Applications";
        installed = apps + "/Velko Dock.app";
        prepared = SelfUpdate::workFolder(product) + "/new/Velko Dock.app";
        oldApp = SelfUpdate::workFolder(product) + "/old.app";
        // The two copies differ in their marker, so a test can tell after the moves which one is
        // at a path.
        testsupport::writeText(installed + "/marker", "old");
        testsupport::writeText(prepared + "/marker", "new");
    }
    SelfUpdate::Product product;
    std::string apps, installed, prepared, oldApp;
};

}  // namespace

TEST(Scripts, AreVerbatimAndReopenOffOnlyChangesTheOpenStep) {
    EXPECT_EQ(SelfUpdate::swapScript.size(), 191u);
    EXPECT_EQ(Rename::script.size(), 270u);

    SelfUpdate::Product p{"Velko Dock", "com.ombel.VelkoDock", "https://h/v.json", std::nullopt};
    auto on = SelfUpdate::installArguments("/A/Velko Dock.app", "/P/Velko Dock.app", 4242, true, p);
    // sh -c takes the argument after the script as $0, so "swap" fills that place, and the
    // installed path becomes $1, the prepared one $2, the id $3 and old.app $4.
    ASSERT_EQ(on.size(), 7u);
    EXPECT_EQ(on[0], "-c");
    EXPECT_EQ(on[1], std::string(SelfUpdate::swapScript));
    EXPECT_EQ(std::vector<std::string>(on.begin() + 2, on.end()),
              (std::vector<std::string>{"swap", "/A/Velko Dock.app", "/P/Velko Dock.app", "4242",
                                        SelfUpdate::workFolder(p) + "/old.app"}));
    EXPECT_EQ(lastLine(on[1]), "open \"$1\"");
    // Without reopening, the last line becomes "true", which does nothing and ends with status 0;
    // the lines before it must stay the same.
    auto off = SelfUpdate::installArguments("/A/Velko Dock.app", "/P/Velko Dock.app", 4242, false, p);
    EXPECT_EQ(lastLine(off[1]), "true");
    EXPECT_EQ(withoutLastLine(off[1]), withoutLastLine(on[1]));

    auto renameOn = Rename::arguments("/A/Velko Mirat.app", "/A/Velko Quenda.app", 7, "/usr/local/bin/velmirat", true);
    EXPECT_EQ(std::vector<std::string>(renameOn.begin() + 2, renameOn.end()),
              (std::vector<std::string>{"rename", "/A/Velko Mirat.app", "/A/Velko Quenda.app", "7", "/usr/local/bin/velmirat"}));
    EXPECT_EQ(lastLine(renameOn[1]), "open \"$app\"");
    auto renameOff = Rename::arguments("/A/Velko Mirat.app", "/A/Velko Quenda.app", 7, "/l", false);
    EXPECT_EQ(lastLine(renameOff[1]), "true");
    EXPECT_EQ(withoutLastLine(renameOff[1]), withoutLastLine(renameOn[1]));
}

TEST_F(Install, SwapPutsThePreparedCopyInPlace) {
    runScript(SelfUpdate::installArguments(installed, prepared, kGonePid, false, product));
    EXPECT_EQ(testsupport::readText(installed + "/marker"), "new");
    EXPECT_FALSE(fs::exists(prepared));
    EXPECT_FALSE(fs::exists(oldApp));
}

TEST_F(Install, SwapKeepsTheOldApplicationWhenAMoveFails) {
    // The prepared copy is missing: the old application is moved back.
    fs::remove_all(prepared);
    runScript(SelfUpdate::installArguments(installed, prepared, kGonePid, false, product));
    EXPECT_EQ(testsupport::readText(installed + "/marker"), "old");
    EXPECT_FALSE(fs::exists(oldApp));

    // The old application cannot be moved aside (no folder for "old.app"): nothing is moved.
    testsupport::writeText(prepared + "/marker", "new");
    auto args = SelfUpdate::installArguments(installed, prepared, kGonePid, false, product);
    // The last argument is where the old application goes. A move into a missing folder fails, so
    // the script must stop there and leave the prepared copy where it is.
    args.back() = root + "/no/such/folder/old.app";
    runScript(args);
    EXPECT_EQ(testsupport::readText(installed + "/marker"), "old");
    EXPECT_EQ(testsupport::readText(prepared + "/marker"), "new");
}

TEST_F(Install, RefusesAnUnwritableFolderAndOtherwiseStartsTheScript) {
    // With nothing listed as writable, the refusal does not depend on the real folder or on
    // running as root. The message names the folder around the application, where the moves take
    // place.
    FakeFiles files;
    try {
        SelfUpdate::install(installed, prepared, kGonePid, false, product, files);
        ADD_FAILURE() << "an unwritable folder was accepted";
    } catch (const SelfUpdate::Failure& f) {
        EXPECT_EQ(f.message, apps + " is not writable");
    }
    EXPECT_EQ(testsupport::readText(installed + "/marker"), "old");

    // No file manager is passed, so the default one looks at the real folder. The script may still
    // be running when install returns.
    int pid = SelfUpdate::install(installed, prepared, kGonePid, false, product);
    waitForExit(pid);
    EXPECT_EQ(testsupport::readText(installed + "/marker"), "new");
}

TEST(RenameNewPath, OnlyTheFormerBundleNameInAnAllowedWritableFolder) {
    FakeFiles files;
    files.writable = {"/Applications", "/Users/u/Applications"};
    const std::vector<std::string> allowed{"/Applications", "/Users/u/Applications", "/Locked"};
    EXPECT_EQ(Rename::newBundleName(), "Velko Quenda.app");
    EXPECT_EQ(Rename::newPath("/Applications/Velko Mirat.app", allowed, files), "/Applications/Velko Quenda.app");
    EXPECT_EQ(Rename::newPath("/Users/u/Applications/Velko Mirat.app", allowed, files),
              "/Users/u/Applications/Velko Quenda.app");
    // No path comes back when the name is already the new one or differs in case, when the folder
    // is not listed, or when it is just a subfolder of a listed one.
    EXPECT_FALSE(Rename::newPath("/Applications/Velko Quenda.app", allowed, files));
    EXPECT_FALSE(Rename::newPath("/Applications/velko mirat.app", allowed, files));
    EXPECT_FALSE(Rename::newPath("/Other/Velko Mirat.app", allowed, files));
    EXPECT_FALSE(Rename::newPath("/Applications/Sub/Velko Mirat.app", allowed, files));
    EXPECT_FALSE(Rename::newPath("/Locked/Velko Mirat.app", allowed, files)) << "not writable";
    files.existing = {"/Applications/Velko Quenda.app"};
    EXPECT_FALSE(Rename::newPath("/Applications/Velko Mirat.app", allowed, files));
}

class RenameScript : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        oldPath = root + "/Velko Mirat.app";
        newPath = root + "/Velko Quenda.app";
        link = root + "/velmirat";
        testsupport::writeText(oldPath + "/Contents/MacOS/velmirat", "tool");
    }
    std::string oldPath, newPath, link;
};

TEST_F(RenameScript, RenamesAndRepointsOnlyALinkIntoTheOldBundle) {
    fs::create_symlink(oldPath + "/Contents/MacOS/velmirat", link);
    int pid = Rename::run(oldPath, newPath, kGonePid, link, false);
    waitForExit(pid);
    EXPECT_FALSE(fs::exists(oldPath));
    EXPECT_TRUE(fs::exists(newPath + "/Contents/MacOS/velmirat"));
    EXPECT_EQ(fs::read_symlink(link), newPath + "/Contents/MacOS/velmirat");

    // A link that points to a copy elsewhere is left alone.
    fs::rename(newPath, oldPath);
    fs::remove(link);
    // The target need not exist: read_symlink gives the link's text without following it.
    fs::create_symlink("/opt/velmirat", link);
    runScript(Rename::arguments(oldPath, newPath, kGonePid, link, false));
    EXPECT_TRUE(fs::exists(newPath));
    EXPECT_EQ(fs::read_symlink(link), "/opt/velmirat");
}

TEST_F(RenameScript, SomethingAtTheNewPathStopsTheRename) {
    fs::create_symlink(oldPath + "/Contents/MacOS/velmirat", link);
    testsupport::writeText(newPath + "/marker", "someone else's");
    // The link must stay as well: the bundle has not moved, so its old target is still the right
    // one.
    runScript(Rename::arguments(oldPath, newPath, kGonePid, link, false));
    EXPECT_TRUE(fs::exists(oldPath + "/Contents/MacOS/velmirat"));
    EXPECT_EQ(testsupport::readText(newPath + "/marker"), "someone else's");
    EXPECT_EQ(fs::read_symlink(link), oldPath + "/Contents/MacOS/velmirat");
}
