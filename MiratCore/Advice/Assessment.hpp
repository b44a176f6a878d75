#pragma once
// The advisor's judgement of one sample, and the small formatters that print its figures. An
// assessment travels inside status.json, so its JSON leaves absent optionals out and accepts their
// absence; the four reason lists are parallel (entry i of each is the same reason).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MiratCore/Advice/LoadLevel.hpp"
#include "MiratCore/Processes/ProcessSample.hpp"
#include "Support/Json.hpp"

namespace mirat {

struct Assessment {
    LoadLevel level = LoadLevel::ok;
    std::vector<std::string> reasons;    // detailed English, with figures
    std::vector<std::string> reasonsRu;
    std::optional<std::vector<std::string>> reasonsHe;
    std::optional<std::vector<std::string>> reasonsEn;  // short plain English
    std::int64_t recommendedParallelJobs = 0;
    std::int64_t recommendedBuildThreads = 1;
    std::vector<std::string> advice;
    std::vector<AppGroup> quitCandidates;
    std::vector<ProcessSample> heavyAITasks;
    std::vector<std::string> hungProcesses;
    std::optional<std::int64_t> admissionSlots;  // set by the sampler after the smoother
    std::optional<double> freeCores;
    std::optional<double> freeMemoryBytes;

    bool operator==(const Assessment&) const = default;
};
void to_json(nlohmann::json& j, const Assessment& a);
// Throws when a required key is missing or the level is not one of the four texts.
void from_json(const nlohmann::json& j, Assessment& a);

// A fraction as a whole percent, halves away from zero: 0.875 gives "88%".
std::string percentText(double fraction);
// Whole MB (rounded down) below 1 GiB, else GB with one decimal: "1023 MB", "1.5 GB".
std::string byteSizeText(std::uint64_t bytes);

// Whole numbers from figures that may not be finite (a plain cast would be undefined): NaN and the
// infinities give 0, everything else is clamped to the 64-bit range.
std::int64_t truncatedWhole(double value);  // toward zero
std::int64_t roundedWhole(double value);    // halves away from zero
// "%.1f".
std::string oneDecimalText(double value);

}  // namespace mirat
