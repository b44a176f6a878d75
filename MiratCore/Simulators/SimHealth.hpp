#pragma once
// Whether the simulator service and each booted simulator device answer, as "sim-health.json" in the
// store folder records it for every program of the suite. The service turns notResponding only on its
// second unanswered probe in a row, and a record older than the probe lifetime blocks nothing, so one
// slow command or a stale file never holds simulator work back for long.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Support/Clock.hpp"
#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace mirat {

struct SimHealth {
    enum class State { ok, notResponding, unavailable };

    struct Device {
        std::string name;
        std::int64_t misses = 0;
        bool down = false;
        std::optional<support::Date> since;
        support::Date checked;
        std::optional<std::int32_t> probePID;
        std::optional<std::uint64_t> probeStart;

        bool operator==(const Device&) const = default;
    };

    // How one simctl command ended; never stored.
    struct Outcome {
        enum class Kind { failed, answered, noAnswer };
        Kind kind = Kind::answered;
        std::string text;  // why it failed; empty for the other kinds

        static Outcome failed(std::string why) { return {Kind::failed, std::move(why)}; }
        static Outcome answered() { return {Kind::answered, {}}; }
        static Outcome noAnswer() { return {Kind::noAnswer, {}}; }
        bool operator==(const Outcome& other) const {
            return kind == other.kind && (kind != Kind::failed || text == other.text);
        }
    };

    // Bound of every simctl command of a probe.
    static constexpr double commandTimeout = 15;
    // A record checked more recently than this is reused instead of probing again.
    static constexpr double freshness = 20;
    // How long a stuck probe process is waited for, and how long notResponding blocks simulator work.
    static constexpr double probeLifetime = 600;
    // Published for the suite's other programs; nothing in this library reads it.
    static constexpr double recheckInterval = 180;

    static constexpr const char* fileName = "sim-health.json";

    State state = State::ok;
    std::optional<support::Date> since;
    support::Date checked = support::Date::distantPast();
    std::int64_t misses = 0;
    std::optional<std::string> detail;
    std::map<std::string, Device> devices;
    std::optional<std::int32_t> probePID;
    std::optional<std::uint64_t> probeStart;

    // The stored record; nothing when the file is missing or does not decode in any way.
    static std::optional<SimHealth> load();
    // Writes the record whole, creating the store folder; failures are dropped.
    void save() const;

    // The record after one probe of the service.
    SimHealth applying(const Outcome& outcome, support::Date now) const;
    // The record after one probe of the device `udid` (added when missing).
    SimHealth applying(const std::string& udid, const std::string& name, const Outcome& outcome,
                       support::Date now) const;

    bool isNotResponding() const { return state == State::notResponding; }
    // notResponding, and checked less than probeLifetime before now.
    bool blocksSimulators(support::Date now) const;
    std::optional<Device> downDevice(const std::string& udid) const;

    // ---- the probe ----

    struct CommandResult {
        Outcome outcome;
        std::string output;
        std::optional<std::int32_t> pid;  // a killed command that was not reaped
    };

    // Refreshes the record with bounded simctl commands, one probe at a time across processes
    // ("sim-probe.lock"); a fresh record is returned as read. `devices` maps UDID to name. `force` probes
    // even a fresh record, waits for another process's probe, and runs commands while an earlier stuck
    // one is still trusted. The time is read from `clock` at each step. Never throws.
    static SimHealth probe(const std::map<std::string, std::string>& devices, bool force = false,
                           const support::Clock& clock = support::SystemClock());
    // "xcrun simctl <arguments>" through the bounded runner.
    static CommandResult simctl(const std::vector<std::string>& arguments, double timeout);
    // The UDIDs in the output of "simctl list -j devices booted"; empty for anything else.
    static std::set<std::string> bootedDevices(std::string_view output);
    // A stuck probe process still running (its start time unchanged, non-zero) and younger than the
    // probe lifetime.
    static bool probeStillRunning(std::optional<std::int32_t> pid, std::optional<std::uint64_t> start,
                                  support::Date now);
    // The simulator service's pid from the process list.
    static std::optional<std::int32_t> servicePID();
    // The parser of servicePID, on the text of "ps -xo pid=,comm=".
    static std::optional<std::int32_t> servicePID(std::string_view listing);

    bool operator==(const SimHealth&) const = default;
};

SUPPORT_JSON_ENUM(SimHealth::State, {SimHealth::State::ok, "ok"}, {SimHealth::State::notResponding, "notResponding"},
                  {SimHealth::State::unavailable, "unavailable"})

// Coded as the queue files are: dates as seconds since 1970, optional fields left out when empty.
void to_json(nlohmann::json& j, const SimHealth::Device& v);
void from_json(const nlohmann::json& j, SimHealth::Device& v);
void to_json(nlohmann::json& j, const SimHealth& v);
void from_json(const nlohmann::json& j, SimHealth& v);

}  // namespace mirat
