#pragma once
// Which simulator devices are booted on this Mac, which AI agent is held responsible for each, and
// which devices agents' commands claimed: "simulators.json" in the store folder, shared by every
// program of the suite. Only the reconcile writes it (whole, by atomic replacement, under
// "simulators.lock"); the readers here take no lock, never repair the file, and answer "no ledger"
// for anything they cannot read, so a damaged file costs attribution and nothing else.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MiratCore/Queue/QueueRecords.hpp"
#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace mirat {

struct SimLedger {
    struct Device {
        std::string udid;
        std::string name;
        bool ai = false;
        std::optional<std::int32_t> agent;
        Date firstSeen;
        Date lastNamed;
        bool inJob = false;
        std::uint64_t bytes = 0;  // the launchd_sim tree, as the last reconcile summed it
        std::optional<std::int32_t> root;

        bool aiOutsideJob() const { return ai && !inJob; }
        bool operator==(const Device&) const = default;
    };

    struct Claim {
        std::string key;  // a UDID or a device name as written; empty for a boot that named none
        std::optional<std::int32_t> agent;
        Date at;
        std::optional<bool> boots;  // absent for a boot, false for a plain use

        bool operator==(const Claim&) const = default;
    };

    // A queue ticket as the reconcile needs it; never stored.
    struct Job {
        std::int32_t holder = 0;
        std::optional<std::int32_t> agent;
        bool turnOnly = true;  // the agent runs the commands itself: they are not the holder's descendants

        Job() = default;
        Job(std::int32_t holder, std::optional<std::int32_t> agent, bool turnOnly)
            : holder(holder), agent(agent), turnOnly(turnOnly) {}
        explicit Job(const QueueTicket& ticket)
            : holder(ticket.holder), agent(ticket.agent), turnOnly(ticket.runsCommand != true) {}
        bool operator==(const Job&) const = default;
    };

    // How long an AI simulator may stay idle, and how long a claim lives.
    static constexpr double idleSeconds = 900;
    // How recent `updated` must be for attribution questions.
    static constexpr double freshSeconds = 30;
    static constexpr const char* fileName = "simulators.json";

    std::map<std::string, Device> devices;                 // keyed by upper-case UDID
    std::optional<std::map<std::string, Date>> owners;     // absent when empty
    std::vector<Claim> claims;                             // oldest first
    Date updated = Date::distantPast();                    // never fresh until a reconcile

    // The stored ledger; nothing when the file is missing or unreadable in any way.
    static std::optional<SimLedger> load();
    // The stored ledger when it was updated at most 60 s before `now` (a later `updated` counts as fresh).
    static std::optional<SimLedger> loadFresh(Date now);

    // Devices an AI agent holds that no queue job uses, by name (code point order of the composed
    // names; equal names keep the map's order).
    std::vector<Device> aiDevicesOutsideJobs() const;
    // How many of those belong to an agent other than `agent`; 0 when the ledger is stale.
    std::int64_t otherAgentsSimulatorCount(std::optional<std::int32_t> agent, Date now) const;

    bool operator==(const SimLedger&) const = default;
};

// Caches a long-lived caller of the ledger's writers keeps between calls. `names` and `namesRead` are
// used by one caller at a time; `lock` guards `tried`.
class SimKeeper {
public:
    std::map<std::string, std::string> names;  // UDID to device name, from the Devices folder
    Date namesRead = Date::distantPast();
    std::map<std::string, Date> tried;         // UDID to the last idle shutdown tried
    std::mutex lock;
};

// Coded as the queue files are: dates as seconds since 1970, optional fields left out when empty; a
// required key missing, null or of another type throws.
void to_json(nlohmann::json& j, const SimLedger::Device& v);
void from_json(const nlohmann::json& j, SimLedger::Device& v);
void to_json(nlohmann::json& j, const SimLedger::Claim& v);
void from_json(const nlohmann::json& j, SimLedger::Claim& v);
void to_json(nlohmann::json& j, const SimLedger& v);
void from_json(const nlohmann::json& j, SimLedger& v);

}  // namespace mirat
