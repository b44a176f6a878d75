// Device batteries: levels, kinds, the Bluetooth report, the HID services, and the merge of both
// with a fake system_profiler or a paired-devices source.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "MiratCore/Sensors/DeviceBattery.hpp"
#include "MiratCore/Sensors/SensorSources.hpp"
#include "Support/Tools.hpp"
#include "TestSupport.hpp"
#include "sim/SensorsSim.hpp"

namespace {

using mirat::DeviceBattery;

TEST(DeviceBattery, LevelsAndKinds) {
    // Percent signs are dropped wherever they stand, so "%1%0%" reads as 10, and spaces and tabs
    // around the number are trimmed. A space between digits, a leading newline or any other
    // character gives no level. One above the largest 64-bit value also gives none instead of
    // wrapping, while the smallest value still parses.
    struct Case {
        const char* text;
        std::optional<std::int64_t> level;
    } cases[] = {{" 7 % ", 7}, {"85%", 85}, {"+5", 5}, {"-3%", -3}, {"%1%0%", 10}, {"\t42\t", 42},
                 {"", {}}, {"%", {}}, {"7a", {}}, {"1 2", {}}, {"\n7", {}}, {"+", {}},
                 {"9223372036854775807", 9223372036854775807LL}, {"9223372036854775808", {}},
                 {"-9223372036854775808", INT64_MIN}};
    for (const auto& c : cases) EXPECT_EQ(DeviceBattery::level(c.text), c.level) << '"' << c.text << '"';

    // The whole text has to match, whatever its case, so "Magic Mouse" is "other" here. The HID
    // list is looser and finds the word inside a product name.
    for (auto [minor, kind] : std::vector<std::pair<const char*, const char*>>{
             {"Headset", "headphones"}, {"HEADPHONES", "headphones"}, {"speaker", "headphones"},
             {"Keyboard", "keyboard"}, {"mouse", "mouse"}, {"Trackpad", "trackpad"}, {"Magic Mouse", "other"}, {"", "other"}})
        EXPECT_EQ(DeviceBattery::kindOf(minor), kind) << minor;

    // The numbers after the kind are the main, left, right and case levels. The lowest is 95
    // although the case is at 40.
    DeviceBattery b{"Buds", "headphones", std::nullopt, 100, 95, 40};
    EXPECT_EQ(b.lowest(), 95);
    EXPECT_EQ(b.id(), "Budsheadphones");
    b.left = b.right = std::nullopt;
    EXPECT_FALSE(b.lowest());  // the case never counts
}

TEST(DeviceBattery, BluetoothReport) {
    // Devices are keyed by name, and one object may hold several, as with "Case Only" and "No
    // Level". The mistyped second section must not stop the third from being read.
    const std::string report = R"({"SPBluetoothDataType":[
      {"device_connected":[
        {"Buds":{"device_minorType":"Headset","device_batteryLevelLeft":"100%","device_batteryLevelRight":"95%","device_batteryLevelCase":"40%"}},
        {"Case Only":{"device_batteryLevelCase":"12%"},"No Level":{"device_minorType":"Mouse"}},
        {"Odd":{"device_batteryLevelMain":85},"Text":"not an object"}
      ]},
      {"device_connected":"mistyped"},
      {"device_connected":[{"Keys":{"device_minorType":"Keyboard","device_batteryLevelMain":" 64 %"}}]}
    ]})";
    auto list = DeviceBattery::bluetooth(report);
    // "No Level" drops out for having no level at all, and "Odd" because its level is a number
    // where text is expected. "Case Only" stays: a case level is enough to be listed even though
    // lowest() ignores it. Without a minor type the kind is "other".
    std::vector<DeviceBattery> expected{{"Buds", "headphones", std::nullopt, 100, 95, 40},
                                        {"Case Only", "other", std::nullopt, std::nullopt, std::nullopt, 12},
                                        {"Keys", "keyboard", 64, std::nullopt, std::nullopt, std::nullopt}};
    EXPECT_EQ(list, expected);
    // Some of these are not JSON and the others have the wrong shape; both kinds end in an empty
    // list and not in an exception.
    for (const char* broken : {"", "[]", "{\"SPBluetoothDataType\":{}}", "{\"SPBluetoothDataType\":[1]}", "{\"x\":1}", "{"})
        EXPECT_TRUE(DeviceBattery::bluetooth(broken).empty()) << broken;
}

class FakePairedDevices : public platform::PairedDevices {
public:
    // Three states matter: no value means there is no such service, an empty list means the
    // service answered with no devices, and a filled list is its answer.
    std::optional<std::vector<platform::PairedDeviceBattery>> listed;
    std::optional<std::vector<platform::PairedDeviceBattery>> batteries() override { return listed; }
};

class DeviceBatteryAll : public ::testing::Test {
protected:
    void SetUp() override {
        registry = std::make_shared<platform::SimIoRegistry>();
        // Six services of which three survive. The second keyboard repeats a name, the trackpad
        // has its percentage as text, and the fourth has no product name.
        registry->classes["AppleDeviceManagementHIDEventService"] = {
            {{"Product", "Magic Keyboard"}, {"BatteryPercent", 64}},
            {{"Product", "Magic Keyboard"}, {"BatteryPercent", 10}},
            {{"Product", "Magic Trackpad"}, {"BatteryPercent", "50"}},
            {{"BatteryPercent", 50}},
            {{"Product", "Gaming MOUSE"}, {"BatteryPercent", 30}},
            {{"Product", "Pen"}, {"BatteryPercent", 90}},
        };
        // Registry, paired devices, tool path and time limit are set through static calls and
        // outlive the fixture, so TearDown has to undo each of them.
        mirat::SensorSources::setIoRegistry(registry);
        // No paired-devices service, as on a Mac: the tool's report is the Bluetooth list.
        mirat::SensorSources::setPairedDevices(std::make_shared<FakePairedDevices>());
        support::tools::setPath("system_profiler", testsupport::testBinDir() + "/drives/system_profiler");
        // Far above what the fake needs on a busy machine; the hanging case shortens it.
        DeviceBattery::setToolLimitSeconds(20);
        // The keyboard repeats a HID name and carries an extra left level of 3%, so merging its
        // levels into the HID entry would show up in the comparison.
        testsupport::writeText(dir.path() + "/report.json", R"({"SPBluetoothDataType":[{"device_connected":[
            {"Magic Keyboard":{"device_minorType":"Keyboard","device_batteryLevelMain":"64%","device_batteryLevelLeft":"3%"}},
            {"Buds":{"device_minorType":"Headphones","device_batteryLevelLeft":"80%"}}]}]})");
        ::setenv("DRIVES_FAKE_REPORT", (dir.path() + "/report.json").c_str(), 1);
    }
    // The environment variables belong to the whole process too; a leftover mode such as "hang"
    // would change how the fake tool behaves in later tests.
    void TearDown() override {
        ::unsetenv("DRIVES_FAKE_MODE");
        ::unsetenv("DRIVES_FAKE_REPORT");
        support::tools::resetPaths();
        DeviceBattery::setToolLimitSeconds(0);
        mirat::SensorSources::setIoRegistry(nullptr);
        mirat::SensorSources::setPairedDevices(nullptr);
    }
    testsupport::TempDir dir;
    std::shared_ptr<platform::SimIoRegistry> registry;
};

TEST_F(DeviceBatteryAll, HidFirstThenNewBluetoothNames) {
    // The keyboard is at 64, not 10, because the first service with a name wins. The order is that
    // of the registry.
    const std::vector<DeviceBattery> hid{{"Magic Keyboard", "keyboard", 64, {}, {}, {}},
                                         {"Gaming MOUSE", "mouse", 30, {}, {}, {}},
                                         {"Pen", "other", 90, {}, {}, {}}};
    EXPECT_EQ(DeviceBattery::hid(), hid);
    auto withBluetooth = hid;
    // Only "Buds" is new by name, and it goes behind the HID devices.
    withBluetooth.push_back({"Buds", "headphones", {}, 80, {}, {}});
    EXPECT_EQ(DeviceBattery::all(), withBluetooth);
    ::setenv("DRIVES_FAKE_MODE", "fail", 1);
    // A failing tool costs only the Bluetooth part; the HID devices are still returned.
    EXPECT_EQ(DeviceBattery::all(), hid);
    // A report that never comes is cut off at the limit.
    ::setenv("DRIVES_FAKE_MODE", "hang", 1);
    // Half a second instead of the 20 from SetUp, because this case waits the limit out in full.
    DeviceBattery::setToolLimitSeconds(0.5);
    EXPECT_EQ(DeviceBattery::all(), hid);
    // A tool that cannot be started is treated like one that fails.
    support::tools::setPath("system_profiler", dir.path() + "/absent");
    EXPECT_EQ(DeviceBattery::all(), hid);
}

TEST_F(DeviceBatteryAll, APairedDevicesSourceStandsForTheReport) {
    auto paired = std::make_shared<FakePairedDevices>();
    paired->listed = std::vector<platform::PairedDeviceBattery>{
        {"Magic Keyboard", "keyboard", 12, {}, {}, {}},  // the HID list's name: the HID battery stays
        {"WH-1000XM4", "headset", 58, {}, {}, {}},
        {"Controller", "gaming input", 40, {}, {}, {}},
        {"Buds Case", "", {}, {}, {}, 20},
        {"Silent", "mouse", {}, {}, {}, {}},  // no level
    };
    // Replaces the source without a list from SetUp. As long as this one returns a list, the
    // report is not used, though the fake tool could still deliver it.
    mirat::SensorSources::setPairedDevices(paired);
    const std::vector<DeviceBattery> hid{{"Magic Keyboard", "keyboard", 64, {}, {}, {}},
                                         {"Gaming MOUSE", "mouse", 30, {}, {}, {}},
                                         {"Pen", "other", 90, {}, {}, {}}};
    auto expected = hid;
    // Kinds go through the same words as the report: "headset" becomes "headphones", while "gaming
    // input" and an empty kind become "other". "Silent" is missing because it has no level, and
    // "Buds Case" stays on its case level alone.
    expected.push_back({"WH-1000XM4", "headphones", 58, {}, {}, {}});
    expected.push_back({"Controller", "other", 40, {}, {}, {}});
    expected.push_back({"Buds Case", "other", {}, {}, {}, 20});
    EXPECT_EQ(DeviceBattery::all(), expected);  // the tool's "Buds" are not asked for

    // An empty list still counts as an answer. Falling back to the tool here would bring in its
    // "Buds".
    paired->listed = std::vector<platform::PairedDeviceBattery>{};  // the service lists none
    EXPECT_EQ(DeviceBattery::all(), hid);

    paired->listed.reset();  // no such service here: the tool's report, as on a Mac
    expected = hid;
    expected.push_back({"Buds", "headphones", {}, 80, {}, {}});
    EXPECT_EQ(DeviceBattery::all(), expected);
}

}  // namespace
