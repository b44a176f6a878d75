#pragma once
// The raw readings behind lending this Mac: idle time, screen lock (and how long this process has
// seen it locked), mains power, lid, display-keeping assertions and the thermal state. It decides
// nothing. Every source that cannot be read gives a fixed default, so no reading fails. The signals
// come from the backend installed with setSignals (none installed, or nullptr: the machine's own); the
// only state is the last lock observation, kept in memory behind one lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "Support/Date.hpp"
#include "platform/LendSignals.hpp"

namespace mirat::LendSensor {

struct Readings {
    double idleSeconds = 0;
    bool screenLocked = false;
    std::optional<double> secondsSinceLock;  // while locked: since this process first saw the spell
    bool onAC = true;
    bool lidOpen = true;
    bool displayAssertion = false;
    std::string thermal = "nominal";
    bool operator==(const Readings&) const = default;
};

void to_json(nlohmann::json& j, const Readings& r);
void from_json(const nlohmann::json& j, Readings& r);

void setSignals(std::shared_ptr<platform::LendSignals> signals);
// Forgets the last lock observation. Tests only.
void resetObservation();

Readings read(support::Date now);
double idleSeconds();
bool screenLocked();
bool lidOpen();
bool displayAssertion();
// Leaving out the assertions of the given processes; an empty set gives the machine-wide reading.
bool displayAssertion(const std::set<std::int32_t>& ignoring);
std::string thermal();
std::optional<std::uint64_t> thermalPressure();
// 0 nominal, 1 fair, 2 serious, anything else critical.
std::string thermalName(std::uint64_t level);

}  // namespace mirat::LendSensor
