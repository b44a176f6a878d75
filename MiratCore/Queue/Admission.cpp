#include "MiratCore/Queue/Admission.hpp"

#include <algorithm>
#include <set>

#include "MiratCore/Queue/WaitReason.hpp"

namespace mirat {

using State = QueueTicket::State;

std::optional<Capacity> Capacity::from(const Assessment& assessment) {
    if (!assessment.freeCores || !assessment.freeMemoryBytes) return std::nullopt;
    return Capacity{*assessment.freeCores, *assessment.freeMemoryBytes};
}

namespace {

Date startedOf(const QueueTicket& t) { return t.started.value_or(Date::distantPast()); }

bool fits(const RunnerOffer& runner, const QueueTicket& t) {
    if (t.remoteOK != true) return false;
    if (t.attempts && *t.attempts > 0) return false;
    if (!t.needs) return true;
    const std::set<std::string> offered(runner.capabilities.begin(), runner.capabilities.end());
    return std::all_of(t.needs->begin(), t.needs->end(), [&](const std::string& n) { return offered.count(n) > 0; });
}

enum class Decision { admit, noRoom, settling };

}  // namespace

Admission JobQueue::admit(const std::vector<QueueTicket>& tickets, std::int64_t slots, bool hardBlocked, Date now,
                          const std::vector<RunnerOffer>& runners, bool simulatorTrouble, std::int64_t simulatorCap,
                          bool ignorePacing, std::int64_t otherSimulators, const std::optional<Capacity>& capacity,
                          const std::string& loadReason) {
    // 1. Who runs here, who waits.
    std::vector<const QueueTicket*> localRunning;
    std::vector<const QueueTicket*> waiting;
    std::set<std::string> runnersInUse;
    for (const auto& t : tickets) {
        if (t.state == State::running) {
            if (t.runner) {
                runnersInUse.insert(*t.runner);
            } else {
                localRunning.push_back(&t);
            }
        } else if (!t.cancelled) {
            waiting.push_back(&t);
        }
    }
    std::stable_sort(waiting.begin(), waiting.end(),
                     [](const QueueTicket* a, const QueueTicket* b) { return QueueTicket::queueOrder(*a, *b); });
    std::vector<const QueueTicket*> forced;
    std::vector<const QueueTicket*> unforced;
    for (const auto* t : waiting) (t->forced ? forced : unforced).push_back(t);

    // 2. Runners that may take a job now.
    std::vector<const RunnerOffer*> freeRunners;
    for (const auto& r : runners)
        if (r.isAvailable(now) && !runnersInUse.count(r.id)) freeRunners.push_back(&r);

    // 4. Simulator jobs held back.
    const auto simulatorJobs = std::count_if(localRunning.begin(), localRunning.end(),
                                             [](const QueueTicket* t) { return t->needsSimulator(); });
    const bool simulatorsBlocked = simulatorTrouble || (simulatorCap > 0 && simulatorJobs >= simulatorCap);

    // 5. Candidates under the rules; a ticket skipped here does not hold the ones behind it.
    std::vector<const QueueTicket*> candidates;
    for (const auto* t : unforced) {
        if (t->preferRemote == true &&
            std::any_of(freeRunners.begin(), freeRunners.end(), [&](const RunnerOffer* r) { return fits(*r, *t); }))
            continue;
        if (t->needsSimulator() && simulatorsBlocked) continue;
        candidates.push_back(t);
    }

    // 6. Forced tickets always start, and take slots.
    Admission result;
    for (const auto* t : forced) result.local.push_back(t->id);
    const auto busy = static_cast<std::int64_t>(localRunning.size() + forced.size());
    const std::int64_t outside = std::min(otherSimulators, std::max<std::int64_t>(slots - 1, 0));
    std::int64_t occupied = busy + outside;

    if (!candidates.empty()) {
        // 8.
        const QueueTicket* head = candidates.front();
        Date earliest = head->created;
        for (const auto* t : candidates) earliest = std::min(earliest, t->created);
        const bool waitedLong = !hardBlocked && busy == 0 && now - earliest >= longWait;

        // 9. Pacing.
        bool settling = false;
        Date lastStart = Date::distantPast();
        std::vector<const QueueTicket*> recent;
        for (const auto* t : localRunning) {
            const Date started = startedOf(*t);
            if (t->loadSeen != true && now - started < settleTime) settling = true;
            lastStart = std::max(lastStart, started);
            if (now - started < recentWindow) recent.push_back(t);
        }
        const bool startAllowed = ignorePacing || (!settling && now - lastStart >= startGap);
        const bool full = occupied >= slots;

        // 10.
        Decision decision;
        if (ignorePacing) {
            decision = !full || waitedLong ? Decision::admit : Decision::noRoom;
        } else if (recent.empty() || !capacity) {
            if (startAllowed) {
                decision = !full || waitedLong ? Decision::admit : Decision::noRoom;
            } else {
                decision = full ? Decision::noRoom : Decision::settling;
            }
        } else {
            const double coresNeeded = coresPerJob * static_cast<double>(recent.size()) + coresPerJob;
            double memoryNeeded = 0;
            for (const auto* t : recent) memoryNeeded += t->needsSimulator() ? simulatorJobBytes : plainJobBytes;
            memoryNeeded += head->needsSimulator() ? simulatorJobBytes : plainJobBytes;
            if (coresNeeded > capacity->cores) {
                if (startAllowed && waitedLong) {
                    decision = Decision::admit;
                } else {
                    decision = full ? Decision::noRoom : Decision::settling;
                }
            } else if (!startAllowed) {
                decision = full ? Decision::noRoom : Decision::settling;
            } else if (full) {
                decision = waitedLong ? Decision::admit : Decision::noRoom;
            } else {
                decision = memoryNeeded <= capacity->memoryBytes || waitedLong ? Decision::admit : Decision::settling;
            }
        }

        // 11.
        switch (decision) {
            case Decision::admit:
                result.local.push_back(head->id);
                ++occupied;
                break;
            case Decision::settling:
                result.blocked = Admission::Blocked{head->id, std::string(WaitReason::settling), std::nullopt};
                break;
            case Decision::noRoom:
                if (busy < slots && outside > 0) {
                    result.blocked = Admission::Blocked{head->id, std::string(WaitReason::outsideSimulators), outside};
                } else if (slots != 0 && busy != 0) {
                    result.blocked = Admission::Blocked{head->id, std::string(WaitReason::running), busy};
                } else {
                    result.blocked = Admission::Blocked{head->id, loadReason, std::nullopt};
                }
                break;
        }
    }

    // 12. Hand-overs: a ticket that wants to run elsewhere, or any fitting one once this Mac is full.
    std::set<std::string> taken(result.local.begin(), result.local.end());
    for (const auto* runner : freeRunners) {
        for (const auto* t : unforced) {
            if (taken.count(t->id) || !fits(*runner, *t)) continue;
            if (occupied < slots && t->preferRemote != true) continue;
            result.remote.push_back({t->id, runner->id});
            taken.insert(t->id);
            break;
        }
    }
    return result;
}

std::vector<std::string> JobQueue::admit(const std::vector<QueueTicket>& tickets, std::int64_t slots, bool hardBlocked,
                                         Date now) {
    return admit(tickets, slots, hardBlocked, now, {}, false, 0, false, 0, std::nullopt, std::string(WaitReason::load))
        .local;
}

bool JobQueue::someoneWaits(const std::string& id, const std::vector<QueueTicket>& tickets, std::int64_t slots,
                            bool hardBlocked, Date now, bool simulatorTrouble, std::int64_t simulatorCap,
                            std::int64_t otherSimulators) {
    const bool running = std::any_of(tickets.begin(), tickets.end(),
                                     [&](const QueueTicket& t) { return t.id == id && t.state == State::running; });
    if (!running) return false;
    std::vector<QueueTicket> others;
    std::set<std::string> forcedWaiting;
    for (const auto& t : tickets) {
        if (t.id == id) continue;
        others.push_back(t);
        if (t.state == State::waiting && t.forced) forcedWaiting.insert(t.id);
    }
    auto admission = admit(others, slots, hardBlocked, now, {}, simulatorTrouble, simulatorCap, true, otherSimulators,
                           std::nullopt, std::string(WaitReason::load));
    return std::any_of(admission.local.begin(), admission.local.end(),
                       [&](const std::string& local) { return !forcedWaiting.count(local); });
}

}  // namespace mirat
