/*
 * Plays single polls of the job queue against a temporary store. A test writes a queue file, calls
 * step for one ticket and checks the answer, the stored tickets and the history. The answer is to
 * go here, go to a remote runner, wait or give up as cancelled. Runner offers, simulator health,
 * simulator cap, ledger and load come from functions that count their calls, so tests can also
 * demand that a poll asks only for what it needs. The queue's own clock is set to the same time
 * that step receives.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>

#include "MiratCore/Queue/JobQueue.hpp"
#include "Support/Files.hpp"
#include "TestSupport.hpp"

using namespace mirat;
using S = QueueTicket::State;
using Step = JobQueue::Step;

namespace {

// The caller's functions, each counting its calls.
struct Sources {
    std::vector<RunnerOffer> offers;
    std::optional<SimHealth> health;
    std::int64_t cap = 0;
    std::optional<SimLedger> ledger;
    JobLoad load{37, 40, 20, "busy", "normal", 512, 1, 0};

    int runnerCalls = 0, healthCalls = 0, capCalls = 0, ledgerCalls = 0, loadCalls = 0;

    // The comma operator counts the call first and then returns a copy of the prepared value. The
    // functions refer to this object, so a test can change a field between two steps and the next
    // one sees it.
    Step step(const std::string& id, const Assessment& assessment, std::optional<double> lease, Date now) {
        return JobQueue::step(
            id, assessment, lease, now, [&] { return ++runnerCalls, offers; }, [&] { return ++healthCalls, health; },
            [&] { return ++capCalls, cap; }, [&] { return ++ledgerCalls, ledger; }, [&] { return ++loadCalls, load; });
    }
    // The order is runners, health, cap, ledger, load, the same as the arguments of step. The
    // arrays in the tests depend on it.
    std::array<int, 5> calls() const { return {runnerCalls, healthCalls, capCalls, ledgerCalls, loadCalls}; }
};

Assessment slots(std::int64_t n) {
    Assessment a;
    a.admissionSlots = n;
    return a;
}

class QueueStepTest : public testsupport::TempHome {
protected:
    // The base class goes first here and last in TearDown, so the clock is installed only while
    // the temporary home exists. Taking the clock out again matters because it is set on JobQueue
    // itself and would reach later tests.
    void SetUp() override {
        TempHome::SetUp();
        JobQueue::setClock(clock);
    }
    void TearDown() override {
        JobQueue::setClock(nullptr);
        TempHome::TearDown();
    }

    // The holder is the test's own process, which is certain to be alive, and the ticket was seen
    // a second ago. That keeps the queue's upkeep from ending it; a ticket with holder 0 is ended
    // in a test below.
    QueueTicket waiting(std::string id, double createdAgo) {
        QueueTicket t;
        t.id = std::move(id);
        t.holder = me;
        t.label = "job";
        t.state = S::waiting;
        t.created = now - createdAgo;
        t.seen = now - 1;
        return t;
    }
    QueueTicket running(std::string id, double startedAgo) {
        QueueTicket t = waiting(std::move(id), startedAgo + 5);
        t.state = S::running;
        t.started = now - startedAgo;
        // Marks the job as already part of the measured load. Without the mark, a fresh job makes
        // others wait as settling.
        t.loadSeen = true;
        return t;
    }
    void writeQueue(const std::vector<QueueTicket>& list) {
        testsupport::writeText(store + "/queue.json", *JobQueue::encoder().encode(list));
    }
    // A missing ticket is recorded as a failure and an empty one is returned, so the test runs on
    // and its later comparisons may fail too.
    QueueTicket find(const std::string& id) {
        for (auto& t : JobQueue::tickets())
            if (t.id == id) return t;
        ADD_FAILURE() << "no ticket " << id;
        return {};
    }

    const std::int32_t me = ::getpid();
    // Must stay above the clock, which is initialized from it: members are set up in the order of
    // their declaration.
    const Date now{1'800'000'000};
    std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>(now);
    Sources sources;
};

TEST_F(QueueStepTest, UnknownAndCancelledTickets) {
    auto cancelled = waiting("C", 30);
    cancelled.cancelled = true;
    writeQueue({cancelled, running("R", 100)});

    // An id that is not in the queue gets the same answer as a cancelled ticket, but leaves no
    // history. The cancelled one is taken out of the queue and recorded as removed. Neither poll
    // needs a source.
    EXPECT_EQ(sources.step("nobody", slots(2), 60, now), Step::cancelled());
    EXPECT_EQ(sources.step("C", slots(2), 60, now), Step::cancelled());
    EXPECT_EQ(sources.calls(), (std::array<int, 5>{0, 0, 0, 0, 0}));

    auto list = JobQueue::tickets();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "R");
    auto history = JobQueue::history(now);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].id, "C");
    EXPECT_EQ(history[0].result, QueueRecord::Result::removed);
    EXPECT_EQ(history[0].ended, now);
}

TEST_F(QueueStepTest, EverythingOneStepEndsReachesBothHistoryFiles) {
    auto gone = running("G", 100);
    gone.holder = 0;  // the upkeep ends it
    auto cancelled = waiting("C", 30);
    cancelled.cancelled = true;
    writeQueue({gone, cancelled});

    EXPECT_EQ(sources.step("C", slots(2), 60, now), Step::cancelled());
    EXPECT_TRUE(JobQueue::tickets().empty());
    for (const char* name : {"/queue-history.json", "/queue-history-week.json"}) {
        auto records = JobQueue::decoder().decode<std::vector<QueueRecord>>(testsupport::readText(store + name));
        ASSERT_EQ(records.size(), 2u) << name;
        // The upkeep runs before the polling ticket is dealt with, so G is recorded ahead of C.
        // Both must arrive, in both files, although they end for different reasons within one
        // step.
        EXPECT_EQ(records[0].id, "G");
        EXPECT_EQ(records[0].result, QueueRecord::Result::done);
        EXPECT_EQ(records[1].id, "C");
        EXPECT_EQ(records[1].result, QueueRecord::Result::removed);
    }
}

TEST_F(QueueStepTest, RunningTicketOnlyGetsSeen) {
    auto r = running("R", 100);
    r.leaseUntil = now + 50;
    writeQueue({r});
    // With no slots at all a running ticket still gets go, since it has its place already. Its
    // lease stays at now + 50 and is not renewed to now + 60; comparing the whole ticket below
    // shows that only seen has moved.
    EXPECT_EQ(sources.step("R", slots(0), 60, now), Step::go());
    EXPECT_EQ(sources.calls(), (std::array<int, 5>{0, 0, 0, 0, 0}));
    r.seen = now;
    EXPECT_EQ(find("R"), r);
}

TEST_F(QueueStepTest, StartHere) {
    auto t = waiting("A", 10);
    t.waitReason = "running";
    t.waitCount = 1;
    t.waitReasons = std::vector<std::string>{"running"};
    auto other = waiting("B", 5);
    writeQueue({t, other});

    EXPECT_EQ(sources.step("A", slots(2), 120, now), Step::go());
    // Not remote, no simulator need: only the ledger and, for the start, the load.
    EXPECT_EQ(sources.calls(), (std::array<int, 5>{0, 0, 0, 1, 1}));
    auto a = find("A");
    EXPECT_EQ(a.state, S::running);
    EXPECT_EQ(a.started, now);
    EXPECT_EQ(a.leaseUntil, now + 120);
    EXPECT_EQ(a.seen, now);
    // The current reason and its count are cleared by the start, while the list of all reasons
    // stays, as the history record takes its waitedFor from it.
    EXPECT_EQ(a.waitReason, std::nullopt);
    EXPECT_EQ(a.waitCount, std::nullopt);
    EXPECT_EQ(a.waitReasons, std::vector<std::string>{"running"});
    EXPECT_EQ(a.startLoad, sources.load);
    // Only the polling ticket changes.
    EXPECT_EQ(find("B"), other);

    writeQueue({waiting("N", 10)});
    EXPECT_EQ(sources.step("N", slots(2), std::nullopt, now), Step::go());
    EXPECT_EQ(find("N").leaseUntil, std::nullopt);
}

TEST_F(QueueStepTest, WaitReasonsAndPosition) {
    auto first = running("R", 5);
    first.loadSeen.reset();
    writeQueue({first, waiting("B", 1)});

    // The three numbers are the position among the waiting tickets, how many wait and how many
    // run. One of two slots is free, yet B waits because R started 5 seconds ago and is not in the
    // load yet.
    EXPECT_EQ(sources.step("B", slots(2), 60, now), Step::wait(1, 1, 1));
    auto b = find("B");
    EXPECT_EQ(b.waitReason, "settling");
    EXPECT_EQ(b.waitCount, std::nullopt);
    EXPECT_EQ(b.waitReasons, std::vector<std::string>{"settling"});
    EXPECT_EQ(sources.loadCalls, 0);

    // Later the first job is in the load and fills the only slot: the new reason is added once.
    clock->set(now + 200);
    first.loadSeen = true;
    writeQueue({first, b});
    // The second poll meets the same reason and must not append it again. The count of 1 is the
    // one running job that fills the slot.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(sources.step("B", slots(1), 60, now + 200), Step::wait(1, 1, 1));
    b = find("B");
    EXPECT_EQ(b.waitReason, "running");
    EXPECT_EQ(b.waitCount, 1);
    EXPECT_EQ(b.waitReasons, (std::vector<std::string>{"settling", "running"}));
}

TEST_F(QueueStepTest, SlotsAndLoadReasonFromTheAssessment) {
    writeQueue({waiting("A", 10)});
    Assessment a;
    a.recommendedParallelJobs = 2;
    a.admissionSlots = 0;  // wins over the recommendation
    // The long text of the assessment is stored as the short reason thermal.
    a.reasons = {"thermal state serious, CPU is throttled"};
    EXPECT_EQ(sources.step("A", a, 60, now), Step::wait(1, 1, 0));
    EXPECT_EQ(find("A").waitReason, "thermal");

    // Without admission slots the recommendation stands in.
    a.admissionSlots.reset();
    a.reasons.clear();
    EXPECT_EQ(sources.step("A", a, 60, now), Step::go());
}

TEST_F(QueueStepTest, PositionCountsCancelledAndForcedWaiters) {
    auto cancelled = waiting("C", 30);
    cancelled.cancelled = true;
    auto forced = waiting("F", 20);
    forced.forced = true;
    auto remote = running("X", 1000);
    remote.runner = "r1";
    writeQueue({running("R", 1000), remote, cancelled, forced, waiting("L", 10)});
    // The cancelled and the forced ticket stand ahead of L and count, which makes it third of
    // three. The job on a remote runner counts among the two running ones.
    EXPECT_EQ(sources.step("L", slots(1), 60, now), Step::wait(3, 3, 2));
}

TEST_F(QueueStepTest, SimulatorService) {
    auto s = waiting("S", 20);
    s.needs = std::vector<std::string>{"simulator"};
    writeQueue({s, waiting("P", 10)});
    SimHealth health;
    health.state = SimHealth::State::notResponding;
    health.checked = now - 100;
    sources.health = health;
    sources.cap = 3;

    // S is first of two and waits for the service although both slots are free. No job is ahead of
    // it, so the reason has no count. The runners are not asked because neither ticket may go
    // remote.
    EXPECT_EQ(sources.step("S", slots(2), 60, now), Step::wait(1, 2, 0));
    EXPECT_EQ(find("S").waitReason, "simulatorService");
    EXPECT_EQ(find("S").waitCount, std::nullopt);
    EXPECT_EQ(sources.calls(), (std::array<int, 5>{0, 1, 1, 1, 0}));
    // The ticket behind it does not need the simulator and starts.
    EXPECT_EQ(sources.step("P", slots(2), 60, now), Step::go());
}

TEST_F(QueueStepTest, SimulatorCap) {
    auto r = running("R", 1000);
    r.needs = std::vector<std::string>{"simulator"};
    auto s = waiting("S", 20);
    s.needs = r.needs;
    writeQueue({r, s});
    sources.cap = 1;
    // Two of three slots are free, so only the cap holds S back: R already uses the one simulator
    // job allowed.
    EXPECT_EQ(sources.step("S", slots(3), 60, now), Step::wait(1, 1, 1));
    EXPECT_EQ(find("S").waitReason, "simulatorCap");
}

TEST_F(QueueStepTest, EachSourceOncePerPoll) {
    // A cancelled waiter's simulator need is enough to ask for health and the cap.
    auto c = waiting("C", 30);
    c.cancelled = true;
    c.needs = std::vector<std::string>{"simulator"};
    auto t = waiting("T", 20);
    t.remoteOK = true;
    writeQueue({running("R", 1000), c, t});
    EXPECT_EQ(sources.step("T", slots(1), 60, now), Step::wait(2, 2, 1));
    // The runners are asked because T may go remote, and the load is not, because nothing starts
    // here. T has no simulator need of its own; the health and cap calls come from C alone.
    EXPECT_EQ(sources.calls(), (std::array<int, 5>{1, 1, 1, 1, 0}));
}

TEST_F(QueueStepTest, HandOver) {
    auto t = waiting("T", 20);
    t.remoteOK = true;
    t.preferRemote = true;
    t.needs = std::vector<std::string>{"simulator"};
    t.waitReason = "running";
    t.waitCount = 2;
    t.attempts = 0;
    writeQueue({t});
    sources.offers = {RunnerOffer{"r1", "Studio", true, {"simulator", "xcode"}, now - 10, std::nullopt, std::nullopt}};

    // Two slots are free here, but the ticket prefers a runner and this offer is free, fresh and
    // has the simulator it needs.
    EXPECT_EQ(sources.step("T", slots(2), 60, now), Step::goRemote("r1", "Studio"));
    EXPECT_EQ(sources.loadCalls, 0);
    auto after = find("T");
    EXPECT_EQ(after.state, S::running);
    EXPECT_EQ(after.started, now);
    EXPECT_EQ(after.runner, "r1");
    EXPECT_EQ(after.runnerName, "Studio");
    EXPECT_EQ(after.remoteState, RemoteState::sending);
    EXPECT_EQ(after.attempts, 1);
    // A ticket sent away gets no lease, even though the poll passed 60 seconds, and no start load.
    // Unlike a start on this machine, it also keeps its waiting reason and count.
    EXPECT_EQ(after.leaseUntil, std::nullopt);
    EXPECT_EQ(after.waitReason, "running");
    EXPECT_EQ(after.waitCount, 2);
    EXPECT_EQ(after.startLoad, std::nullopt);
}

TEST_F(QueueStepTest, OtherAgentsSimulatorsFromTheLedger) {
    auto head = waiting("H", 20);
    head.agent = 100;
    writeQueue({running("R", 1000), head});
    SimLedger ledger;
    ledger.updated = now - 5;
    for (const char* udid : {"U1", "U2"})
        ledger.devices[udid] = SimLedger::Device{udid, "iPhone", true, 200, now, now, false, 1, std::nullopt};
    sources.ledger = ledger;
    // One running job and two booted simulators of agent 200 add up to 3 and fill the three slots.
    // The stored count of 2 covers the simulators only.
    EXPECT_EQ(sources.step("H", slots(3), 60, now), Step::wait(1, 1, 1));
    EXPECT_EQ(find("H").waitReason, "outsideSimulators");
    EXPECT_EQ(find("H").waitCount, 2);

    // The head's own agent holds them: they take no slot.
    for (auto& [udid, device] : sources.ledger->devices) device.agent = 100;
    EXPECT_EQ(sources.step("H", slots(3), 60, now), Step::go());
}

}  // namespace
