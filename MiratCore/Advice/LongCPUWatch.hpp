#pragma once
// Follows, from sample to sample, every process that keeps a core busy (80 % or more) and reports
// those that have done so for five minutes. Short dips of up to 15 s keep a process's track; a process
// missing from a sample loses it. Owned by the sampler; nothing is stored.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MiratCore/Processes/ProcessCategory.hpp"
#include "MiratCore/Processes/ProcessSample.hpp"
#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace mirat {

struct LongCPUProcess {
    std::int32_t pid = 0;
    std::string name;
    ProcessCategory category = ProcessCategory::system;
    std::optional<std::string> appName;
    std::optional<std::int32_t> agentPid;
    bool orphaned = false;
    double averageCPU = 0;  // percent of one core, over the busy samples, to 0.1
    std::int64_t minutes = 0;  // since first seen busy

    bool operator==(const LongCPUProcess&) const = default;
};
void to_json(nlohmann::json& j, const LongCPUProcess& p);
void from_json(const nlohmann::json& j, LongCPUProcess& p);

struct LongCPUWatch {
    static constexpr double busyPercent = 80;  // of one core

    struct Track {
        support::Date since;      // first busy sample
        support::Date lastAbove;  // latest busy sample
        double cpuSum = 0;        // CPU percents of the busy samples
        std::int64_t samples = 0;

        bool operator==(const Track&) const = default;
    };

    // Keyed by process key, so a reused pid never inherits a track.
    std::map<std::string, Track> tracks;

    // `processes`: the sample's processes with their keys, in the sample's order. Returns the processes
    // busy for at least 300 s, longest first (ties in the given order).
    std::vector<LongCPUProcess> update(const std::vector<std::pair<std::string, ProcessSample>>& processes,
                                       support::Date now);
};

}  // namespace mirat
