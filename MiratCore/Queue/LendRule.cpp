/*
 * Works out from one set of machine readings whether the machine is free to lend and whether
 * lending must stop, and converts those readings and the answer to and from JSON. Three tables
 * pair enum values with their texts and serve both directions, so a name that to_json writes is
 * one from_json can read. decide and mustStop use nothing but the inputs they are given; decide is
 * the stricter on heat, memory and load, so a reading that bars a start does not always force a
 * stop.
 */
#include "MiratCore/Queue/LendRule.hpp"

#include <array>
#include <utility>

#include "Support/Json.hpp"

namespace mirat {

namespace {

constexpr std::array<std::pair<Thermal, std::string_view>, 4> kThermal{{
    {Thermal::nominal, "nominal"}, {Thermal::fair, "fair"}, {Thermal::serious, "serious"}, {Thermal::critical, "critical"}}};
constexpr std::array<std::pair<MemoryPressureLevel, std::string_view>, 3> kPressure{{
    {MemoryPressureLevel::normal, "normal"}, {MemoryPressureLevel::warning, "warning"},
    {MemoryPressureLevel::critical, "critical"}}};
constexpr std::array<std::pair<LendReason, std::string_view>, 10> kReasons{{
    {LendReason::off, "off"}, {LendReason::onBattery, "onBattery"}, {LendReason::lidClosed, "lidClosed"},
    {LendReason::call, "call"}, {LendReason::hot, "hot"}, {LendReason::memory, "memory"},
    {LendReason::ownWork, "ownWork"}, {LendReason::busy, "busy"}, {LendReason::inUse, "inUse"},
    {LendReason::free, "free"}}};

// A value without a table entry gives an empty text, so a new enum value needs its entry here as
// well.
template <class E, std::size_t N>
std::string_view nameIn(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
    for (const auto& [v, n] : table)
        if (v == value) return n;
    return {};
}

// The match is exact, including case; an unknown text gives nothing.
template <class E, std::size_t N>
std::optional<E> valueIn(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view text) {
    for (const auto& [v, n] : table)
        if (n == text) return v;
    return std::nullopt;
}

template <class E>
E requiredRaw(const nlohmann::json& j, const char* key, std::optional<E> (*fromRaw)(std::string_view)) {
    // A missing key throws here, and a value of another type or an unlisted name throws below, so
    // damaged input does not turn into a default reading.
    const auto& v = j.at(key);
    if (!v.is_string()) throw support::Error(std::string(key) + ": expected a text");
    auto e = fromRaw(v.get_ref<const std::string&>());
    if (!e) throw support::Error(std::string(key) + ": unknown value");
    return *e;
}

}  // namespace

std::string_view rawValue(Thermal t) { return nameIn(kThermal, t); }
std::string_view rawValue(MemoryPressureLevel m) { return nameIn(kPressure, m); }
std::string_view rawValue(LendReason r) { return nameIn(kReasons, r); }
std::optional<Thermal> thermalFromRaw(std::string_view text) { return valueIn(kThermal, text); }
std::optional<MemoryPressureLevel> memoryPressureFromRaw(std::string_view text) { return valueIn(kPressure, text); }
std::optional<LendReason> lendReasonFromRaw(std::string_view text) { return valueIn(kReasons, text); }

// The order is the one in which decide tests its reasons, with free last. The array is static, so
// the returned reference stays valid.
const LendReason (&allLendReasons())[10] {
    static const LendReason all[10] = {LendReason::off,    LendReason::onBattery, LendReason::lidClosed, LendReason::call,
                                       LendReason::hot,    LendReason::memory,    LendReason::ownWork,   LendReason::busy,
                                       LendReason::inUse,  LendReason::free};
    return all;
}

void to_json(nlohmann::json& j, const LendInputs& v) {
    j = nlohmann::json::object();
    j["idleSeconds"] = v.idleSeconds;
    j["screenLocked"] = v.screenLocked;
    j["secondsSinceLock"] = v.secondsSinceLock;
    j["onAC"] = v.onAC;
    j["lidOpen"] = v.lidOpen;
    j["displayAssertion"] = v.displayAssertion;
    j["thermal"] = rawValue(v.thermal);
    j["memoryPressure"] = rawValue(v.memoryPressure);
    j["otherCPUPercent"] = v.otherCPUPercent;
    j["ownQueueBusy"] = v.ownQueueBusy;
    j["idleThresholdMinutes"] = v.idleThresholdMinutes;
    j["allowed"] = v.allowed;
}

void from_json(const nlohmann::json& j, LendInputs& v) {
    using support::json::required;
    if (!j.is_object()) throw support::Error("expected an object");
    required(j, "idleSeconds", v.idleSeconds);
    required(j, "screenLocked", v.screenLocked);
    required(j, "secondsSinceLock", v.secondsSinceLock);
    required(j, "onAC", v.onAC);
    required(j, "lidOpen", v.lidOpen);
    required(j, "displayAssertion", v.displayAssertion);
    v.thermal = requiredRaw(j, "thermal", &thermalFromRaw);
    v.memoryPressure = requiredRaw(j, "memoryPressure", &memoryPressureFromRaw);
    required(j, "otherCPUPercent", v.otherCPUPercent);
    required(j, "ownQueueBusy", v.ownQueueBusy);
    required(j, "idleThresholdMinutes", v.idleThresholdMinutes);
    required(j, "allowed", v.allowed);
}

void to_json(nlohmann::json& j, const LendState& v) {
    j = nlohmann::json::object();
    j["free"] = v.free;
    j["reason"] = rawValue(v.reason);
}

void from_json(const nlohmann::json& j, LendState& v) {
    if (!j.is_object()) throw support::Error("expected an object");
    support::json::required(j, "free", v.free);
    v.reason = requiredRaw(j, "reason", &lendReasonFromRaw);
}

namespace LendRule {

LendState decide(const LendInputs& in) {
    auto no = [](LendReason r) { return LendState{false, r}; };
    // The first test that fails names the reason, so the order is part of the result: on battery
    // with the lid closed gives onBattery.
    if (!in.allowed) return no(LendReason::off);
    if (!in.onAC) return no(LendReason::onBattery);
    if (!in.lidOpen) return no(LendReason::lidClosed);
    if (in.displayAssertion) return no(LendReason::call);
    if (in.thermal != Thermal::nominal) return no(LendReason::hot);
    if (in.memoryPressure != MemoryPressureLevel::normal) return no(LendReason::memory);
    if (in.ownQueueBusy) return no(LendReason::ownWork);
    // Strictly above the limit: 35.0 still passes, 35.1 does not.
    if (in.otherCPUPercent > 35.0) return no(LendReason::busy);
    // A screen locked for at least presenceSeconds stands for an absent user, so the idle
    // threshold is skipped. A more recent lock falls through to the idle test.
    if (in.screenLocked && in.secondsSinceLock >= presenceSeconds) return {true, LendReason::free};
    // A threshold of 10 minutes is 600 seconds: idle for 599 gives inUse, for 600 gives free.
    if (in.idleSeconds < static_cast<double>(in.idleThresholdMinutes) * 60.0) return no(LendReason::inUse);
    return {true, LendReason::free};
}

bool mustStop(const LendInputs& in) {
    // Recent input counts only while the screen is unlocked. Fair heat, a memory warning and a
    // busy processor are not tested here: they keep decide from answering free but do not end
    // lending.
    return (in.idleSeconds < presenceSeconds && !in.screenLocked) || !in.onAC || !in.lidOpen || in.displayAssertion ||
           in.thermal == Thermal::serious || in.thermal == Thermal::critical ||
           in.memoryPressure == MemoryPressureLevel::critical || in.ownQueueBusy;
}

}  // namespace LendRule

}  // namespace mirat
