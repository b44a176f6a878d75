/*
 * Checks how a tree of folder sizes becomes rows for a person: what a path is, which big folders
 * deserve advice and which folders grew. Trees are built by hand with folder() and locked(),
 * handed to kind(), treeAdvice(), changes() or collectChanges(), and the results are cut down by
 * rowsOf() to plain rows that compare by value. Only the Kinds fixture creates files, since app
 * bundles are judged by their Info.plist. Growth is measured either against a map of earlier sizes
 * or, when none is passed, on nodes that carry recent bytes. The last tests look up and replace
 * nodes inside such a tree.
 */
#include "MiratCore/Disk/DiskAdvice.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.hpp"

namespace {

using namespace mirat::DiskUsage;
namespace fs = std::filesystem;

// Sizes are 64-bit because the trees below reach 20 GiB, which does not fit in 32 bits.
constexpr std::int64_t MiB = 1048576;
constexpr std::int64_t GiB = 1073741824;

// The path is relative to the directory of the test binary, so the fixtures are found whatever
// directory the tests are started from.
std::string fixture(const std::string& name) { return testsupport::testBinDir() + "/../fixtures/installed-apps/" + name; }

// Bytes are taken as given and never summed from the children, so a test can leave a remainder in
// the parent or make parent and child equal. The file count is 1 whatever the children hold, which
// the graft test relies on when it checks that counts stay put.
Node folder(const std::string& path, std::int64_t bytes, std::vector<Node> children = {}, std::int64_t recent = 0) {
    return Node{lastPathComponent(path), path, bytes, 1, std::move(children), std::nullopt, true, recent};
}
// A folder that could not be read: no bytes, no files, no children. Tests that need a locked
// folder with a size set the bytes afterwards.
Node locked(const std::string& path) { return Node{lastPathComponent(path), path, 0, 0, {}, Lock::noAccess, true, 0}; }

// Common shape for advice and growth results, so that whole lists can be compared in order with
// one EXPECT_EQ.
struct Row {
    std::string path;
    std::int64_t bytes;
    // Holds the English kind text for advice, but the folder's name for a growth change.
    std::string what;
    bool operator==(const Row&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Row. Without it a failed comparison would not show the fields in readable form.
void PrintTo(const Row& r, std::ostream* os) { *os << "{" << r.path << ", " << r.bytes << ", " << r.what << "}"; }

// Keeps the order of the advice, so a comparison also checks the sequence in which rows were
// added.
std::vector<Row> rowsOf(const std::vector<Advice>& advice) {
    std::vector<Row> out;
    for (const auto& a : advice) out.push_back({a.path, a.bytes, a.kind.what});
    return out;
}
std::vector<Row> rowsOf(const std::vector<Change>& changes) {
    std::vector<Row> out;
    for (const auto& c : changes) out.push_back({c.path, c.bytes, c.name});
    return out;
}

// Pins the edge cases of splitting a path. A leading dot starts a hidden name and not an
// extension, a trailing dot gives an empty extension, and a trailing slash is ignored, so
// "/Users/a/x.app/" still has "app" and the parent "/Users/a". The root is its own parent, a bare
// relative name has an empty one, and a dot in a parent folder does not count for the last
// component.
TEST(PathParts, FollowThePlatformSplitting) {
    const struct {
        const char* path;
        const char* ext;
        const char* parent;
    } cases[] = {
        {"/Users/a/.npm", "", "/Users/a"},          {"/Users/a/Disk.DMG", "DMG", "/Users/a"},
        {"/Users/a/archive.tar.gz", "gz", "/Users/a"}, {"/Users/a/name.", "", "/Users/a"},
        {"/Users/a/x.app/", "app", "/Users/a"},     {"/Applications", "", "/"},
        {"/", "", "/"},                             {"plain", "", ""},
        {"/a.b/c", "", "/a.b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathExtension(c.path), c.ext) << c.path;
        EXPECT_EQ(deletingLastPathComponent(c.path), c.parent) << c.path;
    }
}

// home/Applications holds bundles whose Info.plist is a fixture (the system's folder is not written by tests).
class Kinds : public ::testing::Test {
protected:
    // Builds a small home with five bundles, each getting a different Info.plist, before every
    // test of this fixture.
    void SetUp() override {
        home = dir.path() + "/Users/me";
        // The first entry spells out std::pair so that the type of the list can be deduced; the
        // braced entries after it are converted to that type.
        for (auto [app, plist] : {std::pair{"Safari.app", "safari-xml.plist"}, {"Host.app", "host-binary.plist"},
                                  {"Lower.app", "safari-lowercase-xml.plist"}, {"List.app", "array-xml.plist"},
                                  {"Editor.app", "editor-xml.plist"}}) {
            const std::string contents = home + "/Applications/" + app + "/Contents";
            // The whole chain of folders down to Contents has to exist first, because copy_file
            // does not create parent folders.
            fs::create_directories(contents);
            fs::copy_file(fixture(plist), contents + "/Info.plist");
        }
    }
    // Declared before home and kept as a member, so the temporary folder lives as long as the test
    // that uses paths inside it.
    testsupport::TempDir dir;
    std::string home;
};

// One table covers the rules and their precedence, because many paths fit more than one.
// "~/.Trash/old.dmg" is Trash before it is an installer, and Docker.raw inside Containers is app
// data while the same name on another volume is a virtual machine disk. Near misses such as
// "~/.cachex" and "~/Library/LogsOld" show that folders match by whole components and not by a
// text prefix. When a rule is added or moved, add the path that fits both neighbours.
TEST_F(Kinds, EveryRuleInItsOrder) {
    using S = Safety;
    using A = Action::Case;
    // Both languages are listed in full, so a change of wording in either one has to be made here
    // too.
    const struct {
        std::string path;  // "~" at the start stands for home
        const char* what;
        const char* whatRu;
        Safety safety;
        Action::Case action;
    } cases[] = {
        {"/System", "macOS, swap, snapshots, other users and the folders not counted",
         "macOS, своп, снимки, другие пользователи и непосчитанные папки", S::keep, A::settings},
        {"/System/Library", "Your files", "Ваши файлы", S::review, A::reveal},
        {"~/.Trash", "Trash", "Корзина", S::safe, A::reveal},
        {"~/.Trash/old.dmg", "Trash", "Корзина", S::safe, A::reveal},
        {"/Volumes/Backup/.Trashes", "Trash", "Корзина", S::safe, A::reveal},
        {"~/Library/Developer/Xcode/DerivedData/App-abc", "Xcode build data", "Данные сборки Xcode", S::safe, A::cleanup},
        {"~/Library/Developer/CoreSimulator/Caches", "Simulator caches", "Кэши симуляторов", S::safe, A::cleanup},
        {"~/Library/Developer/Xcode/iOS DeviceSupport", "iOS device symbols", "Символы устройств iOS", S::safe, A::cleanup},
        {"~/Library/Developer/Xcode/watchOS DeviceSupport/10.0", "watchOS device symbols", "Символы устройств watchOS",
         S::safe, A::cleanup},
        {"~/.npm", "npm cache", "Кэш npm", S::safe, A::cleanup},
        {"~/.gradle/caches/8.0", "Gradle caches", "Кэши Gradle", S::safe, A::cleanup},
        {"~/.cache", "Tool caches", "Кэши инструментов", S::safe, A::cleanup},
        {"~/.cargo/registry", "Rust packages", "Пакеты Rust", S::safe, A::cleanup},
        {"~/go/pkg/mod/github.com", "Go modules", "Модули Go", S::safe, A::cleanup},
        {"~/.m2/repository", "Maven packages", "Пакеты Maven", S::safe, A::cleanup},
        {"~/.pub-cache", "Dart packages", "Пакеты Dart", S::safe, A::cleanup},
        {"~/.cocoapods", "CocoaPods specs", "Спецификации CocoaPods", S::safe, A::cleanup},
        {"~/Library/Caches/com.example.app", "Cache", "Кэш", S::safe, A::cleanup},
        {"~/Library/Logs", "Logs", "Журналы", S::safe, A::reveal},
        {"~/Projects/app/DerivedData", "Build folder of a project", "Папка сборки проекта", S::safe, A::cleanup},
        {"/Volumes/Work/site/node_modules", "Build folder of a project", "Папка сборки проекта", S::safe, A::cleanup},
        {"~/Library/Application Support/MobileSync/Backup", "iPhone and iPad backups", "Резервные копии iPhone и iPad",
         S::review, A::reveal},
        {"~/Library/Developer/Xcode/Archives", "Xcode archives", "Архивы Xcode", S::review, A::reveal},
        {"~/Library/Developer/CoreSimulator/Devices/ABC", "Simulator devices", "Устройства симуляторов", S::review,
         A::reveal},
        {"~/Pictures/Photos Library.photoslibrary", "Photos library", "Медиатека «Фото»", S::keep, A::reveal},
        {"~/Music/Music/Media", "Music library", "Медиатека «Музыки»", S::keep, A::reveal},
        {"~/Music/iTunes", "Music library", "Медиатека «Музыки»", S::keep, A::reveal},
        {"~/Library/Mail/V10", "Mail", "Почта", S::keep, A::settings},
        {"~/Library/Messages", "Messages attachments", "Вложения «Сообщений»", S::keep, A::settings},
        {"~/Library/Mobile Documents/com~apple~CloudDocs", "iCloud Drive", "iCloud Drive", S::keep, A::settings},
        {"~/Library/CloudStorage/Dropbox", "Cloud drive (Google Drive, OneDrive, Dropbox…)",
         "Облачный диск (Google Диск, OneDrive, Dropbox…)", S::keep, A::reveal},
        {"~/Library/Containers/com.example", "App data (sandboxed apps)", "Данные программ (песочница)", S::keep, A::reveal},
        {"~/Library/Group Containers/group.x", "App data (sandboxed apps)", "Данные программ (песочница)", S::keep,
         A::reveal},
        {"~/Library/Application Support/Slack", "App data", "Данные программ", S::keep, A::reveal},
        {"~/Library", "Settings and system data of your account", "Настройки и системные данные вашей учётной записи",
         S::keep, A::reveal},
        {"~/Library/LogsOld", "Settings and system data of your account",
         "Настройки и системные данные вашей учётной записи", S::keep, A::reveal},
        {"~/VMs/Linux.VMDK", "Virtual machine disk", "Диск виртуальной машины", S::review, A::reveal},
        {"~/Library/Containers/com.docker.docker/Data/Docker.raw", "App data (sandboxed apps)",
         "Данные программ (песочница)", S::keep, A::reveal},
        {"/Volumes/Fast/Docker.raw", "Virtual machine disk", "Диск виртуальной машины", S::review, A::reveal},
        {"~/Applications/Safari.app", "Part of macOS", "Часть macOS", S::keep, A::none},
        {"~/Applications/Host.app", "Part of macOS", "Часть macOS", S::keep, A::none},
        {"~/Applications/Lower.app", "App", "Программа", S::review, A::uninstall},  // identifiers compare exactly
        {"~/Applications/List.app", "App", "Программа", S::review, A::uninstall},   // not a dictionary
        {"~/Applications/Editor.app", "App", "Программа", S::review, A::uninstall},
        {"/Applications/No Info.app", "App", "Программа", S::review, A::uninstall},
        {"/Applications", "Apps", "Программы", S::review, A::reveal},
        {"~/Applications", "Apps", "Программы", S::review, A::reveal},
        {"/Applications/Vendor", "Your files", "Ваши файлы", S::review, A::reveal},
        {"/Volumes/Backup/.Spotlight-V100", "Disk index kept by macOS", "Служебный индекс macOS на диске", S::keep,
         A::none},
        {"/Volumes/Backup/Backups.backupdb", "Time Machine backups", "Резервные копии Time Machine", S::keep, A::reveal},
        {"/Volumes/NAS/Mac.sparsebundle", "Time Machine backups", "Резервные копии Time Machine", S::keep, A::reveal},
        {"~/.config", "Data of a command-line tool (hidden folder)", "Данные программы командной строки (скрытая папка)",
         S::review, A::reveal},
        {"~/.cachex", "Data of a command-line tool (hidden folder)", "Данные программы командной строки (скрытая папка)",
         S::review, A::reveal},
        {"~/Pictures/Catalog.lrcat", "Database or library of an app (DEVONthink, Lightroom, Final Cut…)",
         "База или библиотека программы (DEVONthink, Lightroom, Final Cut…)", S::keep, A::reveal},
        {"~/Downloads/Tool.DMG", "Installer", "Установщик", S::safe, A::reveal},
        {"/Volumes/Stuff/os.iso", "Installer", "Установщик", S::safe, A::reveal},
        {"~/Downloads/Tool.app/Contents/Resources/helper.pkg", "Downloads", "Загрузки", S::review, A::reveal},
        {"~/Downloads/Tool.app", "Downloads", "Загрузки", S::review, A::reveal},  // not in an applications folder
        {"~/Downloads", "Downloads", "Загрузки", S::review, A::reveal},
        {"~/library/Caches", "Your files", "Ваши файлы", S::review, A::reveal},  // paths compare case-sensitively
        {"~/Movies", "Your files", "Ваши файлы", S::review, A::reveal},
    };
    for (const auto& c : cases) {
        // Only the leading "~" is replaced, as in "~/.npm", which becomes the temporary home
        // followed by "/.npm". Paths starting with "/" pass through unchanged.
        const std::string path = c.path[0] == '~' ? home + c.path.substr(1) : c.path;
        const Kind k = kind(path, home);
        EXPECT_EQ(k.what, c.what) << c.path;
        EXPECT_EQ(k.whatRu, c.whatRu) << c.path;
        EXPECT_EQ(k.safety, c.safety) << c.path;
        EXPECT_EQ(k.action.kind, c.action) << c.path;
        // Reveal and uninstall must carry the very path that was asked about, since that is the
        // item they act on. The text of the other actions is not compared here; settings panes
        // have their own test.
        if (c.action == Action::Case::reveal || c.action == Action::Case::uninstall) {
            EXPECT_EQ(k.action.text, path) << c.path;
        }
    }
}

// The table above compares only the case of an action, so the pane address is checked here. Two
// places with the same settings case lead to different panes.
TEST_F(Kinds, SettingsActionsCarryTheirPanes) {
    EXPECT_EQ(kind("/System", home).action, Action::settings("x-apple.systempreferences:com.apple.settings.Storage"));
    EXPECT_EQ(kind(home + "/Library/Mobile Documents", home).action,
              Action::settings("x-apple.systempreferences:com.apple.systempreferences.AppleIDSettings"));
    // The Trash has a reveal action but also an instruction in words, which must exist in both
    // languages.
    const Kind trash = kind(home + "/.Trash", home);
    EXPECT_EQ(trash.how, "Empty the Trash in Finder.");
    EXPECT_EQ(trash.howRu, "Очистите Корзину в Finder.");
}

// ---- tree advice ----

TEST(TreeAdvice, StopsBelowThreeHundredMebibytesWithoutLookingInside) {
    // The limit is 300 MiB, 300 * 1048576 = 314572800 bytes, and a folder of exactly that size
    // still counts.
    const std::string home = "/Users/me";
    const std::set<std::string> containers{home};
    // The two sizes are one byte below the limit and the limit itself, with no row and one row
    // expected.
    for (auto [bytes, expected] : {std::pair{std::int64_t{314572799}, std::size_t{0}}, {std::int64_t{314572800}, std::size_t{1}}}) {
        std::vector<Advice> rows;
        int apps = 0;
        // The folder is "Your files" and its child a cache: below the size nothing inside is looked at.
        const Node tree = folder(home + "/Work", bytes, {folder(home + "/Work/node_modules", bytes)});
        // Rows are appended to the vector and the app counter is updated in place, so both have to
        // start fresh for each independent case.
        treeAdvice(tree, home, containers, rows, apps);
        ASSERT_EQ(rows.size(), expected) << bytes;
        // At the limit the child holds all the bytes of Work. Work itself has nothing left over,
        // so the only row is the child's.
        if (expected) {
            EXPECT_EQ(rows[0].path, home + "/Work/node_modules");
        }
    }
    std::vector<Advice> rows;
    int apps = 0;
    // Size and place alone would earn this cache a row, as it is far above 300 MiB; the lock is
    // what suppresses it.
    Node lockedBig = folder(home + "/Library/Caches", 5 * GiB);
    lockedBig.lock = Lock::privacy;
    treeAdvice(lockedBig, home, containers, rows, apps);
    EXPECT_TRUE(rows.empty());
}

TEST(TreeAdvice, YourFilesKeepsTheRemainderOnlyUnderAContainer) {
    const std::string home = "/Users/me";
    // A container is a folder whose direct children may get a row for what is left of them.
    // Projects lies directly under home and qualifies; the same folder under home/Work does not,
    // because Work is not in the set.
    const std::set<std::string> containers{home, home + "/Library"};
    // Of the 10 GiB, node_modules takes 4 GiB as a row of its own. The 200 MiB child is under the
    // 300 MiB limit, gets no row and stays in the remainder, which is 10 - 4 = 6 GiB.
    auto projects = [&](const std::string& path) {
        return folder(path, 10 * GiB, {folder(path + "/node_modules", 4 * GiB), folder(path + "/small", 200 * MiB)});
    };
    std::vector<Advice> rows;
    int apps = 0;
    treeAdvice(folder(home, 20 * GiB, {projects(home + "/Projects")}), home, containers, rows, apps);
    // The child's row comes before the remainder of its parent, because the order of rows is
    // compared too. Home, with 20 GiB, gets no row itself.
    EXPECT_EQ(rowsOf(rows), (std::vector<Row>{{home + "/Projects/node_modules", 4 * GiB, "Build folder of a project"},
                                              {home + "/Projects", 6 * GiB, "Your files"}}));

    rows.clear();
    treeAdvice(projects(home + "/Work/Projects"), home, containers, rows, apps);
    EXPECT_EQ(rowsOf(rows), (std::vector<Row>{{home + "/Work/Projects/node_modules", 4 * GiB, "Build folder of a project"}}));

    // A remainder just under the smallest size gives no row.
    rows.clear();
    // After the 4 GiB child 314572799 bytes are left, one short of 300 MiB, so only the child's
    // row remains.
    treeAdvice(folder(home + "/Movies", 4 * GiB + 314572799, {folder(home + "/Movies/node_modules", 4 * GiB)}), home,
               containers, rows, apps);
    EXPECT_EQ(rows.size(), 1u);

    // The account's Library is looked through without a row of its own.
    rows.clear();
    // Preferences lies directly under a container and is well above the limit, yet gets no row.
    // Its child is named Logs but is not the account's Library/Logs, so it is no log folder
    // either.
    treeAdvice(folder(home + "/Library/Preferences", 2 * GiB, {folder(home + "/Library/Preferences/Logs", GiB)}), home,
               containers, rows, apps);
    EXPECT_TRUE(rows.empty());
}

// At most eight app rows are kept, and the count is shared by the whole walk, including vendor
// folders. Seven apps at the top and Tool.app make eight, so Also.app and Last.app are dropped
// although both exceed 300 MiB.
TEST(TreeAdvice, LooksIntoVendorFoldersAndDropsTheNinthAppRow) {
    const std::string home = "/Users/me";
    const std::set<std::string> containers{"/Applications"};
    std::vector<Node> children;
    // Sizes fall by 1 MiB from one app to the next, from 1024 down to 1018 MiB, so each is well
    // over the limit.
    for (int i = 0; i < 7; ++i) children.push_back(folder("/Applications/App" + std::to_string(i) + ".app", GiB - i * MiB));
    // A plain file directly in the applications folder is looked into like a folder: no row.
    children.push_back(folder("/Applications/Setup.dmg", 900 * MiB));
    // Vendor is larger than any app before it but stands later in the list, and its rows come
    // later too: rows follow the stored order of the children and are not sorted by size here.
    children.push_back(folder("/Applications/Vendor", 1400 * MiB,
                              {folder("/Applications/Vendor/Tool.app", 500 * MiB),
                               folder("/Applications/Vendor/Readme.dmg", 450 * MiB),  // not an app row: not counted
                               folder("/Applications/Vendor/Also.app", 400 * MiB)}));
    children.push_back(folder("/Applications/Last.app", 350 * MiB));
    std::vector<Advice> rows;
    int apps = 0;
    treeAdvice(folder("/Applications", 20 * GiB, children), home, containers, rows, apps);
    std::vector<std::string> paths;
    for (const auto& r : rows) paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/Applications/App0.app", "/Applications/App1.app", "/Applications/App2.app",
                                               "/Applications/App3.app", "/Applications/App4.app", "/Applications/App5.app",
                                               "/Applications/App6.app", "/Applications/Vendor/Tool.app",
                                               "/Applications/Vendor/Readme.dmg"}));
    // The counter goes on past the eight rows kept: 7 + Tool + Also + Last = 10. The installer is
    // not counted.
    EXPECT_EQ(apps, 10);
    // Eight app rows and one installer. ASSERT stops the test here, since the next lines index the
    // vector.
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[7].kind.action, Action::uninstall("/Applications/Vendor/Tool.app"));
    EXPECT_EQ(rows[8].kind.what, "Installer");
}

// ---- growth ----

TEST(Growth, ContainersAreBrokenDownOnlyWhenTheirChildrenExplainTheGrowth) {
    const std::string home = "/Users/me";
    const std::string caches = home + "/Library/Caches";
    // A child must grow by this much to get a row, while half of it, 250 MiB, is enough to be
    // taken into account when its container is explained.
    const std::int64_t minimum = 500 * MiB;
    const std::map<std::string, std::int64_t> sizes{{caches, GiB}, {caches + "/b", 500 * MiB}};
    // Grew 2 GiB; "a" is new since the snapshot and counts whole.
    const Node one = folder(caches, 3 * GiB, {folder(caches + "/a", 1536 * MiB), folder(caches + "/b", 500 * MiB)});
    // "b" is 500 MiB now and was 500 MiB then, so it grew by nothing. "a" explains 1536 of 2048
    // MiB, 75 %, which is enough to name it in place of Caches. The root has no bytes and only
    // carries the folder under test.
    EXPECT_EQ(rowsOf(changes(folder("/", 0, {one}), &sizes, minimum, 12, home)),
              (std::vector<Row>{{caches + "/a", 1536 * MiB, "a"}}));

    // Spread over children that each stay under the minimum: the container is the row.
    std::vector<Node> spread;
    // Each child grows by 410 MiB, above the half of 250 but below the minimum of 500. Together
    // they cover the 2048 MiB, yet none can stand as a row alone.
    for (int i = 0; i < 5; ++i) spread.push_back(folder(caches + "/s" + std::to_string(i), 410 * MiB));
    const Node many = folder(caches, 3 * GiB, spread);
    EXPECT_EQ(rowsOf(changes(folder("/", 0, {many}), &sizes, minimum, 12, home)),
              (std::vector<Row>{{caches, 2 * GiB, "Caches"}}));

    // Exactly 60 % explained breaks down; a byte less does not.
    for (auto [growth, expected] : {std::pair{1000 * MiB, caches + "/x"}, {1000 * MiB + 1, caches}}) {
        // No snapshot is passed in this case, so the growth is also given as recent bytes in the
        // last argument.
        const Node n = folder(caches, growth, {folder(caches + "/x", 600 * MiB, {}, 600 * MiB)}, growth);
        auto rows = changes(folder("/", 0, {n}), nullptr, minimum, 12, home);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].path, expected) << growth;
    }
    // The fourth argument caps the number of rows, and a cap of zero yields an empty list although
    // "a" would qualify.
    EXPECT_TRUE(changes(folder("/", 0, {one}), &sizes, minimum, 0, home).empty());
}

TEST(Growth, HalfTheMinimumDropsTheFractionAndLockedFoldersCountOnlyBelowOne) {
    const std::string home = "/Users/me";
    // collectChanges() takes the set of containers as an argument, so the test fetches the set for
    // this home itself.
    const auto containers = growthContainers(home);
    // Minimum 5: children of growth 2 are collected (half is 2), of 1 are not. With y collected the
    // children explain 70 % and x gets the row; had half been rounded up the container would have.
    const Node n = folder(home, 10, {folder(home + "/x", 5, {}, 5), folder(home + "/y", 2, {}, 2), folder(home + "/z", 1, {}, 1)}, 10);
    std::vector<Change> rows;
    collectChanges(n, nullptr, 5, containers, home, rows);
    EXPECT_EQ(rowsOf(rows), (std::vector<Row>{{home + "/x", 5, "x"}}));

    // The locked folder has a growth of 0, so it passes a minimum of 0 and fails a minimum of 1.
    const Node withLock = folder(home, 0, {locked(home + "/Desktop")}, 0);
    rows.clear();
    collectChanges(withLock, nullptr, 0, containers, home, rows);
    EXPECT_EQ(rowsOf(rows), (std::vector<Row>{{home + "/Desktop", 0, "Desktop"}}));
    rows.clear();
    collectChanges(withLock, nullptr, 1, containers, home, rows);
    EXPECT_TRUE(rows.empty());
    // Against a snapshot the locked folder still grows by nothing, however big it is.
    Node bigLock = locked(home + "/Desktop");
    // An unlocked folder absent from the snapshot would count as new with all of its 9 GiB; the
    // lock keeps its growth at zero.
    bigLock.bytes = 9 * GiB;
    const std::map<std::string, std::int64_t> sizes;
    rows.clear();
    collectChanges(bigLock, &sizes, 1, containers, home, rows);
    EXPECT_TRUE(rows.empty());
}

TEST(Growth, OnlyContainersAndLookThroughKindsAreBrokenDown) {
    const std::string home = "/Users/me";
    const std::int64_t minimum = 500 * MiB;
    // The inner folder explains the whole growth, so the share can never be what stops the
    // breakdown. Only the kind of the outer folder decides which of the two gets the row.
    auto grown = [&](const std::string& path) {
        return folder(path, 2 * GiB, {folder(path + "/inner", 2 * GiB, {}, 2 * GiB)}, 2 * GiB);
    };
    const struct {
        std::string path;
        bool brokenDown;
    } cases[] = {
        {home + "/Projects", true},                 // "Your files"
        {home + "/Library/Preferences", true},      // the account's Library
        {"/Applications", true},                    // a container, though its kind is "Apps"
        {home + "/Downloads", false},               // a named place
        {home + "/Library/Application Support/X", false},
    };
    for (const auto& c : cases) {
        auto rows = changes(folder("/", 0, {grown(c.path)}), nullptr, minimum, 12, home);
        ASSERT_EQ(rows.size(), 1u) << c.path;
        // Exactly one row is expected in both outcomes, so the same growth is never reported for
        // the outer and the inner folder together.
        EXPECT_EQ(rows[0].path, c.brokenDown ? c.path + "/inner" : c.path);
    }
}

// ---- find and graft ----

TEST(NodeTree, FindEntersOnlyChildrenThatHoldThePath) {
    // "/a/bc" stands before "/a/b", so the search has to pass over a sibling with a similar name
    // and go on to the right one.
    const Node tree = folder("/a", 10, {folder("/a/bc", 5, {folder("/a/bc/d", 1)}), folder("/a/b", 4, {folder("/a/b/d", 2)})});
    const Node* found = Node::find(tree, "/a/b/d");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->bytes, 2);
    // The result points into the tree that was passed in and is not a copy, so it is valid only
    // while that tree lives unchanged.
    EXPECT_EQ(Node::find(tree, "/a"), &tree);
    // The parent "/a/b" exists, but a partial match does not count: the result is null and not the
    // nearest ancestor.
    EXPECT_FALSE(Node::find(tree, "/a/b/e"));
    EXPECT_FALSE(Node::find(tree, "/x"));
}

TEST(NodeTree, GraftUpdatesEveryAncestorAndResortsButLeavesFileCounts) {
    // Recent bytes are 9 for the root, 6 for big and 3 for small, and x has none, so every change
    // to the sums can be traced to the graft.
    Node tree = folder("/a", 100, {folder("/a/big", 60, {folder("/a/big/x", 50)}, 6), folder("/a/small", 30, {}, 3)}, 9);
    const Node before = tree;
    EXPECT_FALSE(Node::graft(folder("/elsewhere/x", 1), tree));
    // "/a/bigger" begins with the text "/a/big" but is no node of the tree. A graft replaces an
    // existing node and never adds one, and a refused graft must leave the tree as it was.
    EXPECT_FALSE(Node::graft(folder("/a/bigger", 1), tree));
    EXPECT_EQ(tree, before);

    // x shrinks from 50 to 5 bytes and gains 1 recent byte. The differences, -45 and +1, are
    // applied to each ancestor: the root goes from 100 to 55 and from 9 to 10, big from 60 to 15
    // and from 6 to 7.
    Node fresh = folder("/a/big/x", 5, {}, 1);
    fresh.files = 40;
    ASSERT_TRUE(Node::graft(fresh, tree));
    EXPECT_EQ(tree.bytes, 55);
    EXPECT_EQ(tree.recentBytes, 10);
    // The new node counts 40 files, yet the root keeps its 1; only bytes and recent bytes are
    // carried upwards.
    EXPECT_EQ(tree.files, 1);
    ASSERT_EQ(tree.children.size(), 2u);
    EXPECT_EQ(tree.children[0].path, "/a/small");  // re-sorted: 30 > 15
    EXPECT_EQ(tree.children[1].bytes, 15);
    EXPECT_EQ(tree.children[1].recentBytes, 7);
    EXPECT_EQ(tree.children[1].children[0], fresh);

    // When the path is that of the root there are no ancestors to adjust, and the whole tree is
    // replaced, children included.
    ASSERT_TRUE(Node::graft(folder("/a", 1), tree));
    EXPECT_EQ(tree, folder("/a", 1));
}

}  // namespace
