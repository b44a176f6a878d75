/*
 * Lists external USB disks by name, filtering the registry's block storage devices by how they are
 * connected and leaving out SMART capable NVMe drives. A name is put together from vendor and
 * product, then dropped if it is empty, excluded or already listed. The result keeps registry
 * order and is empty when the services cannot be read.
 */
#include "MiratCore/Sensors/ExternalDisks.hpp"

#include <algorithm>
#include <optional>

#include "MiratCore/Sensors/DriveHealth.hpp"
#include "MiratCore/Sensors/SensorSources.hpp"

namespace mirat {

namespace ExternalDisks {

std::vector<std::string> usbNames(const std::set<std::string>& excluded) {
    std::vector<std::string> out;
    auto devices = SensorSources::ioRegistry()->services("IOBlockStorageDevice");
    if (!devices) return out;
    auto text = [](const nlohmann::json& dict, const char* key) -> std::optional<std::string> {
        if (!dict.is_object()) return std::nullopt;
        auto it = dict.find(key);
        if (it == dict.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    for (const auto& d : *devices) {
        if (!d.is_object()) continue;
        auto protocol = d.find("Protocol Characteristics");
        if (protocol == d.end()) continue;
        // The comparison is between optionals, so a missing or non-text property rejects the
        // device just as a different value does.
        if (text(*protocol, "Physical Interconnect Location") != std::optional<std::string>("External") ||
            text(*protocol, "Physical Interconnect") != std::optional<std::string>("USB"))
            continue;
        // `DriveHealth::all` looks after drives with this flag.
        if (auto nvme = d.find("NVMe SMART Capable"); nvme != d.end() && nvme->is_boolean() && nvme->get<bool>()) continue;
        std::string name;
        if (auto characteristics = d.find("Device Characteristics"); characteristics != d.end()) {
            // Blank parts are skipped, so a name has no stray space. Entries in `excluded` must
            // have this same form, trimmed and joined by one space, to match.
            for (const char* key : {"Vendor Name", "Product Name"}) {
                auto part = text(*characteristics, key);
                if (!part) continue;
                auto trimmed = trimBlanks(*part);
                if (trimmed.empty()) continue;
                if (!name.empty()) name += ' ';
                name += trimmed;
            }
        }
        if (name.empty() || excluded.count(name) || std::find(out.begin(), out.end(), name) != out.end()) continue;
        out.push_back(name);
    }
    return out;
}

}  // namespace ExternalDisks

}  // namespace mirat
