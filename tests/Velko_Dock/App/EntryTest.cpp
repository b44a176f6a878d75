// The entry's reading of its command line and of where it is installed.
#include <gtest/gtest.h>

#include "Velko_Dock/App/Entry.hpp"

namespace {

using Args = std::vector<std::string>;
namespace entry = velko::entry;

TEST(Entry, RenderModeTakesTheFolderAfterTheFirstRender) {
    EXPECT_EQ(entry::renderFolder({"/opt/Velko_Dock", "--render", "/tmp/a"}), "/tmp/a");
    EXPECT_EQ(entry::renderFolder({"/opt/Velko_Dock", "--render", "/tmp/a", "--render", "/tmp/b"}), "/tmp/a");
    // The folder is taken as it is, even when it looks like an option.
    EXPECT_EQ(entry::renderFolder({"/opt/Velko_Dock", "--render", "--from-mirat"}), "--from-mirat");
    // Without a folder after it the application starts normally.
    EXPECT_EQ(entry::renderFolder({"/opt/Velko_Dock", "--from-mirat", "--render"}), std::nullopt);
    EXPECT_EQ(entry::renderFolder({"/opt/Velko_Dock", "--render=/tmp/a"}), std::nullopt);
    EXPECT_EQ(entry::renderFolder({}), std::nullopt);
    EXPECT_EQ(entry::sceneFile({"/opt/Velko_Dock", "--scene", "desk.json"}), "desk.json");
    EXPECT_EQ(entry::sceneFile({"/opt/Velko_Dock", "--scene"}), std::nullopt);
}

TEST(Entry, TheInstalledCopyIsTheBundleAroundTheProgram) {
    EXPECT_EQ(entry::installedPath("/Applications/Velko Dock.app/Contents/MacOS/Velko_Dock"),
              "/Applications/Velko Dock.app");
    EXPECT_EQ(entry::installedPath("/home/u/Applications/Tools.app/Velko Dock.app/Contents/MacOS/Velko_Dock"),
              "/home/u/Applications/Tools.app/Velko Dock.app");
    EXPECT_EQ(entry::installedPath("/usr/local/bin/Velko_Dock"), "/usr/local/bin/Velko_Dock");
    EXPECT_EQ(entry::installedPath(""), "");
}

}  // namespace
