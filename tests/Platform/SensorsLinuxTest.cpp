// Sensor hardware on Linux from fixture copies of /sys and /proc: hwmon temperatures and their names,
// power supplies as power sources and battery registry entries, disk totals and GPU use; and the
// identity texts of the machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "TestSupport.hpp"
#include "linux/HostStatisticsLinux.hpp"
#include "linux/SensorsLinux.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::writeText;

// Gives every test a folder tree of its own that stands in for the kernel's files. Nothing exists
// in it until a test writes it, so a file that a test leaves out is an absent attribute for the
// reader under test.
class SensorsLinux : public ::testing::Test {
protected:
    // Sets paths only and creates no folder. The sys and proc trees come into being with the first
    // file written below them.
    void SetUp() override {
        roots.sys = dir.path() + "/sys";
        roots.proc = dir.path() + "/proc";
    }
    // One hwmon chip with (index, label or empty, millidegrees).
    void chip(int n, const std::string& name, const std::vector<std::tuple<int, std::string, std::string>>& temps) {
        // The number becomes part of the folder name, so two chips with the same driver name can
        // stand side by side, as hwmon1 and hwmon2 do for k10temp.
        const std::string f = roots.sys + "/class/hwmon/hwmon" + std::to_string(n);
        writeText(f + "/name", name + "\n");
        for (const auto& [i, label, value] : temps) {
            writeText(f + "/temp" + std::to_string(i) + "_input", value + "\n");
            // An empty label leaves the file out instead of writing an empty one; this is how a
            // sensor without a label looks, and the reader must then name it by its index.
            if (!label.empty()) writeText(f + "/temp" + std::to_string(i) + "_label", label + "\n");
        }
    }
    // Writes just the attributes given, each with the trailing newline the readers have to strip.
    // A key missing from the map stays a missing file.
    void supply(const std::string& name, const std::map<std::string, std::string>& files) {
        for (const auto& [file, value] : files) writeText(roots.sys + "/class/power_supply/" + name + "/" + file, value + "\n");
    }
    // Reads with a fresh LinuxHid and flattens the list into name and degrees. Two sensors with
    // the same name would merge into one entry here, and a sensor listed without a reading is
    // dropped, so this map cannot tell it from one not listed.
    std::map<std::string, double> temperatures() {
        platform::LinuxHid hid(roots);
        std::map<std::string, double> out;
        auto list = hid.temperatureServices();
        EXPECT_TRUE(list);
        for (const auto& s : *list) {
            EXPECT_TRUE(s.product);
            if (s.celsius) out[*s.product] = *s.celsius;
        }
        return out;
    }

    testsupport::TempDir dir;
    platform::SensorRoots roots;
};

// The tdie number is not shared between chip names: the two k10temp chips end in tdie0 and tdie1,
// while coretemp and cpu_thermal each have their own tdie0.
TEST_F(SensorsLinux, HwmonSensorsAreNamedByChipAndLabelWithCpuPackagesAsTdie) {
    chip(0, "coretemp", {{1, "Package id 0", "55000"}, {2, "Core 0", "53000"}});
    // With a Tdie present, Tctl keeps its own label and 70.0, and Tdie supplies tdie0 with 60.0.
    // Giving both the tdie name would let one overwrite the other.
    chip(1, "k10temp", {{1, "Tctl", "70000"}, {2, "Tdie", "60000"}, {3, "Tccd1", "58500"}});
    chip(2, "k10temp", {{1, "Tctl", "61000"}});  // no Tdie: Tctl stands for it
    chip(3, "amdgpu", {{1, "edge", "45000"}, {2, "junction", "47000"}});
    // The second sensor has no label and is below zero: it must come out as "temp2" from its file
    // number, and -5000 as -5.0 with the sign kept.
    chip(4, "nvme", {{1, "Composite", "38850"}, {2, "", "-5000"}});
    chip(10, "cpu_thermal", {{1, "", "49000"}});
    chip(5, "BAT0", {{1, "", "30100"}});
    fs::create_directories(roots.sys + "/devices/power_supply/BAT0");
    writeText(roots.sys + "/devices/power_supply/BAT0/type", "Battery\n");
    fs::create_directories(roots.sys + "/class/hwmon/hwmon5/device");
    // Four steps up from hwmon5/device lead to the sys root. The link dangles, because this test
    // never creates class/power_supply, so code that had to open the target would find nothing.
    fs::create_symlink("../../../../class/power_supply", roots.sys + "/class/hwmon/hwmon5/device/subsystem");
    writeText(roots.sys + "/class/hwmon/hwmon6/name", "acpitz\n");
    // Text that is no number must not turn into 0 degrees; the expected map has no acpitz entry at
    // all.
    writeText(roots.sys + "/class/hwmon/hwmon6/temp1_input", "garbage\n");

    // The doubles are compared exactly. 38850 divided by 1000 gives the double nearest to 38.85,
    // the same as the literal, whereas multiplying by 0.001 could round differently.
    const std::map<std::string, double> expected{
        {"coretemp tdie0", 55.0},
        {"coretemp Core 0", 53.0},
        {"k10temp Tctl", 70.0},
        {"k10temp tdie0", 60.0},
        {"k10temp Tccd1", 58.5},
        {"k10temp tdie1", 61.0},
        {"amdgpu GPU edge", 45.0},
        {"amdgpu GPU junction", 47.0},
        {"nvme Composite", 38.85},
        {"nvme temp2", -5.0},
        {"cpu_thermal tdie0", 49.0},
        {"BAT0 battery temp1", 30.1},
    };
    EXPECT_EQ(temperatures(), expected);
}

TEST_F(SensorsLinux, AChipAddedLaterIsSeen) {
    chip(0, "nvme", {{1, "Composite", "38000"}});
    // The same object serves both reads, so a chip list remembered from the first call would make
    // the second one miss hwmon1.
    platform::LinuxHid hid(roots);
    EXPECT_EQ(hid.temperatureServices()->size(), 1u);
    chip(1, "coretemp", {{1, "Package id 0", "55000"}});
    auto list = hid.temperatureServices();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(list->at(1).product, "coretemp tdie0");
}

// The mains supply is no source itself but decides the battery's state: BAT0 says Discharging and
// is still on "AC Power". The UPS goes by its own status despite the same mains.
TEST_F(SensorsLinux, BatteryAndUpsBecomePowerSourcesAndPeripheralsDoNot) {
    supply("AC", {{"type", "Mains"}, {"online", "1"}});
    supply("BAT0", {{"type", "Battery"}, {"scope", "System"}, {"present", "1"}, {"status", "Discharging"},
                    {"capacity", "57"}, {"model_name", "5B10W13930"}, {"time_to_empty_now", "5400"}});
    supply("hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "90"}});
    supply("ups", {{"type", "UPS"}, {"status", "Discharging"}, {"capacity", "80"}});
    platform::LinuxPowerSources sources(roots);
    auto list = sources.descriptions();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // The 5400 seconds left become 90 minutes, and the capacity is a percentage, hence the maximum
    // of 100.
    EXPECT_EQ(list->at(0), (json{{"Type", "InternalBattery"}, {"Is Present", true}, {"Current Capacity", 57},
                                 {"Max Capacity", 100}, {"Name", "5B10W13930"}, {"Power Source State", "AC Power"},
                                 {"Is Charging", false}, {"Time to Empty", 90}}));
    // The UPS has no present, model_name or time file: the first and last leave their keys out,
    // and the name falls back to the folder's.
    EXPECT_EQ(list->at(1), (json{{"Type", "UPS"}, {"Current Capacity", 80}, {"Max Capacity", 100}, {"Name", "ups"},
                                 {"Power Source State", "Battery Power"}, {"Is Charging", false}}));
}

TEST_F(SensorsLinux, TheBatteryRunsOnMainsByTheSuppliesElseByItsOwnStatus) {
    struct Case {
        const char* label;
        std::map<std::string, std::map<std::string, std::string>> others;
        std::string status;
        const char* state;
    };
    // One supply online is enough, even beside an offline one, and it outweighs "Discharging". An
    // offline mains likewise outweighs "Full". Status decides the state only where no supply
    // exists.
    const Case cases[] = {
        {"mains offline", {{"AC", {{"type", "Mains"}, {"online", "0"}}}}, "Full", "Battery Power"},
        {"USB-C online", {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"ucsi", {{"type", "USB"}, {"online", "1"}}}},
         "Discharging", "AC Power"},
        {"no supplies, discharging", {}, "Discharging", "Battery Power"},
        {"no supplies, charging", {}, "Charging", "AC Power"},
    };
    for (const auto& c : cases) {
        // Clears the tree so that the AC or ucsi folder of the case before cannot decide this one.
        fs::remove_all(roots.sys);
        for (const auto& [name, files] : c.others) supply(name, files);
        supply("BAT1", {{"type", "Battery"}, {"status", c.status}});
        auto list = platform::LinuxPowerSources(roots).descriptions();
        ASSERT_EQ(list->size(), 1u) << c.label;
        EXPECT_EQ(list->at(0)["Power Source State"], c.state) << c.label;
        // Charging follows the status alone: the USB-C case is on AC power and yet not charging.
        EXPECT_EQ(list->at(0)["Is Charging"], c.status == "Charging") << c.label;
    }
}

TEST_F(SensorsLinux, TheBatteryRegistryEntryTakesOneCapacityFamilyAndTheMainsPower) {
    supply("AC", {{"type", "Mains"}, {"online", "1"}, {"power_now", "65000000"}});
    supply("BAT0", {{"type", "Battery"}, {"cycle_count", "312"}, {"energy_full", "45000000"},
                    {"charge_full_design", "4000000"}, {"charge_full", "3500000"}, {"temp", "305"}});
    platform::LinuxIoRegistry registry(roots);
    auto list = registry.services("AppleSmartBattery");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    // energy_full has no design value beside it, but it is the family found first.
    EXPECT_EQ(list->at(0), (json{{"CycleCount", 312},
                                 {"BatteryData", {{"NominalChargeCapacity", 45000000}}},
                                 {"Temperature", 3050},
                                 {"ExternalConnected", true},
                                 {"PowerTelemetryData", {{"SystemPowerIn", 65000}}}}));
    // The registry object stays the same, so the next call must read the files again. Without
    // energy_full the charge family is found, and now both of its values appear.
    fs::remove(roots.sys + "/class/power_supply/BAT0/energy_full");
    fs::remove(roots.sys + "/class/power_supply/AC/power_now");
    auto again = registry.services("AppleSmartBattery")->at(0);
    EXPECT_EQ(again["BatteryData"], (json{{"NominalChargeCapacity", 3500000}, {"DesignCapacity", 4000000}}));
    EXPECT_FALSE(again.contains("PowerTelemetryData"));
    fs::remove_all(roots.sys + "/class/power_supply/BAT0");
    // The mains supply is still there but makes no battery entry. The result is an empty list, not
    // an absent one.
    EXPECT_TRUE(registry.services("AppleSmartBattery")->empty());
}

TEST_F(SensorsLinux, DiskTotalsCountWholeDisksOnlyInSectorsOf512Bytes) {
    // major minor name reads merged sectors-read ms writes merged sectors-written ...
    writeText(roots.proc + "/diskstats",
              "   8       0 sda 100 0 2000 0 50 0 1000 0 0 0 0\n"
              "   8       1 sda1 90 0 1900 0 40 0 900 0 0 0 0\n"
              " 259       0 nvme0n1 10 0 10 0 10 0 30 0 0 0 0\n"
              "   7       0 loop0 5 0 500 0 0 0 0 0 0 0 0\n"
              " 253       0 dm-0 5 0 700 0 0 0 700 0 0 0 0\n"
              "   1       0 ram0 5 0 800 0 0 0 0 0 0 0 0\n");
    // The partition sda1 gets no folder under block, which is what sets it apart from a disk. The
    // loop, dm and ram devices do have one, so that folder alone cannot be the test for a whole
    // disk; counting dm-0 could count the same transfers twice.
    for (const char* disk : {"sda", "nvme0n1", "loop0", "dm-0", "ram0"})
        fs::create_directories(roots.sys + "/block/" + disk);
    auto list = platform::LinuxIoRegistry(roots).services("IOBlockStorageDriver");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // Sectors are the third and seventh numbers after the name: 2000 * 512 = 1024000 bytes read
    // and 1000 * 512 = 512000 written. The list keeps the order of diskstats, since sorting by
    // name would put nvme0n1 first.
    EXPECT_EQ(list->at(0), (json{{"Statistics", {{"Bytes (Read)", 2000 * 512}, {"Bytes (Write)", 1000 * 512}}}}));
    EXPECT_EQ(list->at(1), (json{{"Statistics", {{"Bytes (Read)", 10 * 512}, {"Bytes (Write)", 30 * 512}}}}));
}

TEST_F(SensorsLinux, GpuUseFromTheCardsThatReportIt) {
    writeText(roots.sys + "/class/drm/card0/device/gpu_busy_percent", "37\n");
    writeText(roots.sys + "/class/drm/card0-DP-1/device/gpu_busy_percent", "99\n");
    fs::create_directories(roots.sys + "/class/drm/card1/device");
    auto list = platform::LinuxIoRegistry(roots).services("IOAccelerator");
    ASSERT_TRUE(list);
    // The connector card0-DP-1 is passed over although it offers a value, or one card would count
    // twice. A card without the file is left out and not shown as 0 percent.
    EXPECT_EQ(*list, (std::vector<json>{{{"PerformanceStatistics", {{"Device Utilization %", 37}}}}}));
    EXPECT_TRUE(platform::LinuxIoRegistry(roots).services("SomethingElse")->empty());
}

TEST_F(SensorsLinux, TheMachinesIdentityTexts) {
    platform::LinuxHostStatistics::Roots host;
    host.proc = roots.proc;
    host.sys = roots.sys;
    host.osRelease = dir.path() + "/os-release";
    platform::LinuxHostStatistics stats(host);
    // Before the files exist a kernel value is absent, while the system version is an empty
    // string. The same object is asked again below, so it must not remember these answers.
    EXPECT_EQ(stats.kernelValue("hw.model"), std::nullopt);
    EXPECT_EQ(stats.kernelValue("machdep.cpu.brand_string"), std::nullopt);
    EXPECT_EQ(stats.operatingSystemVersion(), "");
    writeText(roots.sys + "/class/dmi/id/product_name", "ThinkPad X1 Carbon Gen 9\n");
    writeText(roots.proc + "/cpuinfo", "processor\t: 0\nmodel name\t: 11th Gen Intel(R) Core(TM) i7-1165G7\nflags\t: fpu\n");
    writeText(host.osRelease, "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    // The explicit length keeps the closing zero byte in the expected string: 24 characters and
    // the zero make 25, and 36 and the zero make 37 for the processor.
    EXPECT_EQ(stats.kernelValue("hw.model"), std::string("ThinkPad X1 Carbon Gen 9\0", 25));
    EXPECT_EQ(stats.kernelValue("machdep.cpu.brand_string"), std::string("11th Gen Intel(R) Core(TM) i7-1165G7\0", 37));
    EXPECT_EQ(stats.operatingSystemVersion(), "Debian GNU/Linux 12 (bookworm)");
    const auto withSleep = stats.uptimeWithSleep();
    ASSERT_TRUE(withSleep);
    // The plain uptime is read a moment later, so on a machine that never slept it can be slightly
    // larger; the half second absorbs that.
    EXPECT_GE(*withSleep + 0.5, stats.uptime());
}

}  // namespace
