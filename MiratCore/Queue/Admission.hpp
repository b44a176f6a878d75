#pragma once
// Which waiting jobs start now. Admission is a pure function of the ticket list and the machine's
// state, so the queue step, the waiting test of a running job and the tests all ask the same rules.
// It admits at most one ticket under the rules per call (forced tickets bypass them all): the machine
// takes new jobs no faster than it can absorb them, through slots, a gap between starts, a settling
// time, a CPU and memory estimate for recent starts and the simulator limits, with an override for a
// ticket that has waited ten minutes while nothing runs here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MiratCore/Advice/Assessment.hpp"
#include "MiratCore/Simulators/QueueRecords.hpp"

namespace mirat {

// Free capacity of the machine for new jobs.
struct Capacity {
    double cores = 0;
    double memoryBytes = 0;

    // The assessment's free cores and memory; nothing when either is unknown.
    static std::optional<Capacity> from(const Assessment& assessment);
    bool operator==(const Capacity&) const = default;
};

struct Admission {
    struct Remote {
        std::string id;
        std::string runner;
        bool operator==(const Remote&) const = default;
    };
    struct Blocked {
        std::string id;
        std::string reason;
        std::optional<std::int64_t> count;
        bool operator==(const Blocked&) const = default;
    };

    std::vector<std::string> local;   // forced tickets in queue order, then at most one admitted
    std::vector<Remote> remote;       // one ticket per runner, one runner per ticket
    std::optional<Blocked> blocked;   // the first candidate, when the rules held it back

    bool operator==(const Admission&) const = default;
};

namespace JobQueue {

// Seconds.
inline constexpr double startGap = 20;       // between the latest local start and the next one
inline constexpr double settleTime = 90;     // a start not yet seen in the load holds further starts back
inline constexpr double recentWindow = 180;  // starts this recent count in the CPU and memory estimate
inline constexpr double longWait = 600;      // waited this long while nothing runs: start anyway
inline constexpr double staleWait = 600;     // a waiting ticket unseen this long is no longer live

// The estimate's share per job.
inline constexpr double coresPerJob = 2;
inline constexpr double simulatorJobBytes = 4294967296.0;  // 4 GiB
inline constexpr double plainJobBytes = 2684354560.0;      // 2.5 GiB

Admission admit(const std::vector<QueueTicket>& tickets, std::int64_t slots, bool hardBlocked, Date now,
                const std::vector<RunnerOffer>& runners, bool simulatorTrouble, std::int64_t simulatorCap,
                bool ignorePacing, std::int64_t otherSimulators, const std::optional<Capacity>& capacity,
                const std::string& loadReason);
// No runners, no simulator limits, pacing on, no capacity: only the ids to start here.
std::vector<std::string> admit(const std::vector<QueueTicket>& tickets, std::int64_t slots, bool hardBlocked,
                               Date now);

// Whether freeing the running ticket `id`'s slot would let an unforced ticket start at once (the
// pacing and the estimate are left out: they only delay). False when `id` is not running.
bool someoneWaits(const std::string& id, const std::vector<QueueTicket>& tickets, std::int64_t slots,
                  bool hardBlocked, Date now, bool simulatorTrouble, std::int64_t simulatorCap,
                  std::int64_t otherSimulators);

}  // namespace JobQueue

}  // namespace mirat
