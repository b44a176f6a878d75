/*
 * Checks what becomes of items an uninstall could not remove: which failures are stored, which
 * come back, which may be tried again, and what a second attempt removes, refuses and logs.
 * remember and loadRemembered meet in one JSON file, so the tests also read and write that file
 * directly. removeLeftovers takes failures straight from the caller and judges each path anew; its
 * outcome shows in the returned result, the Trash and the action log.
 */
#include "MiratCore/Cleanup/UninstallRemembered.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "UninstallFixture.hpp"
#include "sim/TrashSim.hpp"

namespace {

using namespace mirat;
using Kind = Uninstall::Failure::Kind;
using Uninstall::Failure;
namespace fs = uninstalltest::fs;

class Remembered : public uninstalltest::Fixture {};

TEST_F(Remembered, KeepsOnlyWhatMayGetBetterAndForgetsWhenNothingIs) {
    const auto a = put("Containers/com.a/x");
    const auto b = put("Caches/com.b/x");
    // Protected, other and permission failures may clear up later and are stored; gone and refused
    // ones are dropped, so five failures become three entries.
    const std::vector<Failure> failures{{a, "denied", Kind::protected_, "A"},
                                        {"/gone", "not found again, left alone", Kind::gone, "A"},
                                        {b, "busy", Kind::other, "B"},
                                        {"/refused", "refused (outside home or a link)", Kind::refused, "B"},
                                        {b + "/x", "denied", Kind::permission, "B"}};
    Uninstall::remember(failures);
    // The encoded path brings its own quotes: substr(1) drops the opening one, which the literal
    // before it already holds, and the closing one stays.
    EXPECT_EQ(testsupport::readText(Uninstall::rememberedFile()),
              "[{\"app\":\"A\",\"kind\":\"protected\",\"path\":\"" + support::json::encode(a)->substr(1) +
                  ",\"reason\":\"denied\"},{\"app\":\"B\",\"kind\":\"other\",\"path\":\"" +
                  support::json::encode(b)->substr(1) + ",\"reason\":\"busy\"},{\"app\":\"B\",\"kind\":\"permission\","
                  "\"path\":\"" + support::json::encode(b + "/x")->substr(1) + ",\"reason\":\"denied\"}]");

    // Loading leaves out what is gone meanwhile, and never rewrites the file.
    fs::remove_all(b);
    const std::string stored = testsupport::readText(Uninstall::rememberedFile());
    // b + "/x" goes with b, so two of the three stored entries no longer exist on disk.
    EXPECT_EQ(Uninstall::loadRemembered(), (std::vector<Failure>{failures[0]}));
    EXPECT_EQ(testsupport::readText(Uninstall::rememberedFile()), stored);

    // Each round stores a list first, so the second call has a file to delete. A list of gone and
    // refused failures must act like an empty one, or the old file would bring back settled
    // failures.
    for (const auto& nothing : {std::vector<Failure>{failures[1], failures[3]}, std::vector<Failure>{}}) {
        Uninstall::remember(failures);
        Uninstall::remember(nothing);
        EXPECT_FALSE(fs::exists(Uninstall::rememberedFile()));
        EXPECT_TRUE(Uninstall::loadRemembered().empty());
    }
}

TEST_F(Remembered, AFileThatDoesNotDecodeWholeGivesNothing) {
    const auto a = put("Caches/com.a");
    const std::string good = "{\"app\":\"A\",\"kind\":\"other\",\"path\":\"" + a + "\",\"reason\":\"r\"}";
    // The first three texts begin with a valid entry, so a reader that kept what it could would
    // return one failure instead of none. They break on an unknown kind, a missing reason and a
    // number in place of an object.
    for (const std::string& text : std::vector<std::string>{
             "[" + good + ",{\"app\":\"A\",\"kind\":\"stuck\",\"path\":\"" + a + "\",\"reason\":\"r\"}]",
          "[" + good + ",{\"app\":\"A\",\"kind\":\"other\",\"path\":\"" + a + "\"}]", "[" + good + ",1]",
          "{\"app\":\"A\"}", "[" + good, ""}) {
        testsupport::writeText(Uninstall::rememberedFile(), text);
        EXPECT_TRUE(Uninstall::loadRemembered().empty()) << text;
    }
    // The same entry alone loads, so it was the damage that emptied the lists above. Its path must
    // exist, as missing items are left out.
    testsupport::writeText(Uninstall::rememberedFile(), "[" + good + "]");
    EXPECT_EQ(Uninstall::loadRemembered().size(), 1u);
}

TEST_F(Remembered, RetryWhenTheContainersDataCanBeListed) {
    const auto open = library + "/Containers/open";
    fs::create_directories(open + "/Data/x");
    const auto noData = library + "/Group Containers/noData";
    fs::create_directories(noData + "/other");
    const auto closed = library + "/Containers/closed";
    // Root cannot list a plain file either, whereas it could list a folder with its mode bits
    // cleared.
    testsupport::writeText(closed + "/Data", "a file where the folder belongs");
    const auto file = put("Containers/file");
    // Protected failures are tested against the disk: the container must be a folder, and its
    // Data, if there is one, must be listable. The other kinds here skip this, so the missing path
    // is false as protected but true as permission.
    const std::vector<std::pair<Failure, bool>> cases{
        {{open, "", Kind::protected_, "A"}, true},
        {{noData, "", Kind::protected_, "A"}, true},
        {{closed, "", Kind::protected_, "A"}, false},
        {{file, "", Kind::protected_, "A"}, false},
        {{library + "/Containers/missing", "", Kind::protected_, "A"}, false},
        {{library + "/Containers/missing", "", Kind::permission, "A"}, true},
        {{closed, "", Kind::other, "A"}, true},
    };
    for (const auto& [failure, expected] : cases) EXPECT_EQ(Uninstall::canRetry(failure), expected) << failure.path;
}

TEST_F(Remembered, RemovesAgainWithTheSameChecks) {
    const auto sim = std::make_shared<platform::SimTrash>();
    Uninstall::setTrash(sim);
    const auto beta = put("Containers/com.beta/x");
    const auto alpha = put("Group Containers/TEAM.alpha/x");
    const std::string betaPath = library + "/Containers/com.beta";
    const std::string alphaPath = library + "/Group Containers/TEAM.alpha";
    duSize(betaPath, 12 * 1024);
    duSize(alphaPath, 3 * 1024);
    // Bundles: in an Applications folder by their plain path only, running or not.
    const std::string oldApp = home + "/Applications/Old.app";
    uninstalltest::writePlist(oldApp, {{"CFBundleIdentifier", "com.old"}});
    // A first uninstall refuses a running app, a retry does not: Old runs for this very user and
    // still goes to the Trash.
    processes->put(100, 1, static_cast<std::uint32_t>(::getuid()), "Old", 1100,
                   platform::ProcessCommand{oldApp + "/Contents/MacOS/Old", {}});
    uninstalltest::writePlist(root + "/Shared/Stray.app", {});
    fs::create_directories(home + "/Applications");
    fs::create_directory_symlink(root + "/Shared", home + "/Applications/Linked");
    const std::vector<Failure> failures{
        {betaPath, "denied", Kind::protected_, "Beta"},
        {library + "/Caches/gone", "x", Kind::other, "Gamma"},
        {alphaPath, "denied", Kind::protected_, "Alpha"},
        {oldApp, "busy", Kind::other, "Old"},
        {root + "/Shared/Stray.app", "busy", Kind::other, "Stray"},
        {home + "/Applications/Linked/Stray.app", "busy", Kind::other, "Stray"},
        {home + "/Applications/../../Shared/Stray.app", "busy", Kind::other, "Stray"},
        {home + "/Documents", "x", Kind::other, "Beta"},
    };
    // Documents has to exist, or it would be passed over in silence like the missing Gamma entry
    // instead of being refused.
    fs::create_directories(home + "/Documents");

    const auto result = Uninstall::removeLeftovers(failures, false, home, true);

    EXPECT_EQ(result.trashed, (std::vector<std::string>{betaPath, alphaPath, oldApp}));
    EXPECT_EQ(sim->trashed(), result.trashed);
    // Sizes are set in KiB, so this is 12 MB + 3 MB; Old has no size set and adds nothing.
    EXPECT_EQ(result.bytes, 15LL * 1048576);
    const std::vector<std::string> refused{root + "/Shared/Stray.app", home + "/Applications/Linked/Stray.app",
                                           home + "/Applications/../../Shared/Stray.app", home + "/Documents"};
    ASSERT_EQ(result.errors.size(), refused.size());
    for (std::size_t i = 0; i < refused.size(); ++i) {
        EXPECT_EQ(result.errors[i], refused[i] + ": refused");
        EXPECT_EQ(result.failures[i].reason, "refused (outside home or a link)");
        EXPECT_EQ(result.failures[i].kind, Kind::refused);
    }
    const auto actions = MiratStore::actions(10);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].actor, "owner");
    // Names are sorted, listed once, and taken from the failures handed in: Gamma was gone and
    // Stray refused, yet both appear.
    EXPECT_EQ(actions[0].name, "Alpha, Beta, Gamma, Old, Stray");
    EXPECT_EQ(actions[0].detail, "15 MB · 3 item(s) to the Trash · retry · 4 error(s)");
    (void)beta;
    (void)alpha;
}

TEST_F(Remembered, RetryTextsAndNoActionWhenNothingWent) {
    const auto big = put("Caches/com.big/x");
    const std::string bigPath = library + "/Caches/com.big";
    duSize(bigPath, 1536 * 1024);
    const auto denied = put("Caches/com.denied");
    // Takes the place of the Trash: true counts as deleted for good, and a throw becomes a failure
    // with its reason and kind drawn from the error.
    auto remover = [&](const std::string& path) -> bool {
        if (path == denied) throw platform::FileError::fromErrno(EACCES);
        return true;
    };
    auto result = Uninstall::removeLeftovers({{bigPath, "", Kind::other, "Big"}, {denied, "", Kind::permission, "Big"}},
                                             true, home, true, remover);
    EXPECT_EQ(result.deleted, std::vector<std::string>{bigPath});
    EXPECT_EQ(result.failures, (std::vector<Failure>{{denied, "Permission denied", Kind::permission, "Big"}}));
    ASSERT_EQ(MiratStore::actions(10).size(), 1u);
    // The log stays in MB, where sizeText would switch to GB from 1024 MB on.
    EXPECT_EQ(MiratStore::actions(10)[0].detail, "1536 MB · 1 deleted, 0 to the Trash · retry · 1 error(s)");

    result = Uninstall::removeLeftovers({{denied, "", Kind::permission, "Big"}}, true, home, true, remover);
    EXPECT_TRUE(result.trashed.empty());
    // Still the entry of the first attempt: one that only fails adds none.
    EXPECT_EQ(MiratStore::actions(10).size(), 1u);
    (void)big;
}

}  // namespace
