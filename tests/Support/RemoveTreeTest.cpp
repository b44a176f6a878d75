/*
 * Checks that removing a tree deletes the links in it but leaves what they lead to. Each test
 * builds its files in a temporary folder, calls removeTree, then looks at what must be gone and at
 * what a link pointed to. Paths that could be links are checked through symlink_status, because a
 * plain exists follows a link and would report a dangling one as gone.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Support/Files.hpp"
#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using support::files::removeTree;
using testsupport::writeText;

TEST(RemoveTree, RemovesEverythingBelowButNothingALinkPointsAt) {
    testsupport::TempDir dir;
    const std::string outside = dir.path() + "/outside";
    writeText(outside + "/keep.txt", "keep");
    const std::string tree = dir.path() + "/tree";
    writeText(tree + "/a/b/c/deep.txt", "x");
    writeText(tree + "/top.txt", "x");
    fs::create_directory_symlink(outside, tree + "/a/folder-link");
    fs::create_symlink(outside + "/keep.txt", tree + "/a/b/file-link");
    fs::create_symlink(dir.path() + "/nowhere", tree + "/dangling");

    EXPECT_TRUE(removeTree(tree));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(testsupport::readText(outside + "/keep.txt"), "keep");
}

TEST(RemoveTree, ALinkOrAFileGivenIsRemovedItself) {
    testsupport::TempDir dir;
    writeText(dir.path() + "/target/inside.txt", "x");
    fs::create_directory_symlink(dir.path() + "/target", dir.path() + "/link");
    writeText(dir.path() + "/file.txt", "x");
    // A path where nothing exists counts as success too.
    for (const char* name : {"/link", "/file.txt", "/missing"}) EXPECT_TRUE(removeTree(dir.path() + name)) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() + "/link")));
    EXPECT_FALSE(fs::exists(dir.path() + "/file.txt"));
    EXPECT_TRUE(fs::exists(dir.path() + "/target/inside.txt"));
}

}  // namespace
