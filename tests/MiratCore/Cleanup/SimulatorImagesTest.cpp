/*
 * Builds small trees of downloaded simulator images under the fixture's assets folder and checks
 * how they are recognised, listed, sorted into installed and spare, offered as cleanup items and
 * removed with administrator rights. The data moves in that order: a path must pass the image
 * rule, a folder must yield a build from its plist, and the answer of the faked xcrun decides the
 * group. Removal goes through a faked osascript whose mode file selects the outcome. The two fakes
 * write to or read from the fixture folder, so an answer must be stored before the call that uses
 * it.
 */
#include "MiratCore/Cleanup/SimulatorImages.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "CleanupFixture.hpp"

namespace {

using namespace cleanuptest;
namespace Cleanup = mirat::Cleanup;
using Cleanup::DownloadedImage;
using Cleanup::RegisteredRuntime;
using support::Date;
using Strings = std::vector<std::string>;

// Forty lower-case hex digits, the folder name the path rule accepts; the rejected cases below
// vary the length or the letter case.
const std::string kHex(40, 'a');

// An empty argument leaves its key out altogether, which is how the tests make an image without a
// build or without a version.
std::string plist(const std::string& build, const std::string& version) {
    std::string props;
    if (!build.empty()) props += "<key>Build</key><string>" + build + "</string>";
    if (!version.empty()) props += "<key>SimulatorVersion</key><string>" + version + "</string>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>MobileAssetProperties</key><dict>" + props + "</dict></dict></plist>";
}

class CleanupImages : public CleanupHome {
protected:
    // One downloaded image with its restore folder and Info.plist, aged two hours.
    std::string image(const std::string& runtime, const std::string& asset, const std::string& build,
                      const std::string& version = "17.5", bool dmg = true) {
        // Ageing comes last because writing a file renews its modification time. Two hours is well
        // past the limit that the split test places between 59 and 61 minutes.
        std::string folder = assets + "/com_apple_MobileAsset_" + runtime + "SimulatorRuntime/" + asset;
        makeFile(folder + "/AssetData/Restore/" + (dmg ? "image.dmg" : "image.txt"));
        testsupport::writeText(folder + "/Info.plist", plist(build, version));
        ageTree(folder, 7200);
        return folder;
    }
    // The fake osascript records its arguments here, and they are read back line by line, so one
    // argument with line breaks becomes several elements. With no recording the result is empty.
    Strings args() {
        Strings out;
        std::ifstream in(fixture + "/osascript.args");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
};

TEST_F(CleanupImages, ImagePathRule) {
    const std::string good = image("iOS", kHex + ".asset", "21F79");
    // The folder below the image, the upper-case folder and the link all exist on disk, so those
    // cases are refused for their shape and not for being absent. The link even points at a valid
    // image.
    fs::create_directories(good + "/deeper");
    fs::create_directories(assets + "/com_apple_MobileAsset_iOSSimulatorRuntime/" + std::string(40, 'A') + ".asset");
    fs::create_symlink(good, assets + "/com_apple_MobileAsset_iOSSimulatorRuntime/" + std::string(40, 'b') + ".asset");
    const std::string rt = assets + "/com_apple_MobileAsset_iOSSimulatorRuntime/";
    struct Case {
        std::string path;
        bool ok;
    };
    // A path passes only in its plain form: a spelling through `..`, a 39-digit name and a digit
    // in the platform part are each refused.
    const Case cases[] = {
        {good, true},
        {rt + std::string(40, 'A') + ".asset", false},
        {rt + std::string(39, 'a') + ".asset", false},
        {good + "/deeper", false},
        {rt + std::string(40, 'b') + ".asset", false},  // a link
        {rt + std::string(40, 'c') + ".asset", false},  // missing
        {assets + "/com_apple_MobileAsset_iOS1SimulatorRuntime/" + kHex + ".asset", false},
        {assets + "/../assets/com_apple_MobileAsset_iOSSimulatorRuntime/" + kHex + ".asset", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Cleanup::isDownloadedImage(c.path, assets), c.ok) << c.path;
}

TEST(CleanupImageNames, SudoLineQuotesEachPath) {
    EXPECT_EQ(Cleanup::sudoCommand({"/a b", "/c"}), "sudo rm -rf -- '/a b' '/c'");
    // A single quote inside a path becomes '\'' (close, escaped quote, reopen). Without that, the
    // path would end its own quoting and the `rm -rf ~` in it would run as a command of its own.
    EXPECT_EQ(Cleanup::sudoCommand({"/x'; rm -rf ~; '"}), R"(sudo rm -rf -- '/x'\''; rm -rf ~; '\''')");
}

TEST(CleanupImageNames, PlatformNames) {
    // Two folder names lead to tvOS, and xrOS is shown as visionOS. A platform without a mapping
    // keeps the text between the prefix and the suffix, as Foo does.
    const std::pair<const char*, const char*> cases[] = {
        {"com_apple_MobileAsset_iOSSimulatorRuntime", "iOS"},
        {"com_apple_MobileAsset_appleTVOSSimulatorRuntime", "tvOS"},
        {"com_apple_MobileAsset_tvOSSimulatorRuntime", "tvOS"},
        {"com_apple_MobileAsset_xrOSSimulatorRuntime", "visionOS"},
        {"com_apple_MobileAsset_watchOSSimulatorRuntime", "watchOS"},
        {"com_apple_MobileAsset_FooSimulatorRuntime", "Foo"},
    };
    for (const auto& [name, platform] : cases) EXPECT_EQ(Cleanup::platformName(name), platform) << name;
}

TEST_F(CleanupImages, ImagesNeedADiskImageAndABuild) {
    const std::string ios = image("iOS", kHex + ".asset", "21F79", "17.5");
    // A missing version does not exclude an image; it is listed with "?" instead. A missing build
    // does exclude it.
    const std::string tv = image("tvOS", std::string(40, '1') + ".asset", "22J1", "");
    image("iOS", std::string(40, '2') + ".asset", "21A1", "17.0", false);  // no .dmg
    image("iOS", std::string(40, '3') + ".asset", "", "17.1");              // no build
    // Written as a valid image first and then given a broken plist, so the plist is the only
    // reason for leaving it out.
    image("iOS", std::string(40, '4') + ".asset", "21A2");
    testsupport::writeText(assets + "/com_apple_MobileAsset_iOSSimulatorRuntime/" + std::string(40, '4') +
                               ".asset/Info.plist", "not a plist");
    auto images = Cleanup::downloadedImages(assets);
    // Five folders were made and two qualify; the iOS one comes before the tvOS one.
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].path, ios);
    EXPECT_EQ(images[0].platform, "iOS");
    EXPECT_EQ(images[0].version, "17.5");
    EXPECT_EQ(images[1].path, tv);
    EXPECT_EQ(images[1].version, "?");
    // The age was set a moment before the clock is read here, hence the tolerance of five seconds
    // around 7200.
    EXPECT_NEAR(Date::now() - images[0].modified, 7200, 5);
}

TEST(CleanupImageSplit, InstalledSpareYoungAndInside) {
    // A fixed clock makes the ages exact, since each image's modification time is computed back
    // from it.
    const Date now{1800000000.0};
    auto img = [&](const char* path, const char* build, double age) {
        return DownloadedImage{path, "iOS", build, "17.5", now - age};
    };
    // At 61 minutes (3660 s) the first image is old enough, while the one at 59 minutes (3540 s)
    // lands in neither list although its build is registered and ready.
    std::vector<DownloadedImage> images{img("/r/ready", "B1", 61 * 60), img("/r/young", "B1", 59 * 60),
                                        img("/r/other-state", "B2", 7200), img("/r/unknown", "B3", 7200),
                                        img("/r/inside", "B4", 7200)};
    // B1 is ready, so its image counts as installed. B2 is registered but in another state and B3
    // is not registered, so both are spare. B4 is ready, but its runtime lies inside the image
    // folder itself, so that image is in neither list.
    std::vector<RegisteredRuntime> runtimes{{"B1", "/x", "Ready"}, {"B2", "", "Deleting"}, {"B4", "/r/inside/rt", "Ready"}};
    auto [installed, spare] = Cleanup::splitImages(images, runtimes, now);
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].path, "/r/ready");
    ASSERT_EQ(spare.size(), 2u);
    EXPECT_EQ(spare[0].path, "/r/other-state");
    EXPECT_EQ(spare[1].path, "/r/unknown");
}

TEST_F(CleanupImages, ItemsNeedTheToolsAnswer) {
    const std::string ios = image("iOS", kHex + ".asset", "21F79", "17.5");
    const std::string tv = image("tvOS", std::string(40, '1') + ".asset", "22J1", "18.0");
    // No tool, or an answer that does not parse: no items although images exist.
    EXPECT_TRUE(Cleanup::simulatorImageItems({}, Date::now(), assets).empty());
    useFake("xcrun", "xcrun");
    // Valid JSON, but an array where an object of runtimes is expected. It has to count as no
    // answer, otherwise both images would look uninstalled and be offered for removal.
    answer("runtimes.json", "[]");
    EXPECT_TRUE(Cleanup::simulatorImageItems({}, Date::now(), assets).empty());

    // An object is a usable answer even when its entries are odd: a build that is a number or
    // absent is passed over, and "0" matches neither image. Both therefore become spare, and no
    // item is made for the empty installed group.
    answer("runtimes.json", R"({"x": {"build": "0"}, "y": {"build": 7}, "z": {}})");
    auto items = Cleanup::simulatorImageItems({"xcodebuild"}, Date::now(), assets);
    ASSERT_EQ(items.size(), 1u);
    const auto& spare = items[0];
    EXPECT_EQ(spare.id, "simulator-images-spare");
    EXPECT_EQ(spare.title, "Downloaded simulator images, not installed: iOS 17.5 (21F79), tvOS 18.0 (22J1)");
    EXPECT_EQ(spare.titleRu, "Скачанные образы симулятора, не установлены: iOS 17.5 (21F79), tvOS 18.0 (22J1)");
    EXPECT_EQ(spare.removal, Cleanup::Removal::admin);
    EXPECT_FALSE(spare.recommended);
    EXPECT_EQ(spare.paths, (Strings{ios, tv}));
    EXPECT_EQ(spare.command, "sudo rm -rf -- '" + ios + "' '" + tv + "'");
    // A running xcodebuild does not hide the item; the paths and the command stay filled in and
    // the reason is given here.
    EXPECT_EQ(spare.skipped, "xcodebuild is running");

    // Now the tvOS build is ready, so the same two images split into one item each, with the
    // installed one first.
    answer("runtimes.json", R"({"x": {"build": "22J1", "state": "Ready"}})");
    items = Cleanup::simulatorImageItems({}, Date::now(), assets);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, "simulator-images-installed");
    EXPECT_EQ(items[0].paths, Strings{tv});
    EXPECT_EQ(items[1].paths, Strings{ios});
}

TEST_F(CleanupImages, AdminRemoval) {
    const std::string a = image("iOS", kHex + ".asset", "A");
    const std::string b = image("iOS", std::string(40, 'b') + ".asset", "B");
    // Lies outside the image folders, so it must be refused before anything is handed to the
    // script.
    const std::string bad = home + "/Library/x";
    const std::string sudo = "sudo rm -rf -- '" + a + "' '" + b + "'";
    // Without the script runner: its own text and the Terminal line.
    EXPECT_EQ(Cleanup::removeAsAdmin({a, b}),
              Strings{root + "/missing/osascript did not start — in Terminal: " + sudo});
    useFake("osascript", "osascript");

    // Only refusals: no dialog.
    EXPECT_EQ(Cleanup::removeAsAdmin({bad}), Strings{bad + ": refused (not a downloaded simulator image)"});
    // The missing recording shows that the fake was not started at all.
    EXPECT_FALSE(fs::exists(fixture + "/osascript.args"));

    answer("osascript.mode", "cancel");
    // The refused path stands between two good ones to show that refusals are reported first and
    // that the good paths still go on, in their order, to the script and the Terminal line.
    auto errors = Cleanup::removeAsAdmin({a, bad, b});
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], bad + ": refused (not a downloaded simulator image)");
    EXPECT_EQ(errors[1], fake("osascript") + " -e " + Cleanup::adminScript() + " " + a + " " + b +
                             " failed (1) — in Terminal: " + sudo);
    // The script goes as one argument, then each accepted path.
    auto given = args();
    // The script spans several lines, so the recording holds "-e", the script's lines and then the
    // two paths.
    ASSERT_GE(given.size(), 10u);
    EXPECT_EQ(given[0], "-e");
    EXPECT_EQ(given[1], "on run argv");
    EXPECT_EQ(Strings(given.end() - 2, given.end()), (Strings{a, b}));
    // Pins the length of the script, so an edit that changes its size has to be made here too.
    EXPECT_EQ(Cleanup::adminScript().size(), 267u);

    // The script ends without an error but a path remains, so success is judged by looking at the
    // disk afterwards. The error names the first path, while the Terminal line still lists both.
    answer("osascript.mode", "keep");
    EXPECT_EQ(Cleanup::removeAsAdmin({a, b}), Strings{a + ": still there (macOS protects it) — in Terminal: " + sudo});

    // Runs last because the earlier modes need both images to be on disk.
    answer("osascript.mode", "remove");
    EXPECT_TRUE(Cleanup::removeAsAdmin({a, b}).empty());
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
}

}  // namespace
