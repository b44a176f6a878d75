#pragma once
// The device registry: the services of one class, each as its property dictionary with the registry's
// value types (integers, Booleans, texts, nested dictionaries). Callers check every type they read.
// Classes served: "AppleSmartBattery" (battery and charger properties), "IOBlockStorageDriver"
// ("Statistics" with "Bytes (Read)" and "Bytes (Write)"), "IOAccelerator" ("PerformanceStatistics" with
// "Device Utilization %"); for drive health "IOBlockStorageDevice" (NVMe drives with "NVMe SMART Capable",
// external disks with "Protocol Characteristics"), "IOSCSIPeripheralDeviceNub" (SCSI devices with
// "Peripheral Device Type") and "AppleDeviceManagementHIDEventService" ("Product", "BatteryPercent").
// Safe to call from many threads; nothing throws.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

// Exclusive access to one SCSI device, held until the object goes. Only RECEIVE DIAGNOSTIC RESULTS
// (0x1C) is ever sent: backends refuse any other command.
class ScsiTaskDevice {
public:
    struct Result {
        int code = -1;            // 0 when the command was carried out
        int status = -1;          // the task's status, 0 = good
        std::size_t realized = 0; // bytes that arrived
    };
    virtual ~ScsiTaskDevice() = default;
    // Data moves from the device into `buffer` (its size is the transfer count).
    virtual Result execute(const std::array<std::uint8_t, 6>& command, std::vector<std::uint8_t>& buffer,
                           unsigned timeoutMs) = 0;
};

class IoRegistry {
public:
    // An entry that others are reached from carries its registry path as text under this key.
    static constexpr const char* pathKey = "IORegistryEntryPath";

    virtual ~IoRegistry() = default;
    // The matching services in the registry's order; nothing when the matching itself failed.
    virtual std::optional<std::vector<nlohmann::json>> services(const std::string& className) = 0;

    // The entry above an entry in the service plane; nothing at the top or when it cannot be found.
    virtual std::optional<nlohmann::json> parent(const nlohmann::json&) { return std::nullopt; }
    // The entries directly below, in the registry's order; nothing when they cannot be listed.
    virtual std::optional<std::vector<nlohmann::json>> children(const nlohmann::json&) { return std::nullopt; }
    // The 512-byte NVMe SMART / Health Information log of a drive entry (Get Log Page 02h, all
    // namespaces); nothing when the drive cannot be asked (no privilege, no device, an error).
    virtual std::optional<std::vector<std::uint8_t>> nvmeSmartLog(const nlohmann::json&) { return std::nullopt; }
    // Exclusive access to the SCSI device of an entry; nullptr when it is busy or cannot be opened.
    virtual std::unique_ptr<ScsiTaskDevice> openScsiTaskDevice(const nlohmann::json&) { return nullptr; }

    // A property searched from an entry: the entry itself, then, with `parents`, the entries above it
    // one by one, or else, with `recursive`, the entries below it depth first.
    enum SearchOptions : unsigned { recursive = 1, parents = 2 };
    std::optional<nlohmann::json> search(const nlohmann::json& entry, const std::string& key, unsigned options,
                                         int depth = 0) {
        if (entry.is_object()) {
            auto it = entry.find(key);
            if (it != entry.end()) return *it;
        }
        if (!(options & recursive) || depth > 16) return std::nullopt;
        if (options & parents) {
            auto above = parent(entry);
            for (int steps = 0; above && steps < 64; ++steps) {
                auto it = above->find(key);
                if (above->is_object() && it != above->end()) return *it;
                above = parent(*above);
            }
            return std::nullopt;
        }
        if (auto below = children(entry))
            for (const auto& child : *below)
                if (auto found = search(child, key, options, depth + 1)) return found;
        return std::nullopt;
    }
};

// This machine's own device registry (sysfs on Linux), shared by every caller.
std::shared_ptr<IoRegistry> machineIoRegistry();

}  // namespace platform
