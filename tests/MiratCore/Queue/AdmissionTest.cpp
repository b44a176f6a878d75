/*
 * Hands hand-built queues to the job queue's admission rule and checks which ticket starts here,
 * which go to a remote runner and what holds a ticket back. Small builders make tickets and offers
 * whose ages count back from one fixed instant, and a table varies slots, blocks, runners and
 * capacity around them. The full call takes all of these and returns the three results together,
 * while a short call returns just the admitted ids. The last tests cover how capacity is formed
 * and whether a running job keeps another one waiting.
 */
#include <gtest/gtest.h>

#include "MiratCore/Queue/JobQueue.hpp"

using namespace mirat;
using S = QueueTicket::State;
using Blocked = Admission::Blocked;

namespace {

// Passed to the calls as the current time, so limits such as 599 against 600 seconds do not depend
// on the clock.
const Date kNow{1'800'000'000};

// Age decides the order: with equal rank the ticket created earlier goes first, so A at 2 seconds
// beats B at 1.
QueueTicket waiting(std::string id, double createdAgo) {
    QueueTicket t;
    t.id = std::move(id);
    t.holder = 1;
    t.label = "job";
    t.state = S::waiting;
    t.created = kNow - createdAgo;
    t.seen = kNow;
    return t;
}

QueueTicket running(std::string id, double startedAgo, bool loadSeen = true) {
    // Created 10 seconds before its start, which keeps the two times in a possible order.
    QueueTicket t = waiting(std::move(id), startedAgo + 10);
    t.state = S::running;
    t.started = kNow - startedAgo;
    // When false, the field keeps its default rather than being written.
    if (loadSeen) t.loadSeen = true;
    return t;
}

// Works on its own copy and returns it, so changes can be nested inside a table row.
template <class F>
QueueTicket with(QueueTicket t, F change) {
    change(t);
    return t;
}

const auto needsSimulator = [](QueueTicket& t) { t.needs = std::vector<std::string>{"simulator"}; };
// Permission alone sends a ticket away only when there is no room here.
const auto remote = [](QueueTicket& t) { t.remoteOK = true; };
// Unlike `remote`, this lets a ticket go to a fitting runner even while slots are free here.
const auto prefersRemote = [](QueueTicket& t) {
    t.remoteOK = true;
    t.preferRemote = true;
};

// The default capability fits a ticket made with `needsSimulator`. An offer seen 10 seconds ago is
// accepted in the rows below, one seen 46 seconds ago is not.
RunnerOffer offer(std::string id, double seenAgo, std::vector<std::string> capabilities = {"simulator"}) {
    return RunnerOffer{std::move(id), "Studio", true, std::move(capabilities), kNow - seenAgo, std::nullopt, std::nullopt};
}

// Rows name only what they change. Designated initializers must follow the order of declaration,
// so a new field has to be placed where the rows can still list it in order.
struct Case {
    const char* name;
    std::vector<QueueTicket> tickets;
    // Running jobs here use these up, and so does a forced ticket: with one slot F starts and A is
    // then blocked by 1 running. At 0 slots a ticket still starts after waiting 600 seconds if
    // nothing runs.
    std::int64_t slots = 2;
    // Stops even the 600-second exception; a forced ticket passes it.
    bool hardBlocked = false;
    // A runner already named by a running ticket is not offered another, and it must have what the
    // ticket needs.
    std::vector<RunnerOffer> runners = {};
    // Passes over tickets that need the simulator without stopping the queue, so the younger P
    // starts ahead of S.
    bool trouble = false;
    // 0 means no cap. Simulator jobs count when they run here, not when they run on a runner, and
    // a ticket held by the cap is not reported as blocked.
    std::int64_t cap = 0;
    // These share the slots with running jobs. With 3 slots, one job and 5 simulators, the
    // reported figure is 2, equal to the slots the job leaves, not 5.
    std::int64_t otherSimulators = 0;
    // Room that must be free while recent starts may not show their full load yet. After one plain
    // start 95 seconds ago, 4 cores and 5 GiB suffice, but 3.9 cores or one byte less do not. If
    // that job needs a simulator, even 6.25 GiB is too little. A start 180 seconds ago no longer
    // counts, and without a capacity the check is skipped.
    std::optional<Capacity> capacity = std::nullopt;
    Admission expected;
};

// Many rows sit on either side of a limit, so moving a limit in the rule should fail a row here.
// Spacing comes on top of free slots: a start 19 seconds ago blocks with "settling" although a
// slot is open, one 25 seconds ago does not.
TEST(Admission, Rules) {
    // Enough for two recent starts and a third job, so the estimate runs and passes.
    const Capacity roomy{16, 64e9};
    // The expected value holds admitted ids, pairs of ticket and runner, and the blocked ticket
    // with its reason and count. These do not exclude each other: T can be handed to r1 and still
    // be reported as blocked here.
    const Case cases[] = {
        {.name = "empty machine", .tickets = {waiting("A", 1)}, .expected = {{"A"}, {}, std::nullopt}},
        {.name = "one ticket per call whatever the slots",
         .tickets = {waiting("B", 1), waiting("A", 2)},
         .slots = 5,
         .expected = {{"A"}, {}, std::nullopt}},
        {.name = "a start 5 s ago not yet in the load",
         .tickets = {running("R", 5, false), waiting("B", 1)},
         .expected = {{}, {}, Blocked{"B", "settling", std::nullopt}}},
        {.name = "a start 25 s ago already in the load",
         .tickets = {running("R", 25), waiting("B", 1)},
         .expected = {{"B"}, {}, std::nullopt}},
        {.name = "the gap after the latest start",
         .tickets = {running("R", 19), waiting("B", 1)},
         .expected = {{}, {}, Blocked{"B", "settling", std::nullopt}}},
        {.name = "estimate: 3.9 free cores for 4",
         .tickets = {running("R", 95), waiting("B", 1)},
         .capacity = Capacity{3.9, 5368709120.0},
         .expected = {{}, {}, Blocked{"B", "settling", std::nullopt}}},
        {.name = "estimate: 4 cores and 5 GiB free",
         .tickets = {running("R", 95), waiting("B", 1)},
         .capacity = Capacity{4, 5368709120.0},
         .expected = {{"B"}, {}, std::nullopt}},
        {.name = "estimate: a byte short",
         .tickets = {running("R", 95), waiting("B", 1)},
         .capacity = Capacity{4, 5368709119.0},
         .expected = {{}, {}, Blocked{"B", "settling", std::nullopt}}},
        {.name = "estimate: 4 GiB for a simulator job",
         .tickets = {with(running("R", 95), needsSimulator), waiting("B", 1)},
         .capacity = Capacity{4, 6710886400.0},
         .expected = {{}, {}, Blocked{"B", "settling", std::nullopt}}},
        {.name = "estimate only counts starts of the last 180 s",
         .tickets = {running("R", 180), waiting("B", 1)},
         .capacity = Capacity{0, 0},
         .expected = {{"B"}, {}, std::nullopt}},
        {.name = "slots taken by a job running here",
         .tickets = {running("R", 1000), waiting("B", 1)},
         .slots = 1,
         .expected = {{}, {}, Blocked{"B", "running", 1}}},
        {.name = "simulators of other agents take slots",
         .tickets = {running("R", 1000), waiting("B", 1)},
         .slots = 3,
         .otherSimulators = 5,
         .expected = {{}, {}, Blocked{"B", "outsideSimulators", 2}}},
        {.name = "long wait while nothing runs",
         .tickets = {waiting("A", 600)},
         .slots = 0,
         .expected = {{"A"}, {}, std::nullopt}},
        {.name = "long wait: 599 s is not long",
         .tickets = {waiting("A", 599)},
         .slots = 0,
         .expected = {{}, {}, Blocked{"A", "cpu", std::nullopt}}},
        {.name = "long wait refused by a hard block",
         .tickets = {waiting("A", 600)},
         .slots = 0,
         .hardBlocked = true,
         .expected = {{}, {}, Blocked{"A", "cpu", std::nullopt}}},
        {.name = "long wait counts from the earliest candidate",
         .tickets = {with(waiting("H", 10), [](QueueTicket& t) { t.rank = 1; }), waiting("A", 700)},
         .slots = 0,
         .expected = {{"H"}, {}, std::nullopt}},
        {.name = "forced ticket bypasses slots and hard block",
         .tickets = {with(waiting("F", 1), [](QueueTicket& t) { t.forced = true; })},
         .slots = 0,
         .hardBlocked = true,
         .expected = {{"F"}, {}, std::nullopt}},
        {.name = "forced ticket counts as busy",
         .tickets = {with(waiting("F", 1), [](QueueTicket& t) { t.forced = true; }), waiting("A", 5)},
         .slots = 1,
         .expected = {{"F"}, {}, Blocked{"A", "running", 1}}},
        {.name = "cancelled tickets are not candidates",
         .tickets = {with(waiting("C", 9), [](QueueTicket& t) { t.cancelled = true; }), waiting("A", 5)},
         .expected = {{"A"}, {}, std::nullopt}},
        {.name = "simulator trouble skips a simulator job, the next starts",
         .tickets = {with(waiting("S", 9), needsSimulator), waiting("P", 5)},
         .trouble = true,
         .expected = {{"P"}, {}, std::nullopt}},
        {.name = "simulator cap reached",
         .tickets = {with(running("R", 1000), needsSimulator), with(waiting("S", 5), needsSimulator)},
         .cap = 1,
         .expected = {{}, {}, std::nullopt}},
        {.name = "simulator cap not reached by a remote simulator job",
         .tickets = {with(with(running("R", 1000), needsSimulator), [](QueueTicket& t) { t.runner = "x"; }),
                     with(waiting("S", 5), needsSimulator)},
         .cap = 1,
         .expected = {{"S"}, {}, std::nullopt}},
        {.name = "preferring remote: a fresh fitting runner takes it",
         .tickets = {with(with(waiting("T", 5), prefersRemote), needsSimulator)},
         .runners = {offer("r1", 10)},
         .expected = {{}, {{"T", "r1"}}, std::nullopt}},
        {.name = "preferring remote: a runner seen 46 s ago does not",
         .tickets = {with(with(waiting("T", 5), prefersRemote), needsSimulator)},
         .runners = {offer("r1", 46)},
         .expected = {{"T"}, {}, std::nullopt}},
        {.name = "preferring remote: a runner already in use does not",
         .tickets = {with(with(running("U", 1000), remote), [](QueueTicket& t) { t.runner = "r1"; }),
                     with(with(waiting("T", 5), prefersRemote), needsSimulator)},
         .runners = {offer("r1", 10)},
         .expected = {{"T"}, {}, std::nullopt}},
        {.name = "preferring remote: a runner without the capability does not",
         .tickets = {with(with(waiting("T", 5), prefersRemote), needsSimulator)},
         .runners = {offer("r1", 10, {"xcode"})},
         .expected = {{"T"}, {}, std::nullopt}},
        {.name = "remote allowed: handed over only when this Mac is full",
         .tickets = {running("R", 1000), with(waiting("T", 5), remote)},
         .slots = 1,
         .runners = {offer("r1", 10)},
         .expected = {{}, {{"T", "r1"}}, Blocked{"T", "running", 1}}},
        {.name = "remote allowed with room here: starts here",
         .tickets = {running("R", 1000), with(waiting("T", 5), remote)},
         .runners = {offer("r1", 10)},
         .expected = {{"T"}, {}, std::nullopt}},
        {.name = "admitted ticket is not handed over, the next one is once full",
         .tickets = {with(waiting("A", 9), remote), with(waiting("B", 5), remote)},
         .slots = 1,
         .runners = {offer("r1", 10), offer("r2", 10)},
         .expected = {{"A"}, {{"B", "r1"}}, std::nullopt}},
        {.name = "a ticket tried remotely once is never handed over again",
         .tickets = {running("R", 1000), with(with(waiting("T", 5), prefersRemote), [](QueueTicket& t) { t.attempts = 1; })},
         .slots = 1,
         .runners = {offer("r1", 10)},
         .expected = {{}, {}, Blocked{"T", "running", 1}}},
        {.name = "the estimate is skipped without capacity",
         .tickets = {running("R", 95), waiting("B", 1)},
         .expected = {{"B"}, {}, std::nullopt}},
        {.name = "roomy capacity",
         .tickets = {running("R", 95), running("Q", 150), waiting("B", 1)},
         .slots = 3,
         .capacity = roomy,
         .expected = {{"B"}, {}, std::nullopt}},
    };
    for (const auto& c : cases) {
        // The rows share one assertion, so the name is what identifies a failing one.
        SCOPED_TRACE(c.name);
        // The last argument is the reason reported when load, not running jobs, leaves no slot; it
        // comes back as "cpu" in the 599-second row.
        EXPECT_EQ(JobQueue::admit(c.tickets, c.slots, c.hardBlocked, kNow, c.runners, c.trouble, c.cap, false,
                                  c.otherSimulators, c.capacity, "cpu"),
                  c.expected);
    }
}

TEST(Admission, ShortFormUsesNoRunnersAndLoadReason) {
    // The remote-preferring ticket has no runner here, so it starts.
    std::vector<QueueTicket> tickets = {with(waiting("T", 5), prefersRemote), waiting("U", 1)};
    // Two slots are free, yet U has to wait for another call, since one call admits one ticket.
    EXPECT_EQ(JobQueue::admit(tickets, 2, false, kNow), std::vector<std::string>{"T"});
    // One second is far from the long wait that would let A start without a slot.
    EXPECT_TRUE(JobQueue::admit({waiting("A", 1)}, 0, false, kNow).empty());
}

TEST(Admission, CapacityNeedsBothFigures) {
    Assessment a;
    // With a figure missing there is no capacity at all, which turns the estimate off. Counting it
    // as 0 would hold jobs back instead.
    EXPECT_EQ(Capacity::from(a), std::nullopt);
    a.freeCores = 3;
    EXPECT_EQ(Capacity::from(a), std::nullopt);
    a.freeMemoryBytes = 1e9;
    EXPECT_EQ(Capacity::from(a), (Capacity{3, 1e9}));
}

// The question is whether a waiting ticket could start if the named running job gave up its slot.
// In the first check U could take the single slot of X, so the answer is yes.
TEST(Admission, SomeoneWaits) {
    const auto forced = [](QueueTicket& t) { t.forced = true; };
    // Pacing does not count: the running job started a second ago and is not in the load yet.
    EXPECT_TRUE(JobQueue::someoneWaits("X", {running("X", 1, false), waiting("U", 1)}, 1, false, kNow, false, 0, 0));
    // A forced ticket starts without a slot, so it gains nothing from X stopping.
    EXPECT_FALSE(JobQueue::someoneWaits("X", {running("X", 1), with(waiting("F", 1), forced)}, 1, false, kNow, false, 0, 0));
    // U is itself waiting and has no slot to give up.
    EXPECT_FALSE(JobQueue::someoneWaits("U", {running("X", 1), waiting("U", 1)}, 1, false, kNow, false, 0, 0));
    // Z is not in the queue, so nobody waits because of it.
    EXPECT_FALSE(JobQueue::someoneWaits("Z", {waiting("U", 1)}, 1, false, kNow, false, 0, 0));
    // Another job running here still fills the single slot.
    EXPECT_FALSE(
        JobQueue::someoneWaits("X", {running("X", 1), running("Y", 1), waiting("U", 1)}, 1, false, kNow, false, 0, 0));
    // The waiting ticket needs the simulator, which is in trouble.
    EXPECT_FALSE(JobQueue::someoneWaits("X", {running("X", 1), with(waiting("U", 1), needsSimulator)}, 1, false, kNow,
                                        true, 0, 0));
}

}  // namespace
