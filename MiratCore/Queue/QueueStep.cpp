/*
 * Answers one poll of a queued job: go, go to a runner, wait or cancelled. step runs poll inside
 * withQueue, and poll writes the outcome straight into the ticket in that list. Admission is
 * worked out over the whole list, but only the polling ticket is started here; another admitted
 * ticket has to poll for itself. Runners, simulator health, simulator cap and load come as
 * callbacks so that they are fetched only on the paths that need them.
 */
#include "MiratCore/Queue/QueueStep.hpp"

#include <algorithm>

#include "MiratCore/Queue/Admission.hpp"
#include "MiratCore/Queue/JobQueue.hpp"
#include "MiratCore/Queue/WaitReason.hpp"

namespace mirat::JobQueue {

using State = QueueTicket::State;

namespace {

// The pointers lead into the list and hold only while no ticket is added or removed. Tickets that
// compare equal keep their list order.
std::vector<const QueueTicket*> waitingInOrder(const std::vector<QueueTicket>& list) {
    std::vector<const QueueTicket*> out;
    for (const auto& t : list)
        if (t.state == State::waiting) out.push_back(&t);
    std::stable_sort(out.begin(), out.end(),
                     [](const QueueTicket* a, const QueueTicket* b) { return QueueTicket::queueOrder(*a, *b); });
    return out;
}

Step poll(std::vector<QueueTicket>& list, const std::string& id, const Assessment& assessment,
          std::optional<double> lease, Date now, const std::function<std::vector<RunnerOffer>()>& runnersOf,
          const std::function<std::optional<SimHealth>()>& health, const std::function<std::int64_t()>& simulatorCap,
          const std::function<std::optional<SimLedger>()>& ledgerOf, const std::function<JobLoad()>& load) {
    // Must come before the search, since the iterator and pointers taken below would not survive a
    // change in the list's size.
    upkeep(list, now);
    auto it = std::find_if(list.begin(), list.end(), [&](const QueueTicket& t) { return t.id == id; });
    if (it == list.end()) return Step::cancelled();
    if (it->cancelled) {
        // Recorded before the erase, which ends the iterator's validity.
        record({QueueRecord::fromTicket(*it, now, QueueRecord::Result::removed)});
        list.erase(it);
        return Step::cancelled();
    }
    QueueTicket& ticket = *it;
    ticket.seen = now;
    // A repeated poll of a started job leaves its start time, lease and attempts as they are.
    if (ticket.state == State::running) return Step::go();

    const std::vector<RunnerOffer> runners = ticket.remoteOK == true ? runnersOf() : std::vector<RunnerOffer>{};

    const auto waiting = waitingInOrder(list);
    bool simulatorTrouble = false;
    std::int64_t cap = 0;
    // Looks at all waiting tickets, not just this one, because admit judges them together. With no
    // simulator job waiting, the trouble flag stays false and the cap 0.
    if (std::any_of(waiting.begin(), waiting.end(), [](const QueueTicket* t) { return t->needsSimulator(); })) {
        auto simHealth = health();
        simulatorTrouble = simHealth && simHealth->blocksSimulators(now);
        cap = simulatorCap();
    }

    const std::int64_t slots = assessment.admissionSlots.value_or(assessment.recommendedParallelJobs);
    const bool hardBlocked = isHardBlocked(assessment);

    // The agent of the first waiting ticket that is neither cancelled nor forced. Other agents'
    // simulators are counted from its point of view, not from the polling ticket's; without a
    // ledger the count is 0.
    std::optional<std::int32_t> headAgent;
    for (const auto* t : waiting) {
        if (t->cancelled || t->forced) continue;
        headAgent = t->agent;
        break;
    }
    std::int64_t otherSimulators = 0;
    if (auto ledger = ledgerOf()) otherSimulators = ledger->otherAgentsSimulatorCount(headAgent, now);

    const auto admission = admit(list, slots, hardBlocked, now, runners, simulatorTrouble, cap, false, otherSimulators,
                                 Capacity::from(assessment), waitReason(assessment));

    // A local start is tried before a remote one. The current wait reason is cleared, but the
    // collected waitReasons stay. Without a lease, any earlier leaseUntil is removed.
    if (std::find(admission.local.begin(), admission.local.end(), id) != admission.local.end()) {
        ticket.state = State::running;
        ticket.started = now;
        ticket.waitReason.reset();
        ticket.waitCount.reset();
        ticket.startLoad = load();
        ticket.leaseUntil = lease ? std::optional<Date>(now + *lease) : std::nullopt;
        return Step::go();
    }

    auto remote = std::find_if(admission.remote.begin(), admission.remote.end(),
                               [&](const Admission::Remote& r) { return r.id == id; });
    if (remote != admission.remote.end()) {
        const std::string& runnerId = remote->runner;
        auto offer = std::find_if(runners.begin(), runners.end(), [&](const RunnerOffer& r) { return r.id == runnerId; });
        std::string name = offer != runners.end() ? offer->name : runnerId;
        // The lease, the wait fields and the start load stay: the job does not run here.
        ticket.state = State::running;
        ticket.started = now;
        ticket.runner = runnerId;
        ticket.runnerName = name;
        ticket.remoteState = RemoteState::sending;
        // An unset count becomes 1, and 2 becomes 3.
        ticket.attempts = ticket.attempts.value_or(0) + 1;
        return Step::goRemote(runnerId, std::move(name));
    }

    std::optional<std::string> reason;
    std::optional<std::int64_t> count;
    // admit explains at most one blocked ticket; another ticket gets a reason only from the
    // simulator checks below.
    if (admission.blocked && admission.blocked->id == id) {
        reason = admission.blocked->reason;
        count = admission.blocked->count;
    }
    // Simulator reasons replace the one from admit, and its count goes too, since it belonged to
    // that reason.
    if (ticket.needsSimulator() && simulatorTrouble) {
        reason = std::string(WaitReason::simulatorService);
        count.reset();
    } else if (ticket.needsSimulator() && cap > 0) {
        // Jobs on a runner do not count against the cap. With a cap of 2, two local simulator jobs
        // reach it, but one local and one remote do not. A cap of 0 skips this check.
        const auto simulatorJobs = std::count_if(list.begin(), list.end(), [](const QueueTicket& t) {
            return t.state == State::running && !t.runner && t.needsSimulator();
        });
        if (simulatorJobs >= cap) {
            reason = std::string(WaitReason::simulatorCap);
            count.reset();
        }
    }
    ticket.waitReason = reason;
    ticket.waitCount = reason ? count : std::nullopt;
    // Keeps each reason once, in the order first met: a wait for A, then B, then A again leaves A
    // and B.
    if (reason) {
        auto seen = ticket.waitReasons.value_or(std::vector<std::string>{});
        if (std::find(seen.begin(), seen.end(), *reason) == seen.end()) {
            seen.push_back(*reason);
            ticket.waitReasons = std::move(seen);
        }
    }

    // Counted from 1 in queue order, found by comparing addresses, as waiting points into the same
    // list. The running count includes jobs on runners.
    std::int64_t position = 0;
    for (std::size_t i = 0; i < waiting.size(); ++i)
        if (waiting[i] == &ticket) position = static_cast<std::int64_t>(i) + 1;
    const auto running = std::count_if(list.begin(), list.end(), [](const QueueTicket& t) { return t.state == State::running; });
    return Step::wait(position, static_cast<std::int64_t>(waiting.size()), running);
}

}  // namespace

Step step(const std::string& id, const Assessment& assessment, std::optional<double> lease, Date now,
          const std::function<std::vector<RunnerOffer>()>& runners,
          const std::function<std::optional<SimHealth>()>& health, const std::function<std::int64_t()>& simulatorCap,
          const std::function<std::optional<SimLedger>()>& ledger, const std::function<JobLoad()>& load) {
    Step answer;
    // The callbacks run in here too, so a slow one lengthens the time spent inside withQueue.
    withQueue([&](std::vector<QueueTicket>& list) {
        answer = poll(list, id, assessment, lease, now, runners, health, simulatorCap, ledger, load);
    });
    return answer;
}

}  // namespace mirat::JobQueue
