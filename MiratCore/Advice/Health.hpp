#pragma once
// A score from 0 to 100 for one sample of the machine, with the deductions that explain it, each with
// its reason in English, Russian and Hebrew. A pure function of its inputs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MiratCore/Advice/LongCPUWatch.hpp"
#include "MiratCore/Advice/ZombieReport.hpp"
#include "MiratCore/Processes/SystemMetrics.hpp"
#include "MiratCore/Sensors/SensorReport.hpp"
#include "Support/Json.hpp"

namespace mirat {

struct Health {
    struct Deduction {
        std::int64_t points = 0;
        std::string reason;
        std::string reasonRu;
        std::optional<std::string> reasonHe;  // always filled by compute(); older records lack it

        bool operator==(const Deduction&) const = default;
    };

    std::int64_t score = 100;
    std::vector<Deduction> deductions;  // most points first; equal points in rule order

    static Health compute(const SystemMetrics& metrics, std::int64_t hungCount, const std::optional<SensorReport>& sensors,
                          const std::optional<ZombieReport>& zombies, const std::vector<LongCPUProcess>& longCPU);

    bool operator==(const Health&) const = default;
};

void to_json(nlohmann::json& j, const Health::Deduction& d);
void from_json(const nlohmann::json& j, Health::Deduction& d);
void to_json(nlohmann::json& j, const Health& h);
void from_json(const nlohmann::json& j, Health& h);

}  // namespace mirat
