/*
 * Turns cleanup items, installed applications, leftovers, logged actions and relocation records
 * into compact JSON rows and compares them with the expected text or keys. Several rows are
 * checked first with optional fields unset and then with them filled, because an absent value may
 * be left out or written as null. The last test works through files: it saves a record, creates
 * the destination folder, then damages the records file, and each step builds on the one before.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "MiratCore/Sampler/CompactRecords.hpp"
#include "TestSupport.hpp"

namespace Compact = mirat::Compact;
using Compact::View;
using support::Date;

namespace compactrecordstest {
namespace {

constexpr std::int64_t kGiB = 1073741824;

TEST(CompactRecords, CleanupItemListsFivePathsAndTheOwnersCommandOnlyForAdmin) {
    mirat::Cleanup::Item item;
    item.id = "xcode-derived";
    item.title = "Xcode build data";
    item.paths = {"/a", "/b", "/c", "/d", "/e"};
    item.removal = mirat::Cleanup::Removal::del;
    item.after = "Rebuilt on the next build.";
    item.recommended = true;
    // The removal here is plain deletion, so this command must stay out of the row; the row shows
    // a command when the removal is admin.
    item.command = "rm -rf /x";
    EXPECT_EQ(Compact::json(Compact::cleanupItem(item), false),
              R"({"after":"Rebuilt on the next build.","id":"xcode-derived","path_list":["/a","/b","/c","/d","/e"],)"
              R"("paths":5,"recommended":true,"removal":"delete","size_gb":null,"title":"Xcode build data"})");

    item.paths.push_back("/f");
    item.paths.push_back("/g");
    item.bytes = 3 * kGiB / 2;
    item.skipped = "in use";
    View view = Compact::cleanupItem(item);
    EXPECT_EQ(view["paths"], 7);
    // Five paths are listed whole. With seven, the list is the first five and one line for the
    // other two, while `paths` keeps the true count.
    EXPECT_EQ(view["path_list"].size(), 6u);
    EXPECT_EQ(view["path_list"][5], "\u2026 2 more");
    EXPECT_EQ(view["size_gb"], Compact::decimal(1.5));
    EXPECT_EQ(view["skipped"], "in use");

    struct Case {
        mirat::Cleanup::Removal removal;
        std::optional<std::string> command;
        bool password, terminal;
    };
    const Case cases[] = {
        {mirat::Cleanup::Removal::admin, std::nullopt, true, false},
        {mirat::Cleanup::Removal::admin, "sudo rm -rf /Library/x", true, true},
        {mirat::Cleanup::Removal::command, "brew cleanup", false, false},
        {mirat::Cleanup::Removal::trash, std::nullopt, false, false},
    };
    // Removal and command are both set for each row, so nothing carries over. The password flag
    // follows the admin removal alone; the terminal command needs admin and a command, which is
    // why "brew cleanup" does not show.
    for (const auto& c : cases) {
        item.removal = c.removal;
        item.command = c.command;
        view = Compact::cleanupItem(item);
        EXPECT_EQ(view.contains("needs_owner_password"), c.password);
        if (c.password) {
            EXPECT_EQ(view["needs_owner_password"], true);
        }
        EXPECT_EQ(view.contains("terminal_command_for_owner"), c.terminal);
        if (c.terminal) {
            EXPECT_EQ(view["terminal_command_for_owner"], *c.command);
        }
    }
}

TEST(CompactRecords, AppsLeftoversAndActionsWriteUnknownsVisibly) {
    mirat::Uninstall::App app;
    app.name = "Slack";
    app.path = "/Applications/Slack.app";
    // A missing bundle identifier or version is left out, but an unknown size or last use is
    // written as null.
    EXPECT_EQ(Compact::json(Compact::uninstallApp(app), false),
              R"({"last_used":null,"name":"Slack","path":"/Applications/Slack.app","running":false,"size_gb":null})");
    app.bundleID = "com.tinyspeck.slackmacgap";
    app.version = "4.41";
    app.bytes = 512 * 1048576;
    app.lastUsed = Date{1'780'000'000};
    app.running = true;
    EXPECT_EQ(Compact::json(Compact::uninstallApp(app), false),
              R"({"bundle_id":"com.tinyspeck.slackmacgap","last_used":"2026-05-28T20:26:40Z","name":"Slack",)"
              R"("path":"/Applications/Slack.app","running":true,"size_gb":0.5,"version":"4.41"})");

    mirat::Uninstall::Leftover left;
    left.path = "/home/u/Library/Containers/com.x";
    left.folder = "Containers";
    EXPECT_EQ(Compact::leftover(left)["size_mb"], "sandbox data, not measured");
    EXPECT_EQ(Compact::leftover(left)["preselected"], true);
    left.bytes = 1572864;
    // `byName` turns preselection off. The size is 1,572,864 / 1,048,576 = 1.5.
    left.byName = true;
    EXPECT_EQ(Compact::leftover(left)["size_mb"], Compact::decimal(1.5));
    EXPECT_EQ(Compact::leftover(left)["preselected"], false);

    // The 0.9 s is cut off, so the time ends in 40 seconds and not 41.
    mirat::MiratStore::Action action{Date{1'780'000'000.9}, "agent", "kill", 4242, "node", "SIGTERM"};
    EXPECT_EQ(Compact::json(Compact::action(action), false),
              R"({"actor":"agent","detail":"SIGTERM","kind":"kill","name":"node","pid":4242,"time":"2026-05-28T20:26:40Z"})");
}

TEST(CompactRecords, RelocationRows) {
    mirat::Relocation::Candidate c{"xcode", "Xcode data", "/h/Library/Developer", std::nullopt, true, std::nullopt};
    EXPECT_EQ(Compact::json(Compact::relocationCandidate(c), false),
              R"({"id":"xcode","path":"/h/Library/Developer","title":"Xcode data",)"
              R"("without_disk":"an empty folder on the Mac: the cache builds again"})");
    // `regrows` picks the `without_disk` text. An unknown size leaves out `gb`, unlike the null
    // written for applications.
    c.regrows = false;
    c.bytes = 5 * kGiB;
    c.blocked = "needs Full Disk Access for Velko Quenda";
    View view = Compact::relocationCandidate(c);
    EXPECT_EQ(view["without_disk"], "unavailable until the disk is connected");
    EXPECT_EQ(view["gb"], 5);
    EXPECT_EQ(view["blocked"], *c.blocked);

    mirat::Relocation::Disk d{"/media/t7", "T7", 1000 * kGiB, 250 * kGiB, "exfat", false, std::nullopt};
    EXPECT_EQ(Compact::json(Compact::relocationDisk(d), false),
              R"({"encrypted":false,"format":"exfat","free_gb":250,"name":"T7","path":"/media/t7"})");
    d.problem = "read-only";
    EXPECT_EQ(Compact::relocationDisk(d)["cannot_use"], "read-only");
}

class CompactRelocations : public testsupport::TempHome {};

TEST_F(CompactRelocations, MovedFoldersFollowTheirDisk) {
    View none = Compact::relocations();
    EXPECT_EQ(none["moved"], View::array());
    EXPECT_TRUE(none["items"].is_array());
    EXPECT_TRUE(none["disks"].is_array());
    EXPECT_EQ(none["note"], "Nothing was moved. Show this to the owner, then ask with suggest_move; the owner picks the disk "
                            "and confirms in Velko Quenda.");

    // This folder does not exist yet, so the record points to a disk that counts as not connected.
    const std::string destination = root + "/disk/Developer";
    mirat::Relocation::Record r;
    r.id = "xcode";
    r.title = "Xcode data";
    r.source = home + "/Library/Developer";
    r.destination = destination;
    r.volumeName = "T7";
    r.bytes = 3 * kGiB;
    r.date = Date{1'780'000'000};
    r.fallback = true;
    mirat::Relocation::saveRecords({r});
    View moved = Compact::relocations()["moved"];
    ASSERT_EQ(moved.size(), 1u);
    // The first literal ends inside an open JSON string, so that `home` can be put in before the
    // rest of the path.
    EXPECT_EQ(Compact::json(moved[0], false),
              R"({"disk":"T7","disk_connected":false,"gb":3,"id":"xcode","path":")" + home +
                  R"(/Library/Developer","temporary_folder_on_mac":true,"title":"Xcode data"})");

    // Creating the destination is the single change between the two calls, so `disk_connected` is
    // worked out anew from the folder and not stored.
    std::filesystem::create_directories(destination);
    EXPECT_EQ(Compact::relocations()["moved"][0]["disk_connected"], true);

    // The stream is a temporary that closes at the end of this statement, so the cut-off JSON is
    // on disk before it is read. Unreadable records count as none, and the note remains.
    std::ofstream(mirat::Relocation::recordsFile(), std::ios::trunc) << "[{\"id\":";
    View broken = Compact::relocations();
    EXPECT_EQ(broken["moved"], View::array());
    EXPECT_TRUE(broken.contains("note"));
}

}  // namespace
}  // namespace compactrecordstest
