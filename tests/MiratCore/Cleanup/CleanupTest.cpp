/*
 * Checks what the cleanup does before it removes anything: records and their JSON, the guard that
 * decides which paths may be touched, the runner for outside tools, the sizing through du, the
 * scan and the version parsing. The scan tests build on the sizing fixture, because each found
 * item is measured before it is filtered and sorted. Tools are fakes that answer from files in the
 * fixture folder. Tests that need a timeout use a fake that never ends together with a short
 * limit, so the speed of the machine does not decide the outcome.
 */
#include "MiratCore/Cleanup/Cleanup.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "CleanupFixture.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"

namespace {

using namespace cleanuptest;
using mirat::Cleanup::Item;
using mirat::Cleanup::Removal;
namespace Cleanup = mirat::Cleanup;
using Json = nlohmann::json;

// A zombie that nobody reaps (no init in a container) is gone all the same.
bool alive(int pid) {
    // No stat file means no such process.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    // The process name stands in parentheses and may contain a ")" itself, so the last one is
    // taken. The state letter follows after a space: in "42 (sh) Z" it is two characters past the
    // parenthesis.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The pid a fake left in the file, or 0 when it did not get as far as writing it whole.
int pidIn(const std::string& file) {
    std::string text = fs::exists(file) ? testsupport::readText(file) : "";
    // The newline comes last, so text without it may be a number cut short: "12" could be the
    // start of 1234. That counts as no pid, and the caller tries again.
    if (text.empty() || text.back() != '\n') return 0;
    return std::atoi(text.c_str());
}

// A killed child of ours is gone once reaped; a grandchild is reaped by init after a moment (the
// bound only keeps a broken run from hanging).
bool goneSoon(int pid) {
    // At most 1000 waits of 20 ms, about 20 seconds.
    for (int i = 0; i < 1000; ++i) {
        if (!alive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A valid item with each required field set and each optional one absent. The tests change single
// fields of a copy.
Item sampleItem() {
    Item item;
    item.id = "npm-cache";
    item.title = "npm cache";
    item.titleRu = "Кэш npm";
    item.paths = {"/home/me/.npm/_cacache"};
    item.removal = Removal::del;
    item.after = "a";
    item.afterRu = "б";
    item.recommended = true;
    return item;
}

// ---- records ----

TEST(CleanupRecords, ItemRoundTripLeavesAbsentFieldsOutAndReadsNullAsAbsent) {
    Item item = sampleItem();
    Json j = item;
    for (const char* key : {"bytes", "skipped", "skippedRu", "command"}) EXPECT_FALSE(j.contains(key)) << key;
    // The enumerator is del because delete is a C++ keyword; the JSON uses the full word.
    EXPECT_EQ(j["removal"], "delete");

    // The item changes from here on, but j keeps the earlier state without the optional keys and
    // is used again below.
    item.bytes = 42;
    item.skipped = "npm is running";
    item.skippedRu = "сейчас работает npm";
    item.command = "sudo rm -rf -- '/x'";
    Item back = Json(item).get<Item>();
    EXPECT_EQ(back.bytes, 42);
    EXPECT_EQ(back.skipped, item.skipped);
    EXPECT_EQ(back.command, item.command);
    EXPECT_EQ(back.paths, item.paths);

    // A null must read like a missing key and not throw.
    j["bytes"] = nullptr;
    j["command"] = nullptr;
    back = j.get<Item>();
    EXPECT_FALSE(back.bytes);
    EXPECT_FALSE(back.command);
}

TEST(CleanupRecords, ItemReadingRefusesWrongRemovalTypesAndMissingKeys) {
    const Json good = sampleItem();
    std::vector<Json> bad;
    // Names must match exactly, including case.
    for (const char* removal : {"Delete", "DELETE", "remove", ""}) {
        Json j = good;
        j["removal"] = removal;
        bad.push_back(j);
    }
    // These eight keys are required. The optional bytes, skipped, skippedRu and command are not in
    // the list, since leaving them out is allowed.
    for (const char* key : {"id", "title", "titleRu", "paths", "removal", "after", "afterRu", "recommended"}) {
        Json j = good;
        j.erase(key);
        bad.push_back(j);
    }
    Json j = good;
    // A number is no boolean, a digit string is no number, and one wrong element spoils the whole
    // list of paths. None of these is converted quietly.
    j["recommended"] = 1;
    bad.push_back(j);
    j = good;
    j["bytes"] = "12";
    bad.push_back(j);
    j = good;
    j["paths"] = Json::array({1});
    bad.push_back(j);
    for (const auto& b : bad) EXPECT_ANY_THROW((void)b.get<Item>()) << b.dump();
    // Each name leads to a removal kind and back to the same name.
    for (const char* name : {"contents", "delete", "trash", "command", "admin"})
        EXPECT_EQ(Cleanup::removalName(*Cleanup::removalFromName(name)), name);
}

TEST(CleanupRecords, ResultNeedsAllFourKeysAndWritesAnEmptySkippedObject) {
    Cleanup::Result r;
    r.cleaned = {"npm-cache"};
    r.freedBytes = 5;
    Json j = r;
    // With nothing skipped the key still holds {} and not null, so a reader can always treat it as
    // an object.
    EXPECT_EQ(j["skipped"], Json::object());
    EXPECT_EQ(j.get<Cleanup::Result>(), r);
    r.skipped["pip-cache"] = "pip is running";
    EXPECT_EQ(Json(r).get<Cleanup::Result>(), r);
    for (const char* key : {"cleaned", "skipped", "freedBytes", "errors"}) {
        Json k = r;
        k.erase(key);
        EXPECT_ANY_THROW((void)k.get<Cleanup::Result>()) << key;
    }
}

TEST(CleanupRecords, TablesHoldEveryIdOnce) {
    auto ids = Cleanup::targetIDs();
    EXPECT_EQ(ids.size(), 11u);
    EXPECT_EQ(Cleanup::scannedIDs().size(), 13u);
    // Both tables go into one set: 11 + 13 ids stay 24 only if none appears twice, within a table
    // or across them. A new target means changing these counts.
    ids.insert(ids.end(), Cleanup::scannedIDs().begin(), Cleanup::scannedIDs().end());
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 24u);
    EXPECT_EQ(Cleanup::scannedIDs().back(), "simulator-images-spare");
    // These four have a second folder, where the tool keeps its cache on Linux; the other targets
    // have exactly one.
    const std::set<std::string> alsoOnLinux{"homebrew-cache", "yarn-cache", "pip-cache", "go-build-cache"};
    for (const auto& t : Cleanup::targets()) {
        EXPECT_EQ(t.removal, Removal::contents);
        EXPECT_EQ(t.folders.size(), alsoOnLinux.count(t.id) ? 2u : 1u) << t.id;
    }
}

// ---- the guard, user folders, busy check ----

class CleanupGuard : public CleanupHome {};

TEST_F(CleanupGuard, IsSafeTable) {
    fs::create_directories(home + "/real/inner");
    fs::create_symlink(home + "/real", home + "/link");
    struct Case {
        std::string path;
        bool safe;
    };
    // The rules behind the table: "~" and ".." are resolved first, then the path must lie below
    // the home with at least two characters after the slash, and no part of it may be a link. The
    // path need not exist. The last case starts with the home's text but is a sibling folder, so
    // comparing plain prefixes would wrongly accept it.
    const Case cases[] = {
        {home + "/ab", true},
        {home + "/a", false},
        {home, false},
        {home + "/", false},
        {home + "/é", false},  // one character, two bytes
        {home + "/éé", true},
        {home + "/../other/x", false},
        {home + "/real/../ab", true},
        {"~/Library", true},
        {home + "/link/inner", false},  // lands inside home, through a link
        {home + "/link", false},
        {home + "/real/inner", true},
        {home + "/missing/tail", true},
        {"/etc/passwd", false},
        {home + "x/abc", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Cleanup::isSafe(c.path), c.safe) << c.path;
}

TEST_F(CleanupGuard, UserFoldersAreMatchedByWholeComponents) {
    EXPECT_TRUE(Cleanup::isInUserFolder(home + "/Desktop"));
    EXPECT_TRUE(Cleanup::isInUserFolder(home + "/Documents/Projects/app"));
    // Sharing the beginning of a name is not enough, and case counts. Unlike isSafe, this check
    // does not expand "~", so callers have to pass full paths.
    EXPECT_FALSE(Cleanup::isInUserFolder(home + "/Documents-old"));
    EXPECT_FALSE(Cleanup::isInUserFolder(home + "/downloads"));
    EXPECT_FALSE(Cleanup::isInUserFolder("~/Desktop"));
}

TEST(CleanupBusy, SkippedNamesTheSmallestRunningBusyName) {
    const auto& t = Cleanup::targets();
    // The result of the search is used without a check, so the id must be in the table.
    auto find = [&](const std::string& id) {
        return *std::find_if(t.begin(), t.end(), [&](const auto& x) { return x.id == id; });
    };
    // Both pip and pip3 make this target busy, and the smaller name is reported, whatever the
    // order in the list. The shell is running too but has nothing to do with pip.
    Item pip = Cleanup::makeItem(find("pip-cache"), {"/p"}, {"pip3", "pip", "zsh"});
    EXPECT_EQ(pip.skipped, "pip is running");
    EXPECT_EQ(pip.skippedRu, "сейчас работает pip");
    EXPECT_EQ(pip.paths, std::vector<std::string>{"/p"});
    // Building an item does not measure it; the size comes later from measure.
    EXPECT_FALSE(pip.bytes);
    Item hf = Cleanup::makeItem(find("huggingface-models"), {}, {"Python"});
    EXPECT_EQ(hf.skipped, "Python is running");
    EXPECT_FALSE(hf.recommended);
    // Names must match whole and in the same case: neither "gofmt" nor "Go" counts as go.
    Item idle = Cleanup::makeItem(find("go-build-cache"), {}, {"gofmt", "Go"});
    EXPECT_FALSE(idle.skipped);
    EXPECT_FALSE(idle.skippedRu);
}

TEST_F(CleanupGuard, AvailableBytesUsesTheSeamAndGivesZeroWithoutAReading) {
    // No reader is set yet, so this asks the real file system.
    EXPECT_GT(Cleanup::availableBytes(), 0);
    Cleanup::setAvailableBytesReader([] { return std::optional<std::int64_t>(); });
    // A failed reading shows as 0 here, while availableBytesReading keeps it apart from a disk
    // that is really full.
    EXPECT_EQ(Cleanup::availableBytes(), 0);
    EXPECT_FALSE(Cleanup::availableBytesReading());
    Cleanup::setAvailableBytesReader([] { return std::optional<std::int64_t>(7); });
    EXPECT_EQ(Cleanup::availableBytes(), 7);
    // The fixture's TearDown does not reset this reader, so the test has to, or later tests would
    // read 7.
    Cleanup::setAvailableBytesReader({});
}

// ---- the tool runner ----

class CleanupRunner : public CleanupHome {
protected:
    // What the runner reported, and the process to look for afterwards. The pid stays 0 if no
    // attempt got far enough to leave one.
    struct Stopped {
        std::optional<std::string> failure;
        int pid = 0;
    };
    // Runs a fake that never ends by itself, so the limit decides nothing by speed. The limit grows
    // only when the machine was too busy for the fake to leave its pid before it was cut off.
    Stopped runNeverEnding(const std::string& name, const std::vector<std::string>& args, const std::string& pidFile,
                           std::string* out = nullptr) {
        Stopped r;
        // Tries 0.5, 1, 2, 4, 8 and 16 seconds at most, and stops at the first attempt that left a
        // pid.
        for (double limit = hangLimit; limit <= 16 && r.pid == 0; limit *= 2) {
            // A file left from an earlier attempt would pass off an old process as the new one.
            fs::remove(fixture + "/" + pidFile);
            Cleanup::setToolTimeLimit(limit);
            r.failure = Cleanup::run(fake(name), args, out);
            r.pid = pidIn(fixture + "/" + pidFile);
        }
        // Puts back the long limit, so fakes called later in the test have time to answer.
        Cleanup::setToolTimeLimit(answerLimit);
        return r;
    }
};

TEST_F(CleanupRunner, FailureTextsAndWhenOutputIsDelivered) {
    // A marker: it is still there afterwards exactly when the runner delivered nothing.
    std::string out = "before";
    // A tool that does not start is named without its arguments; the other failure texts include
    // them.
    EXPECT_EQ(Cleanup::run(root + "/nope", {"a", "b"}, &out), root + "/nope did not start");
    EXPECT_EQ(out, "before");

    auto failed = Cleanup::run(fake("fails-after-output"), {"x", "y"}, &out);
    EXPECT_EQ(failed, fake("fails-after-output") + " x y failed (1)");
    // A tool that ends by itself delivers its output even if it failed. One that is cut off
    // delivers nothing, as the timeout below shows.
    EXPECT_EQ(out, "half done\n");

    out = "before";
    auto timedOut = runNeverEnding("hangs", {"z"}, "hangs.pid", &out);
    EXPECT_EQ(timedOut.failure, fake("hangs") + " z timed out");
    EXPECT_EQ(out, "before");
    // Pid 0 has no entry in /proc, so without this check the wait below would pass without having
    // looked at a process.
    ASSERT_NE(timedOut.pid, 0);
    EXPECT_TRUE(goneSoon(timedOut.pid));
}

TEST_F(CleanupRunner, StopsWhatOutlivesItsLimit) {
    // Ignoring SIGTERM only earns the SIGKILL.
    auto stubborn = runNeverEnding("ignores-term", {}, "ignores-term.pid");
    EXPECT_EQ(stubborn.failure, fake("ignores-term") + " timed out");
    ASSERT_NE(stubborn.pid, 0);
    EXPECT_TRUE(goneSoon(stubborn.pid));
    // Closing the output early does not end the wait for the tool.
    auto closed = runNeverEnding("closes-output", {}, "closes-output.pid");
    EXPECT_EQ(closed.failure, fake("closes-output") + " timed out");
    ASSERT_NE(closed.pid, 0);
    EXPECT_TRUE(goneSoon(closed.pid));
    // A grandchild holding the output keeps the call waiting to the limit, and goes with the group.
    std::string out = "before";
    auto left = runNeverEnding("leaves-grandchild", {}, "grandchild.pid", &out);
    // The pid comes from the file grandchild.pid, so the last check is about the grandchild and
    // not the tool that was started.
    EXPECT_EQ(left.failure, fake("leaves-grandchild") + " timed out");
    EXPECT_EQ(out, "before");
    ASSERT_NE(left.pid, 0);
    EXPECT_TRUE(goneSoon(left.pid));
}

TEST_F(CleanupRunner, PassesTheEnvironmentAndLargeOutput) {
    std::string out;
    // The extra variable is added to the inherited environment: the fake still sees the fixture's
    // own one before the bar.
    EXPECT_FALSE(Cleanup::run(fake("prints-env"), {}, &out, {{"HOMEBREW_NO_AUTO_UPDATE", "1"}}));
    EXPECT_EQ(out, fixture + "|1");
    EXPECT_FALSE(Cleanup::run(fake("prints-env"), {}, &out));
    // The addition held for that one call only; nothing is left after the bar.
    EXPECT_EQ(out, fixture + "|");
    EXPECT_FALSE(Cleanup::run(fake("writes-megabytes"), {}, &out));
    // Far more than a pipe holds, so the runner has to read while the tool is still writing, or
    // both would wait for each other. The exact size also shows that the text of the call before
    // was replaced and not added to.
    EXPECT_EQ(out.size(), 6000000u);
    EXPECT_FALSE(Cleanup::run(fake("writes-megabytes"), {}));  // no place: read and dropped
}

// ---- sizing ----

class CleanupSizing : public CleanupHome {
protected:
    void SetUp() override {
        CleanupHome::SetUp();
        // With the fake in place a test decides the size of each folder, in KiB.
        useFake("du", "du");
    }
    // The answer is looked up by the last component of the path, so two folders of the same name
    // share it. Besides a number it can be "fail" or "hang".
    void duAnswer(const std::string& name, const std::string& kb) { makeFile(fixture + "/du/" + name, kb); }
    // One line for each path the fake was asked about.
    std::vector<std::string> duCalls() {
        std::vector<std::string> calls;
        std::ifstream in(fixture + "/du.calls");
        for (std::string line; std::getline(in, line);) calls.push_back(line);
        return calls;
    }
};

TEST_F(CleanupSizing, ManyPathsAreCountedByBlocksAndFoldersBySize) {
    Item many = sampleItem();
    many.paths.clear();
    // 51 paths are one more than goes through du: above 50 the blocks are added up directly, and
    // at 50 du is still asked once for each path.
    for (int i = 0; i < 51; ++i) {
        std::string p = home + "/many/f" + std::to_string(i);
        makeFile(p, std::string(5000, 'x'));
        many.paths.push_back(p);
    }
    many.paths.back() = home + "/many/gone";  // counts 0
    Item fifty = sampleItem();
    fifty.paths.assign(many.paths.begin(), many.paths.begin() + 50);
    Item sized = sampleItem();
    // This item already has a size. Measuring must keep it, although the folder it names is not
    // empty.
    sized.bytes = 0;
    sized.paths = {home + "/many"};
    std::vector<Item> items{many, fifty, sized};
    Cleanup::measure(items, answerLimit);

    struct stat st {};
    ASSERT_EQ(::stat(many.paths[0].c_str(), &st), 0);
    // st_blocks counts units of 512 bytes whatever the block size of the file system. The missing
    // 51st path adds nothing, so 50 files remain.
    EXPECT_EQ(items[0].bytes, 50 * st.st_blocks * 512);
    EXPECT_EQ(items[1].bytes, 50 * st.st_blocks * 512);  // through du, which counts blocks too
    EXPECT_EQ(items[2].bytes, 0);
    // Only the 50-path item went through du.
    EXPECT_EQ(duCalls().size(), 50u);
}

TEST_F(CleanupSizing, FailedMeasurementsLeaveTheSizeOut) {
    fs::create_directories(home + "/a");
    fs::create_directories(home + "/b");
    duAnswer("a", "3");
    duAnswer("b", "fail");
    Item two = sampleItem();
    two.paths = {home + "/a", home + "/b"};
    // If no path of an item could be measured, the size is absent and not 0, since 0 would claim
    // that there is nothing to gain. A folder that is no longer there ends the same way.
    Item lost = sampleItem();
    lost.paths = {home + "/b"};
    Item vanished = sampleItem();
    vanished.paths = {home + "/vanished"};
    std::vector<Item> items{two, lost, vanished};
    Cleanup::measure(items, answerLimit);
    EXPECT_EQ(items[0].bytes, 3072);  // the failed path counts nothing, the others still count
    EXPECT_FALSE(items[1].bytes);
    EXPECT_FALSE(items[2].bytes);
}

TEST_F(CleanupSizing, MeasurementsPastTheLimitLeaveTheSizeOut) {
    fs::create_directories(home + "/b");
    fs::create_directories(home + "/c");
    // Both fakes never answer, so the call comes back only because of the limit. Folder c belongs
    // to both items, and neither may get a size from it.
    duAnswer("b", "hang");
    duAnswer("c", "hang");
    Item two = sampleItem();
    two.paths = {home + "/b", home + "/c"};
    Item one = sampleItem();
    one.paths = {home + "/c"};
    std::vector<Item> items{two, one};
    Cleanup::measure(items, hangLimit);
    EXPECT_FALSE(items[0].bytes);
    EXPECT_FALSE(items[1].bytes);
}

// ---- the scan ----

class CleanupScan : public CleanupSizing {};

TEST_F(CleanupScan, StaticTargetsFloorAndOrder) {
    // Covers the ways a folder drops out: it is empty, it is reached through a link, or it is
    // known to be smaller than 20 MiB.
    fs::create_directories(home + "/Library/Developer/Xcode/DerivedData");  // empty: no item
    makeFile(home + "/Library/Caches/CocoaPods/.hidden");                   // hidden only: an item
    makeFile(home + "/Library/Caches/Yarn/x");
    makeFile(home + "/Library/Caches/go-build/x");
    makeFile(home + "/Library/Caches/pip/x");
    makeFile(home + "/elsewhere/npm/x");
    fs::create_directories(home + "/.npm");
    fs::create_symlink(home + "/elsewhere/npm", home + "/.npm/_cacache");  // through a link: refused
    makeFile(home + "/.gradle/caches/x");
    duAnswer("CocoaPods", "20480");  // exactly 20 MiB stays
    duAnswer("Yarn", "20479");       // one KiB short goes
    duAnswer("pip", "40960");
    duAnswer("go-build", "fail");  // unmeasured stays, last
    duAnswer("caches", "20480");   // same size as CocoaPods, made later

    auto ids = [](const std::vector<Item>& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i.id);
        return out;
    };
    auto items = Cleanup::scan(std::vector<std::string>{}, false, answerLimit);
    // Largest first: pip with 40 MiB, then the two with 20 MiB in the order of the table, then the
    // one without a size. Yarn is missing because 20479 KiB is just below the floor.
    EXPECT_EQ(ids(items), (std::vector<std::string>{"pip-cache", "cocoapods-cache", "gradle-cache", "go-build-cache"}));
    EXPECT_EQ(items[1].paths, std::vector<std::string>{home + "/Library/Caches/CocoaPods"});
    // 20480 KiB times 1024.
    EXPECT_EQ(items[1].bytes, 20971520);
    EXPECT_FALSE(items[3].bytes);

    // A size that does not come within the limit is no size either: every item stays, in table order.
    for (const char* name : {"CocoaPods", "Yarn", "pip", "go-build", "caches"}) duAnswer(name, "hang");
    items = Cleanup::scan(std::vector<std::string>{}, false, hangLimit);
    // Yarn is back: the floor drops only items whose size is known to be too small.
    EXPECT_EQ(ids(items), (std::vector<std::string>{"cocoapods-cache", "yarn-cache", "pip-cache", "go-build-cache",
                                                    "gradle-cache"}));
    for (const auto& i : items) EXPECT_FALSE(i.bytes) << i.id;
}

TEST_F(CleanupScan, ToolCachesAlsoWhereLinuxKeepsThem) {
    // Homebrew, Yarn, pip and Go keep their caches in XDG_CACHE_HOME on Linux, else in ~/.cache. One
    // outside the home folder is never offered: the cleanup removes nothing there.
    struct Case {
        const char* label;
        std::optional<std::string> cacheHome;
        std::string caches;
        bool offered;
    };
    const Case cases[] = {{"set", home + "/xdg-cache", home + "/xdg-cache", true},
                          {"unset", std::nullopt, home + "/.cache", true},
                          {"outside the home", root + "/xdg-cache", root + "/xdg-cache", false}};
    for (const auto& c : cases) {
        if (c.cacheHome)
            ::setenv("XDG_CACHE_HOME", c.cacheHome->c_str(), 1);
        else
            ::unsetenv("XDG_CACHE_HOME");
        for (const char* tool : {"Homebrew", "yarn", "pip", "go-build"}) {
            makeFile(c.caches + "/" + tool + "/x");
            duAnswer(tool, "30000");
        }
        // The folder in ~/Library/Caches exists in each round. Where the Linux cache is not
        // offered, the Homebrew item therefore stays with one path instead of disappearing.
        makeFile(home + "/Library/Caches/Homebrew/old.tar.gz");
        duAnswer("Homebrew", "30000");

        std::map<std::string, std::vector<std::string>> found;
        // The short limit cannot change the result: 30000 KiB is above the floor, and an item
        // without a size stays as well.
        for (const auto& item : Cleanup::scan(std::vector<std::string>{}, false, 0.5)) found[item.id] = item.paths;
        std::map<std::string, std::vector<std::string>> expected{
            {"homebrew-cache", {home + "/Library/Caches/Homebrew", c.caches + "/Homebrew"}},
            {"yarn-cache", {c.caches + "/yarn"}},
            {"pip-cache", {c.caches + "/pip"}},
            {"go-build-cache", {c.caches + "/go-build"}},
        };
        // Only the path outside the home is dropped. The other three tools had no other folder, so
        // their items go with it.
        if (!c.offered) expected = {{"homebrew-cache", {home + "/Library/Caches/Homebrew"}}};
        EXPECT_EQ(found, expected) << c.label;
        // Leaves nothing behind that the next round could find.
        fs::remove_all(c.caches);
    }
    ::unsetenv("XDG_CACHE_HOME");
}

TEST_F(CleanupScan, UserFoldersAreReadOnlyWhenAllowed) {
    // The ending is in capitals, so it must be matched without regard to case.
    const std::string dmg = home + "/Downloads/Tool.DMG";
    makeFile(dmg);
    makeFile(home + "/Desktop/young.pkg");
    makeFile(home + "/Desktop/notes.txt");
    fs::create_symlink(dmg, home + "/Desktop/link.dmg");
    makeFile(home + "/Documents/GitHub/app/package.json");
    makeFile(home + "/Documents/GitHub/app/node_modules/x");
    // Ages are set only after all files are written, because creating an entry renews the date of
    // its folder. Eight days is past the week a project has to be idle.
    ageTree(home + "/Documents/GitHub", 8 * 86400.0);
    // An installer has to be more than a day old: this one is 25 hours old, and the young package,
    // at 23 hours, must not appear.
    ageTree(dmg, 25 * 3600.0);
    setAge(home + "/Desktop/young.pkg", 23 * 3600.0);
    duAnswer("Tool.DMG", "30000");
    duAnswer("node_modules", "30000");

    auto ids = [](const std::vector<Item>& items) {
        std::set<std::string> out;
        for (const auto& i : items) out.insert(i.id);
        return out;
    };
    auto denied = Cleanup::scan(std::nullopt, false, answerLimit);
    // Without permission both kinds are left out although matching files exist.
    EXPECT_FALSE(ids(denied).count("installers"));
    EXPECT_FALSE(ids(denied).count("project-build-folders"));

    auto allowed = Cleanup::scan(std::nullopt, true, answerLimit);
    auto installers = std::find_if(allowed.begin(), allowed.end(), [](const Item& i) { return i.id == "installers"; });
    ASSERT_NE(installers, allowed.end());
    EXPECT_EQ(installers->paths, std::vector<std::string>{dmg});
    // Installers are the user's own files, so they go to the Trash instead of being deleted.
    EXPECT_EQ(installers->removal, Removal::trash);
    EXPECT_TRUE(ids(allowed).count("project-build-folders"));
}

TEST_F(CleanupScan, BuildFoldersIdleBoundaryDepthAndPlacesNotEntered) {
    const std::string root = home + "/Projects";
    // Creates a project with a marker file and a build folder, gives the whole tree one age and
    // returns the path of the build folder. Later calls that write into the same tree renew some
    // of these dates.
    auto project = [&](const std::string& rel, const char* build, const char* marker, double age) {
        std::string dir = root + "/" + rel;
        makeFile(dir + "/" + marker);
        makeFile(dir + "/" + build + "/lib/file");
        ageTree(dir, age);
        return dir + "/" + build;
    };
    const double week = 604800.0;
    // One second past a week is enough, while an hour short of it is not.
    std::string idle = project("idle", "node_modules", "package.json", week + 1);
    project("recent", "node_modules", "package.json", week - 3600);
    std::string swift = project("pkg", ".build", "Package.swift", week + 60);
    // A build folder counts only beside the file that marks its kind of project, and a README is
    // no such file.
    project("nomarker", "node_modules", "README", week * 2);
    // The project e is five levels below the root and is still found; f, one level deeper, is not.
    std::string depth5 = project("a/b/c/d/e", "node_modules", "package.json", week * 2);
    project("a/b/c/d/e/f", "node_modules", "package.json", week * 2);
    // The projects from here to Pods are old enough and complete, so they can be missed only
    // because the search does not enter the folder above them.
    project("App.xcodeproj/inner", "node_modules", "package.json", week * 2);
    project(".hidden/inner", "node_modules", "package.json", week * 2);
    project("idle/node_modules/nested", "node_modules", "package.json", week * 2);
    project("Pods/inner", "node_modules", "package.json", week * 2);
    // A node_modules that is a link to a real folder: not taken, not entered.
    makeFile(root + "/linked/package.json");
    fs::create_symlink(root + "/idle/node_modules", root + "/linked/node_modules");
    ageTree(root + "/linked", week * 2);
    // A deep edit does not wake a project up.
    setAge(idle + "/lib/file", 0);
    // Creating f inside e renewed the date of e after it had been aged, so the whole branch is
    // aged again.
    ageTree(root + "/a", week * 2);
    // The nested project renewed the date of idle/node_modules, and each new project that of the
    // root. Left alone, these fresh dates could make the idle project look recently used.
    for (const auto& r : {root, root + "/idle/node_modules"}) setAge(r, week * 2);

    // The first two name the same folder, once with "~", and its finds must appear once. A root
    // that does not exist is passed over.
    auto found = Cleanup::projectBuildFolders({"~/Projects", root, "~/missing"}, support::Date::now());
    std::vector<std::string> expected{depth5, idle, swift};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
}

TEST_F(CleanupScan, UnavailableSimulatorsFromTheTool) {
    useFake("xcrun", "xcrun");
    const std::string devices = home + "/Library/Developer/CoreSimulator/Devices";
    // The tool reports data folders, but what is offered is the device folder above: A/data leads
    // to A. For B only the device folder exists, and that is enough.
    fs::create_directories(devices + "/A/data");
    fs::create_directories(devices + "/B");
    fs::create_directories(home + "/outside/C");
    fs::create_symlink(home + "/outside/C", devices + "/L");
    // Two entries have no usable dataPath, one leads through a link and one to a folder that is
    // gone. Each is passed over without losing its neighbours.
    answer("devices-unavailable.json", Json{{"devices", {{"r1", Json::array({Json{{"dataPath", devices + "/A/data"}},
                                                                             Json{{"dataPath", 5}},
                                                                             Json{{"udid", "x"}}})},
                                                         {"r2", Json::array({Json{{"dataPath", devices + "/B/data"}},
                                                                             Json{{"dataPath", devices + "/L/data"}},
                                                                             Json{{"dataPath", devices + "/Gone/data"}}})}}}}
                                           .dump());
    EXPECT_EQ(Cleanup::unavailableSimulatorFolders(), (std::vector<std::string>{devices + "/A", devices + "/B"}));

    // Text that is not JSON or has the wrong shape gives an empty list and does not throw, and the
    // same goes for a tool that fails or hangs.
    for (const char* text : {"not json", "[]", "{\"devices\": {\"r\": [1]}}", "{\"devices\": []}"}) {
        answer("devices-unavailable.json", text);
        EXPECT_TRUE(Cleanup::unavailableSimulatorFolders().empty()) << text;
    }
    fs::remove(fixture + "/devices-unavailable.json");  // the tool fails
    EXPECT_TRUE(Cleanup::unavailableSimulatorFolders().empty());
    answer("devices-unavailable.json", "hang");
    Cleanup::setToolTimeLimit(hangLimit);
    EXPECT_TRUE(Cleanup::unavailableSimulatorFolders().empty());
}

// ---- versions ----

TEST(CleanupVersions, NumbersAndOrder) {
    using V = std::vector<std::int64_t>;
    struct Case {
        const char* text;
        std::optional<V> numbers;
    };
    // The first run of numbers joined by dots counts, with at most four of them, so "6,1" is
    // passed over for 10.4. A single number is no version. A part too large for 64 bits is left
    // out, and the ones around it stay.
    const Case cases[] = {
        {"17.4 (21E219)", V{17, 4}},
        {"17.4.1 (21E236)", V{17, 4, 1}},
        {"Watch6,1 10.4 (21T216)", V{10, 4}},
        {"1.2.3.4.5", V{1, 2, 3, 4}},
        {"v2.0", V{2, 0}},
        {"17", std::nullopt},
        {"none", std::nullopt},
        {"1.99999999999999999999.3", V{1, 3}},
    };
    for (const auto& c : cases) EXPECT_EQ(Cleanup::versionNumbers(c.text), c.numbers) << c.text;
    // Compared part by part. When one version is the beginning of the other, the longer one is
    // newer, so anything is newer than an empty version. An earlier part outweighs later ones:
    // 17.3.9 is older than 17.4.
    EXPECT_TRUE(Cleanup::versionIsNewer({17, 4, 1}, {17, 4}));
    EXPECT_FALSE(Cleanup::versionIsNewer({17, 4}, {17, 4}));
    EXPECT_FALSE(Cleanup::versionIsNewer({17, 3, 9}, {17, 4}));
    EXPECT_TRUE(Cleanup::versionIsNewer({1}, {}));
}

}  // namespace
