/*
 * Tables of commands and expected answers for SimulatorUse, which decides by text matching whether
 * a command uses, boots, names or kills simulators. The functions take their input in different
 * forms: `uses` gets words already split, bootTargets and killsSimulators get the raw shell text
 * and must find the command boundaries themselves, and `devices` gets whole command lines with a
 * map of the known devices. No state passes from case to case, so a new case can be added anywhere
 * in a table.
 */
#include <gtest/gtest.h>

#include "MiratCore/Simulators/SimulatorUse.hpp"

using namespace mirat;

// The word "test" counts only within xcodebuild's own command: in "build; ./run test" the
// semicolon ends it, and "test" belongs to ./run. The word simctl must match whole and in lower
// case, whereas the platform text matches in any case and after any program.
TEST(SimulatorUse, Uses) {
    struct Case {
        std::vector<std::string> words;
        bool uses;
    } cases[] = {
        {{"xcrun", "simctl", "list"}, true},
        {{"xcodebuild", "-scheme", "App", "test"}, true},
        {{"xcodebuild", "test-without-building"}, true},
        {{"xcodebuild", "build"}, false},
        {{"xcodebuild", "build;", "./run", "test"}, false},
        {{"xcodebuild", "-destination", "platform=iOS Simulator,name=iPhone 15"}, true},
        {{"x", "PLATFORM=IOS SIMULATOR"}, true},
        {{"xcrun", "SIMCTL"}, false},
        {{"mysimctl"}, false},
        {{"xcodebuild", "build-for-testing"}, false},
        {{"xcodebuild", "-sdk", "iphonesimulator"}, true},
    };
    for (const auto& c : cases) {
        // Serves only to show the words when a case fails.
        std::string joined;
        for (const auto& w : c.words) joined += w + " ";
        EXPECT_EQ(SimulatorUse::uses(c.words), c.uses) << joined;
    }
}

TEST(SimulatorUse, BootTargets) {
    EXPECT_EQ(SimulatorUse::bootTargets(R"(xcrun simctl boot "iPhone 15 Pro" && xcrun simctl boot ABC)"),
              (std::vector<std::string>{"iPhone 15 Pro", "ABC"}));
    // A semicolon ends the target even without a space, so "X;ls" gives X. Targets keep their
    // order, and a repeated one is listed again.
    EXPECT_EQ(SimulatorUse::bootTargets("simctl boot 'iPad Air'; simctl boot X;ls; simctl boot X"),
              (std::vector<std::string>{"iPad Air", "X", "X"}));
    EXPECT_TRUE(SimulatorUse::bootTargets("simctl list").empty());
}

// The killing program must stand where a command starts, and CoreSimulator must belong to that
// same command. So "echo killall CoreSimulator" does not count, nor does "killall Finder; echo
// CoreSimulator", while "&&" and a line break both start a new command.
TEST(SimulatorUse, KillsSimulators) {
    struct Case {
        const char* command;
        bool kills;
    } cases[] = {
        {"killall -9 com.apple.CoreSimulator.CoreSimulatorService", true},
        {"sudo /usr/bin/pkill -f CoreSimulator", true},
        {"launchctl kickstart -k gui/501/com.apple.CoreSimulator.CoreSimulatorService", true},
        {"kill $(pgrep -f CoreSimulator)", true},
        {"xcrun simctl shutdown all", true},
        {"xcrun simctl shutdown booted", false},
        {"echo killall CoreSimulator", false},
        {"cd /tmp && killall CoreSimulator", true},
        {"ls\nkillall CoreSimulator", true},
        {"killall Finder; echo CoreSimulator", false},
    };
    for (const auto& c : cases) EXPECT_EQ(SimulatorUse::killsSimulators(c.command), c.kills) << c.command;
}

TEST(SimulatorUse, UuidsAndUniqueNames) {
    // Matches in any letter case and returns upper case, without merging repeats.
    EXPECT_EQ(SimulatorUse::uuids("a 0a1b2c3d-aaaa-bbbb-cccc-0123456789ab b 0A1B2C3D-AAAA-BBBB-CCCC-0123456789AB"),
              (std::vector<std::string>{"0A1B2C3D-AAAA-BBBB-CCCC-0123456789AB", "0A1B2C3D-AAAA-BBBB-CCCC-0123456789AB"}));
    // The last group is one character short, and a partial UUID gives nothing.
    EXPECT_TRUE(SimulatorUse::uuids("0A1B2C3D-AAAA-BBBB-CCCC-0123456789A").empty());
    // A name borne by two devices is left out altogether, since it points to neither.
    EXPECT_EQ(SimulatorUse::uniqueNames({{"1", "iPhone 15"}, {"2", "iPhone 15"}, {"3", "iPad"}}),
              (std::set<std::string>{"iPad"}));
}

TEST(SimulatorUse, DevicesNamedByUuidOrUniqueName) {
    const std::string pro = "11111111-1111-1111-1111-111111111111";
    const std::string twinA = "22222222-2222-2222-2222-222222222222";
    const std::string twinB = "33333333-3333-3333-3333-333333333333";
    const std::string ipad = "44444444-4444-4444-4444-444444444444";
    // Known in lower case but named in upper case below: the lookup ignores case, and the result
    // is keyed by the upper-case form.
    const std::string lowerKnown = "abcdefab-cdef-abcd-efab-cdefabcdefab";
    const std::string odd = "55555555-5555-5555-5555-555555555555";
    const std::map<std::string, std::string> known{
        {pro, "iPhone 15 Pro"}, {twinA, "iPhone 15"}, {twinB, "iPhone 15"}, {ipad, "iPad"},
        {lowerKnown, "Lower"}, {odd, "A.(b)*"}};
    using Named = std::map<std::string, std::string>;
    struct Case {
        // A name has to end where the device's name ends, so "iPhone 15 Pro Max" is not taken for
        // "iPhone 15 Pro"; a comma, the end of the line or a following option may come next. A
        // UUID needs no entry in the map and then stands as its own name.
        std::string line;
        Named named;
    } cases[] = {
        {"boot 66666666-6666-6666-6666-66666666abcd", {{"66666666-6666-6666-6666-66666666ABCD", "66666666-6666-6666-6666-66666666ABCD"}}},
        {"boot ABCDEFAB-CDEF-ABCD-EFAB-CDEFABCDEFAB", {{"ABCDEFAB-CDEF-ABCD-EFAB-CDEFABCDEFAB", "Lower"}}},
        {"-destination name=iPhone 15 Pro Max", {}},
        {"-destination platform=iOS Simulator,name=iPhone 15 Pro,OS=17", {{pro, "iPhone 15 Pro"}}},
        {"-destination name=iPhone 15 Pro", {{pro, "iPhone 15 Pro"}}},
        {"-destination name=iPhone 15 Pro -derivedDataPath x", {{pro, "iPhone 15 Pro"}}},
        {"-destination name=iPhone 15", {}},  // two devices bear it
        {"simctl boot 'iPad'", {}},
        {"simctl boot \"iPad\"", {{ipad, "iPad"}}},
        {"name=A.(b)*", {{odd, "A.(b)*"}}},  // metacharacters match literally
        {"name=AX(b)*", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SimulatorUse::devices({c.line}, known), c.named) << c.line;
    // Several lines add up to one map, whether a device is given by name or by UUID.
    EXPECT_EQ(SimulatorUse::devices({"name=iPad", "boot " + pro}, known),
              (Named{{ipad, "iPad"}, {pro, "iPhone 15 Pro"}}));
}
