#pragma once
// The system's list of power sources, each described by a dictionary with the system's keys and
// value types: "Type" ("InternalBattery", "UPS", …), "Is Present", "Current Capacity", "Max Capacity",
// "Name", "Power Source State" ("AC Power", "Battery Power"), "Is Charging", "Time to Empty" (minutes).
// Safe to call from many threads; nothing throws.
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

class PowerSources {
public:
    virtual ~PowerSources() = default;
    // The descriptions in the system's order; nothing when the list cannot be read. Elements are
    // usually objects, but callers check.
    virtual std::optional<std::vector<nlohmann::json>> descriptions() = 0;
};

// This machine's own power sources (/sys/class/power_supply on Linux), shared by every caller.
std::shared_ptr<PowerSources> machinePowerSources();

}  // namespace platform
