#pragma once
// Which simulator devices are booted on this Mac, which AI agent is held responsible for each, and
// which devices agents' commands claimed: "simulators.json" in the store folder, shared by every
// program of the suite. Only the reconcile writes it (whole, by atomic replacement, under
// "simulators.lock"); the readers here take no lock, never repair the file, and answer "no ledger"
// for anything they cannot read, so a damaged file costs attribution and nothing else.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MiratCore/Foundation/SerialQueue.hpp"
#include "MiratCore/Processes/ProcessSample.hpp"
#include "MiratCore/Simulators/QueueRecords.hpp"
#include "MiratCore/Simulators/SimHealth.hpp"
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

    // ---- the writers (the only ones of the file) ----

    // Read, change and write the file whole under "simulators.lock" (waiting). A file that exists but
    // does not decode keeps its claims and owners, read element by element, and is first copied aside
    // under a name of its own. Returns the ledger as `body` left it, whether or not the write worked.
    static SimLedger modify(const std::function<void(SimLedger&)>& body);
    // Records that `agent` is about to boot (`boots`) or use the devices named by `keys`; no keys with
    // `boots` records one claim with the empty key. Drops claims older than idleSeconds.
    static void claim(const std::vector<std::string>& keys, std::optional<std::int32_t> agent, bool boots, Date now);
    // Rebuilds the devices from one process sample, the claims, the running local jobs and the known
    // device names (UDID to name).
    void reconcile(const std::vector<ProcessSample>& processes, const std::map<std::string, std::string>& names,
                   const std::vector<Job>& jobs, Date now);
    // The UDID of the device folder a launchd_sim command line names, as found: the 36 characters after
    // the first "/Devices/", exactly four of them hyphens.
    static std::optional<std::string> deviceFolderUDID(std::string_view commandLine);

    // ---- idle shutdown ----

    // AI devices outside jobs that nobody named for idleSeconds, by name.
    std::vector<Device> idleDevices(Date now) const;
    // On a freshly read ledger: whether `candidate` may still be shut down.
    bool isStillIdle(const Device& candidate, Date now) const;
    // The background work on the picked candidates: reload, check again, shut down, log.
    static void shutDownEach(const std::vector<Device>& candidates, Date now,
                             const std::function<std::optional<SimLedger>()>& reload,
                             const std::function<bool(const std::string&)>& shutDown);
    // "xcrun simctl shutdown <udid>" (bounded); true on success. Only for a UDID in the 8-4-4-4-12
    // hexadecimal form, so no text can reach simctl as an option.
    static bool shutDown(const std::string& udid);
    // Upper-case UDIDs whose launchd_sim runs, from ps; nothing when ps gave no output.
    static std::optional<std::set<std::string>> runningDevices();
    static std::set<std::string> runningDevices(std::string_view listing);
    // The AI devices among those booted since `earlier` (less `keep`) that the fresh ledger ties to
    // `named` or, without names, to `agent`; sorted.
    static std::vector<std::string> aiDevicesAdded(const std::set<std::string>& earlier,
                                                   const std::set<std::string>& current,
                                                   const std::set<std::string>& named,
                                                   const std::optional<SimLedger>& ledger,
                                                   const std::set<std::string>& keep,
                                                   std::optional<std::int32_t> agent, Date now);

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

    // Refreshes the name cache when needed (at most once a minute, unless an unknown UDID boots),
    // reconciles the ledger on disk and returns it.
    SimLedger update(const std::vector<ProcessSample>& processes, const std::vector<QueueTicket>& tickets, Date now);

    // Picks the idle AI devices not tried in the last 600 s and shuts them down later, one after the
    // other, on the keeper's worker; returns at once.
    void shutDownIdle(const SimLedger& ledger, bool enabled, Date now, const std::optional<SimHealth>& health,
                      std::function<std::optional<SimLedger>()> reload,
                      std::function<bool(const std::string&)> shutDown);
    // The idle devices not tried in the last 600 s, now marked tried. Call with `lock` held.
    std::vector<SimLedger::Device> idleCandidates(const SimLedger& ledger, Date now);
    // Returns once the shutdowns scheduled so far are done.
    void waitForShutdowns();

private:
    std::shared_ptr<SerialQueue> worker_;  // made on first use, under `lock`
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
