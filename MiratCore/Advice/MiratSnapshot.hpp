#pragma once
// Everything one sample of the machine holds; the record behind status.json. Five fields are always
// there; the other five may be missing from a stored file and are then absent, never null.
#include <optional>
#include <vector>

#include "MiratCore/Advice/Assessment.hpp"
#include "MiratCore/Advice/Health.hpp"
#include "MiratCore/Advice/LongCPUWatch.hpp"
#include "MiratCore/Advice/ZombieReport.hpp"
#include "MiratCore/Processes/ProcessSample.hpp"
#include "MiratCore/Processes/SystemMetrics.hpp"
#include "MiratCore/Sensors/MonitorExtras.hpp"
#include "MiratCore/Sensors/SensorReport.hpp"
#include "Support/Json.hpp"

namespace mirat {

struct MiratSnapshot {
    SystemMetrics metrics;
    Assessment assessment;
    std::vector<ProcessSample> processes;  // descending share of the machine
    std::vector<AppGroup> apps;
    std::vector<ProcessSample> aiTasks;
    std::optional<SensorReport> sensors;
    std::optional<Health> health;
    std::optional<ZombieReport> zombies;
    std::optional<std::vector<LongCPUProcess>> longCPU;
    std::optional<MonitorExtras> extras;

    bool operator==(const MiratSnapshot&) const = default;
};

void to_json(nlohmann::json& j, const MiratSnapshot& s);
// Fails as a whole when one of the five required keys is missing or malformed; unknown keys are ignored.
void from_json(const nlohmann::json& j, MiratSnapshot& s);

}  // namespace mirat
