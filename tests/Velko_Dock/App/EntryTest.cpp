// The entry's reading of its command line, of its display and of where it is installed.
#include <gtest/gtest.h>

#include <map>

#include "Velko_Dock/App/Entry.hpp"

namespace {

using Args = std::vector<std::string>;
namespace entry = velko::entry;
using Action = entry::CommandLine::Action;

TEST(Entry, TheCommandLineIsReadWholeAndAMistakeIsRefused) {
    const struct {
        Args args;
        Action action;
        // An empty optional means the option was not given. When --render is repeated, the first
        // folder is the one expected: /tmp/a, not /tmp/b.
        std::optional<std::string> render, scene;
        std::string problem;
    } cases[] = {
        {{"/opt/Velko_Dock"}, Action::run, {}, {}, ""},
        {{}, Action::run, {}, {}, ""},
        {{"/opt/Velko_Dock", "--render", "/tmp/a"}, Action::render, "/tmp/a", {}, ""},
        // The folder after the first one counts.
        {{"/opt/Velko_Dock", "--render", "/tmp/a", "--render", "/tmp/b"}, Action::render, "/tmp/a", {}, ""},
        // Taken as it is, even when it looks like an option.
        {{"/opt/Velko_Dock", "--render", "--from-mirat"}, Action::render, "--from-mirat", {}, ""},
        {{"/opt/Velko_Dock", "--scene", "desk.json", "--from-mirat"}, Action::run, {}, "desk.json", ""},
        // The autostart entry's marker, and the toolkit's own options with their values.
        {{"/opt/Velko_Dock", "--login-item", "-platform", "offscreen", "-reverse", "--style=Fusion", "-session", "x"},
         Action::run, {}, {}, ""},
        {{"/opt/Velko_Dock", "--from-mirat", "--render"}, Action::refuse, {}, {}, "--render needs a folder after it"},
        {{"/opt/Velko_Dock", "--scene"}, Action::refuse, {}, {}, "--scene needs a file after it"},
        {{"/opt/Velko_Dock", "--render=/tmp/a"}, Action::refuse, {}, {}, "unknown option --render=/tmp/a"},
        {{"/opt/Velko_Dock", "-x", "--help"}, Action::refuse, {}, {}, "unknown option -x"},
        {{"/opt/Velko_Dock", "pictures"}, Action::refuse, {}, {}, "unexpected argument pictures"},
        {{"/opt/Velko_Dock", "--scene", "a.json", "--help", "--bogus"}, Action::help, {}, "a.json", ""},
        {{"/opt/Velko_Dock", "-h"}, Action::help, {}, {}, ""},
        {{"/opt/Velko_Dock", "--version", "--render"}, Action::version, {}, {}, ""},
    };
    for (const auto& c : cases) {
        std::string line;
        // The joined arguments label a failure, since the table's rows have no names of their own.
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const auto read = entry::readCommandLine(c.args);
        EXPECT_EQ(read.action, c.action);
        // A refused line is judged by its action and problem alone; whatever folder or scene was
        // read before the mistake is left open.
        if (c.action != Action::refuse) {
            EXPECT_EQ(read.renderFolder, c.render);
            EXPECT_EQ(read.sceneFile, c.scene);
        }
        EXPECT_EQ(read.problem, c.problem);
    }
}

// A variable set to an empty string counts as unset, both for the choice and for the message. The
// two functions are checked independently: each row expects a failure text even where drawing off
// screen is chosen, and that text then has no parentheses. Otherwise the variables that are set
// are listed, DISPLAY before QT_QPA_PLATFORM, separated by a comma.
TEST(Entry, WithoutADisplayItDrawsOffScreenAndAFailedOneIsNamed) {
    const struct {
        std::map<std::string, std::string> environment;
        bool offScreen;
        std::string failure;
    } cases[] = {
        {{}, true, "cannot open the display"},
        {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, true, "cannot open the display"},
        {{{"DISPLAY", ":987"}}, false, "cannot open the display (DISPLAY=:987)"},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, false, "cannot open the display (WAYLAND_DISPLAY=wayland-0)"},
        // What the user asked Qt for stands.
        {{{"QT_QPA_PLATFORM", "xcb"}}, false, "cannot open the display (QT_QPA_PLATFORM=xcb)"},
        {{{"DISPLAY", ":1"}, {"QT_QPA_PLATFORM", "vnc"}},
         false,
         "cannot open the display (DISPLAY=:1, QT_QPA_PLATFORM=vnc)"},
    };
    for (const auto& c : cases) {
        // Stands in for getenv with the same contract, a null pointer for a missing name, so the
        // process's real environment cannot affect the result. The returned pointers refer to
        // strings in the table and stay valid throughout the loop.
        const entry::Environment environment = [&c](const char* name) -> const char* {
            auto it = c.environment.find(name);
            return it == c.environment.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(entry::drawsOffScreen(environment), c.offScreen) << c.failure;
        EXPECT_EQ(entry::displayFailure(environment), c.failure);
    }
}

// The path is worked out from its text; these locations need not exist on the machine running the
// test.
TEST(Entry, TheInstalledCopyIsTheBundleAroundTheProgram) {
    EXPECT_EQ(entry::installedPath("/Applications/Velko Dock.app/Contents/MacOS/Velko_Dock"),
              "/Applications/Velko Dock.app");
    // With one bundle inside another, the one directly around Contents/MacOS is expected, so
    // cutting at the first ".app" would wrongly give Tools.app.
    EXPECT_EQ(entry::installedPath("/home/u/Applications/Tools.app/Velko Dock.app/Contents/MacOS/Velko_Dock"),
              "/home/u/Applications/Tools.app/Velko Dock.app");
    // A program outside a bundle is its own installed path, and an empty path stays empty.
    EXPECT_EQ(entry::installedPath("/usr/local/bin/Velko_Dock"), "/usr/local/bin/Velko_Dock");
    EXPECT_EQ(entry::installedPath(""), "");
}

}  // namespace
