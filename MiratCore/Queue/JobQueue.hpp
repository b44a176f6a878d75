#pragma once
// The machine-wide queue of heavy jobs. Its whole state is queue.json in the store folder; every
// change is one read-modify-write cycle under an exclusive flock on queue.lock, so processes and
// threads that change the queue at the same time follow one another and none is lost. Readers take
// no lock and rely on the atomic replacement of the file. Nothing is kept in memory between calls,
// and no operation throws.
//
// Files another suite version wrote are kept rather than lost: an element of queue.json that does not
// decode is written back verbatim in its place, and a queue or history file that cannot be read as a
// whole is moved aside (under a fresh name not ending in ".json") before it would be overwritten.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MiratCore/Queue/Admission.hpp"
#include "MiratCore/Simulators/JobProbe.hpp"
#include "MiratCore/Simulators/QueueCoders.hpp"
#include "MiratCore/Simulators/QueueRecords.hpp"
#include "MiratCore/Queue/QueueStep.hpp"
#include "MiratCore/Queue/WaitReason.hpp"
#include "MiratCore/Simulators/SimHealth.hpp"
#include "Support/Clock.hpp"

namespace mirat::JobQueue {

enum class Move { first, up, down, last };
SUPPORT_JSON_ENUM(Move, {Move::first, "first"}, {Move::up, "up"}, {Move::down, "down"}, {Move::last, "last"})
inline constexpr Move allMoves[] = {Move::first, Move::up, Move::down, Move::last};

// A waiting ticket with this label stands for an agent's use of the simulator; enqueue never merges
// a new request into it.
inline constexpr std::string_view simulatorLabel = "Simulator (Claude)";

// Upkeep and history limits, in seconds and records.
inline constexpr double deadWaiterSeconds = 600;
inline constexpr double dayWindow = 172800;
inline constexpr double weekWindow = 604800;
inline constexpr std::size_t dayCap = 100;
inline constexpr std::size_t weekCap = 1000;

// ---- runners.json (no lock; the last writer wins) ----
std::vector<RunnerOffer> readRunners();
void writeRunners(const std::vector<RunnerOffer>& offers);

// ---- the cycle ----
// Creates the store folder, takes the queue lock (waiting; without it when the lock file cannot be
// opened), reads queue.json, applies `change`, writes the list back (always) and unlocks. The queue
// lock is not re-entrant: `change` must not start another cycle.
void withQueue(const std::function<void(std::vector<QueueTicket>&)>& change);

// ---- operations ----
std::string enqueue(std::int32_t holder, std::optional<std::int32_t> agent, const std::string& label,
                    const std::string& folder, bool reuse, bool runsCommand, std::optional<std::string> guest,
                    bool remoteOK, const std::vector<std::string>& needs, bool preferRemote, Date now);
void start(const std::string& id, Date now, double lease);
bool renew(const std::string& id, Date now, double lease);
bool renew(const std::string& label, std::optional<std::int32_t> agent, Date now, double lease);
void finish(const std::string& id, std::optional<std::int32_t> status, bool timedOut,
            std::optional<QueueRecord::Result> result, Date now, std::optional<JobLoad> endLoad);
// Records a running ticket as removed and ends its holder's tree when the holder runs the command;
// the SIGKILL of what is left comes `grace` seconds later on a worker. Returns at once.
bool remove(const std::string& id, Date now, double grace);
void cancel(const std::string& id);
void force(const std::string& id);
bool move(const std::string& id, Move move);
bool canMove(const std::vector<QueueTicket>& tickets, const std::string& id, Move move);
void setHolder(const std::string& id, std::int32_t holder);
void setLimits(const std::string& id, std::optional<std::int64_t> silentSeconds,
               std::optional<std::int64_t> limitSeconds);
void markLoadSeen(const std::string& id);
void notePeak(const std::string& id, const JobLoad& load);
void needSimulator(const std::string& id);
void requeue(const std::string& id);
void setRemoteState(const std::string& id, std::optional<RemoteState> state);
void setRemotePaused(const std::string& id, std::optional<std::string> reason);
void setRemotePaused(std::int32_t holder, std::optional<std::string> reason);

// ---- views ----
// queue.json without the lock, array order; undecodable elements are left out.
std::vector<QueueTicket> tickets();
std::vector<QueueTicket> live(Date now);
std::vector<QueueTicket> live(const std::vector<QueueTicket>& tickets, Date now,
                              const std::function<bool(std::int32_t)>& alive);
std::vector<QueueTicket> display(const std::vector<QueueTicket>& tickets, Date now);
std::int64_t waitingCount(const std::vector<QueueTicket>& tickets);
std::set<std::int32_t> runningHolders(const std::vector<QueueTicket>& tickets, const std::set<std::int32_t>& leaving);
bool hasOtherWork(const std::vector<QueueTicket>& tickets, const std::set<std::int32_t>& leaving);
bool simulatorBlocks(const QueueTicket& ticket, const std::optional<SimHealth>& health, Date now);

// ---- upkeep and history ----
// Ends tickets whose holder is gone, whose lease passed, or that waited unseen for too long.
void upkeep(std::vector<QueueTicket>& tickets, Date now);
// Adds ended jobs to both history files; called under the queue lock. Inside a cycle the records
// are written when the cycle ends, with every other record it ended, so each file is written once.
void record(const std::vector<QueueRecord>& records);
// Both history files, within the week before `now`, newest first.
std::vector<QueueRecord> history(Date now);

// A pid above 0 that signal 0 reaches (or is refused for lack of permission), unless its process has
// exited and only waits to be reaped: such a holder holds its ticket no longer.
bool isLivePid(std::int32_t pid);

// ---- forwards ----
// isHardBlocked and waitReason come with WaitReason.hpp, admission and the step with their own headers.
inline bool queueOrder(const QueueTicket& a, const QueueTicket& b) { return QueueTicket::queueOrder(a, b); }
using mirat::descendants;
using mirat::processParents;
using mirat::runPS;
using mirat::terminateTree;

// ---- seams ----
// The clock that record and requeue read; nullptr restores the system clock.
void setClock(std::shared_ptr<const support::Clock> clock);
// Blocks until every delayed kill scheduled by remove has run.
void waitForDelayedKills();

}  // namespace mirat::JobQueue
