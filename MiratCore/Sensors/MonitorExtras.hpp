#pragma once
// The slower readings of a machine, taken less often than the main sample and gathered by the
// caller: NVMe drive health, device batteries, latency, the public address and external disks.
#include <optional>
#include <string>
#include <vector>

#include "MiratCore/Sensors/DeviceBattery.hpp"
#include "MiratCore/Sensors/DriveHealth.hpp"
#include "MiratCore/Sensors/HDDHealth.hpp"
#include "MiratCore/Sensors/Latency.hpp"
#include "MiratCore/Sensors/PublicAddress.hpp"

namespace mirat {

struct MonitorExtras {
    std::optional<std::vector<DriveHealth>> drives;
    std::optional<std::vector<DeviceBattery>> devices;
    std::optional<Latency> latency;
    std::optional<PublicAddress> publicAddress;
    std::optional<std::vector<HDDHealth>> hdds;
    std::optional<std::vector<std::string>> hddsWaiting;
    std::optional<std::vector<std::string>> noSMART;

    MonitorExtras() = default;
    // hddsWaiting is set through its field afterwards.
    MonitorExtras(std::optional<std::vector<DriveHealth>> drives, std::optional<std::vector<DeviceBattery>> devices,
                  std::optional<Latency> latency, std::optional<PublicAddress> publicAddress,
                  std::optional<std::vector<HDDHealth>> hdds, std::optional<std::vector<std::string>> noSMART)
        : drives(std::move(drives)), devices(std::move(devices)), latency(std::move(latency)),
          publicAddress(std::move(publicAddress)), hdds(std::move(hdds)), noSMART(std::move(noSMART)) {}

    bool operator==(const MonitorExtras&) const = default;
};

void to_json(nlohmann::json& j, const MonitorExtras& e);
void from_json(const nlohmann::json& j, MonitorExtras& e);

}  // namespace mirat
