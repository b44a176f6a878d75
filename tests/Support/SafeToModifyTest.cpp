// The check every destructive step makes first: strictly inside a base folder (the home folder, or a
// place the user chose for the suite's files), and no symbolic link below it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Support/Paths.hpp"
#include "TestSupport.hpp"

namespace fs = std::filesystem;

namespace {

class SafeToModify : public testsupport::TempHome {};

TEST_F(SafeToModify, StrictlyInsideTheBaseAndThroughNoLinkBelowIt) {
    fs::create_directories(home + "/real/sub");
    fs::create_directories(root + "/outside");
    fs::create_directory_symlink(root + "/outside", home + "/link");
    fs::create_directories(home + "-sibling");
    const struct {
        std::string path;
        bool safe;
    } cases[] = {
        {home + "/real", true},
        {home + "/real/sub/not-yet-there", true},
        {home + "/real/./sub//", true},
        {home, false},
        {home + "/", false},
        {home + "/real/..", false},
        {home + "-sibling/x", false},
        {root + "/outside/x", false},
        {home + "/link", false},
        {home + "/link/x", false},
        {home + "/real/../link/x", false},
        {home + "/real/../../outside", false},
        {"real/sub", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(support::paths::isSafeToModifyInside(c.path, home), c.safe) << c.path;
        EXPECT_EQ(support::paths::isSafeToModify(c.path), c.safe) << c.path << " (home folder)";
    }
    // A base given with its links resolved; the link that led there is no longer on the way.
    EXPECT_TRUE(support::paths::isSafeToModifyInside(root + "/outside/x", root + "/outside"));
    EXPECT_TRUE(support::paths::isSafeToModifyInside("/x", "/"));
    EXPECT_FALSE(support::paths::isSafeToModifyInside("/", "/"));

    ::setenv("HOME", "/", 1);
    EXPECT_FALSE(support::paths::isSafeToModify("/tmp")) << "a home folder of / guards nothing";
}

}  // namespace
