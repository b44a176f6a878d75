/*
 * Checks how installed apps are listed, measured, looked up and written as JSON. The listing walks
 * the given Applications folders, reads identifier and version from each bundle's Info.plist, and
 * adds the running state from the process list and the last use from the metadata source; sizes
 * come on request and then decide the order. Both sources are installed for the whole process, so
 * the fixture sets them before a test and takes them away after it. find works purely on the list
 * handed to it.
 */
#include "MiratCore/Cleanup/Uninstall.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "MiratCore/Processes/ProcessTable.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "Support/Json.hpp"
#include "TestSupport.hpp"
#include "sim/MetadataSim.hpp"
#include "sim/ProcessInfoSim.hpp"

namespace {

using namespace mirat;
namespace fs = std::filesystem;
using support::Date;

std::string fixture(const std::string& name) { return testsupport::testBinDir() + "/../fixtures/installed-apps/" + name; }

// A bundle folder, with the named fixture as its Info.plist when given.
void bundle(const std::string& path, const std::string& plist = {}) {
    fs::create_directories(path + "/Contents/MacOS");
    if (!plist.empty()) fs::copy_file(fixture(plist), path + "/Contents/Info.plist");
}

std::vector<std::string> names(const std::vector<Uninstall::App>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps) out.push_back(a.name);
    return out;
}

// Points into apps, so the result holds only as long as that list does; nullptr when no bundle has
// this exact path.
const Uninstall::App* byPath(const std::vector<Uninstall::App>& apps, const std::string& path) {
    auto it = std::find_if(apps.begin(), apps.end(), [&](const Uninstall::App& a) { return a.path == path; });
    return it == apps.end() ? nullptr : &*it;
}

// root/Applications stands for the system's folder, home/Applications for the user's.
class InstalledApps : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        sys = root + "/Applications";
        bundle(sys + "/Editor.app", "editor-xml.plist");
        bundle(sys + "/Utilities/Viewer.app", "viewer-binary.plist");
        bundle(sys + "/Utilities/.Hidden.app");             // inner dot names are listed
        bundle(sys + "/Utilities/Deeper/Nested.app");       // two plain folders deep
        bundle(sys + "/.Dot.app");                          // dot names skipped at the first level
        bundle(sys + "/Safari.app", "safari-xml.plist");    // excluded
        bundle(sys + "/Host.app", "host-binary.plist");     // excluded
        bundle(sys + "/Bare.app");                          // no Info.plist
        bundle(sys + "/Odd.app", "number-identifier-xml.plist");
        bundle(sys + "/X.apple.app", "array-xml.plist");
        testsupport::writeText(sys + "/Plain.app", "a file");
        bundle(root + "/elsewhere/Real.app", "editor-xml.plist");
        bundle(root + "/elsewhere/Folder/Inside.app");
        // The targets are real bundles outside the listed folders, so following a link at either
        // level, or entering LinkedFolder, would add an entry.
        fs::create_symlink(root + "/elsewhere/Real.app", sys + "/Link.app");
        fs::create_symlink(root + "/elsewhere/Real.app", sys + "/Utilities/InnerLink.app");
        fs::create_symlink(root + "/elsewhere/Folder", sys + "/LinkedFolder");
        // One app's file name with another's plist: it is listed as Editor, since the name comes
        // from the path.
        bundle(home + "/Applications/Editor.app", "viewer-binary.plist");

        // Clears what earlier tests have read before the source of processes is replaced.
        ProcessTable::resetForTesting();
        processes = std::make_shared<platform::SimProcessInfo>();
        ReadingSources::setProcessInfo(processes);
        metadata = std::make_shared<platform::SimMetadata>();
        Uninstall::setMetadata(metadata);
    }
    void TearDown() override {
        Uninstall::setMetadata(nullptr);
        ReadingSources::setProcessInfo(nullptr);
        ProcessTable::resetForTesting();
        TempHome::TearDown();
    }
    // The full executable path is what ties a process to a bundle, so it goes into the command.
    void run(std::int32_t pid, std::uint32_t uid, const std::string& executable) {
        processes->put(pid, 1, uid, fs::path(executable).filename().string(), 1000 + pid,
                       platform::ProcessCommand{executable, {executable}});
    }
    std::vector<Uninstall::App> list(bool sizes = false) {
        return Uninstall::apps(sizes, home, {sys, "~/Applications"}, 20);
    }

    std::string sys;
    std::shared_ptr<platform::SimProcessInfo> processes;
    std::shared_ptr<platform::SimMetadata> metadata;
};

TEST_F(InstalledApps, ListsBundlesTwoLevelsDeepWithoutLinksOrExcludedOnes) {
    const auto apps = list();
    // Xle comes from X.apple.app: .app is taken out wherever it stands and not just at the end,
    // which leaves X and le. Editor appears once for each of the two folders.
    EXPECT_EQ(names(apps), (std::vector<std::string>{".Hidden", "Bare", "Editor", "Editor", "Odd", "Viewer", "Xle"}));

    const auto* editor = byPath(apps, sys + "/Editor.app");
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->bundleID, "com.example.Editor");
    EXPECT_EQ(editor->version, "2.1");
    const auto* viewer = byPath(apps, sys + "/Utilities/Viewer.app");
    ASSERT_TRUE(viewer);  // read from a binary property list
    EXPECT_EQ(viewer->bundleID, "com.example.Viewer");
    EXPECT_EQ(viewer->version, "5.0");
    ASSERT_TRUE(byPath(apps, home + "/Applications/Editor.app"));  // "~" stands for the home given
    // These have no plist, an identifier that is a number, and a plist that is an array. An
    // unreadable plist costs the app its identifier and version but not its place in the list.
    for (const char* unread : {"/Bare.app", "/Odd.app", "/X.apple.app"}) {
        const auto* app = byPath(apps, sys + unread);
        ASSERT_TRUE(app) << unread;
        EXPECT_FALSE(app->bundleID) << unread;
        EXPECT_FALSE(app->version) << unread;
    }
    for (const auto& app : apps) {
        EXPECT_FALSE(app.bytes);
        EXPECT_FALSE(app.running);
    }
}

TEST_F(InstalledApps, RunningStateLastUseAndPidsComeFromTheInstalledSources) {
    const auto uid = static_cast<std::uint32_t>(::getuid());
    // A helper nested inside the bundle makes the outer bundle run; another user's process does not count.
    run(100, uid, sys + "/Editor.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper");
    run(101, uid, sys + "/Editor.app/Contents/MacOS/Editor");
    run(102, uid + 1, sys + "/Utilities/Viewer.app/Contents/MacOS/Viewer");
    run(103, uid, "/usr/bin/env");
    const Date used = Date::fromSecondsSince1970(1797000000);
    metadata->setLastUsed(sys + "/Bare.app", used);

    const auto apps = list();
    EXPECT_TRUE(byPath(apps, sys + "/Editor.app")->running);
    // The same file name in another folder: the whole path decides.
    EXPECT_FALSE(byPath(apps, home + "/Applications/Editor.app")->running);
    EXPECT_FALSE(byPath(apps, sys + "/Utilities/Viewer.app")->running);
    EXPECT_EQ(byPath(apps, sys + "/Bare.app")->lastUsed, used);
    EXPECT_FALSE(byPath(apps, sys + "/Editor.app")->lastUsed);

    auto pids = Uninstall::runningPids(sys + "/Editor.app");
    // Sorted first, so the test does not depend on the order in which pids are returned.
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<std::int32_t>{100, 101}));
    EXPECT_TRUE(Uninstall::runningPids(sys + "/Utilities/Viewer.app").empty());
    // The entry is the outer Editor.app and not the nested Helper.app, and its two processes give
    // one path.
    EXPECT_EQ(Uninstall::runningBundlePaths(), (std::set<std::string>{sys + "/Editor.app"}));
}

TEST_F(InstalledApps, SizesOrderTheListLargestFirst) {
    // 3 MB here and 1 MB below stand well above the other bundles, which hold a small plist at
    // most, so the first two places are certain.
    testsupport::writeText(sys + "/Bare.app/Contents/MacOS/Bare", std::string(3 << 20, 'x'));
    testsupport::writeText(sys + "/Odd.app/Contents/MacOS/Odd", std::string(1 << 20, 'x'));
    auto apps = list(true);
    ASSERT_GE(apps.size(), 3u);
    EXPECT_EQ(apps[0].name, "Bare");
    EXPECT_EQ(apps[1].name, "Odd");
    for (const auto& app : apps) ASSERT_TRUE(app.bytes) << app.path;
    // A lower bound, because folders and the plist add to the contents. Sizes come in whole KiB,
    // hence the remainder of 0 below.
    EXPECT_GE(*apps[0].bytes, 3 << 20);
    EXPECT_GT(*apps[0].bytes, *apps[1].bytes);
    EXPECT_EQ(*apps[0].bytes % 1024, 0);

    // A bundle that went away cannot be measured and keeps no size.
    std::vector<Uninstall::App> gone{{"Gone", root + "/missing/Gone.app", {}, {}, 5, {}, false}};
    // The 5 it starts with must be cleared, or an old size would pass for a measured one.
    Uninstall::measure(gone, 20);
    EXPECT_FALSE(gone[0].bytes);
}

TEST(Uninstall, FindTriesPathsAndIdentifiersBeforeNames) {
    // The fields are name, path, identifier, version, bytes, last use and running.
    const std::vector<Uninstall::App> apps{
        {"Foo", "/Applications/Foo.app", "com.example.Foo", {}, {}, {}, false},
        {"Bar", "/Applications/Bar.app", "com.example.bar", {}, {}, {}, false},
        {"Bar", "/Users/a/Applications/Bar.app", {}, {}, {}, {}, false},
        {"Straße", "/Applications/Straße.app", {}, {}, {}, {}, false},
        // An app whose name is another app's identifier: the identifier wins.
        {"com.example.Foo", "/Applications/com.example.Foo.app", {}, {}, {}, {}, false},
    };
    // Identifiers and names match without regard to case, and spaces and tabs around the query are
    // dropped. com.example.foo fits the identifier of one app and the name of another, and the
    // identifier is tried first. Bar fits two names and gives nothing rather than a guess, while a
    // full path picks one of them. Fo shows that the start of a name is not enough.
    const struct {
        const char* query;
        const char* path;  // nullptr: no result
    } cases[] = {
        {"com.example.foo", "/Applications/Foo.app"},
        {" \tCOM.EXAMPLE.BAR\t ", "/Applications/Bar.app"},
        {"foo", "/Applications/Foo.app"},
        {"Foo.app", "/Applications/Foo.app"},
        {"Bar", nullptr},  // two apps of that name
        {"/Users/a/Applications/Bar.app", "/Users/a/Applications/Bar.app"},
        {"/Applications/Bar.app ", "/Applications/Bar.app"},
        {"/Applications/Bar.app\n", nullptr},  // line breaks are not trimmed
        {"straße", "/Applications/Straße.app"},
        {"Fo", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto found = Uninstall::find(c.query, apps);
        if (c.path) {
            ASSERT_TRUE(found) << c.query;
            EXPECT_EQ(found->path, c.path) << c.query;
        } else {
            EXPECT_FALSE(found) << c.query << " found " << (found ? found->path : "");
        }
    }
}

TEST(Uninstall, JsonLeavesOutAbsentFieldsAndNeedsNamePathAndRunning) {
    // Sets each field, so that one lost in writing or reading would break the comparison.
    Uninstall::App full{"Foo", "/Applications/Foo.app", "com.example.Foo", "1.2", 4096,
                        Date::fromSecondsSince1970(1797000000), true};
    const auto text = support::json::encodeValue(full);
    ASSERT_TRUE(text);
    EXPECT_EQ(support::json::decode<Uninstall::App>(*text), full);

    Uninstall::App bare{"Foo", "/Applications/Foo.app", {}, {}, {}, {}, false};
    // Keys come out in alphabetical order and slashes are escaped; the reader below takes plain
    // slashes as well.
    EXPECT_EQ(*support::json::encodeValue(bare), R"({"name":"Foo","path":"\/Applications\/Foo.app","running":false})");
    EXPECT_EQ(support::json::decode<Uninstall::App>(R"({"name":"Foo","path":"/Applications/Foo.app","running":false})"),
              bare);
    // The first three lack name, path or running. The others have a wrong type: 1 is not taken for
    // true, an optional field that is present must still fit, and an array is no app.
    for (const char* broken : {R"({"path":"/a.app","running":true})", R"({"name":"a","running":true})",
                               R"({"name":"a","path":"/a.app"})", R"({"name":"a","path":"/a.app","running":1})",
                               R"({"name":"a","path":"/a.app","running":true,"bytes":"big"})", "[]"})
        EXPECT_THROW(support::json::decode<Uninstall::App>(broken), support::Error) << broken;
}

}  // namespace
