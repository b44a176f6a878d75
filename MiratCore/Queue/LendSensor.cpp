/*
 * Collects the machine's readings one by one from a shared signal source and packs them into one
 * snapshot. Each getter fetches the current source afresh, so a source swapped in by setSignals
 * takes effect from the next getter on, even in the middle of a read. Besides the reset, only read
 * touches the lock observation. Source and observation have separate mutexes, and neither is held
 * while a signal is queried.
 */
#include "MiratCore/Queue/LendSensor.hpp"

#include <mutex>
#include <utility>

#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Sensors/Sensors.hpp"
#include "Support/Json.hpp"

namespace mirat::LendSensor {

namespace {

// Only these two types count as keeping the display on; assertions of other types are passed over.
constexpr const char* kDisplayTypes[] = {"PreventUserIdleDisplaySleep", "NoDisplaySleepAssertion"};

struct State {
    std::mutex lock;  // the last lock observation
    // The lock state last seen and when a read first saw it; empty before the first read and after
    // a reset.
    std::optional<std::pair<bool, support::Date>> observation;
    std::mutex sourceLock;
    std::shared_ptr<platform::LendSignals> signals;
};

State& state() {
    static State* s = new State;  // never released: readers may run during exit
    return *s;
}

// None installed: the machine's own, taken at first use.
std::shared_ptr<platform::LendSignals> signals() {
    {
        // The pointer is copied under the lock, so the caller's source stays alive even if
        // setSignals replaces it meanwhile.
        std::lock_guard<std::mutex> g(state().sourceLock);
        if (state().signals) return state().signals;
    }
    return platform::machineLendSignals();
}

bool isDisplayType(const std::string& type) {
    for (const char* t : kDisplayTypes)
        if (type == t) return true;
    return false;
}

}  // namespace

void to_json(nlohmann::json& j, const Readings& r) {
    j = nlohmann::json::object();
    j["idleSeconds"] = r.idleSeconds;
    j["screenLocked"] = r.screenLocked;
    // Left out while unlocked, which from_json accepts; every other key is required there.
    if (r.secondsSinceLock) j["secondsSinceLock"] = *r.secondsSinceLock;
    j["onAC"] = r.onAC;
    j["lidOpen"] = r.lidOpen;
    j["displayAssertion"] = r.displayAssertion;
    j["thermal"] = r.thermal;
}

void from_json(const nlohmann::json& j, Readings& r) {
    using support::json::required;
    if (!j.is_object()) throw support::Error("expected an object");
    required(j, "idleSeconds", r.idleSeconds);
    required(j, "screenLocked", r.screenLocked);
    support::json::optional(j, "secondsSinceLock", r.secondsSinceLock);
    required(j, "onAC", r.onAC);
    required(j, "lidOpen", r.lidOpen);
    required(j, "displayAssertion", r.displayAssertion);
    const auto& t = j.at("thermal");
    if (!t.is_string()) throw support::Error("thermal: expected a text");
    r.thermal = t.get<std::string>();
}

void setSignals(std::shared_ptr<platform::LendSignals> s) {
    std::lock_guard<std::mutex> g(state().sourceLock);
    state().signals = std::move(s);
}

void resetObservation() {
    std::lock_guard<std::mutex> g(state().lock);
    state().observation.reset();
}

double idleSeconds() {
    auto s = signals();
    return s ? s->idleSeconds().value_or(0) : 0;
}

bool screenLocked() {
    auto s = signals();
    return s ? s->screenLocked().value_or(false) : false;
}

bool lidOpen() {
    auto s = signals();
    // The signal says closed and the reading says open, so the value is inverted; no answer counts
    // as open.
    auto closed = s ? s->lidClosed() : std::nullopt;
    return closed ? !*closed : true;
}

bool displayAssertion() {
    auto s = signals();
    auto status = s ? s->assertionStatus() : std::nullopt;
    if (!status) return false;
    for (const char* type : kDisplayTypes)
        if (auto it = status->find(type); it != status->end() && it->second > 0) return true;
    return false;
}

bool displayAssertion(const std::set<std::int32_t>& ignoring) {
    if (ignoring.empty()) return displayAssertion();
    auto s = signals();
    auto byProcess = s ? s->assertionsByProcess() : std::nullopt;
    // Without a list by process the ignored ones cannot be told apart, so the machine-wide reading
    // stands and their assertions count too.
    if (!byProcess) return displayAssertion();
    for (const auto& [pid, assertions] : *byProcess) {
        if (ignoring.count(pid)) continue;
        for (const auto& a : assertions)
            // A missing level, or one that is no integer, counts.
            if (a.type && isDisplayType(*a.type) && !(a.level && *a.level == 0)) return true;
    }
    return false;
}

std::optional<std::uint64_t> thermalPressure() {
    auto s = signals();
    return s ? s->thermalPressureLevel() : std::nullopt;
}

std::string thermalName(std::uint64_t level) {
    switch (level) {
        case 0: return "nominal";
        case 1: return "fair";
        case 2: return "serious";
        default: return "critical";
    }
}

std::string thermal() {
    // The pressure level wins whenever it can be read. The host's state is only a fallback with
    // its own mapping: an unknown number is critical in thermalName but serious here.
    if (auto level = thermalPressure()) return thermalName(*level);
    auto host = ReadingSources::hostStatistics();
    const int t = host ? host->thermalState() : 0;
    switch (t) {
        case 0: return "nominal";
        case 1: return "fair";
        case 3: return "critical";
        default: return "serious";
    }
}

Readings read(support::Date now) {
    Readings r;
    r.screenLocked = screenLocked();
    {
        std::lock_guard<std::mutex> g(state().lock);
        auto& seen = state().observation;
        // The time moves only when the state changes. Locked first seen at 100 gives 0 seconds,
        // and a read at 130 gives 30; once a read has seen it unlocked, the next lock starts from
        // 0 again.
        if (!seen || seen->first != r.screenLocked) seen = std::make_pair(r.screenLocked, now);
        if (r.screenLocked) r.secondsSinceLock = now - seen->second;
    }
    r.idleSeconds = idleSeconds();
    auto battery = Sensors::battery();
    // No battery reading counts as mains power.
    r.onAC = battery ? battery->onAC : true;
    r.lidOpen = lidOpen();
    r.displayAssertion = displayAssertion();
    r.thermal = thermal();
    return r;
}

}  // namespace mirat::LendSensor
