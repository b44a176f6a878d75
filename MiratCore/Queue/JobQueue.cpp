/*
 * Turns each change to the queue into a call of withQueue, which reads the tickets, lets a
 * function edit them in memory and writes them back together with the history of the jobs that
 * ended. Edits to a single ticket mostly go through changeTicket; enqueue and both renew calls run
 * upkeep first, so they do not act on a ticket that has already lapsed. Ended jobs pass through
 * record, which gathers them in a per-thread list while a cycle runs. remove signals processes
 * only after its cycle, and a detached worker finishes the kill. The views filter, sort or count
 * tickets without a cycle.
 */
#include "MiratCore/Queue/JobQueue.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Queue/QueueFiles.hpp"
#include "Support/Crypto.hpp"
#include "Support/Files.hpp"
#include "platform/LivePid.hpp"

namespace mirat::JobQueue {

namespace files = support::files;
using State = QueueTicket::State;
using Result = QueueRecord::Result;

namespace {

std::string lockPath() { return MiratStore::path("queue.lock"); }
std::string runnersPath() { return MiratStore::path("runners.json"); }

// ---- clock ----

support::ClockSlot& clock() {
    static support::ClockSlot slot;
    return slot;
}
Date clockNow() { return clock().now(); }

// The records ended inside the running cycle of this thread; the cycle writes them once, at its end.
thread_local std::vector<QueueRecord>* cycleRecords = nullptr;

// ---- holders ----

std::optional<std::string> holderIdentity(std::int32_t pid) {
    // No identity comes back for a pid of 0 or less, a process that cannot be looked up or an
    // empty start text. The ticket then carries no holderStart, and remove goes by the pid alone.
    if (pid <= 0) return std::nullopt;
    auto basics = ReadingSources::processInfo()->basics(pid);
    if (!basics || basics->startIdentity.empty()) return std::nullopt;
    return basics->startIdentity;
}

QueueTicket* findById(std::vector<QueueTicket>& list, const std::string& id) {
    for (auto& t : list)
        if (t.id == id) return &t;
    return nullptr;
}

// Applies `change` to the first ticket with the id, inside a cycle without upkeep.
void changeTicket(const std::string& id, const std::function<void(QueueTicket&)>& change) {
    withQueue([&](std::vector<QueueTicket>& list) {
        if (auto* t = findById(list, id)) change(*t);
    });
}

// ---- the delayed kill after remove ----

struct DelayedKills {
    std::mutex mutex;
    std::condition_variable done;
    int pending = 0;
};
// Never destroyed: a worker may still be sleeping when the program exits.
DelayedKills& delayedKills() {
    static auto* d = new DelayedKills;
    return *d;
}

void scheduleKill(JobProbe::StartTimes starts, double grace) {
    auto& d = delayedKills();
    {
        std::lock_guard lock(d.mutex);
        // Counted before the thread exists, so waitForDelayedKills cannot find zero between the
        // scheduling and the worker's first step.
        ++d.pending;
    }
    std::thread([starts = std::move(starts), grace] {
        JobProbe::sleep(grace);
        JobProbe::killUnchanged(starts);
        auto& dk = delayedKills();
        std::lock_guard lock(dk.mutex);
        --dk.pending;
        dk.done.notify_all();
    }).detach();
}

// ---- moves ----

struct MovePlan {
    std::vector<const QueueTicket*> movable;  // in queue order
    // Positions within movable, not within the ticket list, which may also hold running, cancelled
    // and forced tickets.
    std::size_t from = 0;
    std::size_t to = 0;
};

// Only waiting tickets that are neither cancelled nor forced can change places. With three of
// them, moving the last one up gives from 2 and to 1. An unknown id and a move that would leave
// the ticket where it is both give nothing, which is how canMove tells that a move has no effect.
std::optional<MovePlan> planMove(const std::vector<QueueTicket>& list, const std::string& id, Move move) {
    MovePlan plan;
    for (const auto& t : list)
        if (t.state == State::waiting && !t.cancelled && !t.forced) plan.movable.push_back(&t);
    std::stable_sort(plan.movable.begin(), plan.movable.end(),
                     [](const QueueTicket* a, const QueueTicket* b) { return QueueTicket::queueOrder(*a, *b); });
    const std::size_t n = plan.movable.size();
    auto found = std::find_if(plan.movable.begin(), plan.movable.end(), [&](const QueueTicket* t) { return t->id == id; });
    if (found == plan.movable.end()) return std::nullopt;
    const std::size_t j = static_cast<std::size_t>(found - plan.movable.begin());
    switch (move) {
        case Move::first: plan.to = 0; break;
        // The position is unsigned, so subtracting from 0 would wrap round to a huge index.
        case Move::up: plan.to = j <= 1 ? 0 : j - 1; break;
        case Move::down: plan.to = std::min(j + 1, n - 1); break;
        case Move::last: plan.to = n - 1; break;
    }
    plan.from = j;
    if (plan.to == j) return std::nullopt;
    return plan;
}

}  // namespace

// ---- runners.json ----

std::vector<RunnerOffer> readRunners() {
    auto bytes = files::readFile(runnersPath());
    if (!bytes) return {};
    try {
        return decoder().decode<std::vector<RunnerOffer>>(*bytes);
    } catch (const std::exception&) {
        return {};
    }
}

void writeRunners(const std::vector<RunnerOffer>& offers) {
    files::createDirectories(MiratStore::folder());
    auto bytes = encoder().encode(offers);
    if (!bytes) return;
    files::writeAtomicallyOrSay(runnersPath(), *bytes);
}

// ---- the cycle ----

void withQueue(const std::function<void(std::vector<QueueTicket>&)>& change) {
    // The lock creates the store folder. Without a lock file the cycle still runs; a lost race is
    // better than a queue that stops.
    files::FileLock lock(lockPath(), files::FileLock::Mode::exclusiveWaiting);
    // Read only once the lock is held; a list read earlier could miss another process's change and
    // overwrite it on the way back.
    QueueFile file = readQueueFile();
    std::vector<QueueRecord> ended;
    {
        // Points record at this cycle's list and, on leaving the block, back at the previous one,
        // even if change throws. In that case neither file is written.
        struct Collect {
            std::vector<QueueRecord>* outer;
            explicit Collect(std::vector<QueueRecord>* mine) : outer(cycleRecords) { cycleRecords = mine; }
            ~Collect() { cycleRecords = outer; }
        } collect(&ended);
        change(file.tickets);
    }
    // History before the queue: a cycle cut short in between leaves an ended ticket in both files,
    // never in neither.
    writeRecords(std::move(ended), clockNow());
    writeQueueFile(file);
}

// ---- operations ----

std::string enqueue(std::int32_t holder, std::optional<std::int32_t> agent, const std::string& label,
                    const std::string& folder, bool reuse, bool runsCommand, std::optional<std::string> guest,
                    bool remoteOK, const std::vector<std::string>& needs, bool preferRemote, Date now) {
    auto identity = holderIdentity(holder);
    std::string result;
    withQueue([&](std::vector<QueueTicket>& list) {
        // Ends lapsed tickets first, so a waiting ticket whose holder has died is not reused
        // below.
        upkeep(list, now);
        if (agent && reuse) {
            for (auto& t : list) {
                // An agent that asks again gets its waiting ticket back instead of a second one.
                // The holder and its start move together and seen restarts the waiting limit,
                // while created and rank stay. An empty label keeps the old text.
                if (t.agent == agent && t.state == State::waiting && !t.cancelled && t.runsCommand != true &&
                    t.label != simulatorLabel) {
                    t.holder = holder;
                    t.holderStart = identity;
                    t.seen = now;
                    if (!label.empty()) t.label = label;
                    result = t.id;
                    return;
                }
            }
        }
        QueueTicket t;
        t.id = support::crypto::uuid();
        t.holder = holder;
        t.agent = agent;
        t.label = label;
        t.folder = folder;
        t.guest = std::move(guest);
        t.state = State::waiting;
        t.created = now;
        t.seen = now;
        if (runsCommand) t.runsCommand = true;
        if (remoteOK) t.remoteOK = true;
        if (!needs.empty()) t.needs = needs;
        if (remoteOK && preferRemote) t.preferRemote = true;
        t.holderStart = identity;
        result = t.id;
        list.push_back(std::move(t));
    });
    return result;
}

void start(const std::string& id, Date now, double lease) {
    withQueue([&](std::vector<QueueTicket>& list) {
        for (auto& t : list) {
            // A cancelled or already running ticket is left as it is, so a second start cannot
            // push its start time or lease on.
            if (t.id == id && t.state == State::waiting && !t.cancelled) {
                t.state = State::running;
                t.started = now;
                t.leaseUntil = now + lease;
                t.waitReason.reset();
                t.waitCount.reset();
                return;
            }
        }
    });
}

bool renew(const std::string& id, Date now, double lease) {
    bool renewed = false;
    withQueue([&](std::vector<QueueTicket>& list) {
        // Upkeep comes first, so a lease that has already passed is not revived: with leaseUntil
        // 1060 and now 1061 the ticket is ended here and the call returns false.
        upkeep(list, now);
        for (auto& t : list) {
            if (t.id == id && t.state == State::running) {
                t.leaseUntil = now + lease;
                t.seen = now;
                renewed = true;
                return;
            }
        }
    });
    return renewed;
}

bool renew(const std::string& label, std::optional<std::int32_t> agent, Date now, double lease) {
    // Without this, an absent agent would compare equal to tickets that have none and renew one of
    // them by label alone.
    if (!agent) return false;
    bool renewed = false;
    withQueue([&](std::vector<QueueTicket>& list) {
        upkeep(list, now);
        for (auto& t : list) {
            if (t.agent == agent && t.label == label && t.state == State::running) {
                t.leaseUntil = now + lease;
                t.seen = now;
                renewed = true;
                return;
            }
        }
    });
    return renewed;
}

void finish(const std::string& id, std::optional<std::int32_t> status, bool timedOut,
            std::optional<QueueRecord::Result> result, Date now, std::optional<JobLoad> endLoad) {
    withQueue([&](std::vector<QueueTicket>& list) {
        auto it = std::find_if(list.begin(), list.end(), [&](const QueueTicket& t) { return t.id == id; });
        if (it == list.end()) return;
        Result r;
        // The first case that fits wins. A ticket still waiting counts as given up whatever the
        // caller passes; then come an explicit result, a timeout and a non-zero status. For a
        // running ticket, status 1 with timedOut set gives timedOut, and no status at all gives
        // done.
        if (it->state == State::waiting) {
            r = Result::gaveUp;
        } else if (result) {
            r = *result;
        } else if (timedOut) {
            r = Result::timedOut;
        } else if (status && *status != 0) {
            r = Result::failed;
        } else {
            r = Result::done;
        }
        record({QueueRecord::fromTicket(*it, now, r, status, endLoad)});
        list.erase(it);
    });
}

bool remove(const std::string& id, Date now, double grace) {
    // Carries the ticket out of the cycle, so that its processes are signalled after the lock is
    // released.
    std::optional<QueueTicket> removed;
    withQueue([&](std::vector<QueueTicket>& list) {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const QueueTicket& t) { return t.id == id && t.state == State::running; });
        if (it == list.end()) return;
        record({QueueRecord::fromTicket(*it, now, Result::removed)});
        removed = std::move(*it);
        list.erase(it);
    });
    if (!removed) return false;
    // Pids below 2 are not signalled here; pid 1 is the system's first process, and its tree would
    // take in nearly everything.
    if (removed->runsCommand == true && removed->holder >= 2) {
        // A ticket that knows its holder's start signals only that same process: the pid may have
        // been reused by now. Tickets written without the key are taken on the pid alone.
        if (removed->holderStart && holderIdentity(removed->holder) != removed->holderStart) return true;
        // The tree and the start times are taken before the first signal. Once a parent exits its
        // children are reparented and can no longer be found from the holder, and the later kill
        // needs start times from when the processes were still running.
        auto tree = descendants(removed->holder, processParents());
        auto starts = JobProbe::startTimes(tree);
        terminateTree(tree);
        scheduleKill(std::move(starts), grace);
    }
    return true;
}

void cancel(const std::string& id) {
    changeTicket(id, [](QueueTicket& t) { t.cancelled = true; });
}

void force(const std::string& id) {
    changeTicket(id, [](QueueTicket& t) { t.forced = true; });
}

bool canMove(const std::vector<QueueTicket>& tickets, const std::string& id, Move move) {
    return planMove(tickets, id, move).has_value();
}

bool move(const std::string& id, Move move) {
    bool moved = false;
    withQueue([&](std::vector<QueueTicket>& list) {
        auto plan = planMove(list, id, move);
        if (!plan) return;
        std::vector<double> values;
        std::vector<std::string> order;
        // Copies values and ids before any rank changes. The sorted values are then dealt out
        // again in the new order, so the positions stay and only their occupants change.
        for (const auto* t : plan->movable) {
            values.push_back(t->orderValue());
            order.push_back(t->id);
        }
        // Equal values could not keep two neighbours in order, so each is raised just above the
        // one before: 5, 5, 7 becomes 5, 5.001, 7.
        for (std::size_t k = 0; k + 1 < values.size(); ++k)
            if (values[k] >= values[k + 1]) values[k + 1] = values[k] + 0.001;
        std::string movedId = order[plan->from];
        // The target counts positions after the removal: moving the first of A, B, C down has from
        // 0 and to 1, leaving B, C and then B, A, C.
        order.erase(order.begin() + static_cast<std::ptrdiff_t>(plan->from));
        order.insert(order.begin() + static_cast<std::ptrdiff_t>(plan->to), movedId);
        for (std::size_t i = 0; i < order.size(); ++i)
            if (auto* t = findById(list, order[i])) t->rank = values[i];
        moved = true;
    });
    return moved;
}

void setHolder(const std::string& id, std::int32_t holder) {
    auto identity = holderIdentity(holder);
    changeTicket(id, [&](QueueTicket& t) {
        // Pid and start identity change together; with the old identity left in place, remove
        // would take the new holder for a reused pid and not signal it.
        t.holder = holder;
        t.holderStart = identity;
    });
}

void setLimits(const std::string& id, std::optional<std::int64_t> silentSeconds,
               std::optional<std::int64_t> limitSeconds) {
    changeTicket(id, [&](QueueTicket& t) {
        t.silentSeconds = silentSeconds;
        t.limitSeconds = limitSeconds;
    });
}

void markLoadSeen(const std::string& id) {
    changeTicket(id, [](QueueTicket& t) { t.loadSeen = true; });
}

void notePeak(const std::string& id, const JobLoad& load) {
    changeTicket(id, [&](QueueTicket& t) {
        // The first load counts only when its cpu is not negative, later ones only when strictly
        // higher. The whole load is replaced, so its figures belong to one sample: of 40, 70, 70
        // the first 70 stays.
        if (!t.peakLoad) {
            if (load.cpu >= 0) t.peakLoad = load;
        } else if (load.cpu > t.peakLoad->cpu) {
            t.peakLoad = load;
        }
    });
}

void needSimulator(const std::string& id) {
    changeTicket(id, [](QueueTicket& t) {
        if (t.needsSimulator()) return;
        auto list = t.needs.value_or(std::vector<std::string>{});
        list.push_back("simulator");
        t.needs = std::move(list);
    });
}

void requeue(const std::string& id) {
    Date now = clockNow();
    changeTicket(id, [&](QueueTicket& t) {
        t.state = State::waiting;
        t.started.reset();
        t.runner.reset();
        t.runnerName.reset();
        t.remoteState.reset();
        t.remotePaused.reset();
        // The waiting limit counts from seen; an old value would let the next upkeep end the
        // ticket as given up.
        t.seen = now;
    });
}

void setRemoteState(const std::string& id, std::optional<RemoteState> state) {
    changeTicket(id, [&](QueueTicket& t) {
        // requeue clears the runner, so a report that arrives after it changes nothing.
        if (t.runner) t.remoteState = state;
    });
}

void setRemotePaused(const std::string& id, std::optional<std::string> reason) {
    changeTicket(id, [&](QueueTicket& t) {
        if (t.runner) t.remotePaused = reason;
    });
}

void setRemotePaused(std::int32_t holder, std::optional<std::string> reason) {
    withQueue([&](std::vector<QueueTicket>& list) {
        for (auto& t : list) {
            if (t.holder == holder && t.state == State::running) {
                t.remotePaused = reason;
                return;
            }
        }
    });
}

// ---- views ----

std::vector<QueueTicket> tickets() { return readQueueFile().tickets; }

std::vector<QueueTicket> live(const std::vector<QueueTicket>& list, Date now,
                              const std::function<bool(std::int32_t)>& alive) {
    std::vector<QueueTicket> out;
    for (const auto& t : list) {
        if (!alive(t.holder)) continue;
        // Uses the same limits as upkeep but ends nothing: a waiter seen exactly 600 seconds ago
        // stays, as does a lease that ends exactly now. A running ticket without a lease stays
        // while its holder lives.
        bool keep = t.state == State::waiting ? now - t.seen <= deadWaiterSeconds
                                              : !t.leaseUntil || !(*t.leaseUntil < now);
        if (keep) out.push_back(t);
    }
    return out;
}

std::vector<QueueTicket> live(Date now) {
    auto out = live(tickets(), now, isLivePid);
    std::stable_sort(out.begin(), out.end(), QueueTicket::queueOrder);
    return out;
}

std::vector<QueueTicket> display(const std::vector<QueueTicket>& list, Date now) {
    std::vector<QueueTicket> out;
    for (const auto& t : list) {
        if (t.cancelled) continue;
        out.push_back(t);
        // Changes the copy, not the caller's ticket, and does so before the sort, so that the
        // order is worked out from the shown state.
        if (t.state == State::waiting && t.forced) {
            out.back().state = State::running;
            out.back().started = now;
        }
    }
    std::stable_sort(out.begin(), out.end(), QueueTicket::queueOrder);
    return out;
}

std::int64_t waitingCount(const std::vector<QueueTicket>& list) {
    return std::count_if(list.begin(), list.end(),
                         [](const QueueTicket& t) { return t.state == State::waiting && !t.cancelled; });
}

std::set<std::int32_t> runningHolders(const std::vector<QueueTicket>& list, const std::set<std::int32_t>& leaving) {
    std::set<std::int32_t> out;
    for (const auto& t : list)
        if (t.state == State::running && !t.guest && !leaving.count(t.holder)) out.insert(t.holder);
    return out;
}

// Unlike runningHolders this also counts waiting tickets, but not cancelled ones.
bool hasOtherWork(const std::vector<QueueTicket>& list, const std::set<std::int32_t>& leaving) {
    return std::any_of(list.begin(), list.end(), [&](const QueueTicket& t) {
        return !t.cancelled && !t.guest && !leaving.count(t.holder);
    });
}

bool simulatorBlocks(const QueueTicket& ticket, const std::optional<SimHealth>& health, Date now) {
    return ticket.state == State::waiting && ticket.needsSimulator() && health && health->blocksSimulators(now);
}

// ---- upkeep and history ----

bool isLivePid(std::int32_t pid) { return platform::isLivePid(pid); }

void upkeep(std::vector<QueueTicket>& list, Date now) {
    std::vector<QueueRecord> ended;
    std::vector<QueueTicket> kept;
    kept.reserve(list.size());
    for (auto& t : list) {
        const bool running = t.state == State::running;
        std::optional<Result> result;
        // A dead holder is tested first, so it ends the ticket whatever its lease or seen time
        // says. A running ticket then counts as done, a waiting one as given up. With a live
        // holder, a waiter seen 601 seconds ago ends and one at 600 is kept.
        if (!isLivePid(t.holder)) {
            result = running ? Result::done : Result::gaveUp;
        } else if (running && t.leaseUntil && *t.leaseUntil < now) {
            result = Result::done;
        } else if (!running && now - t.seen > deadWaiterSeconds) {
            result = Result::gaveUp;
        }
        if (result) {
            ended.push_back(QueueRecord::fromTicket(t, now, *result));
        } else {
            kept.push_back(std::move(t));
        }
    }
    list = std::move(kept);
    record(ended);
}

void record(const std::vector<QueueRecord>& records) {
    // Set only while a cycle runs on this thread; without one the records go to the files at once.
    if (cycleRecords) {
        cycleRecords->insert(cycleRecords->end(), records.begin(), records.end());
        return;
    }
    writeRecords(records, clockNow());
}

std::vector<QueueRecord> history(Date now) {
    return readHistory(now);
}

// ---- seams ----

void setClock(std::shared_ptr<const support::Clock> replacement) { clock().set(std::move(replacement)); }

void waitForDelayedKills() {
    auto& d = delayedKills();
    std::unique_lock lock(d.mutex);
    // Returns at once when nothing is pending; the condition is checked under the mutex, so the
    // last worker's signal cannot be missed.
    d.done.wait(lock, [&] { return d.pending == 0; });
}

}  // namespace mirat::JobQueue
