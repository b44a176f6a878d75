/*
 * Reads and writes the judgement as JSON and turns its figures into whole numbers and short texts.
 * The number helpers share one saturating conversion, and each decides for itself whether an
 * infinity becomes 0 or an end of the range before calling it. The text helpers build on these, so
 * odd readings still print as something.
 */
#include "MiratCore/Advice/Assessment.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace mirat {

using support::json::optional;
using support::json::putOptional;
using support::json::required;

void to_json(nlohmann::json& j, const Assessment& a) {
    j = nlohmann::json::object();
    j["level"] = a.level;
    j["reasons"] = a.reasons;
    j["reasonsRu"] = a.reasonsRu;
    putOptional(j, "reasonsHe", a.reasonsHe);
    putOptional(j, "reasonsEn", a.reasonsEn);
    j["recommendedParallelJobs"] = a.recommendedParallelJobs;
    j["recommendedBuildThreads"] = a.recommendedBuildThreads;
    j["advice"] = a.advice;
    j["quitCandidates"] = a.quitCandidates;
    j["heavyAITasks"] = a.heavyAITasks;
    j["hungProcesses"] = a.hungProcesses;
    putOptional(j, "admissionSlots", a.admissionSlots);
    putOptional(j, "freeCores", a.freeCores);
    putOptional(j, "freeMemoryBytes", a.freeMemoryBytes);
}

// A missing required key throws partway through, after earlier fields have already been
// overwritten.
void from_json(const nlohmann::json& j, Assessment& a) {
    required(j, "level", a.level);
    required(j, "reasons", a.reasons);
    required(j, "reasonsRu", a.reasonsRu);
    optional(j, "reasonsHe", a.reasonsHe);
    optional(j, "reasonsEn", a.reasonsEn);
    required(j, "recommendedParallelJobs", a.recommendedParallelJobs);
    required(j, "recommendedBuildThreads", a.recommendedBuildThreads);
    required(j, "advice", a.advice);
    required(j, "quitCandidates", a.quitCandidates);
    required(j, "heavyAITasks", a.heavyAITasks);
    required(j, "hungProcesses", a.hungProcesses);
    optional(j, "admissionSlots", a.admissionSlots);
    optional(j, "freeCores", a.freeCores);
    optional(j, "freeMemoryBytes", a.freeMemoryBytes);
}

namespace {

// Whole values (or ±infinity) to int64, saturating at the ends.
std::int64_t clampWhole(double whole) {
    if (std::isnan(whole)) return 0;
    // 2^63 is exact as a double; every double below it converts.
    if (whole >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    // Exactly -2^63 fits in int64, so only smaller values saturate here.
    if (whole < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(whole);
}

}  // namespace

std::int64_t truncatedWhole(double value) {
    if (!std::isfinite(value)) return 0;
    return clampWhole(std::trunc(value));
}

// The finite check comes first because the clamp alone would turn an infinity into an end of the
// range.
std::int64_t roundedWhole(double value) {
    if (!std::isfinite(value)) return 0;
    return clampWhole(std::round(value));
}

std::string percentText(double fraction) {
    // A finite fraction whose hundredfold overflows is clamped, not zeroed.
    const std::int64_t whole = std::isfinite(fraction) ? clampWhole(std::round(fraction * 100)) : 0;
    return std::to_string(whole) + "%";
}

std::string byteSizeText(std::uint64_t bytes) {
    // The shift by 20 divides by 1048576 and drops the remainder: 1572864 bytes print as "1 MB".
    if (bytes < 1073741824ull) return std::to_string(bytes >> 20) + " MB";
    return oneDecimalText(static_cast<double>(bytes) / 1073741824.0) + " GB";
}

std::string oneDecimalText(double value) {
    // The largest double has 309 digits before the point; with sign, point, decimal and terminator
    // it needs 313 bytes.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return buf;
}

}  // namespace mirat
