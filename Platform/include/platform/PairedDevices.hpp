#pragma once
// Batteries of the devices paired with the machine or plugged into it (headsets, mice, keyboards, game
// controllers) as a system service reports them, beside the registry's HID battery services: the
// Bluetooth half of the device-battery list. Safe to call from many threads; nothing throws.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct PairedDeviceBattery {
    std::string name;
    // The device's kind in the Bluetooth report's words: "mouse", "keyboard", "trackpad", "headset",
    // "headphones", "speaker", or another text (or none) for any other device.
    std::string minorType;
    std::optional<std::int64_t> percent;
    std::optional<std::int64_t> left;
    std::optional<std::int64_t> right;
    std::optional<std::int64_t> caseLevel;
    bool operator==(const PairedDeviceBattery&) const = default;
};

class PairedDevices {
public:
    virtual ~PairedDevices() = default;
    // The devices in the service's order, leaving out those the HID services already list. Nothing
    // when the machine has no such service of its own, so that callers ask the Bluetooth report tool;
    // an empty list when the service is there but not running.
    virtual std::optional<std::vector<PairedDeviceBattery>> batteries() = 0;
};

// The machine's own source: UPower's devices on Linux.
std::shared_ptr<PairedDevices> machinePairedDevices();

}  // namespace platform
