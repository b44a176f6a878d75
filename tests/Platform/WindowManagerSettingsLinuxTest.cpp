// Edge tiling of the Linux desktops: GNOME and Xfce through fake settings tools, KDE Plasma from kwinrc files
// in a temporary configuration folder, and desktops without the feature.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Support/Tools.hpp"
#include "TestSupport.hpp"
#include "linux/WindowManagerSettingsLinux.hpp"

namespace {

using platform::LinuxWindowManagerSettings;
using Kind = LinuxWindowManagerSettings::DesktopKind;

TEST(LinuxWindowManagerSettings, TheDesktopIsTheFirstKnownNameOfTheList) {
    // Names are split at colons and compared without regard to case, and unknown ones are passed
    // over: Budgie:GNOME is GNOME. The order decides between known ones, so GNOME-Flashback:GNOME
    // is Flashback.
    const struct {
        const char* currentDesktop;
        Kind kind;
    } cases[] = {
        {"GNOME", Kind::gnome},         {"ubuntu:GNOME", Kind::gnome}, {"GNOME-Classic:GNOME", Kind::gnome},
        {"KDE", Kind::kde},             {"kde", Kind::kde},            {"XFCE", Kind::xfce},
        {"X-Cinnamon", Kind::cinnamon}, {"", Kind::other},             {"Budgie:GNOME", Kind::gnome},
        {"GNOME-Flashback:GNOME", Kind::flashback}, {"MATE", Kind::mate},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LinuxWindowManagerSettings::desktopKind(c.currentDesktop), c.kind) << c.currentDesktop;
}

// The window manager that runs names the desktop whose setting counts, whatever XDG_CURRENT_DESKTOP says:
// xfwm4 also runs outside Xfce, and Flashback's metacity does not read mutter's setting.
TEST(LinuxWindowManagerSettings, TheRunningWindowManagerNamesTheDesktop) {
    // The fake tools take the place of the desktop's own, so the result does not depend on what is
    // installed or set on this machine.
    support::tools::setPath("gsettings", testsupport::testBinDir() + "/desktop/gsettings");
    support::tools::setPath("xfconf-query", testsupport::testBinDir() + "/desktop/xfconf-query");
    ::setenv("FAKE_GSETTINGS", "true", 1);
    ::setenv("FAKE_XFCONF", "true", 1);
    // The variants in brackets must be told from the plain names: Metacity (Marco) is MATE,
    // Metacity alone is Flashback. i3 is a known answer without a desktop of its own, while an
    // empty name falls back to the desktop list, as in the last case.
    const struct {
        const char* name;
        const char* currentDesktop;
        platform::TilingDesktop desktop;
    } cases[] = {
        {"Xfwm4", "", platform::TilingDesktop::xfce},
        {"Metacity", "GNOME-Flashback:GNOME", platform::TilingDesktop::flashback},
        {"Metacity", "GNOME", platform::TilingDesktop::flashback},
        {"Metacity (Marco)", "XFCE", platform::TilingDesktop::mate},
        {"Mutter (Muffin)", "GNOME", platform::TilingDesktop::cinnamon},
        {"Mutter", "", platform::TilingDesktop::gnome},
        {"GNOME Shell", "", platform::TilingDesktop::gnome},
        {"KWin", "", platform::TilingDesktop::kde},
        {"Openbox", "GNOME", platform::TilingDesktop::openbox},
        {"JWM", "", platform::TilingDesktop::jwm},
        {"awesome", "", platform::TilingDesktop::awesome},
        {"i3", "", platform::TilingDesktop::unknown},
        {"", "MATE", platform::TilingDesktop::mate},
    };
    for (const auto& c : cases) {
        LinuxWindowManagerSettings::Sources sources{c.currentDesktop, "/nonexistent", std::chrono::milliseconds(10000)};
        // The name is copied into the function, which therefore does not depend on the table.
        sources.windowManagerName = [name = std::string(c.name)] { return name; };
        // Only the desktop is compared; whether tiling is on has its own tests below.
        EXPECT_EQ(LinuxWindowManagerSettings(sources).edgeTilingEnabled().desktop, c.desktop) << c.name;
    }
    // Tool paths and environment belong to the whole process and would otherwise reach the tests
    // that follow.
    support::tools::resetPaths();
    ::unsetenv("FAKE_GSETTINGS");
    ::unsetenv("FAKE_XFCONF");
}

// Puts the fake gsettings in place before a test and takes it away afterwards, also when an
// assertion ends the test early.
class GnomeEdgeTiling : public ::testing::Test {
protected:
    void SetUp() override { support::tools::setPath("gsettings", testsupport::testBinDir() + "/desktop/gsettings"); }
    void TearDown() override {
        support::tools::resetPaths();
        ::unsetenv("FAKE_GSETTINGS");
    }
    // Ten seconds by default, because a time-out counts as on: a slow machine must not turn a real
    // "false" into a pass for "true". The answer is put into the environment before the reading
    // starts the tool, which inherits it.
    static bool read(const char* answer, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        ::setenv("FAKE_GSETTINGS", answer, 1);
        LinuxWindowManagerSettings settings({"ubuntu:GNOME", "/nonexistent", limit});
        const platform::EdgeTiling tiling = settings.edgeTilingEnabled();
        // Checked with every reading, so an answer taken for another desktop cannot pass.
        EXPECT_EQ(tiling.desktop, platform::TilingDesktop::gnome);
        return tiling.enabled;
    }
};

// Only a clear "false" turns it off: a failure, an answer of another kind or no answer in time is on.
TEST_F(GnomeEdgeTiling, MutterSaysWhetherItTiles) {
    EXPECT_FALSE(read("false"));
    EXPECT_TRUE(read("true"));
    EXPECT_TRUE(read("fail"));
    // This is how GLib writes an empty optional value: well formed, but not a Boolean.
    EXPECT_TRUE(read("@mb nothing"));
    // The short limit keeps the test quick, since the tool is not going to answer.
    EXPECT_TRUE(read("hang", std::chrono::milliseconds(300)));
}

TEST_F(GnomeEdgeTiling, AMissingToolCountsAsOn) {
    support::tools::setPath("gsettings", testsupport::testBinDir() + "/desktop/no-such-tool");
    // The answer would be "false" if the fake tool still ran, so on can only come from the missing
    // tool.
    EXPECT_TRUE(read("false"));
}

// Flashback's metacity and MATE's marco keep their own settings, each on unless clearly off.
TEST_F(GnomeEdgeTiling, MetacityAndMarcoSayWhetherTheyTile) {
    // read() insists on GNOME, so these desktops need a reader that hands back the whole result
    // for the test to check.
    auto readAs = [](const char* currentDesktop, const char* answer) {
        ::setenv("FAKE_GSETTINGS", answer, 1);
        return LinuxWindowManagerSettings({currentDesktop, "/nonexistent", std::chrono::milliseconds(10000)})
            .edgeTilingEnabled();
    };
    EXPECT_FALSE(readAs("GNOME-Flashback:GNOME", "false").enabled);
    EXPECT_TRUE(readAs("GNOME-Flashback:GNOME", "true").enabled);
    EXPECT_EQ(readAs("GNOME-Flashback:GNOME", "true").desktop, platform::TilingDesktop::flashback);
    EXPECT_FALSE(readAs("MATE", "false").enabled);
    EXPECT_TRUE(readAs("MATE", "fail").enabled);
    EXPECT_EQ(readAs("MATE", "true").desktop, platform::TilingDesktop::mate);
}

// Cinnamon's muffin and MATE's marco read from the keys they keep, as GLib's own settings tool gives them
// (its keyfile backend, in a configuration folder of the test's own): muffin's own key, never mutter's, and
// marco's allow-tiling alone (its top tiling works only while that is on).
TEST(DesktopSettingsKeys, MuffinAndMarcoAreReadFromTheirOwnKeys) {
    testsupport::TempDir config;
    // With the keyfile backend GLib reads its settings from glib-2.0/settings/keyfile below
    // XDG_CONFIG_HOME, so the user's own settings are neither read nor changed.
    const std::pair<const char*, std::string> environment[] = {{"GSETTINGS_BACKEND", "keyfile"},
                                                               {"XDG_CONFIG_HOME", config.path()}};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const auto& [name, value] : environment) {
        const char* before = std::getenv(name);
        // The old value is copied because the pointer from getenv may not outlive the setenv
        // below. An empty optional means the variable was not set, which is not the same as set to
        // nothing.
        saved.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }
    // Where both keys are given, muffin's and mutter's hold opposite values, so reading the wrong
    // one gives the wrong result. In the last case the top tiling is off and marco still counts as
    // tiling.
    const struct {
        const char* windowManager;
        const char* currentDesktop;
        const char* keyfile;
        bool enabled;
        platform::TilingDesktop desktop;
    } cases[] = {
        {"Mutter (Muffin)", "", "", true, platform::TilingDesktop::cinnamon},
        {"Mutter (Muffin)", "GNOME", "[org/cinnamon/muffin]\nedge-tiling=false\n[org/gnome/mutter]\nedge-tiling=true\n",
         false, platform::TilingDesktop::cinnamon},
        {"Mutter (Muffin)", "", "[org/cinnamon/muffin]\nedge-tiling=true\n[org/gnome/mutter]\nedge-tiling=false\n",
         true, platform::TilingDesktop::cinnamon},
        {"", "X-Cinnamon", "[org/cinnamon/muffin]\nedge-tiling=false\n", false, platform::TilingDesktop::cinnamon},
        {"Metacity (Marco)", "", "", true, platform::TilingDesktop::mate},
        {"Metacity (Marco)", "", "[org/mate/marco/general]\nallow-tiling=false\n", false, platform::TilingDesktop::mate},
        {"Metacity (Marco)", "", "[org/mate/marco/general]\nallow-tiling=true\nallow-top-tiling=false\n", true,
         platform::TilingDesktop::mate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.windowManager) + " " + c.keyfile);
        // Written anew for each case, so no key is left from the one before. An empty file leaves
        // the defaults, which are on.
        testsupport::writeText(config.path() + "/glib-2.0/settings/keyfile", c.keyfile);
        // A generous limit, because a reading that ran out of time would count as on and hide what
        // the file says.
        LinuxWindowManagerSettings::Sources sources{c.currentDesktop, config.path(), std::chrono::milliseconds(20000)};
        sources.windowManagerName = [name = std::string(c.windowManager)] { return name; };
        const platform::EdgeTiling tiling = LinuxWindowManagerSettings(sources).edgeTilingEnabled();
        EXPECT_EQ(tiling.enabled, c.enabled);
        EXPECT_EQ(tiling.desktop, c.desktop);
    }
    // Variables that were not set before are removed rather than set to an empty text.
    for (const auto& [name, value] : saved)
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
}

// Xfwm tiles a window dragged to an edge unless its setting clearly says false, read as GNOME's is.
TEST(XfceEdgeTiling, XfwmSaysWhetherItTilesOnMove) {
    support::tools::setPath("xfconf-query", testsupport::testBinDir() + "/desktop/xfconf-query");
    // Only the word false turns tiling off. "0" does not, though it does in kwinrc below.
    const struct {
        const char* answer;
        std::chrono::milliseconds limit;
        bool expected;
    } cases[] = {
        {"false", std::chrono::milliseconds(10000), false},
        {"true", std::chrono::milliseconds(10000), true},
        {"fail", std::chrono::milliseconds(10000), true},
        {"0", std::chrono::milliseconds(10000), true},
        {"hang", std::chrono::milliseconds(300), true},
    };
    for (const auto& c : cases) {
        ::setenv("FAKE_XFCONF", c.answer, 1);
        LinuxWindowManagerSettings settings({"XFCE", "/nonexistent", c.limit});
        const platform::EdgeTiling tiling = settings.edgeTilingEnabled();
        EXPECT_EQ(tiling.enabled, c.expected) << c.answer;
        EXPECT_EQ(tiling.desktop, platform::TilingDesktop::xfce);
        // The two settings are independent: a failed or late tiling answer puts tiling on but must
        // not put wrapping on with it.
        EXPECT_FALSE(tiling.wrapsWindows);
    }
    // Wrapping windows to the next workspace is read beside it, on unless clearly off.
    for (const char* wrap : {"true", "fail"}) {
        ::setenv("FAKE_XFCONF_WRAP", wrap, 1);
        // A failed reading counts as on here as well, the same default as for tiling.
        EXPECT_TRUE(LinuxWindowManagerSettings({"XFCE", "/nonexistent", std::chrono::milliseconds(10000)})
                        .edgeTilingEnabled()
                        .wrapsWindows)
            << wrap;
    }
    ::unsetenv("FAKE_XFCONF_WRAP");
    support::tools::setPath("xfconf-query", testsupport::testBinDir() + "/desktop/no-such-tool");
    ::setenv("FAKE_XFCONF", "false", 1);
    // The fake answer is "false", so on shows that a missing tool falls back to the default.
    EXPECT_TRUE(LinuxWindowManagerSettings({"XFCE", "/nonexistent", std::chrono::milliseconds(2000)}).edgeTilingEnabled().enabled);
    support::tools::resetPaths();
    ::unsetenv("FAKE_XFCONF");
}

TEST(KdeEdgeTiling, DragToEdgeIsOnUnlessKwinrcTurnsBothOff) {
    // Two keys count, one for the top edge and one for the sides, and either of them being on is
    // enough. A missing key is on, so with ElectricBorderMaximize=false alone the sides still tile
    // and the result is true.
    const struct {
        const char* what;
        // A null text means that no kwinrc is written, which is different from an empty one.
        const char* kwinrc;  // null: no file
        bool expected;
    } cases[] = {
        {"no file", nullptr, true},
        {"other groups only", "[Compositing]\nElectricBorderTiling=false\n", true},
        {"both off", "[Windows]\nElectricBorderMaximize=false\nElectricBorderTiling=false\n", false},
        {"sides still on", "[Windows]\nElectricBorderMaximize=false\n", true},
        {"top still on", "[Windows]\nElectricBorderTiling=false\n", true},
        {"the same keys in another group change nothing", "[Windows]\nElectricBorderTiling=false\nElectricBorderMaximize=false\n"
                                     "[Desktops]\nElectricBorderTiling=true\n", false},
        {"immutable flag and spaces", "[$Version]\nupdate_info=kwin.upd\n\n[Windows]\n"
                                      "ElectricBorderTiling[$i] = 0\nElectricBorderMaximize = off\n", false},
        {"unreadable value keeps the default", "[Windows]\nElectricBorderTiling=perhaps\nElectricBorderMaximize=false\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder of its own for each case, so the case without a file does not find the one
        // written before it.
        testsupport::TempDir config;
        if (c.kwinrc) testsupport::writeText(config.path() + "/kwinrc", c.kwinrc);
        LinuxWindowManagerSettings settings({"KDE", config.path(), std::chrono::milliseconds(2000)});
        const platform::EdgeTiling tiling = settings.edgeTilingEnabled();
        // In the flagged case the key is ElectricBorderTiling[$i] with spaces around the equals
        // sign: the flag and the spaces must be dropped before the 0 is read as off. "perhaps" is
        // no Boolean, so that key keeps its default and tiling stays on.
        EXPECT_EQ(tiling.enabled, c.expected);
        EXPECT_EQ(tiling.desktop, platform::TilingDesktop::kde);
    }
}

// fluxbox tiles nothing, but as shipped it takes a window dragged across a side edge to the next workspace:
// on unless its init file says otherwise for this screen, read as fluxbox reads a Boolean.
TEST(FluxboxWorkspaceWarping, IsOnUnlessTheInitFileTurnsItOff) {
    // The value is read without regard to case and after a space or a tab, and "no" turns warping
    // off just as "false" does. A line for screen1 leaves screen 0 at its default, on.
    const struct {
        const char* init;  // null: no file
        bool warps;
    } cases[] = {
        {nullptr, true},
        {"session.keyFile: ~/.fluxbox/keys\nsession.screen0.workspaces: 2\n", true},
        {"session.screen0.workspacewarping: false\n", false},
        {"session.screen0.workspacewarping:\tFalse\n", false},
        {"session.screen0.workspacewarping: True\n", true},
        {"session.screen0.workspacewarping: no\n", false},
        {"session.screen1.workspacewarping: false\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.init ? c.init : "no file");
        testsupport::TempDir home;
        if (c.init) testsupport::writeText(home.path() + "/.fluxbox/init", c.init);
        LinuxWindowManagerSettings::Sources sources{"", "/nonexistent", std::chrono::milliseconds(2000)};
        sources.windowManagerName = [] { return std::string("Fluxbox"); };
        // The init file lies in .fluxbox below the home folder, not in the configuration folder,
        // which is why that one can be a path that does not exist.
        sources.homeFolder = home.path();
        const platform::EdgeTiling tiling = LinuxWindowManagerSettings(sources).edgeTilingEnabled();
        EXPECT_EQ(tiling.wrapsWindows, c.warps);
        // Off in every case, also where windows warp: taking a window to the next workspace is not
        // tiling it.
        EXPECT_FALSE(tiling.enabled);
        EXPECT_EQ(tiling.desktop, platform::TilingDesktop::fluxbox);
    }
}

// openbox and jwm switch desktops while a dragged window is held at a side edge, as shipped, unless their
// configuration turns it off; awesome snaps a window dragged to an edge itself. Each is read from the file the
// window manager itself reads: the user's before the system's, and the file openbox names on the root
// (LXQt's) before either.
TEST(WindowManagerFiles, SayWhatOpenboxJwmAndAwesomeDoAtAnEdge) {
    // The warp time is what counts: 400 leaves the switching of desktops on, and 0 turns it off.
    const std::string stockOpenbox =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
        "<mouse><dragThreshold>1</dragThreshold><screenEdgeWarpTime>400</screenEdgeWarpTime></mouse></openbox_config>\n";
    // The spaces around the 0 belong to the element's text and must not keep it from being read as
    // zero.
    const std::string offOpenbox =
        "<openbox_config xmlns=\"http://openbox.org/3.4/rc\"><mouse><screenEdgeWarpTime> 0 </screenEdgeWarpTime>"
        "</mouse></openbox_config>";
    // Files are tried in order and the first one found decides. For jwm, delay 500 in
    // config/jwm/jwmrc wins over delay 0 in .jwmrc, so windows wrap; a MoveMode without a delay
    // wraps too. For awesome, text behind two dashes is a comment and changes nothing, and the
    // spaces around the equals sign are optional.
    const struct {
        const char* name;
        const char* windowManager;
        std::vector<std::pair<std::string, std::string>> files;  // below the test's folder
        // Empty means that the root names no file, so openbox falls back to the usual search.
        std::optional<std::string> named;                        // the file openbox names on the root
        // Two separate results: openbox and jwm have no tiling in any case here but may wrap,
        // while awesome tiles by default and wraps only when told to.
        bool enabled, wraps;
    } cases[] = {
        {"openbox as shipped", "Openbox", {{"etc/openbox/rc.xml", stockOpenbox}}, std::nullopt, false, true},
        {"openbox without a file", "Openbox", {}, std::nullopt, false, true},
        {"openbox without the setting", "Openbox", {{"etc/openbox/rc.xml", "<openbox_config><mouse/></openbox_config>"}},
         std::nullopt, false, true},
        {"openbox, the user's file turns it off", "Openbox",
         {{"etc/openbox/rc.xml", stockOpenbox}, {"config/openbox/rc.xml", offOpenbox}}, std::nullopt, false, false},
        {"openbox, a broken file reads as shipped", "Openbox", {{"config/openbox/rc.xml", "<openbox_config><mouse>"}},
         std::nullopt, false, true},
        {"LXQt's openbox reads the file it was given", "Openbox",
         {{"config/openbox/rc.xml", offOpenbox}, {"config/openbox/lxqt-rc.xml", stockOpenbox}},
         std::string("config/openbox/lxqt-rc.xml"), false, true},
        {"jwm as shipped", "JWM", {{"system.jwmrc", "<JWM><MoveMode>opaque</MoveMode></JWM>"}}, std::nullopt, false, true},
        {"jwm, the user's file turns it off", "JWM",
         {{"system.jwmrc", "<JWM/>"}, {"home/.jwmrc", "<JWM><MoveMode delay=\"0\">opaque</MoveMode></JWM>"}},
         std::nullopt, false, false},
        {"jwm, its XDG file before ~/.jwmrc", "JWM",
         {{"config/jwm/jwmrc", "<JWM><MoveMode delay=\"500\"/></JWM>"}, {"home/.jwmrc", "<JWM><MoveMode delay=\"0\"/></JWM>"}},
         std::nullopt, false, true},
        {"awesome as shipped", "awesome", {{"etc/awesome/rc.lua", "local awful = require(\"awful\")\n"}}, std::nullopt,
         true, false},
        {"awesome, snapping turned off", "awesome",
         {{"config/awesome/rc.lua", "awful.mouse.snap.edge_enabled = false -- no snapping\n"}}, std::nullopt, false,
         false},
        {"awesome, turned off in a comment only", "awesome",
         {{"config/awesome/rc.lua", "-- awful.mouse.snap.edge_enabled = false\n"}}, std::nullopt, true, false},
        {"awesome, windows dragged to the next tag", "awesome",
         {{"config/awesome/rc.lua", "awful.mouse.snap.drag_to_tag_enabled=true\n"}}, std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir root;
        // The files must be in place before the settings are read further down; paths in the table
        // are relative to this case's folder.
        for (const auto& [path, text] : c.files) testsupport::writeText(root.path() + "/" + path, text);
        LinuxWindowManagerSettings::Sources sources{"", root.path() + "/config", std::chrono::milliseconds(2000)};
        sources.windowManagerName = [name = std::string(c.windowManager)] { return name; };
        sources.homeFolder = root.path() + "/home";
        // The first folder does not exist, so the search has to go on to the next one instead of
        // stopping there.
        sources.configDirs = {root.path() + "/nothing", root.path() + "/etc"};
        // Set for every case, so that a jwm configuration on the machine itself cannot decide the
        // result.
        sources.jwmSystemConfig = root.path() + "/system.jwmrc";
        // Refers to root and c instead of copying them, which holds because sources does not
        // outlive this turn of the loop.
        sources.openboxConfigFile = [&]() -> std::optional<std::string> {
            if (!c.named) return std::nullopt;
            return root.path() + "/" + *c.named;
        };
        const platform::EdgeTiling tiling = LinuxWindowManagerSettings(sources).edgeTilingEnabled();
        // A broken openbox file is expected to give the same two results as a missing one: no
        // tiling, with wrapping on.
        EXPECT_EQ(tiling.enabled, c.enabled);
        EXPECT_EQ(tiling.wrapsWindows, c.wraps);
    }
}

TEST(OtherDesktops, HaveNoEdgeTilingToWarnOf) {
    testsupport::TempDir config;
    // A kwinrc that turns tiling on is put in the folder to show that it counts for KDE only and
    // is ignored for these desktops.
    testsupport::writeText(config.path() + "/kwinrc", "[Windows]\nElectricBorderTiling=true\n");
    for (const char* desktop : {"i3", "", "LXQt"}) {
        LinuxWindowManagerSettings settings({desktop, config.path(), std::chrono::milliseconds(2000)});
        const platform::EdgeTiling tiling = settings.edgeTilingEnabled();
        // Off is the default where the desktop is unknown, unlike a known desktop whose setting
        // cannot be read, which counts as on.
        EXPECT_FALSE(tiling.enabled) << desktop;
        EXPECT_EQ(tiling.desktop, platform::TilingDesktop::unknown) << desktop;
    }
}

}  // namespace
