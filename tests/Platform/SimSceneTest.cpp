// Scene files describe a whole simulated desktop; malformed ones are refused with a reason.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Support/Error.hpp"
#include "TestSupport.hpp"
#include "sim/DesktopSim.hpp"
#include "sim/PreferencesSim.hpp"

namespace {

using namespace platform;

// Names some things and leaves others out on purpose, so one load shows both the given values and
// the defaults: "left" has no visibleFrame, window 7 no Space, window 8 is missing from
// windowOrder, and the Dock's process is not among the applications.
const char* scene = R"({
  "screens": [
    {"id": "built-in", "frame": [0, 0, 1440, 900], "visibleFrame": [0, 70, 1440, 805]},
    {"id": "left", "frame": [-1001, 0, 1001, 701]}
  ],
  "activeSpace": 3,
  "screenCaptureAllowed": false,
  "applications": [
    {"pid": 501, "name": "Safari", "bundleIdentifier": "com.apple.Safari", "bundlePath": "/Applications/Safari.app",
     "iconColor": "#3478F6",
     "windows": [{"number": 7, "title": "Start", "frame": [10, 30, 800, 600], "color": "#80FF0000"},
                 {"number": 8, "title": "Other", "frame": [20, 40, 800, 600], "spaces": [4]}]},
    {"pid": 600, "name": "Agent", "activationPolicy": "accessory", "answerDelay": 0.5,
     "windows": [{"number": 9, "title": "Panel", "frame": [0, 0, 200, 100], "layer": 3}]}
  ],
  "windowOrder": [9, 7],
  "frontmost": 501,
  "dock": {"pid": 77, "items": [{"title": "Safari", "url": "file:///Applications/Safari.app/", "frame": [600, 836, 64, 64]}]},
  "pointer": [700, 880],
  "preferences": {"com.apple.dock": {"orientation": "left", "tilesize": 48}}
})";

TEST(SimSceneTest, LoadsEverythingTheSceneNames) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/scene.json";
    testsupport::writeText(path, scene);
    auto sim = SimDesktop::fromSceneFile(path);

    auto screens = sim->screens().screens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0].visibleFrame, support::Rect(0, 70, 1440, 805));
    EXPECT_EQ(screens[1].visibleFrame, screens[1].frame);  // defaults to the whole frame

    // The order names 9 and 7; window 8 is not dropped but goes behind them.
    EXPECT_EQ(sim->windowOrder(), (std::vector<WindowNumber>{9, 7, 8}));
    // Eight hex digits put the opacity first, so "#80FF0000" is half-transparent red and keeps its
    // digits as they stand.
    EXPECT_EQ(sim->window(7)->color, 0x80FF0000u);
    EXPECT_EQ(sim->window(7)->spaces, (std::vector<SpaceId>{3}));  // the active Space
    EXPECT_EQ(sim->window(9)->layer, 3);
    EXPECT_EQ(sim->application(600)->activationPolicy, ActivationPolicy::accessory);
    EXPECT_DOUBLE_EQ(sim->application(600)->answerDelay, 0.5);
    EXPECT_EQ(sim->frontmost(), 501);
    EXPECT_FALSE(sim->screenCapture().preflightAccess());
    EXPECT_EQ(sim->events().pointerLocation(), (support::Point{700, 880}));
    // The Dock section alone creates process 77 with the Dock's bundle identifier.
    EXPECT_EQ(sim->workspace().runningApplication(77)->bundleIdentifier, "com.apple.dock");

    auto dock = sim->preferences().domain("com.apple.dock");
    ASSERT_NE(dock, nullptr);
    EXPECT_EQ(dock->stringForKey("orientation"), "left");
    // The number keeps its integer type on the way from JSON to a preference value.
    EXPECT_EQ(dock->value("tilesize"), PlistValue(48));
}

TEST(SimSceneTest, RefusesMalformedScenes) {
    // Covers wrong containers, a rectangle with three numbers or a negative width, a missing or
    // too large pid, unknown words, a window number used twice or below zero, and values of the
    // wrong type. A pid of 99999999999 does not fit in 32 bits and must be refused, not cut off.
    const char* bad[] = {
        R"([])",
        R"({"screens": {"id": "x"}})",
        R"({"screens": [{"frame": [0, 0, 10]}]})",
        R"({"screens": [{"frame": [0, 0, -10, 10]}]})",
        R"({"applications": [{"name": "no pid"}]})",
        R"({"applications": [{"pid": 1, "activationPolicy": "sometimes"}]})",
        R"({"applications": [{"pid": 1, "windows": [{"number": 5}, {"number": 5}]}]})",
        R"({"applications": [{"pid": 1, "iconColor": "blue"}]})",
        R"({"applications": [{"pid": 99999999999}]})",
        R"({"applications": [{"pid": 1, "windows": [{"number": -4}]}]})",
        R"({"applications": [{"pid": 1, "windows": [{"frame": [0, 0, 1e999, 1]}]}]})",
        R"({"pointer": [1]})",
        R"({"preferences": {"d": {"k": null}}})",
        R"({"trusted": "yes"})",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        // The last argument turns exceptions off, so text that cannot be parsed comes back as a
        // discarded value.
        auto json = nlohmann::json::parse(text, nullptr, false);
        if (json.is_discarded()) continue;  // 1e999 does not even parse
        // A new desktop for each text keeps whatever a refused scene had already added from
        // affecting the next.
        SimDesktop sim;
        // The type matters: an exception from the JSON library that got through would fail here,
        // as callers expect support::Error.
        EXPECT_THROW(sim.loadScene(json), support::Error);
    }

}

// A scene file that cannot be had says why: a folder as a folder, a missing file with the system's reason.
TEST(SimSceneTest, ASceneThatCannotBeReadSaysWhy) {
    testsupport::TempDir dir;
    testsupport::writeText(dir.path() + "/broken.json", "{ not json");
    // The folder has its own case because opening one for reading can succeed on Linux, and the
    // error would then come later and say less.
    const struct {
        std::string path, message;
    } cases[] = {
        {dir.path() + "/missing.json", "Scene: cannot read " + dir.path() + "/missing.json: No such file or directory"},
        {dir.path(), "Scene: " + dir.path() + " is a folder"},
        {dir.path() + "/broken.json", "Scene: " + dir.path() + "/broken.json is not JSON"},
    };
    for (const auto& c : cases) {
        try {
            SimDesktop::fromSceneFile(c.path);
            // Reached only when nothing was thrown; without it a scene that loads by mistake would
            // pass unnoticed.
            ADD_FAILURE() << c.path << " was read";
        } catch (const support::Error& e) {
            // Compares the whole text, so the path and the reason are both part of what callers
            // can rely on.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
