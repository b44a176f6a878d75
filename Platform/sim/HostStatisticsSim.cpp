/*
 * Looks up kernel values and volumes by exact key, with nullopt for a missing one.
 */
#include "sim/HostStatisticsSim.hpp"

#include <cstring>

namespace platform {

// Any size other than 4 stores 8 bytes. With size 4 the value is narrowed first, so copying its
// bytes gives the right number whatever the byte order.
void SimHostStatistics::setKernelInt(const std::string& name, std::int64_t value, int size) {
    if (size == 4) {
        auto v = static_cast<std::int32_t>(value);
        kernelValues[name] = std::string(reinterpret_cast<const char*>(&v), 4);
    } else {
        kernelValues[name] = std::string(reinterpret_cast<const char*>(&value), 8);
    }
}

std::optional<std::string> SimHostStatistics::kernelValue(const std::string& name) {
    auto it = kernelValues.find(name);
    if (it == kernelValues.end()) return std::nullopt;
    return it->second;
}

std::optional<VolumeInfo> SimHostStatistics::volumeAt(const std::string& path) {
    auto it = volumesByPath.find(path);
    if (it == volumesByPath.end()) return std::nullopt;
    return it->second;
}

}  // namespace platform
