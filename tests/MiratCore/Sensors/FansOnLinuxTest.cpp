// The controller's fan keys on Linux, read and driven through the SMC and the fan engine unchanged: the
// fans of hwmon in a fixture tree, and applesmc's key interface with a stand-in for the driver's one
// chosen key.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "MiratCore/Sensors/FanEngine.hpp"
#include "MiratCore/Sensors/SMC.hpp"
#include "Support/Spawn.hpp"
#include "TestSupport.hpp"
#include "linux/SensorsLinux.hpp"

namespace {

namespace fs = std::filesystem;
using mirat::FanEngine;
using mirat::FanInfo;
using mirat::SMC;
using testsupport::readText;
using testsupport::writeText;
using Result = FanEngine::Result;

std::unique_ptr<FanEngine> quietEngine(platform::Smc& controller) {
    auto engine = std::make_unique<FanEngine>(SMC::init(controller));
    engine->sleep = [](double) {};
    return engine;
}

class FansOnHwmon : public ::testing::Test {
protected:
    void SetUp() override {
        roots.sys = dir.path() + "/sys";
        const std::string h = roots.sys + "/class/hwmon/";
        // A closed-loop chip whose fan is under manual control and takes a target; its alarm minimum
        // alone is no range to bound the target by.
        writeText(h + "hwmon0/name", "max6650\n");
        writeText(h + "hwmon0/fan1_input", "2950\n");
        writeText(h + "hwmon0/fan1_min", "600\n");
        writeText(h + "hwmon0/fan1_target", "3000\n");
        writeText(h + "hwmon0/pwm1_enable", "1\n");
        // A board chip: fan1 under its automatic control with limits, fan2 without a pwm beside it, fan3
        // unreadable.
        writeText(h + "hwmon1/name", "nct6798\n");
        writeText(h + "hwmon1/fan1_input", "812\n");
        writeText(h + "hwmon1/fan1_min", "300\n");
        writeText(h + "hwmon1/fan1_max", "2000\n");
        writeText(h + "hwmon1/pwm1_enable", "5\n");
        writeText(h + "hwmon1/pwm1", "77\n");
        writeText(h + "hwmon1/fan2_input", "0\n");
        writeText(h + "hwmon1/fan3_input", "garbage\n");
        writeText(h + "hwmon2/name", "acpitz\n");
        writeText(h + "hwmon2/temp1_input", "40000\n");
        // A driver registered the old way keeps its attributes on the device (applesmc without root).
        writeText(h + "hwmon3/device/name", "applesmc\n");
        writeText(h + "hwmon3/device/fan1_input", "1500\n");
        writeText(h + "hwmon3/device/fan1_output", "1500\n");
    }
    platform::SysfsFiles files() {
        auto f = platform::SysfsFiles::system();
        auto write = f.write;
        f.write = [this, write](const std::string& path, const std::string& text) {
            writes.emplace_back(path.substr(roots.sys.size()), text);
            return !refuseWrites && write(path, text);
        };
        return f;
    }

    testsupport::TempDir dir;
    platform::SensorRoots roots;
    std::vector<std::pair<std::string, std::string>> writes;
    bool refuseWrites = false;
};

TEST_F(FansOnHwmon, FansAcrossChipsWithTheKeysTheirDriversHave) {
    platform::LinuxSmc controller(roots, files());
    auto smc = SMC::init(controller);
    ASSERT_TRUE(smc);
    EXPECT_EQ(smc->number("FNum"), 5);
    const std::vector<FanInfo> expected{
        {0, 2950, 0, 0, 3000.0, true},
        {1, 812, 300, 2000, std::nullopt, false},
        {2, 0, 0, 0, std::nullopt, false},
        // fan 3 cannot be read and is skipped
        {4, 1500, 0, 0, std::nullopt, false},
    };
    EXPECT_EQ(smc->fans(), expected);
    // A mode only where a pwm stands beside the fan.
    EXPECT_TRUE(smc->read("F1Md"));
    EXPECT_FALSE(smc->read("F2Md"));
    EXPECT_FALSE(smc->read("F4Tg"));
    // The key list names every key, led by its own count.
    const auto keys = smc->keys();
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front(), "#KEY");
    EXPECT_EQ(smc->number("#KEY"), static_cast<double>(keys.size()));
    EXPECT_TRUE(writes.empty());
}

TEST_F(FansOnHwmon, OnlyTargetsInRpmAreWrittenAndARefusedWriteFailsAsTheControllersDoes) {
    platform::LinuxSmc controller(roots, files());
    auto engine = quietEngine(controller);

    EXPECT_EQ(engine->setManual(0, 3200.6), (Result{true, "fan 0: 3200 rpm"}));
    EXPECT_EQ(readText(roots.sys + "/class/hwmon/hwmon0/fan1_target"), "3200\n");

    // Neither a mode nor a duty cycle is made up: the chip's automatic fan stays as it is.
    EXPECT_EQ(engine->setManual(1, 1000), (Result{false, "manual mode refused for fan 1"}));
    EXPECT_EQ(engine->setAuto(0), (Result{false, "auto mode refused for fan 0"}));
    EXPECT_EQ(engine->setManual(2, 1000), (Result{false, "manual mode refused for fan 2"}));
    EXPECT_EQ(readText(roots.sys + "/class/hwmon/hwmon1/pwm1_enable"), "5\n");
    EXPECT_EQ(readText(roots.sys + "/class/hwmon/hwmon1/pwm1"), "77\n");
    EXPECT_EQ(readText(roots.sys + "/class/hwmon/hwmon0/pwm1_enable"), "1\n");
    for (const auto& [path, text] : writes) EXPECT_EQ(path, "/class/hwmon/hwmon0/fan1_target") << text;

    // The kernel refuses the write (no root): the target stays where it was and the engine says so.
    writes.clear();
    refuseWrites = true;
    EXPECT_EQ(engine->setManual(0, 2400), (Result{false, "target write failed for fan 0"}));
    EXPECT_EQ(writes.size(), 10u);
    EXPECT_EQ(readText(roots.sys + "/class/hwmon/hwmon0/fan1_target"), "3200\n");
}

TEST(FansOnLinux, AMachineWithoutFansOpensNothing) {
    testsupport::TempDir dir;
    platform::SensorRoots roots;
    roots.sys = dir.path() + "/sys";
    writeText(roots.sys + "/class/hwmon/hwmon0/name", "coretemp\n");
    writeText(roots.sys + "/class/hwmon/hwmon0/temp1_input", "50000\n");
    platform::LinuxSmc controller(roots);
    EXPECT_FALSE(SMC::init(controller));
    EXPECT_FALSE(SMC::init(*std::make_shared<platform::LinuxSmc>(platform::SensorRoots{dir.path() + "/none"})));
}

// The applesmc driver: the fixture tree holds its fan attributes, and this stand-in answers the key
// interface the way the driver does, one chosen key at a time.
class AppleSmcDriver {
public:
    struct Key {
        std::string name, type;
        std::string data;
    };

    AppleSmcDriver(std::string device, std::vector<Key> keys) : device_(std::move(device)), keys_(std::move(keys)) {
        writeText(device_ + "/key_count", std::to_string(keys_.size()) + "\n");
        writeText(device_ + "/key_at_index", "0\n");
    }

    bool refuseChoice = false;  // not root
    std::set<std::string> refusedWrites;
    int chosen = 0;

    platform::SysfsFiles files() {
        auto real = platform::SysfsFiles::system();
        platform::SysfsFiles f;
        f.read = [this, real](const std::string& path) -> std::optional<std::string> {
            const auto& k = keys_.at(static_cast<std::size_t>(index_));
            if (path == device_ + "/key_at_index_name") return k.name + "\n";
            if (path == device_ + "/key_at_index_type") return k.type + "\n";
            if (path == device_ + "/key_at_index_data_length") return std::to_string(k.data.size()) + "\n";
            if (path == device_ + "/key_at_index_data") return k.data;
            return real.read(path);
        };
        f.write = [this, real](const std::string& path, const std::string& text) {
            const std::string name = path.substr(device_.size() + 1);
            if (refusedWrites.count(name)) return false;
            if (name == "key_at_index") {
                const int index = std::stoi(text);
                if (refuseChoice || index < 0 || index >= static_cast<int>(keys_.size())) return false;
                index_ = index;
                ++chosen;
                return true;
            }
            if (name.starts_with("fan") && name.ends_with("_output")) {  // the driver writes the target as fpe2
                const int fan = std::stoi(name.substr(3)) - 1;
                const int raw = std::stoi(text) << 2;
                key("F" + std::to_string(fan) + "Tg").data = std::string{char(raw >> 8), char(raw & 0xFF)};
            }
            return real.write(path, text);
        };
        return f;
    }

    Key& key(const std::string& name) {
        for (auto& k : keys_)
            if (k.name == name) return k;
        throw std::out_of_range(name);
    }

private:
    std::string device_;
    std::vector<Key> keys_;
    int index_ = 0;
};

std::string fpe2(int rpm) { return {char((rpm << 2) >> 8), char((rpm << 2) & 0xFF)}; }

// The driver's device folder, as the platform bus lists it.
std::string platformDevice(const std::string& sys) {
    fs::create_directories(sys + "/devices/platform/applesmc.768");
    fs::create_directories(sys + "/bus/platform/devices");
    fs::create_directory_symlink("../../../devices/platform/applesmc.768", sys + "/bus/platform/devices/applesmc.768");
    return sys + "/bus/platform/devices/applesmc.768";
}

class FansOnAppleSmc : public ::testing::Test {
protected:
    FansOnAppleSmc()
        : device(platformDevice(dir.path() + "/sys")),
          driver(device, {{"#KEY", "ui32", std::string("\0\0\0\x09", 4)},
                          {"F0Ac", "fpe2", fpe2(1999)},
                          {"F0Mn", "fpe2", fpe2(1200)},
                          {"F0Mx", "fpe2", fpe2(6000)},
                          {"F0Tg", "fpe2", fpe2(2000)},
                          {"F1Ac", "fpe2", fpe2(1800)},
                          {"F1Md", "ui8 ", std::string("\0", 1)},
                          {"FNum", "ui8 ", "\x02"},
                          {"FS! ", "ui16", std::string("\0\0", 2)}}) {
        roots.sys = dir.path() + "/sys";
        for (const char* fan : {"fan1", "fan2"}) {
            writeText(device + "/" + fan + "_manual", "0\n");
            writeText(device + "/" + fan + "_output", "0\n");
        }
        // What hwmon offers without root: the same fans, old-style.
        writeText(roots.sys + "/class/hwmon/hwmon0/device/name", "applesmc\n");
        writeText(roots.sys + "/class/hwmon/hwmon0/device/fan1_input", "1999\n");
    }

    testsupport::TempDir dir;
    std::string device;
    AppleSmcDriver driver;
    platform::SensorRoots roots;
};

TEST_F(FansOnAppleSmc, EveryKeyOfTheControllerAndTheFans) {
    platform::LinuxSmc controller(roots, driver.files());
    auto smc = SMC::init(controller);
    ASSERT_TRUE(smc);
    EXPECT_EQ(smc->keys(), (std::vector<std::string>{"#KEY", "F0Ac", "F0Mn", "F0Mx", "F0Tg", "F1Ac", "F1Md", "FNum", "FS! "}));
    ASSERT_TRUE(smc->read("FS! "));
    EXPECT_EQ(smc->read("FS! ")->type, "ui16");
    EXPECT_EQ(smc->fans(), (std::vector<FanInfo>{{0, 1999, 1200, 6000, 2000.0, false}, {1, 1800, 0, 0, std::nullopt, false}}));
}

TEST_F(FansOnAppleSmc, TargetAndModeAreWrittenThroughTheFanAttributes) {
    platform::LinuxSmc controller(roots, driver.files());
    auto engine = quietEngine(controller);
    // Fan 0 has no mode key of its own: its mode is the driver's fan1_manual.
    EXPECT_EQ(engine->modeKey(0), "F0Md");
    EXPECT_EQ(engine->setManual(0, 3000.9), (Result{true, "fan 0: 3000 rpm"}));
    EXPECT_EQ(readText(device + "/fan1_manual"), "1\n");
    EXPECT_EQ(readText(device + "/fan1_output"), "3000\n");
    ASSERT_EQ(engine->fans().size(), 2u);
    EXPECT_EQ(engine->fans()[0].targetRPM, 3000);
    EXPECT_TRUE(engine->fans()[0].manual);
    EXPECT_EQ(engine->setAuto(0), (Result{true, "fan 0: auto"}));
    EXPECT_EQ(readText(device + "/fan1_manual"), "0\n");

    // A controller key of its own is read from the controller and written through the driver.
    auto smc = SMC::init(controller);
    EXPECT_TRUE(smc->writeNumber("F1Md", 1));
    EXPECT_EQ(readText(device + "/fan2_manual"), "1\n");
    // Nothing else is writable, and a write the kernel refuses fails.
    EXPECT_FALSE(smc->writeNumber("F0Mn", 1000));
    driver.refusedWrites.insert("fan1_output");
    EXPECT_FALSE(smc->writeNumber("F0Tg", 2500));
    EXPECT_EQ(smc->number("F0Tg"), 3000);
}

TEST_F(FansOnAppleSmc, WithoutRootTheFansOfHwmonAreRead) {
    driver.refuseChoice = true;
    platform::LinuxSmc controller(roots, driver.files());
    auto smc = SMC::init(controller);
    ASSERT_TRUE(smc);
    EXPECT_EQ(smc->fans(), (std::vector<FanInfo>{{0, 1999, 0, 0, std::nullopt, false}}));
    EXPECT_FALSE(smc->read("FS! "));
}

// Where this machine has fans, they read as lm-sensors reads them (speeds move between the two reads).
TEST(FansOnLinux, TheMachinesFansAgreeWithSensors) {
    platform::LinuxSmc controller;
    auto smc = SMC::init(controller);
    const auto fans = smc ? smc->fans() : std::vector<FanInfo>{};
    if (fans.empty()) GTEST_SKIP() << "this machine shows no fans in hwmon or applesmc";
    if (!fs::exists("/usr/bin/sensors")) GTEST_SKIP() << "sensors is not installed";
    auto run = support::spawn::run("/usr/bin/sensors", {"-u"}, std::chrono::seconds(20));
    ASSERT_TRUE(run.started && !run.timedOut);
    std::vector<double> theirs;
    std::istringstream lines(run.stdoutText);
    for (std::string line; std::getline(lines, line);) {
        auto colon = line.find(':');
        auto name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        if (colon != std::string::npos && name.starts_with("fan") && name.ends_with("_input"))
            theirs.push_back(std::stod(line.substr(colon + 1)));
    }
    ASSERT_GE(theirs.size(), fans.size());
    for (const auto& fan : fans) {
        const bool near = std::any_of(theirs.begin(), theirs.end(),
                                      [&](double rpm) { return std::abs(rpm - fan.rpm) <= std::max(150.0, rpm * 0.15); });
        EXPECT_TRUE(near) << "fan " << fan.id << " at " << fan.rpm << " rpm";
    }
}

}  // namespace
