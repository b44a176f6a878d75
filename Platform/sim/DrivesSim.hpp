#pragma once
// A simulated device registry with drives: the class lists of SimIoRegistry, plus a service plane of
// entries addressed by their "IORegistryEntryPath", NVMe logs and SCSI diagnostic pages by path.
// Every command sent to a SCSI device is recorded, and busy devices refuse exclusive access.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/SensorsSim.hpp"

namespace platform {

class SimDriveRegistry : public SimIoRegistry {
public:
    struct Page {
        std::vector<std::uint8_t> bytes;  // what arrives (cut to the allocation length)
        int code = 0;                     // non-zero: the call fails
        int status = 0;                   // non-zero: the task fails
    };

    // Entries of the service plane by path; `parentOf` links a path to the one above it, and the
    // children of an entry are the entries naming it as parent, in the order of `order`.
    std::map<std::string, nlohmann::json> entries;
    std::map<std::string, std::string> parentOf;
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::uint8_t>> nvmeLogs;
    std::map<std::string, std::map<std::uint8_t, Page>> scsiPages;
    std::set<std::string> busy;

    // Adds an entry (at the end of the order) under a parent path, or at the top with "".
    nlohmann::json& add(const std::string& path, const std::string& parentPath, nlohmann::json properties);

    std::vector<std::pair<std::string, std::array<std::uint8_t, 6>>> commands() const;
    int opens() const;

    std::optional<nlohmann::json> parent(const nlohmann::json& entry) override;
    std::optional<std::vector<nlohmann::json>> children(const nlohmann::json& entry) override;
    std::optional<std::vector<std::uint8_t>> nvmeSmartLog(const nlohmann::json& entry) override;
    std::unique_ptr<ScsiTaskDevice> openScsiTaskDevice(const nlohmann::json& entry) override;

private:
    friend class SimScsiTaskDevice;
    mutable std::mutex drivesMutex_;
    std::vector<std::pair<std::string, std::array<std::uint8_t, 6>>> commands_;
    int opens_ = 0;
};

}  // namespace platform
