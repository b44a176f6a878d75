/*
 * Checks which Library entries are attributed to an app and which of them may be removed. Most
 * tests create bundles and entries, then compare the complete result of found(), so an entry too
 * many fails just as one too few does. Matches come from three sources: the bundle identifier, the
 * application groups in the simulated signature, and the app's names. Other listed apps can take a
 * match away, and links or odd names must not lead outside the expected folder.
 */
#include "MiratCore/Cleanup/UninstallLeftovers.hpp"

#include <gtest/gtest.h>

#include "UninstallFixture.hpp"

namespace {

using namespace mirat;
using uninstalltest::fs::create_directories;
using uninstalltest::fs::create_directory_symlink;
using uninstalltest::fs::create_symlink;

class Leftovers : public uninstalltest::Fixture {
protected:
    // Library-relative paths of the leftovers, each with its byName flag as "!" suffix.
    std::vector<std::string> found(const std::string& bundlePath) {
        std::vector<std::string> out;
        // The app list is read again on each call, so bundles added in the middle of a test count
        // from then on.
        for (const auto& l : Uninstall::leftovers(app(bundlePath), listed(), false, home, 20)) {
            // These two checks hold for each leftover: its path starts with the Library folder,
            // followed directly by the folder it reports. The substr() below relies on the first.
            EXPECT_EQ(l.path.compare(0, library.size() + 1, library + "/"), 0) << l.path;
            EXPECT_EQ(l.path.compare(library.size() + 1, l.folder.size() + 1, l.folder + "/"), 0) << l.path;
            out.push_back(l.path.substr(library.size() + 1) + (l.byName ? "!" : ""));
        }
        return out;
    }
};

TEST_F(Leftovers, ByIdentifierAfterTheSuffixesAreCut) {
    const auto maker = bundle("Maker", "com.maker.app");
    // The identifier must be followed by a dot or by the end of the name, so com.maker.apple does
    // not match. A team prefix, another letter case and the Documents folder do not match either,
    // and a group container needs a declared group. For Containers the result is the entry itself,
    // not the file deep inside it.
    for (const char* p : {"Preferences/com.maker.app.plist", "Preferences/ByHost/com.maker.app.0A1B2C.plist",
                          "Saved Application State/com.maker.app.savedState", "Cookies/com.maker.app.binarycookies",
                          "Containers/com.maker.app/Data/x", "LaunchAgents/com.maker.app.agent.plist",
                          "Caches/com.maker.app.savedState.plist", "HTTPStorages/com.maker.app.binarycookies.plist",
                          // not this app's:
                          "Preferences/com.maker.apple.plist", "Application Scripts/TEAMID.com.maker.app/x",
                          "Logs/com.Maker.app", "Documents/com.maker.app",
                          "Group Containers/com.maker.app/x"})
        put(p);
    EXPECT_EQ(found(maker), (std::vector<std::string>{
                                "Caches/com.maker.app.savedState.plist", "Containers/com.maker.app",
                                "Cookies/com.maker.app.binarycookies", "HTTPStorages/com.maker.app.binarycookies.plist",
                                "LaunchAgents/com.maker.app.agent.plist", "Preferences/ByHost/com.maker.app.0A1B2C.plist",
                                "Preferences/com.maker.app.plist", "Saved Application State/com.maker.app.savedState"}));
}

TEST_F(Leftovers, OnlyALongerIdentifierOfAnotherAppClaimsAnEntry) {
    const auto maker = bundle("Maker", "com.maker.app");
    // This identifier extends the first one. The entry com.maker.app.agent.data fits both, and the
    // longer identifier gets it; com.maker.app.agentx stays with the shorter one, because no dot
    // follows "agent".
    const auto agent = bundle("Agent", "com.maker.app.agent");
    const auto copy = apps + "/Copies/Maker.app";
    uninstalltest::writePlist(copy, {{"CFBundleIdentifier", "com.maker.app"}});
    for (const char* p : {"Caches/com.maker.app", "Caches/com.maker.app.agent", "Caches/com.maker.app.agent.data",
                          "Caches/com.maker.app.cache", "Caches/com.maker.app.agentx"})
        put(p);
    // Two copies with one identifier both find what the identifier matches.
    const std::vector<std::string> makers{"Caches/com.maker.app", "Caches/com.maker.app.agentx", "Caches/com.maker.app.cache"};
    EXPECT_EQ(found(maker), makers);
    EXPECT_EQ(found(copy), makers);
    EXPECT_EQ(found(agent), (std::vector<std::string>{"Caches/com.maker.app.agent", "Caches/com.maker.app.agent.data"}));
}

TEST_F(Leftovers, GroupsDeclaredByNoOtherAppAndOnlyWithAnIdentifier) {
    const auto maker = bundle("Maker", "com.maker.app");
    const auto other = bundle("Other", "com.other.app");
    const auto plain = bundle("Plain", "");
    // Of the three groups only the first is reported: the second is also declared by the other
    // app, and the third has no folder on disk.
    signatures->setApplicationGroups(maker, {"TEAM.maker", "TEAM.shared", "TEAM.missing"});
    signatures->setApplicationGroups(other, {"TEAM.shared"});
    signatures->setApplicationGroups(plain, {"TEAM.plain"});
    put("Group Containers/TEAM.maker/x");
    put("Group Containers/TEAM.shared/x");
    put("Group Containers/TEAM.plain/x");
    EXPECT_EQ(found(maker), std::vector<std::string>{"Group Containers/TEAM.maker"});
    // The group is declared and its folder exists, yet without a bundle identifier it is not used.
    EXPECT_TRUE(found(plain).empty());
}

TEST_F(Leftovers, ByNameInThreeFoldersWhenNoOtherAppHasTheName) {
    // The app has two names, Foo from its file name and Foo Pro from its plist. Only a match by
    // the second carries the "!" mark.
    const auto foo = bundle("Foo", "", "Foo Pro");
    for (const char* p : {"Application Support/Foo/x", "Caches/Foo", "Logs/Foo/x", "Preferences/Foo",
                          "Application Support/Foo Pro/x", "Application Support/foo pro"})
        put(p);
    // Preferences is not among the folders searched by name, and the lower-case "foo pro" shows
    // that entries are compared with their letter case.
    EXPECT_EQ(found(foo), (std::vector<std::string>{"Application Support/Foo", "Application Support/Foo Pro!",
                                                     "Caches/Foo", "Logs/Foo"}));

    // Another app named "foo" takes the own name away, not the bundle name.
    bundle("Other/foo", "");
    // Between apps the letter case is ignored, so "foo" competes with "Foo" although entries on
    // disk must match exactly.
    EXPECT_EQ(found(foo), std::vector<std::string>{"Application Support/Foo Pro!"});

    // Two characters are too few to be a name, however many bytes or code points they take.
    for (const char* name : {"Qi", "Q\u00e9", "Qe\u0301"}) {
        const auto shortName = bundle(name, "");
        put(std::string("Caches/") + name);
        EXPECT_TRUE(found(shortName).empty()) << name;
    }
    // One more letter makes three characters, from four code points, and the name is accepted.
    const auto three = bundle("Qe\u0301e", "");
    put("Caches/Qe\u0301e");
    EXPECT_EQ(found(three), std::vector<std::string>{"Caches/Qe\u0301e"});
}

TEST_F(Leftovers, AnEarlierMatchKeepsItsFlag) {
    // The bundle name equals the identifier, so one entry matches in both ways. It is reported
    // once and without the "!" mark, because the identifier match came first.
    const auto maker = bundle("Maker", "com.maker.app", "com.maker.app");
    put("Caches/com.maker.app");
    EXPECT_EQ(found(maker), std::vector<std::string>{"Caches/com.maker.app"});
}

TEST_F(Leftovers, NamesFromTheBundleReachOnlyOneEntryOfTheirFolder) {
    // Real files that a name with `..` could reach, so that an empty result means the name was
    // refused and not that its target was absent.
    put("Preferences/com.victim.plist", "keep");
    put("Application Support/x/y", "keep");
    const std::vector<std::string> hostile{"../Preferences", "..", ".", "a/b", "", "../../Library", "x/.."};
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        const auto path = bundle("Evil" + std::to_string(i), "com.evil" + std::to_string(i), hostile[i]);
        // Each app tries one value as its bundle name and the entire list as its groups, which
        // covers both sources in one pass.
        signatures->setApplicationGroups(path, hostile);
        // Makes sure that the Group Containers folder exists, so a group such as "../Preferences"
        // would resolve to a real folder if it were joined to the path unchecked.
        put("Group Containers/Caches/x");
        EXPECT_TRUE(found(path).empty()) << "bundle name and group \"" << hostile[i] << "\"";
    }
}

TEST_F(Leftovers, LinksOnTheWayDropTheLeftover) {
    const auto maker = bundle("Maker", "com.maker.app");
    put("Caches/com.maker.app.real");
    create_directories(root + "/outside");
    // One link leads out of the Library and the next stays within it. Both are dropped although
    // their names match, so where a link points makes no difference.
    create_directory_symlink(root + "/outside", library + "/Caches/com.maker.app.out");
    create_symlink(library + "/Caches/com.maker.app.real", library + "/Caches/com.maker.app.inside");
    EXPECT_EQ(found(maker), std::vector<std::string>{"Caches/com.maker.app.real"});

    // A home reached through a link: every leftover is dropped.
    const std::string linkedHome = root + "/linked-home";
    create_directory_symlink(home, linkedHome);
    // The apps still come from the real home and only the home argument passes through the link,
    // so the link alone empties the list.
    const auto list = Uninstall::leftovers(app(maker), listed(), false, linkedHome, 20);
    EXPECT_TRUE(list.empty());
}

TEST_F(Leftovers, RemovableOnlyInsideTheLibraryWithoutLinks) {
    create_directories(library + "/Caches/real");
    create_directories(root + "/outside");
    create_directory_symlink(root + "/outside", library + "/Caches/link");
    create_directory_symlink(library + "/Caches", library + "/Linked");
    // Paths are judged after tidying: a double slash, "./" and a trailing slash do no harm, while
    // "Caches/.." becomes the Library itself and is refused. An entry need not exist, but a link
    // anywhere below the home rules the path out, even one that leads back into the Library.
    // Relative paths are refused.
    const std::vector<std::pair<std::string, bool>> cases{
        {library + "/Caches/real", true},
        {library + "/Caches/missing/tail", true},
        {library + "//Caches/./real/", true},
        {library + "/Caches", true},
        {library, false},
        {library + "/", false},
        {library + "/Caches/..", false},
        {library + "/../Documents", false},
        {library + "/Caches/link", false},
        {library + "/Caches/link/missing", false},
        {library + "/Linked/real", false},
        {home + "/Documents/x", false},
        {root + "/sentinel/Preferences", false},
        {"Library/Caches/real", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(Uninstall::isRemovableLeftover(path, home), expected) << path;
}

TEST_F(Leftovers, SizesForAllButContainers) {
    const auto maker = bundle("Maker", "com.maker.app");
    signatures->setApplicationGroups(maker, {"TEAM.maker"});
    const auto caches = put("Caches/com.maker.app/x");
    const auto logs = put("Logs/com.maker.app/x");
    const auto container = put("Containers/com.maker.app/x");
    const auto group = put("Group Containers/TEAM.maker/x");
    duSize(library + "/Caches/com.maker.app", 3);
    // The fake du does have sizes for both containers, so the empty values below show that they
    // were left out on purpose and not for want of an answer.
    duSize(library + "/Containers/com.maker.app", 5);
    duSize(library + "/Group Containers/TEAM.maker", 7);
    // Logs has no size from du: it stays absent.
    const auto list = Uninstall::leftovers(app(maker), listed(), true, home, 20);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].folder, "Caches");
    // du reports kilobytes and the leftover holds bytes: 3 becomes 3072.
    EXPECT_EQ(list[0].bytes, 3 * 1024);
    EXPECT_EQ(list[1].folder, "Containers");
    EXPECT_EQ(list[1].bytes, std::nullopt);
    EXPECT_EQ(list[2].folder, "Group Containers");
    EXPECT_EQ(list[2].bytes, std::nullopt);
    EXPECT_EQ(list[3].folder, "Logs");
    // A size that could not be read stays empty and is not turned into zero, and the entry itself
    // is still listed.
    EXPECT_EQ(list[3].bytes, std::nullopt);
}

}  // namespace
