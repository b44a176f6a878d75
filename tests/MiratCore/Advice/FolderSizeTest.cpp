// Folder sizes through du under a hard time limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <thread>
#include <limits>

#include "MiratCore/Advice/FolderSize.hpp"
#include "MiratCore/Advice/TimeLimit.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"
#include "TestSupport.hpp"

using namespace mirat;
namespace fs = std::filesystem;

namespace {

std::string fakeTool(const std::string& name) { return testsupport::testBinDir() + "/advice/" + name; }

// What du itself says, run directly.
std::int64_t duKilobytes(const std::vector<std::string>& args) {
    auto r = support::spawn::run("/usr/bin/du", args, std::chrono::seconds(60));
    return std::stoll(r.stdoutText.substr(0, r.stdoutText.find('\t')));
}

class FolderSizeTest : public testsupport::TempHome {
protected:
    void TearDown() override {
        support::tools::resetPaths();
        TempHome::TearDown();
    }
    void makeTree(const std::string& folder) {
        fs::create_directories(folder + "/a/b");
        testsupport::writeText(folder + "/a/one", std::string(70000, 'x'));
        testsupport::writeText(folder + "/a/b/two", std::string(9000, 'y'));
        testsupport::writeText(folder + "/three", "z");
    }
};

TEST_F(FolderSizeTest, MeasuresAsDuDoes) {
    const std::string tree = root + "/tree";
    makeTree(tree);
    auto size = folderKilobytes(tree, 30);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, duKilobytes({"-sk", tree}));
    EXPECT_GE(*size, 70);
    // A single file is measured too.
    EXPECT_EQ(folderKilobytes(tree + "/a/one", 30), duKilobytes({"-sk", tree + "/a/one"}));
}

TEST_F(FolderSizeTest, MissingPathOrToolHasNoSize) {
    EXPECT_EQ(folderKilobytes(root + "/nothing-here", 30), std::nullopt);
    support::tools::setPath("du", root + "/no-such-du");
    makeTree(root + "/tree");
    EXPECT_EQ(folderKilobytes(root + "/tree", 30), std::nullopt);
}

TEST_F(FolderSizeTest, TotalCountsWhateverTheExitStatus) {
    support::tools::setPath("du", fakeTool("du-partial"));
    EXPECT_EQ(folderKilobytes(root, 30), 42);
}

TEST_F(FolderSizeTest, HangingDuIsKilledAtTheLimit) {
    support::tools::setPath("du", fakeTool("du-hang"));
    // The fake never finishes, so the limit decides nothing by speed; it grows only when the machine
    // was too busy for the fake to leave its pid before it was cut off.
    std::string pidText;
    for (double limit = 0.3; limit <= 16 && (pidText.empty() || pidText.back() != '\n'); limit *= 2) {
        fs::remove(home + "/du.pid");
        EXPECT_EQ(folderKilobytes(root, limit), std::nullopt);
        if (fs::exists(home + "/du.pid")) pidText = testsupport::readText(home + "/du.pid");
    }
    ASSERT_FALSE(pidText.empty());
    pid_t pid = std::stoi(pidText);
    // Killed and reaped: no process is left with that pid. A reap the busy machine delayed past the
    // call's own polls falls to the background reaper; the bound only keeps a broken run from hanging.
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
        gone = ::kill(pid, 0) != 0 && errno == ESRCH;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

TEST_F(FolderSizeTest, PathStartingWithADashIsNotAnOption) {
    testsupport::TempDir dir;
    makeTree(dir.path() + "/-big");
    auto previous = fs::current_path();
    fs::current_path(dir.path());
    auto size = folderKilobytes("-big", 30);
    auto expected = duKilobytes({"-sk", "--", "-big"});
    fs::current_path(previous);
    EXPECT_EQ(size, expected);
}

TEST(FolderSizeOutput, FirstTabSeparatedPieceAsAnInteger) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"123\t/some/path\n", 123},
        {"\t\t7\tx", 7},
        {"+5\tx", 5},
        {"0\t.", 0},
        {"", std::nullopt},
        {"\t\t", std::nullopt},
        {"du: cannot access 'x': No such file or directory\n", std::nullopt},
        {"12 /path\n", std::nullopt},
        {" 12\t/path", std::nullopt},
        {"+-5\tx", std::nullopt},
        {"99999999999999999999\tx", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(FolderSize::parseOutput(text), expected) << text;
}

TEST(TimeLimitSeconds, NegativeOrNotFiniteIsZeroAndHugeIsHeld) {
    using std::chrono::milliseconds;
    const auto year = milliseconds(365LL * 24 * 3600 * 1000);
    const std::vector<std::pair<double, milliseconds>> cases{
        {1.7, milliseconds(1700)},
        {600, milliseconds(600000)},
        {0, milliseconds(0)},
        {-3, milliseconds(0)},
        {std::nan(""), milliseconds(0)},
        {-std::numeric_limits<double>::infinity(), milliseconds(0)},
        {std::numeric_limits<double>::infinity(), year},
        {1e300, year},
    };
    for (const auto& [seconds, expected] : cases) EXPECT_EQ(TimeLimit::fromSeconds(seconds), expected) << seconds;
}

}  // namespace
