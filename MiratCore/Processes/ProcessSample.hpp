#pragma once
// One process as a sample holds it, and one application with its processes summed.
#include <cstdint>
#include <optional>
#include <string>

#include "MiratCore/Processes/ProcessCategory.hpp"
#include "Support/Json.hpp"

namespace mirat {

struct ProcessSample {
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    std::string name;
    std::string path;
    std::string arguments;
    double cpuPercent = 0;
    std::uint64_t memoryBytes = 0;
    ProcessCategory category = ProcessCategory::system;
    std::optional<std::string> appName;
    std::optional<std::uint64_t> realBytes;
    std::optional<std::uint64_t> privateBytes;
    std::optional<double> diskReadPerSec;
    std::optional<double> diskWritePerSec;
    std::optional<std::string> bundleID;
    std::optional<std::int32_t> agentPid;
    bool orphaned = false;
    std::optional<std::int64_t> readyThreads;

    // Read and write rates together; an absent rate counts as 0.
    double diskPerSec() const { return diskReadPerSec.value_or(0) + diskWritePerSec.value_or(0); }
    // Whether the agent session `session` may stop this process.
    bool killableByAI(std::optional<std::int32_t> session) const;

    bool operator==(const ProcessSample&) const = default;
};
void to_json(nlohmann::json& j, const ProcessSample& s);
void from_json(const nlohmann::json& j, ProcessSample& s);

struct AppGroup {
    std::string name;
    std::string bundlePath;
    std::optional<std::string> bundleID;
    std::int32_t mainPid = 0;
    std::int64_t processCount = 0;
    double cpuPercent = 0;
    std::uint64_t memoryBytes = 0;
    ProcessCategory category = ProcessCategory::userApp;
    std::optional<std::uint64_t> realBytes;
    std::optional<std::uint64_t> privateBytes;
    std::optional<double> diskPerSec;

    bool operator==(const AppGroup&) const = default;
};
void to_json(nlohmann::json& j, const AppGroup& g);
void from_json(const nlohmann::json& j, AppGroup& g);

}  // namespace mirat
