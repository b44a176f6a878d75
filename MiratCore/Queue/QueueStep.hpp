#pragma once
// One poll of a waiting job's holder: inside the queue's locked cycle it runs the upkeep, marks the
// ticket seen, runs admission on the whole list and then starts the ticket here, hands it to another
// Mac, or records why it waits. Only the polling ticket changes; every other ticket starts at its own
// holder's poll.
//
// The machine's state comes from the caller's functions, each called at most once per poll and only
// when needed (runners for a ticket that may run remotely, health and the cap when a waiting ticket
// needs the simulator, load for a start here). They run under the queue lock, which is not
// re-entrant: they must not change the queue themselves.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MiratCore/Advice/Assessment.hpp"
#include "MiratCore/Simulators/QueueRecords.hpp"
#include "MiratCore/Simulators/SimHealth.hpp"
#include "MiratCore/Simulators/SimLedger.hpp"

namespace mirat::JobQueue {

// The answer of one poll.
struct Step {
    enum class Kind { wait, goRemote, go, cancelled };

    Kind kind = Kind::cancelled;
    // wait: place among the waiting tickets (from 1), how many wait, how many run (here and remote).
    std::int64_t position = 0;
    std::int64_t of = 0;
    std::int64_t running = 0;
    // goRemote: the runner's id and name.
    std::string runner;
    std::string name;

    static Step wait(std::int64_t position, std::int64_t of, std::int64_t running) {
        return {Kind::wait, position, of, running, {}, {}};
    }
    static Step goRemote(std::string runner, std::string name) {
        return {Kind::goRemote, 0, 0, 0, std::move(runner), std::move(name)};
    }
    static Step go() { return {Kind::go, 0, 0, 0, {}, {}}; }
    static Step cancelled() { return {Kind::cancelled, 0, 0, 0, {}, {}}; }

    bool operator==(const Step&) const = default;
};

// `lease` absent: a started job's lease does not run out. `simulatorCap` 0 means no limit.
Step step(const std::string& id, const Assessment& assessment, std::optional<double> lease, Date now,
          const std::function<std::vector<RunnerOffer>()>& runners,
          const std::function<std::optional<SimHealth>()>& health,
          const std::function<std::int64_t()>& simulatorCap,
          const std::function<std::optional<SimLedger>()>& ledger,
          const std::function<JobLoad()>& load);

}  // namespace mirat::JobQueue
