#pragma once
// Whether this Mac may be lent to its owner's other Macs now, and whether a guest job that already
// runs here must stop. Pure rules over one set of signals that the caller collects (mostly from the
// lend sensor); the guest pacer reads the same signals.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirat {

// In order of severity.
enum class Thermal { nominal, fair, serious, critical };
enum class MemoryPressureLevel { normal, warning, critical };
enum class LendReason { off, onBattery, lidClosed, call, hot, memory, ownWork, busy, inUse, free };

std::string_view rawValue(Thermal t);
std::string_view rawValue(MemoryPressureLevel m);
std::string_view rawValue(LendReason r);
// Nothing for a text that is none of the raw values.
std::optional<Thermal> thermalFromRaw(std::string_view text);
std::optional<MemoryPressureLevel> memoryPressureFromRaw(std::string_view text);
std::optional<LendReason> lendReasonFromRaw(std::string_view text);
// Every case, in order.
const LendReason (&allLendReasons())[10];

struct LendInputs {
    double idleSeconds = 0;
    bool screenLocked = false;
    double secondsSinceLock = 0;
    bool onAC = true;
    bool lidOpen = true;
    bool displayAssertion = false;
    Thermal thermal = Thermal::nominal;
    MemoryPressureLevel memoryPressure = MemoryPressureLevel::normal;
    double otherCPUPercent = 0;
    bool ownQueueBusy = false;
    std::int64_t idleThresholdMinutes = 0;
    bool allowed = false;
    bool operator==(const LendInputs&) const = default;
};

struct LendState {
    bool free = false;
    LendReason reason = LendReason::off;
    bool operator==(const LendState&) const = default;
};

// All twelve keys required; an unknown thermal or pressure text fails.
void to_json(nlohmann::json& j, const LendInputs& v);
void from_json(const nlohmann::json& j, LendInputs& v);
void to_json(nlohmann::json& j, const LendState& v);
void from_json(const nlohmann::json& j, LendState& v);

namespace LendRule {

// Lock time after which a locked Mac is free, and idle time under which an unlocked one is in use.
inline constexpr double presenceSeconds = 60;

LendState decide(const LendInputs& inputs);
// Milder than decide: a fair thermal state, a memory warning or a busy CPU do not stop a guest job.
bool mustStop(const LendInputs& inputs);

}  // namespace LendRule

}  // namespace mirat
