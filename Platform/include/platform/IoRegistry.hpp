#pragma once
// The device registry: the services of one class, each as its property dictionary with the registry's
// value types (integers, Booleans, texts, nested dictionaries). Callers check every type they read.
// Classes served: "AppleSmartBattery" (battery and charger properties), "IOBlockStorageDriver"
// ("Statistics" with "Bytes (Read)" and "Bytes (Write)"), "IOAccelerator" ("PerformanceStatistics" with
// "Device Utilization %"). Safe to call from many threads; nothing throws.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

class IoRegistry {
public:
    virtual ~IoRegistry() = default;
    // The matching services in the registry's order; nothing when the matching itself failed.
    virtual std::optional<std::vector<nlohmann::json>> services(const std::string& className) = 0;
};

}  // namespace platform
