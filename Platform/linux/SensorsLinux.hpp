#pragma once
// Sensor hardware on Linux:
//  - the controller's fan keys (SmcLinux.cpp): on a Mac, applesmc's own key list; elsewhere the fans of
//    hwmon; a machine with neither opens nothing;
//  - temperatures from /sys/class/hwmon temp*_input (millidegrees), each named "<chip> <label>" with the
//    label from temp*_label, else "temp<N>". A power supply's chip carries "battery" in its name and a
//    graphics chip (amdgpu, nouveau, radeon) carries "GPU", as such sensors are named on a
//    Mac. The CPU package sensors (coretemp "Package id N"; "Tdie" of k10temp and zenpower, or "Tctl"
//    on a chip without "Tdie", since Tctl may carry a fixed offset; the cpu_thermal zone) are named
//    "<chip> tdie<N>", which is how the package sensors of a Mac read;
//  - power sources from /sys/class/power_supply: a Battery (scope not Device) is the internal battery, a
//    UPS the UPS; "Max Capacity" is 100 over `capacity`; the battery runs on "AC Power" when a Mains or
//    USB supply is online (without such supplies, when its own status is not Discharging); a UPS from
//    its own status; "Time to Empty" in minutes from time_to_empty_now;
//  - the registry: "AppleSmartBattery" from the internal battery (cycle count, full and design capacity
//    from one energy_* or charge_* family, temperature in hundredths of a degree, whether a mains supply
//    is online and, where a mains supply reports power_now, the power coming in), "IOBlockStorageDriver"
//    from /proc/diskstats for whole disks (no partitions, loop, ram, zram, dm or md devices; 512-byte
//    sectors), "IOAccelerator" from the drm cards' gpu_busy_percent;
//  - drives (DrivesLinux.cpp): "IOBlockStorageDevice" from /sys/class/nvme (NVMe controllers, their
//    log by the admin Get Log Page ioctl) and /sys/block/sd* below a USB device, "IOSCSIPeripheralDeviceNub"
//    from /sys/bus/scsi/devices (read by SG_IO on the device's sg node, opened exclusively), and
//    "AppleDeviceManagementHIDEventService" from power supplies of scope Device.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "platform/Hid.hpp"
#include "platform/IoRegistry.hpp"
#include "platform/PowerSources.hpp"
#include "platform/Smc.hpp"

namespace platform {

struct SensorRoots {
    std::string sys = "/sys";
    std::string proc = "/proc";
    std::string dev = "/dev";
};

// The calls that reach a device, so that tests answer them without one.
struct DeviceCalls {
    std::function<int(const std::string& path, int flags)> open;
    std::function<int(int fd, unsigned long request, void* argument)> ioctl;
    std::function<void(int fd)> close;
    static DeviceCalls system();
};

// Reads and writes of sysfs attributes, so that tests can stand in for a driver that keeps state
// between them (applesmc's chosen key) and for a write the kernel refuses.
struct SysfsFiles {
    // The attribute's bytes (binary ones too); nothing when it cannot be read.
    std::function<std::optional<std::string>(const std::string& path)> read;
    // True when the whole text was written.
    std::function<bool(const std::string& path, const std::string& text)> write;
    static SysfsFiles system();
};

// The controller on Linux, answering the requests of the parameter record:
//  - on a Mac with the applesmc driver, every key through its key interface (key_count, key_at_index and
//    the key_at_index_* attributes; choosing a key needs root, without it the hwmon fans below are read).
//    A fan's target ("F<n>Tg") and mode ("F<n>Md") are written through fan<n+1>_output and
//    fan<n+1>_manual, the only writes the driver offers; a controller without "F<n>Md" keys (older Macs
//    keep the modes in one bit mask) gets them from fan<n+1>_manual;
//  - elsewhere the fans of hwmon, numbered from 0 across the chips in order, at most ten (the keys
//    have room for one digit): "FNum", "F<n>Ac", "F<n>Mn" and "F<n>Mx" from fan*_input, _min and
//    _max (a fan that takes a target gets its minimum only with a maximum, since the fan engine bounds
//    targets by the two), "F<n>Tg" only where the driver has fan*_target, "F<n>Md" (1 = manual) only where
//    pwm<k>_enable stands beside fan<k>_input. Only the target is written, in rpm: a mode or a duty
//    cycle would be a guess at the chip's own numbering.
// A write the kernel refuses sets the record's result byte, as the controller does.
class LinuxSmc : public Smc {
public:
    explicit LinuxSmc(SensorRoots roots = {}, SysfsFiles files = SysfsFiles::system());
    std::unique_ptr<SmcConnection> open() override;

private:
    SensorRoots roots_;
    SysfsFiles files_;
};

class LinuxHid : public Hid {
public:
    explicit LinuxHid(SensorRoots roots = {});
    bool available() override { return true; }
    std::optional<std::vector<HidTemperatureService>> temperatureServices() override;
    // Power Devices through hidraw (HidPowerLinux.cpp).
    std::optional<std::vector<HidPowerDevice>> powerDevices(const std::vector<std::uint32_t>& usages) override;

private:
    struct Input {
        std::string path;  // temp*_input
        std::string name;
    };
    // Chips and labels are read again only when the set of chips changed; readings are taken anew.
    std::vector<Input> inputs();

    SensorRoots roots_;
    std::mutex mutex_;
    bool built_ = false;
    std::vector<std::pair<std::uint64_t, std::string>> chips_;
    std::vector<Input> inputs_;
};

class LinuxPowerSources : public PowerSources {
public:
    explicit LinuxPowerSources(SensorRoots roots = {});
    std::optional<std::vector<nlohmann::json>> descriptions() override;

private:
    SensorRoots roots_;
};

class LinuxIoRegistry : public IoRegistry {
public:
    explicit LinuxIoRegistry(SensorRoots roots = {});
    std::optional<std::vector<nlohmann::json>> services(const std::string& className) override;
    std::optional<nlohmann::json> parent(const nlohmann::json& entry) override;
    std::optional<std::vector<nlohmann::json>> children(const nlohmann::json& entry) override;
    std::optional<std::vector<std::uint8_t>> nvmeSmartLog(const nlohmann::json& entry) override;
    std::unique_ptr<ScsiTaskDevice> openScsiTaskDevice(const nlohmann::json& entry) override;
    void setDeviceCalls(DeviceCalls calls) { calls_ = std::move(calls); }

private:
    std::vector<nlohmann::json> blockStorageDevices();
    std::vector<nlohmann::json> scsiNubs();
    std::vector<nlohmann::json> deviceBatteries();
    nlohmann::json entryAt(const std::string& path);

    DeviceCalls calls_ = DeviceCalls::system();
    std::vector<nlohmann::json> battery();
    std::vector<nlohmann::json> blockStorage();
    std::vector<nlohmann::json> accelerators();

    SensorRoots roots_;
};

}  // namespace platform
