#pragma once
// Temperature sensors of the HID event system: one entry per sensor service, in the system's order;
// and the Power Devices with their element values. Safe to call from many threads; nothing throws.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct HidTemperatureService {
    std::optional<std::string> product;  // the service's product name; absent when it has none
    std::optional<double> celsius;       // its current temperature event; absent when it has none
};

// Power Devices (usage page 0x84, a UPS on USB): one element of a device's reports with its value now.
struct HidPowerElement {
    std::uint32_t usagePage = 0;
    std::uint32_t usage = 0;
    std::uint32_t collection = 0;     // usage of the parent collection; 0 without one
    bool feature = false;             // a feature element; else an input element
    std::uint32_t unitExponent = 0;   // as the descriptor gives it
    std::optional<std::int64_t> value;  // absent when its report could not be read
};

struct HidPowerDevice {
    std::string location;  // orders the devices; stable from one read to the next
    std::vector<HidPowerElement> elements;  // in the device's order
};

class Hid {
public:
    virtual ~Hid() = default;
    // Whether the event system can be reached at all; asked once per process.
    virtual bool available() = 0;
    // The services now; nothing when no client could be made or the list cannot be read.
    virtual std::optional<std::vector<HidTemperatureService>> temperatureServices() = 0;
    // The Power Devices now, each with the elements of the given usages (page 0x84; an empty list means
    // all) and their values; reports holding none of them are not asked for. Nothing when the devices cannot be listed. May
    // block while a device answers slowly.
    virtual std::optional<std::vector<HidPowerDevice>> powerDevices(const std::vector<std::uint32_t>& usages) {
        (void)usages;
        return std::nullopt;
    }
};

// This machine's own HID temperature sensors, shared by every caller.
std::shared_ptr<Hid> machineHid();

}  // namespace platform
