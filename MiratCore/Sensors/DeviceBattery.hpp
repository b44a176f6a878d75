#pragma once
// Batteries of connected devices: the registry's HID battery services first, then what the Bluetooth
// list adds (earbuds and their case, headsets). The Bluetooth list comes from the paired-devices source
// where the machine has one (UPower on Linux), else from the report of system_profiler.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support/Json.hpp"

namespace mirat {

struct DeviceBattery {
    std::string name;
    std::string kind;  // "keyboard", "trackpad", "mouse", "headphones" or "other"
    std::optional<std::int64_t> percent;
    std::optional<std::int64_t> left;
    std::optional<std::int64_t> right;
    std::optional<std::int64_t> caseLevel;

    bool operator==(const DeviceBattery&) const = default;

    std::string id() const { return name + kind; }
    // The smallest of percent, left and right; the case never counts.
    std::optional<std::int64_t> lowest() const;

    // Blocks while the paired-devices source answers (each of its calls bounded by its own time-out) or
    // system_profiler runs (at most toolLimitSeconds()).
    static std::vector<DeviceBattery> all();
    static std::vector<DeviceBattery> hid();
    static std::vector<DeviceBattery> bluetooth(std::string_view report);
    static std::string kindOf(std::string_view minorType);
    static std::optional<std::int64_t> level(std::string_view text);
    // The tool's standard output when it exits with status 0 within the limit; nothing otherwise.
    static std::optional<std::string> runTool(const std::string& path, const std::vector<std::string>& args,
                                              double limitSeconds);

    // The limit for system_profiler (10 s); tests shorten it. 0 restores it.
    static double toolLimitSeconds();
    static void setToolLimitSeconds(double seconds);
};

void to_json(nlohmann::json& j, const DeviceBattery& b);
void from_json(const nlohmann::json& j, DeviceBattery& b);

}  // namespace mirat
