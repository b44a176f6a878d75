// Carrying what programs wrote into a folder's original after its copy into the copy in use since:
// a change made in one place only is taken whole, one made in both keeps the version in use and the
// original's whole beside it, nothing is ever spliced, and a carry-over run again over the saved state
// (a killed run's repair) leaves what was carried as it is.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Support/FolderCarry.hpp"
#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
namespace folders = support::folders;
using testsupport::readText;
using testsupport::writeText;

// Rewrites the file itself (same inode), as a program saving its index in place does.
void rewriteInPlace(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

void append(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

std::map<std::string, std::string> contents(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        out[it->path().string().substr(folder.size() + 1)] = it->is_directory() ? "/" : readText(it->path().string());
    return out;
}

using FolderCarry = testsupport::TempHome;

TEST_F(FolderCarry, LateWritesAreTakenWholeAndOnesMadeInBothPlacesKeepBothVersions) {
    const std::string old = root + "/old", to = root + "/to", state = root + "/carry";
    const std::string longName(240, 'n');
    writeText(old + "/index.json", R"({"a": 1})");
    writeText(old + "/log.txt", "one\n");
    writeText(old + "/both.log", "one\n");
    writeText(old + "/gone.txt", "gone");
    writeText(old + "/wheels/b.whl", "wheel");
    writeText(old + "/" + longName, "long");
    writeText(old + "/removed-in-use.txt", "x");
    fs::create_directories(to);
    folders::Manifest manifest;
    ASSERT_EQ(folders::copyTree(old, to, "", manifest), "");
    ASSERT_TRUE(folders::saveCarryState(state, {*folders::Identity::of(old), *folders::Identity::of(to), manifest}));

    // The original, between the copy and the switch.
    rewriteInPlace(old + "/index.json", R"({"a": 1, "b": 2})");
    append(old + "/log.txt", "two\n");
    append(old + "/both.log", "two\n");
    writeText(old + "/new.txt", "new");
    fs::remove(old + "/gone.txt");
    writeText(old + "/wheels/.b.new", "wheel 2");
    fs::rename(old + "/wheels/.b.new", old + "/wheels/b.whl");
    rewriteInPlace(old + "/" + longName, "long, changed");
    rewriteInPlace(old + "/removed-in-use.txt", "y");
    // The copy, in use since the switch.
    rewriteInPlace(to + "/index.json", R"({"a": 1, "c": 3})");
    append(to + "/both.log", "three\n");
    fs::remove(to + "/removed-in-use.txt");

    const auto carried = folders::carryOver(old, to, manifest);
    EXPECT_EQ(carried.left, "");
    const std::string kept = " (kept from the old place)";
    auto keptNames = carried.kept;
    std::sort(keptNames.begin(), keptNames.end());
    EXPECT_EQ(keptNames, (std::vector<std::string>{"both.log" + kept, "index.json" + kept, "removed-in-use.txt" + kept}));
    const std::map<std::string, std::string> expected = {
        {"index.json", R"({"a": 1, "c": 3})"},
        {"index.json" + kept, R"({"a": 1, "b": 2})"},
        {"log.txt", "one\ntwo\n"},
        {"both.log", "one\nthree\n"},
        {"both.log" + kept, "one\ntwo\n"},
        {"new.txt", "new"},
        {"wheels", "/"},
        {"wheels/b.whl", "wheel 2"},
        {longName, "long, changed"},
        {"removed-in-use.txt" + kept, "y"},
    };
    EXPECT_EQ(contents(to), expected);

    // A repair resuming from the saved state finds it all carried already.
    auto saved = folders::carryStateOf(state, old, to);
    ASSERT_TRUE(saved);
    const auto again = folders::carryOver(old, to, saved->manifest);
    EXPECT_EQ(again.left, "");
    EXPECT_EQ(again.kept, carried.kept);
    EXPECT_EQ(contents(to), expected);
    // The state belongs to that pair of folders only.
    EXPECT_FALSE(folders::carryStateOf(state, to, old));
}

// Before the switch the copy is the mover's alone: every change of the original is caught up, and
// only what changes after the catch-up is left for the carry-over.
TEST_F(FolderCarry, TheCatchUpBeforeTheSwitchTakesEveryChange) {
    const std::string old = root + "/old", to = root + "/to";
    writeText(old + "/a.txt", "a");
    writeText(old + "/gone.txt", "gone");
    fs::create_directories(to);
    folders::Manifest manifest;
    ASSERT_EQ(folders::copyTree(old, to, "", manifest), "");
    append(old + "/a.txt", "b");
    fs::remove(old + "/gone.txt");
    writeText(old + "/sub/new.txt", "new");
    const auto caughtUp = folders::carryOver(old, to, manifest, false);
    EXPECT_EQ(caughtUp.left, "");
    EXPECT_TRUE(caughtUp.kept.empty());
    EXPECT_EQ(contents(to), contents(old));

    append(old + "/a.txt", "c");
    const auto carried = folders::carryOver(old, to, manifest);
    EXPECT_TRUE(carried.kept.empty());
    EXPECT_EQ(readText(to + "/a.txt"), "abc");
}

// Names of one file keep being one file: a late write through one of them is carried into one file
// the copy's names share, also when a killed carry-over is run again.
TEST_F(FolderCarry, NamesOfOneFileStayOneFileInTheCopy) {
    const std::string old = root + "/old", to = root + "/to";
    writeText(old + "/a.txt", "one");
    fs::create_hard_link(old + "/a.txt", old + "/sub-b.txt");
    writeText(old + "/apart.txt", "apart");
    // The copy as `cp -a` makes it: the names linked there too.
    const auto before = folders::stampsOf(old);
    ASSERT_TRUE(before);
    fs::create_directories(to);
    fs::copy_file(old + "/a.txt", to + "/a.txt");
    fs::create_hard_link(to + "/a.txt", to + "/sub-b.txt");
    fs::copy_file(old + "/apart.txt", to + "/apart.txt");
    const auto copy = folders::stampsOf(to);
    ASSERT_TRUE(copy);
    auto manifest = folders::manifestOf(*before, *copy);
    const auto saved = manifest;

    rewriteInPlace(old + "/sub-b.txt", "two");
    for (auto* state : {&manifest, &manifest}) {  // the second run stands for a killed run's repair
        const auto carried = folders::carryOver(old, to, *state);
        EXPECT_EQ(carried.left, "");
        EXPECT_TRUE(carried.kept.empty());
        EXPECT_EQ(readText(to + "/a.txt"), "two");
        EXPECT_TRUE(fs::equivalent(to + "/a.txt", to + "/sub-b.txt"));
        EXPECT_EQ(fs::hard_link_count(to + "/a.txt"), 2u);
    }
    // Resumed from the state saved before the switch, after a run that had carried one name alone.
    fs::remove(to + "/sub-b.txt");
    fs::copy_file(old + "/sub-b.txt", to + "/sub-b.txt");
    manifest = saved;
    const auto resumed = folders::carryOver(old, to, manifest);
    EXPECT_EQ(resumed.left, "");
    EXPECT_TRUE(fs::equivalent(to + "/a.txt", to + "/sub-b.txt"));
    EXPECT_EQ(readText(to + "/apart.txt"), "apart");
}

}  // namespace
