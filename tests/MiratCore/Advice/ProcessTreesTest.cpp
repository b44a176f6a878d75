// Process trees, the suite's own processes, simulator devices and their attribution, guest-job roots,
// the pause candidate and the release order.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "GuardSamples.hpp"
#include "MiratCore/Advice/PauseCandidate.hpp"
#include "MiratCore/Advice/ProcessTrees.hpp"
#include "TestSupport.hpp"

using namespace mirat;
using guardtest::launchdSim;
using guardtest::MB;
using guardtest::proc;

namespace processtreestest {
namespace {

// Feeds hand-made process samples and simulator device files to the process tree functions and
// compares whole results, so an extra or missing pid fails as surely as a wrong one. The cases
// build on each other: trees come from parent links, devices from launchd_sim arguments and plist
// names, and attribution joins both to a task's arguments. The pause and release cases then group
// samples by tree root and choose one group. Apart from the device folder cases, which write real
// plists into a temporary folder, all input lives in memory.
const std::string kUdidA = "1A2B3C4D-0000-4000-8000-00000000000A";
const std::string kUdidB = "1A2B3C4D-0000-4000-8000-00000000000B";
const std::string kUdidC = "1A2B3C4D-0000-4000-8000-00000000000C";

// Pid 300 names 999 as its parent, but no sample has pid 999, so 300 stands for a process whose
// parent is unknown.
TEST(ProcessTreePids, RootsWithTheirDescendantsAmongTheSamples) {
    std::vector<ProcessSample> samples{proc(100, 1), proc(101, 100), proc(102, 100), proc(103, 102),
                                       proc(200, 1), proc(300, 999)};
    EXPECT_EQ(processTreePids({100}, samples), (PidSet{100, 101, 102, 103}));
    // A root brings only what is below it: 102 adds its child 103, but neither its parent 100 nor
    // its sibling 101.
    EXPECT_EQ(processTreePids({102, 200}, samples), (PidSet{102, 103, 200}));
    // A root that is not a sample is dropped, even when samples name it as their parent.
    EXPECT_EQ(processTreePids({999}, samples), PidSet{});
    EXPECT_EQ(processTreePids({}, samples), PidSet{});
    // Parent links that loop end.
    std::vector<ProcessSample> loop{proc(5, 6), proc(6, 5), proc(7, 7)};
    // 5 and 6 are each other's parent and 7 is its own, so a walk that did not remember visited
    // pids would not return.
    EXPECT_EQ(processTreePids({5, 7}, loop), (PidSet{5, 6, 7}));
}

TEST(SuiteProcesses, NameOrPathInsideTheSuitesBundles) {
    struct Case {
        std::string name, path;
        bool suite;
    };
    // Either the name or the path is enough. The name match is case-sensitive, so "Velmirat"
    // fails, and a path has to go on below the bundle folder: the bundle's own path without
    // anything after it does not count.
    for (const auto& c : std::vector<Case>{
             {"velmirat", "/usr/local/bin/velmirat", true},
             {"tool", "/Applications/Velko Quenda.app/Contents/MacOS/tool", true},
             {"helper", "/Applications/Velko Mirat.app/Contents/MacOS/helper", true},
             {"tool", "/Applications/Velko Quenda.app", false},
             {"Velmirat", "/usr/bin/x", false},
         }) {
        auto s = proc(10, 1, c.name);
        s.path = c.path;
        EXPECT_EQ(isSuiteProcess(s), c.suite) << c.name << " " << c.path;
        // The filter has to agree with the predicate: a list of one sample comes back empty
        // exactly when that sample belongs to the suite.
        EXPECT_EQ(dropSuiteProcesses({s}).empty(), c.suite);
    }
}

// Only the shape is checked, not hexadecimal digits: 36 characters, four of them hyphens, after a
// case-sensitive "/Devices/". In the case with two such folders, the 36 characters after the first
// are "short /Devices/1A2B3C4D-0000-4000-80", which hold three hyphens, so the result is empty
// although a full UDID follows.
TEST(LaunchdSimUDID, ThirtySixCharactersWithFourHyphensAfterDevices) {
    struct Case {
        std::string name, arguments;
        std::optional<std::string> udid;
    };
    // Ends with the slash, so whatever a case appends starts right where the UDID is expected.
    const std::string base = "launchd_sim /Users/o/Library/Developer/CoreSimulator/Devices/";
    for (const auto& c : std::vector<Case>{
             {"launchd_sim", base + kUdidA + "/data/x.plist", kUdidA},
             {"launchd_sim", base + kUdidA, kUdidA},
             {"launchd_sim", base + kUdidA.substr(0, 35), std::nullopt},
             {"launchd_sim", base + "1A2B3C4D-0000-4000-8000x00000000000A", std::nullopt},  // 3 hyphens
             {"launchd_sim", base + "1A2B3C4D-0000-4000-8000-0000-000000A", std::nullopt},  // 5 hyphens
             {"launchd", base + kUdidA, std::nullopt},
             {"launchd_sim", "launchd_sim /devices/" + kUdidA, std::nullopt},
             // The first "/Devices/" counts, even when a UDID only follows a later one.
             {"launchd_sim", "/Devices/short /Devices/" + kUdidA, std::nullopt},
             // Characters, not bytes: an accented letter is one of the 36.
             {"launchd_sim", "/Devices/1A2B3C4D-0000-4000-8000-00000000000\xC3\xA9", "1A2B3C4D-0000-4000-8000-00000000000\xC3\xA9"},
         }) {
        auto s = proc(10, 1, c.name, 0, ProcessCategory::system, c.arguments);
        EXPECT_EQ(launchdSimUDID(s), c.udid) << c.arguments;
    }
}

// Writes <folder>/device.plist with a dictionary holding `name` (a text, or a number when `numeric`).
void writeDevicePlist(const std::string& folder, const std::string& name, bool binary, bool numeric = false) {
    plist_t dict = plist_new_dict();
    // The dictionary takes ownership of the nodes put into it, so they are not freed one by one;
    // freeing the dictionary below frees them too.
    plist_dict_set_item(dict, "name", numeric ? plist_new_uint(15) : plist_new_string(name.c_str()));
    plist_dict_set_item(dict, "runtime", plist_new_string("com.apple.CoreSimulator.SimRuntime.iOS-17-0"));
    char* bytes = nullptr;
    uint32_t length = 0;
    if (binary) plist_to_bin(dict, &bytes, &length);
    else plist_to_xml(dict, &bytes, &length);
    std::filesystem::create_directories(folder);
    // The length is passed explicitly because a binary plist can contain zero bytes, at which a
    // plain C string would end.
    testsupport::writeText(folder + "/device.plist", std::string(bytes, length));
    // The serialized buffer is a separate allocation that the dictionary does not own, hence two
    // releases.
    std::free(bytes);
    plist_free(dict);
}

// Keys are folder names taken as they are, so ".hidden" is listed although it is no UDID. A folder
// whose name entry is a number, a folder without a plist and a plain file among the folders are
// skipped without spoiling the other entries.
TEST(SimulatorDeviceNames, XmlAndBinaryPlistsThroughALinkedFolder) {
    testsupport::TempDir dir;
    const std::string devices = dir.path() + "/real/Devices";
    writeDevicePlist(devices + "/" + kUdidA, "iPhone 15", false);
    writeDevicePlist(devices + "/" + kUdidB, "iPad Pro (11-inch)", true);
    writeDevicePlist(devices + "/.hidden", "Hidden", false);
    writeDevicePlist(devices + "/" + kUdidC, "", false, true);  // name is not a text
    std::filesystem::create_directories(devices + "/no-plist");
    testsupport::writeText(devices + "/device_set.plist", "not a folder");
    // The link replaces the parent of Devices, so the second lookup passes through a link in the
    // middle of its path.
    std::filesystem::create_symlink(dir.path() + "/real", dir.path() + "/link");

    const std::map<std::string, std::string> expected{
        {kUdidA, "iPhone 15"}, {kUdidB, "iPad Pro (11-inch)"}, {".hidden", "Hidden"}};
    EXPECT_EQ(simulatorDeviceNames(devices), expected);
    EXPECT_EQ(simulatorDeviceNames(dir.path() + "/link/Devices"), expected);
    // A folder that does not exist gives an empty map, not an error.
    EXPECT_TRUE(simulatorDeviceNames(dir.path() + "/missing").empty());
}

TEST(AttributeSimulators, UdidAlwaysClaimsANameOnlyWhenUnique) {
    const std::map<std::string, std::string> names{
        {kUdidA, "iPhone 15"}, {kUdidB, "iPhone 15"}, {kUdidC, "iPhone 15 Pro"}};
    std::vector<ProcessSample> processes{launchdSim(500, kUdidA), launchdSim(600, kUdidB), launchdSim(700, kUdidC),
                                         proc(701, 700, "SpringBoard", 0, ProcessCategory::system),
                                         proc(702, 701, "MyApp", 0, ProcessCategory::system)};
    // Runs the attribution with a single task process and no known devices, so a device in the
    // result can only come from these arguments.
    auto claimedBy = [&](const std::string& arguments) {
        return attributeSimulators(processes, {proc(40, 1, "xcodebuild", 0, ProcessCategory::aiTask, arguments)}, {},
                                   names)
            .devices;
    };
    using Devices = std::set<std::string>;
    // Two devices share the name: neither is claimed by it; a UDID claims its own.
    EXPECT_EQ(claimedBy("xcodebuild -destination platform=iOS Simulator,name=iPhone 15,OS=17.0"), Devices{});
    EXPECT_EQ(claimedBy("xcodebuild -destination id=" + kUdidB), Devices{kUdidB});
    struct Case {
        std::string arguments;
        bool claims;
    };
    // A name has to end where the argument ends: at the end of the text, at a closing quote, or
    // before a space and a hyphen as in " -quiet". "iPhone 15 Pro Max" and "iPhone 15 Pro-x" both
    // contain the device's name but go on with more of another name, so they claim nothing.
    for (const auto& c : std::vector<Case>{
             {"test -destination platform=iOS Simulator,name=iPhone 15 Pro", true},
             {"test -destination name=iPhone 15 Pro -quiet", true},
             {"test -destination 'platform=iOS Simulator,name=iPhone 15 Pro'", true},
             {"test -destination \"platform=iOS Simulator,name=iPhone 15 Pro\"", true},
             {"simctl boot \"iPhone 15 Pro\"", true},
             {"test -destination name=iPhone 15 Pro Max", false},
             {"test -destination name=iPhone 15 Pro-x", false},
             {"", false},
         })
        EXPECT_EQ(claimedBy(c.arguments) == Devices{kUdidC}, c.claims) << c.arguments;

    // The claimed simulator's tree comes with it, named after its device.
    auto result = attributeSimulators(processes, {proc(40, 1, "x", 0, ProcessCategory::aiTask, "name=iPhone 15 Pro")},
                                      {}, names);
    std::vector<std::int32_t> pids;
    for (const auto& s : result.samples) pids.push_back(s.pid);
    // 702 is a grandchild of launchd_sim 700, so the whole tree is taken, not just direct
    // children. The task itself, pid 40, is not among the samples returned.
    EXPECT_EQ(pids, (std::vector<std::int32_t>{700, 701, 702}));
    // Only the launchd_sim pid gets a name; its descendants have no entry.
    EXPECT_EQ(result.names, (std::map<std::int32_t, std::string>{{700, "iPhone 15 Pro"}}));
}

TEST(AttributeSimulators, NamesAreLiteralAndKnownDevicesLastWhileTheyRun) {
    const std::map<std::string, std::string> names{{kUdidA, "iPad (10th gen.)"}};
    std::vector<ProcessSample> processes{launchdSim(500, kUdidA), launchdSim(600, kUdidB)};
    // Captures the process list by reference, so removing a process further down changes what
    // later calls see.
    auto devices = [&](const std::string& arguments, const std::set<std::string>& known) {
        return attributeSimulators(processes, {proc(40, 1, "x", 0, ProcessCategory::aiTask, arguments)}, known, names);
    };
    // The parentheses and the dot have to match as plain text, and the comma ends the name.
    EXPECT_EQ(devices("name=iPad (10th gen.),OS=17", {}).devices, std::set<std::string>{kUdidA});
    // Pattern characters in a name are not pattern: "." is no wildcard.
    EXPECT_TRUE(devices("name=iPad (10th genX),OS=17", {}).devices.empty());
    // Known and running: kept without any claim; its device has no name, so it is "Simulator".
    auto known = devices("", {kUdidB});
    EXPECT_EQ(known.devices, std::set<std::string>{kUdidB});
    EXPECT_EQ(known.names, (std::map<std::int32_t, std::string>{{600, "Simulator"}}));
    // Its launchd_sim ended: dropped.
    processes.pop_back();
    // Being known is not enough by itself: the same known set that kept the device above gives
    // nothing once pid 600 is gone.
    EXPECT_TRUE(devices("", {kUdidB}).devices.empty());
}

TEST(GuestRoots, EachProcessUnderTheSmallestGuestRootAboveIt) {
    std::vector<ProcessSample> samples{proc(20, 1), proc(30, 20), proc(50, 30), proc(51, 50), proc(60, 1),
                                       proc(61, 60)};
    // 51 has both 50 and 20 above it and goes to 20, the lower pid; 50 is a root itself but is
    // filed under 20 as well. Root 99 is not a sample and adds no entry.
    EXPECT_EQ(guestRoots({50, 20, 99}, samples),
              (std::map<std::int32_t, std::int32_t>{{20, 20}, {30, 20}, {50, 20}, {51, 20}}));
    // With 20 no longer a root, 20 and 30 have no guest root above them and are left out, and 50
    // stands for itself.
    EXPECT_EQ(guestRoots({60, 50}, samples),
              (std::map<std::int32_t, std::int32_t>{{50, 50}, {51, 50}, {60, 60}, {61, 60}}));
    EXPECT_TRUE(guestRoots({}, samples).empty());
}

// ---- pause candidate and release order ----

TEST(PauseCandidate, BiggestTreeNotExcludedOfAtLeastOneGiB) {
    std::vector<ProcessSample> tree{proc(10, 1, "node", 600 * MB), proc(11, 10, "cc1", 700 * MB)};
    auto c = pauseCandidate(tree, {});
    ASSERT_TRUE(c);
    // The pid is the tree's root, but the name is that of its largest process: 700 MB for cc1
    // against 600 MB for node. The total is 1300 × 1048576 = 1363148800 bytes.
    EXPECT_EQ(*c, (PauseCandidate{10, "cc1", {10, 11}, 1363148800}));
    // Excluding the root pid excludes the whole tree.
    EXPECT_FALSE(pauseCandidate(tree, {10}));

    struct Case {
        std::uint64_t bytes;
        bool candidate;
    };
    // The limit is inclusive and applies to the tree's sum: the bytes are split over two
    // processes, neither of which reaches 1 GiB alone.
    for (const auto& [bytes, candidate] : std::vector<Case>{{1073741823, false}, {1073741824, true}}) {
        std::vector<ProcessSample> one{proc(20, 1, "a", bytes - 1), proc(21, 20, "b", 1)};
        EXPECT_EQ(pauseCandidate(one, {}).has_value(), candidate) << bytes;
    }

    // The largest group wins, its name from its largest process, the first of equals.
    std::vector<ProcessSample> two{proc(30, 1, "small", 1100 * MB), proc(40, 1, "big", 900 * MB),
                                   proc(41, 40, "same", 300 * MB), proc(42, 40, "later", 300 * MB)};
    // 900 + 300 + 300 = 1500 MB beats the single process of 1100 MB, although that one is larger
    // than any process of the winning tree.
    EXPECT_EQ(*pauseCandidate(two, {}), (PauseCandidate{40, "big", {40, 41, 42}, 1500 * MB}));
    // The total stays 1500 MB, but 41 and 42 now tie at 600 MB; 41 comes first in the samples and
    // gives the name.
    two[1].memoryBytes = 300 * MB;
    two[2].memoryBytes = two[3].memoryBytes = 600 * MB;
    auto equals = pauseCandidate(two, {});
    ASSERT_TRUE(equals);
    EXPECT_EQ(equals->name, "same");
}

TEST(PauseCandidate, SuiteProcessesNeverJoinButTheirChildrenFileUnderThem) {
    std::vector<ProcessSample> samples{proc(5, 1, "velmirat", 4000 * MB), proc(6, 5, "swift", 1200 * MB),
                                       proc(7, 7, "loop", 0), proc(8, 9, "a", 0), proc(9, 8, "b", 0)};
    auto c = pauseCandidate(samples, {});
    ASSERT_TRUE(c);
    // The suite's 4000 MB are not counted and pid 5 is not in the set to pause, yet it remains the
    // root that identifies the group, so excluding 5 also rules out its child.
    EXPECT_EQ(*c, (PauseCandidate{5, "swift", {6}, 1200 * MB}));
    EXPECT_FALSE(pauseCandidate(samples, {5}));
}

// The climb goes on while the parent has an entry of its own and has not been visited. From 8 it
// reaches 9, whose parent is 8 again, so 9 is the root; from 3 it stops at 2, because 1 has no
// entry here.
TEST(TreeRoot, EndsInParentLoops) {
    ParentMap parents{{8, 9}, {9, 8}, {7, 7}, {3, 2}, {2, 1}};
    EXPECT_EQ(treeRoot(8, parents), 9);
    EXPECT_EQ(treeRoot(7, parents), 7);
    EXPECT_EQ(treeRoot(3, parents), 2);
    EXPECT_EQ(treeRoot(4, parents), 4);
    // The three-argument form takes the parent of pid 4 from the caller, since the map has no
    // entry for it: 4 to 3 to 2.
    EXPECT_EQ(treeRoot(4, 3, parents), 2);
    // A long chain.
    ParentMap chain;
    for (std::int32_t pid = 2; pid < 500; ++pid) chain[pid] = pid - 1;
    chain[1] = 499;
    // Down from 250 to 1, on to 499 and down again to 251, whose parent 250 was the start. Pid 1
    // does not end the climb when it has an entry.
    EXPECT_EQ(treeRoot(250, chain), 251);
}

TEST(ReleaseGroup, TheTreeSlowedLastThenTheLargerRoot) {
    // The second date is the later one, 1300 against 1000, so the tree of 20 was slowed last.
    const support::Date ten{1000}, five{1300};
    std::vector<ProcessSample> tasks{proc(10, 1), proc(11, 10), proc(20, 1), proc(21, 20)};
    std::map<std::int32_t, support::Date> at{{10, ten}, {11, ten}, {20, five}, {21, five}};
    EXPECT_EQ(releaseGroup(tasks, {10, 11, 20, 21}, at), (PidSet{20, 21}));
    at[20] = at[21] = ten;
    EXPECT_EQ(releaseGroup(tasks, {10, 11, 20, 21}, at), (PidSet{20, 21}));
    // The earliest date of a group is its date; a group with no date is the oldest.
    at[21] = support::Date{2000};
    // Group 20 now counts as 1000, not 2000, and group 10 as 900, so 20 is still the later one.
    at[11] = support::Date{900};
    EXPECT_EQ(releaseGroup(tasks, {10, 11, 20, 21}, at), (PidSet{20, 21}));
    // 11 has no date, but 10 gives their group one; 77 has none at all and so loses.
    EXPECT_EQ(releaseGroup(tasks, {10, 11, 77}, {{10, ten}}), (PidSet{10, 11}));
    // A slowed pid that is not a sample is a group of its own.
    EXPECT_EQ(releaseGroup(tasks, {10, 77}, {{77, five}, {10, ten}}), PidSet{77});
    EXPECT_EQ(releaseGroup(tasks, {}, at), PidSet{});
}

}  // namespace
}  // namespace processtreestest
