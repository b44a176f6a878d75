// Paired devices on Linux: UPower's devices served by a fake UPower on a private bus, beside a fixture
// sysfs of the kernel's device power supplies.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "PrivateBus.hpp"
#include "Support/Spawn.hpp"
#include "TestSupport.hpp"
#include "linux/PairedDevicesLinux.hpp"

using platform::LinuxPairedDevices;
using platform::PairedDeviceBattery;

namespace paireddeviceslinuxtest {
namespace {

// Reads paired device batteries from a fake UPower and checks which devices are listed, under what
// name, kind and level. A reading asks enumerateDevices for object paths and then reads the
// properties of each path, which findDevice resolves and deviceProperty answers. The handlers and
// the tests share one UPower state and take its mutex around every access while the service runs.
// A test calls serve() before it reads, unless it wants a bus without UPower. The last test leaves
// the fake aside and compares the machine's own devices with the upower tool.
struct Device {
    std::string name;  // object path below /org/freedesktop/UPower/devices/
    std::string nativePath, vendor, model, serial;
    std::uint32_t type = 0;
    bool powerSupply = false;
    double percentage = 0;
};

struct UPower {
    // The handlers run while the test body is blocked inside batteries(), so a test must let go of
    // this lock before it asks for a reading, or the two would wait for each other.
    std::mutex mutex;
    std::vector<Device> devices;
    std::vector<std::string> vanished;  // listed, but gone when asked
    // An UPower that takes the device list call but never answers it, or reads each device slowly.
    bool answers = true;
    std::chrono::milliseconds delay{0};
    int calls = 0;  // device list calls taken
};

// userdata is the address of state that serve() registers, so the cast holds for the handlers
// registered there.
UPower& upower(void* userdata) { return *static_cast<UPower*>(userdata); }

constexpr const char* kDevices = "/org/freedesktop/UPower/devices";

int enumerateDevices(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& u = upower(userdata);
    std::lock_guard lock(u.mutex);
    ++u.calls;
    // Returning 1 tells sd-bus that the call is handled, and no reply is sent, so the caller waits
    // until its own time-out. Returning 0 would let sd-bus go on and answer with an error at once.
    if (!u.answers) return 1;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    // From here each step runs only if the one before succeeded, so r ends up as the first error.
    // The unref at the end runs either way.
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "o");
    for (const auto& d : u.devices)
        if (r >= 0) r = sd_bus_message_append_basic(reply, 'o', (std::string(kDevices) + "/" + d.name).c_str());
    // These paths are announced like the others but have no Device behind them, so reading their
    // properties fails. That is how a device unplugged between the two calls looks.
    for (const auto& name : u.vanished)
        if (r >= 0) r = sd_bus_message_append_basic(reply, 'o', (std::string(kDevices) + "/" + name).c_str());
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

// The caller must hold the mutex, and the pointer is good only until the devices vector changes.
const Device* deviceAt(UPower& u, const char* path) {
    for (const auto& d : u.devices)
        if (std::string(kDevices) + "/" + d.name == path) return &d;
    return nullptr;
}

int findDevice(sd_bus*, const char* path, const char*, void* userdata, void** found, sd_bus_error*) {
    auto& u = upower(userdata);
    std::lock_guard lock(u.mutex);
    // Zero tells sd-bus that no object lives at this path, and the caller gets an error.
    if (!deviceAt(u, path)) return 0;
    *found = userdata;
    // The object handed on is the whole state and not the device. deviceProperty looks the device
    // up again by path, so no pointer into the vector is kept once the lock is released.
    return 1;
}

int deviceProperty(sd_bus*, const char* path, const char*, const char* property, sd_bus_message* reply,
                   void* userdata, sd_bus_error* error) {
    auto& u = upower(userdata);
    std::lock_guard lock(u.mutex);
    const Device* d = deviceAt(u, path);
    // The lock was free between findDevice and this call, so the device may have been removed in
    // the meantime.
    if (!d) return sd_bus_error_set(error, "org.freedesktop.DBus.Error.UnknownObject", "gone");
    const std::string p = property;
    if (p == "NativePath") return sd_bus_message_append(reply, "s", d->nativePath.c_str());
    if (p == "Vendor") return sd_bus_message_append(reply, "s", d->vendor.c_str());
    if (p == "Model") return sd_bus_message_append(reply, "s", d->model.c_str());
    if (p == "Serial") return sd_bus_message_append(reply, "s", d->serial.c_str());
    if (p == "Type") return sd_bus_message_append(reply, "u", d->type);
    // sd-bus takes a "b" argument as an int.
    if (p == "PowerSupply") return sd_bus_message_append(reply, "b", int(d->powerSupply));
    if (p == "Percentage") {
        // One slow property is enough: reading all properties of a device then costs one delay.
        // The sleep holds the mutex, so the delays of several devices add up even if they are
        // asked for together.
        std::this_thread::sleep_for(u.delay);
        return sd_bus_message_append(reply, "d", d->percentage);
    }
    if (p == "UpdateTime") return sd_bus_message_append(reply, "t", std::uint64_t(1'700'000'000));
    // Reached for State. A new property needs a branch above, or it would be answered here with an
    // unsigned 0.
    return sd_bus_message_append(reply, "u", 0u);  // State
}

const sd_bus_vtable managerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("EnumerateDevices", "", "ao", enumerateDevices, 0),
    SD_BUS_VTABLE_END,
};

// The type given for each property has to match what deviceProperty appends for that name.
const sd_bus_vtable deviceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("NativePath", "s", deviceProperty, 0, 0),
    SD_BUS_PROPERTY("Vendor", "s", deviceProperty, 0, 0),
    SD_BUS_PROPERTY("Model", "s", deviceProperty, 0, 0),
    SD_BUS_PROPERTY("Serial", "s", deviceProperty, 0, 0),
    SD_BUS_PROPERTY("UpdateTime", "t", deviceProperty, 0, 0),
    SD_BUS_PROPERTY("Type", "u", deviceProperty, 0, 0),
    SD_BUS_PROPERTY("PowerSupply", "b", deviceProperty, 0, 0),
    SD_BUS_PROPERTY("Percentage", "d", deviceProperty, 0, 0),
    SD_BUS_PROPERTY("State", "u", deviceProperty, 0, 0),
    SD_BUS_VTABLE_END,
};

class PairedDevicesLinuxTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running without a bus.
        ASSERT_TRUE(bus.running()) << "dbus-daemon (scripts/deps) did not start";
        roots.sys = dir.path() + "/sys";
    }
    // Not part of SetUp, so a test can also run on a bus where nobody owns the UPower name.
    void serve() {
        service = std::make_unique<testsupport::FakeService>(bus.address(), "org.freedesktop.UPower", [this](sd_bus* b) {
            sd_bus_add_object_vtable(b, nullptr, "/org/freedesktop/UPower", "org.freedesktop.UPower", managerVtable,
                                     &state);
            // A fallback table answers for every path below kDevices, with findDevice deciding
            // which exist. Tests can thus change the device list without registering objects.
            sd_bus_add_fallback_vtable(b, nullptr, kDevices, "org.freedesktop.UPower.Device", deviceVtable, findDevice,
                                       &state);
        });
        ASSERT_TRUE(service->serving());
    }
    // A kernel power supply of device scope, as the registry's HID battery services list it.
    void supply(const std::string& name, const std::string& model, const std::string& capacity,
                const std::string& serial) {
        const std::string f = roots.sys + "/class/power_supply/" + name;
        testsupport::writeText(f + "/type", "Battery\n");
        testsupport::writeText(f + "/scope", "Device\n");
        testsupport::writeText(f + "/model_name", model + "\n");
        // An empty capacity or serial leaves the file out, as for a supply that does not report
        // it.
        if (!capacity.empty()) testsupport::writeText(f + "/capacity", capacity + "\n");
        if (!serial.empty()) testsupport::writeText(f + "/serial_number", serial + "\n");
    }

    testsupport::TempDir dir;
    testsupport::PrivateBus bus;
    testsupport::RestClock restClock;
    UPower state;
    // Declared after bus and state, so it is destroyed before them and no handler is left using a
    // dead state.
    std::unique_ptr<testsupport::FakeService> service;
    platform::SensorRoots roots;
};

}  // namespace

TEST_F(PairedDevicesLinuxTest, UPowerDevicesBesideTheKernelsOwn) {
    supply("hidpp_battery_0", "MX Master 3", "55", "");
    supply("hid-aa:bb:cc:dd:ee:ff-battery", "Keys K380", "70", "aa:bb:cc:dd:ee:ff");
    supply("hid-11:22:33:44:55:66-battery", "Pad", "", "11:22:33:44:55:66");  // no level: not listed there
    serve();
    {
        std::lock_guard lock(state.mutex);
        // The sixth field is UPower's device type and the seventh says whether the device powers
        // the machine, which rules out the first three. The kernel's own are matched by the last
        // part of a sysfs path, or by a serial compared without regard to case: AA:BB:CC:DD:EE:FF
        // is the supply written above in small letters.
        state.devices = {
            {"battery_BAT0", "BAT0", "SMP", "5B10W13930", "", 2, true, 80},
            {"line_power_AC", "AC", "", "", "", 1, true, 0},
            {"ups_hiddev0", "hiddev0", "APC", "Back-UPS", "", 3, true, 100},
            // The kernel's supplies again: by native path (alone or as the sysfs path) and by serial.
            {"mouse_hidpp_battery_0", "hidpp_battery_0", "Logitech", "MX Master 3", "", 5, false, 55},
            {"keyboard_dev_AA", "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF", "", "Keys K380", "AA:BB:CC:DD:EE:FF", 6,
             false, 70},
            {"mouse_sysfs", "/sys/devices/pci0000:00/usb1/1-2/power_supply/hidpp_battery_0", "", "MX (2)", "", 5,
             false, 54},
            // Listed by the kernel without a level, so UPower's is the only one.
            {"touchpad_dev_11", "/org/bluez/hci0/dev_11_22_33_44_55_66", "", "Pad", "11:22:33:44:55:66", 14, false,
             33},
            {"headset_dev_01", "/org/bluez/hci0/dev_01", "", "WH-1000XM4", "01:01:01:01:01:01", 17, false, 57.6},
            {"gaming_input_dev_02", "/org/bluez/hci0/dev_02", "Sony", "", "", 12, false, 40},
            {"phone_dev_03", "/org/bluez/hci0/dev_03", "", "", "", 8, false, 90},              // no name
            {"mouse_dev_04", "/org/bluez/hci0/dev_04", "", "Broken", "", 5, false, 250},       // no sane level
            {"speakers_dev_05", "/org/bluez/hci0/dev_05", "", "Boom", "", 18, false, 0},
        };
        // One device that fails to answer must not cost the reading the others.
        state.vanished = {"mouse_dev_gone"};
    }
    auto list = LinuxPairedDevices(roots).batteries();
    ASSERT_TRUE(list);
    // The order is UPower's. 57.6 is rounded to 58, an empty model falls back to the vendor
    // "Sony", and 0 is a valid level, while 250 drops the device.
    const std::vector<PairedDeviceBattery> expected{
        {"Pad", "trackpad", 33, {}, {}, {}},
        {"WH-1000XM4", "headset", 58, {}, {}, {}},
        {"Sony", "gaming input", 40, {}, {}, {}},
        {"Boom", "speaker", 0, {}, {}, {}},
    };
    EXPECT_EQ(*list, expected);
}

TEST_F(PairedDevicesLinuxTest, NoUPowerOrNoBusListsNone) {
    // The private bus is up but has no UPower service on it. Below, the address points at a socket
    // that does not exist, so there is no bus at all.
    auto list = LinuxPairedDevices(roots).batteries();
    ASSERT_TRUE(list);  // Linux has no other source to fall back to
    EXPECT_TRUE(list->empty());

    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.path() + "/missing").c_str(), 1);
    list = platform::machinePairedDevices()->batteries();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
}

// An UPower that never answers costs the first reading one time-out; the next ones list nothing at once,
// as with no bus, without asking it again.
TEST_F(PairedDevicesLinuxTest, AnUPowerThatNeverAnswersCostsOneTimeOut) {
    serve();
    {
        std::lock_guard lock(state.mutex);
        state.devices = {{"headset_dev_01", "/org/bluez/hci0/dev_01", "", "WH-1000XM4", "", 17, false, 57}};
        state.answers = false;
    }
    // One object serves all three readings, so what the first learns about the time-out can count
    // for the next two.
    LinuxPairedDevices devices(roots);
    const auto start = std::chrono::steady_clock::now();
    auto list = devices.batteries();
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    list = devices.batteries();
    const auto second = std::chrono::steady_clock::now();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    // Wide enough for a slow machine; it shows that the wait ends, not how long it is. The 500 ms
    // below is the tight bound, as no time-out fits into it.
    EXPECT_LT(first - start, std::chrono::seconds(15));
    EXPECT_LT(second - first, std::chrono::milliseconds(500));
    {
        std::lock_guard lock(state.mutex);
        // The quick second reading did not reach UPower at all, so the count stays at one.
        EXPECT_EQ(state.calls, 1);
        // UPower is well again from here, so only the rest period still keeps a reading from
        // asking. Moving the test clock by 30 seconds ends it without a real wait.
        state.answers = true;
    }
    // Asked again once the rest is over.
    restClock.advance(std::chrono::seconds(30));
    list = devices.batteries();
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<PairedDeviceBattery>{{"WH-1000XM4", "headset", 57, {}, {}, {}}}));
}

// Each device read within the second, but not all of them: the reading lists none rather than some.
TEST_F(PairedDevicesLinuxTest, OneSecondForAllDevicesOfAReading) {
    serve();
    {
        std::lock_guard lock(state.mutex);
        for (const char* name : {"dev_01", "dev_02", "dev_03"})
            state.devices.push_back({name, std::string("/org/bluez/hci0/") + name, "", name, "", 17, false, 50});
        // Three devices at 400 ms need 1200 ms. Each stays below the second and two would fit with
        // 800 ms, so the limit has to cover the reading as a whole.
        state.delay = std::chrono::milliseconds(400);
    }
    auto list = LinuxPairedDevices(roots).batteries();
    ASSERT_TRUE(list);
    // The devices read in time are dropped too, and the result is an empty list and not a missing
    // one.
    EXPECT_TRUE(list->empty());
}

// Where the machine runs UPower, each device we list is one that `upower -d` shows with that model (or vendor) and
// about that percentage, and not one that powers the machine. Skipped elsewhere: the fake is the coverage.
TEST(PairedDevicesLinuxMachine, AgreesWithUPowerItself) {
    const std::string tool = "/usr/bin/upower";
    if (::access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "UPower is not installed on this machine";
    // With another bus set, the list would not come from the machine's own UPower.
    if (const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); address && *address)
        GTEST_SKIP() << "the system bus is redirected";
    auto shown = support::spawn::run(tool, {"-d"}, std::chrono::seconds(20));
    // Also skips when the tool runs but prints no device, since there would be nothing to compare
    // with.
    if (!shown.ok() || shown.stdoutText.find("native-path:") == std::string::npos)
        GTEST_SKIP() << "UPower is not running on this machine";
    auto list = platform::machinePairedDevices()->batteries();
    ASSERT_TRUE(list);
    // upower -d: one block per device, "Device: <path>" and then "  key:   value" lines.
    struct Shown {
        std::string model, vendor;
        std::optional<double> percentage;
        bool powerSupply = false;
    };
    std::vector<Shown> devices;
    std::istringstream lines(shown.stdoutText);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Device: ", 0) == 0) devices.emplace_back();
        // Skips whatever comes before the first device, where back() would have no element to
        // return.
        if (devices.empty()) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // A colon was found, so the line has a character that is not a space and the first
        // position is valid.
        const auto key = line.substr(line.find_first_not_of(' '), colon - line.find_first_not_of(' '));
        const auto valueAt = line.find_first_not_of(' ', colon + 1);
        const std::string value = valueAt == std::string::npos ? "" : line.substr(valueAt);
        // The first value in a block wins, so a later line with the same key cannot replace it.
        if (key == "model" && devices.back().model.empty()) devices.back().model = value;
        if (key == "vendor" && devices.back().vendor.empty()) devices.back().vendor = value;
        if (key == "power supply") devices.back().powerSupply = value == "yes";
        // atof stops at the percent sign, so "57%" gives 57.
        if (key == "percentage" && !devices.back().percentage) devices.back().percentage = std::atof(value.c_str());
    }
    for (const auto& b : *list) {
        const bool found = std::any_of(devices.begin(), devices.end(), [&](const Shown& d) {
            // The vendor counts only where the model is empty, the same rule by which a device
            // gets its name. Two points of difference are allowed, because our level is rounded
            // and may have moved between the two readings.
            return (d.model == b.name || (d.model.empty() && d.vendor == b.name)) && !d.powerSupply && d.percentage && b.percent &&
                   std::abs(*d.percentage - double(*b.percent)) <= 2;
        });
        EXPECT_TRUE(found) << b.name << "\n" << shown.stdoutText;
    }
}
}  // namespace paireddeviceslinuxtest
