/*
 * Runs JobQueue's static functions against a temporary store directory and checks what they return
 * and what they leave on disk. A test usually seeds queue.json or a history file, makes one or
 * more calls, then reads the result back through tickets(), history() or the raw file text. Time
 * comes from a manual clock that moves only when a test advances it, and signals go into a vector
 * instead of to processes. Both hooks are global to JobQueue and JobProbe, so the fixture installs
 * them before each test and clears them afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <mutex>

#include "MiratCore/Queue/JobQueue.hpp"
#include "Support/Files.hpp"
#include "TestSupport.hpp"

using namespace mirat;
using Json = nlohmann::json;
using R = QueueRecord::Result;
using S = QueueTicket::State;
namespace fs = std::filesystem;

namespace {

// A pid no process can have (above any pid_max).
constexpr std::int32_t kDeadPid = 2147483600;

class JobQueueTest : public testsupport::TempHome {
protected:
    // The base set-up runs first, then the hooks go in. The signal lambda captures this, so it
    // must not outlive the fixture object; TearDown clears it for that reason.
    void SetUp() override {
        TempHome::SetUp();
        JobQueue::setClock(clock);
        JobProbe::setSignalSender([this](std::int32_t pid, int sig) {
            // The sender may be called from a thread other than the test's, so the push is
            // guarded.
            std::lock_guard lock(signalsMutex);
            signals.push_back({pid, sig});
            // Zero is what kill(2) returns on success, so the caller goes on as if the signal had
            // been delivered.
            return 0;
        });
    }
    void TearDown() override {
        // The hooks are cleared before the base class tears down, the reverse of the order in
        // SetUp.
        JobQueue::setClock(nullptr);
        JobProbe::setSignalSender(nullptr);
        TempHome::TearDown();
    }

    // Enqueues for this process with a fixed folder and neither guest nor needs, so a test states
    // only the label, time, agent and the reuse and command flags. Returns the ticket's id, which
    // is an existing one when the ticket was reused.
    std::string add(const std::string& label, Date now, std::optional<std::int32_t> agent = std::nullopt,
                    bool reuse = false, bool runsCommand = false) {
        return JobQueue::enqueue(me, agent, label, "/src/app", reuse, runsCommand, std::nullopt, false, {}, false, now);
    }
    // Puts tickets straight into queue.json.
    void writeQueue(const std::vector<QueueTicket>& list) {
        // Replaces the whole file without going through enqueue or start, so a test can begin from
        // any mix of states, such as a running ticket that was never started.
        testsupport::writeText(store + "/queue.json", *JobQueue::encoder().encode(list));
    }
    // Builds a ticket that upkeep would leave alone: its holder is this live process and it was
    // seen just now. The created value is in seconds since 1970, and small numbers such as 1 or
    // 100 serve only to order tickets.
    QueueTicket ticket(std::string id, S state, double created) {
        QueueTicket t;
        t.id = std::move(id);
        t.holder = me;
        t.label = "job";
        t.state = state;
        t.created = Date{created};
        t.seen = clock->now();
        return t;
    }
    // Reads the queue afresh on each call and returns a copy, so a result taken before a change
    // does not show it. Callers that dereference the result directly rely on the id being there.
    std::optional<QueueTicket> find(const std::string& id) {
        for (auto& t : JobQueue::tickets())
            if (t.id == id) return t;
        return std::nullopt;
    }
    // Decodes the week file alone, without the merge with the day file that history() performs, so
    // a test can tell which file holds a record. A missing file counts as an empty list.
    std::vector<QueueRecord> weekFile() {
        auto text = support::files::readFile(store + "/queue-history-week.json");
        return text ? JobQueue::decoder().decode<std::vector<QueueRecord>>(*text) : std::vector<QueueRecord>{};
    }
    std::vector<QueueRecord> dayFile() {
        auto text = support::files::readFile(store + "/queue-history.json");
        return text ? JobQueue::decoder().decode<std::vector<QueueRecord>>(*text) : std::vector<QueueRecord>{};
    }

    // The real pid of the test process, so a check for a live holder succeeds.
    const std::int32_t me = ::getpid();
    // Created with the fixture object, before SetUp hands it to JobQueue. It stands still until
    // advance is called, which lets tests compare times exactly.
    std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>(Date{1'800'000'000});
    std::mutex signalsMutex;
    std::vector<std::pair<std::int32_t, int>> signals;
};

}  // namespace

TEST_F(JobQueueTest, EnqueueReusesAnAgentsWaitingTicketOnlyWhenItMay) {
    Date t0 = clock->now();
    std::string first = add("build", t0, 9, true);
    // The second call differs in nearly every argument. On reuse only the label and the seen time
    // are taken over; the folder and the needs stay as the first call stored them.
    std::string second = JobQueue::enqueue(me, 9, "test", "/elsewhere", true, false, std::nullopt, true, {"simulator"},
                                           true, t0 + 5);
    EXPECT_EQ(second, first);
    auto t = *find(first);
    EXPECT_EQ(t.label, "test");
    EXPECT_EQ(t.folder, "/src/app");
    EXPECT_EQ(t.seen, t0 + 5);
    EXPECT_FALSE(t.needs);
    // An empty label still matches the waiting ticket but does not overwrite the label "test" it
    // already has.
    EXPECT_EQ(add("", t0 + 6, 9, true), first);
    EXPECT_EQ(find(first)->label, "test");

    // Each of these stops the reuse: a new ticket is appended.
    struct Case {
        // Printed on failure, since all cases share the same assertions.
        const char* what;
        std::function<void(QueueTicket&)> make;
    };
    const Case cases[] = {
        {"simulator label", [](QueueTicket& x) { x.label = std::string(JobQueue::simulatorLabel); }},
        {"cancelled", [](QueueTicket& x) { x.cancelled = true; }},
        {"running", [](QueueTicket& x) { x.state = S::running; }},
        {"runs its command", [](QueueTicket& x) { x.runsCommand = true; }},
        {"another agent", [](QueueTicket& x) { x.agent = 10; }},
    };
    for (const auto& c : cases) {
        // Starts as a ticket that agent 9 could reuse; the case then spoils exactly one property,
        // so a new id can be put down to that property.
        QueueTicket x = ticket("X", S::waiting, t0.secondsSince1970);
        x.agent = 9;
        c.make(x);
        writeQueue({x});
        std::string id = add("build", t0, 9, true);
        EXPECT_NE(id, "X") << c.what;
        // Two tickets means the one that did not qualify stays in the queue beside the new one.
        EXPECT_EQ(JobQueue::tickets().size(), 2u) << c.what;
    }
    // Without reuse, or without an agent, always a new ticket.
    writeQueue({});
    // The two calls may be evaluated in either order, which does not matter because only the
    // difference between the ids is checked.
    EXPECT_NE(add("a", t0, 9, false), add("a", t0, 9, false));
    EXPECT_NE(add("a", t0, std::nullopt, true), add("a", t0, std::nullopt, true));
}

// Compares a ticket with nearly nothing set against one with nearly everything set, looking at the
// stored JSON itself.
TEST_F(JobQueueTest, NewTicketStoresOnlyTheFlagsThatHold) {
    Date t0 = clock->now();
    std::string a = JobQueue::enqueue(me, std::nullopt, "x", "", false, false, std::nullopt, false, {}, true, t0);
    std::string b = JobQueue::enqueue(me, 3, "y", "/f", false, true, "guest", true, {"simulator"}, true, t0);
    // Parsed as plain JSON because a decoded ticket could not show whether a key was absent or
    // written with an empty value.
    auto file = Json::parse(testsupport::readText(store + "/queue.json"));
    ASSERT_EQ(file.size(), 2u);
    for (const char* key : {"remoteOK", "preferRemote", "needs", "runsCommand", "agent", "guest", "rank"})
        EXPECT_FALSE(file[0].contains(key)) << key;
    EXPECT_EQ(file[0]["id"], a);
    // With the next check this fits the upper-case text form of a UUID: 32 hex digits and 4
    // hyphens make 36 characters.
    EXPECT_EQ(a.size(), 36u);
    EXPECT_TRUE(std::none_of(a.begin(), a.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
    EXPECT_EQ(file[1]["preferRemote"], true);
    EXPECT_EQ(file[1]["runsCommand"], true);
    EXPECT_EQ(file[1]["needs"], Json::array({"simulator"}));
    EXPECT_EQ(file[1]["guest"], "guest");
    EXPECT_EQ(file[1]["id"], b);
}

TEST_F(JobQueueTest, MoveReordersByRank) {
    // Maps each id to its stored rank; -1 stands for a ticket without one, so a move that failed
    // to write a rank would show up.
    auto ranks = [&] {
        std::map<std::string, double> out;
        for (auto& t : JobQueue::tickets()) out[t.id] = t.rank.value_or(-1);
        return out;
    };
    writeQueue({ticket("A", S::waiting, 100), ticket("B", S::waiting, 200), ticket("C", S::waiting, 300)});
    // Without ranks the created times serve as the sort values. The values 100, 200, 300 stay and
    // the ids are dealt over them in the new order B, A, C, so B gets 100 and A gets 200.
    EXPECT_TRUE(JobQueue::move("B", JobQueue::Move::up));
    EXPECT_EQ(ranks(), (std::map<std::string, double>{{"A", 200}, {"B", 100}, {"C", 300}}));
    EXPECT_EQ(JobQueue::display(JobQueue::tickets(), clock->now()).front().id, "B");

    writeQueue({ticket("A", S::waiting, 100), ticket("B", S::waiting, 200), ticket("C", S::waiting, 300)});
    // The new order is B, C, A, so every ticket gets a new value: B 100, C 200 and A 300.
    EXPECT_TRUE(JobQueue::move("A", JobQueue::Move::last));
    EXPECT_EQ(ranks(), (std::map<std::string, double>{{"A", 300}, {"B", 100}, {"C", 200}}));

    // Equal values are spread 0.001 apart before the move.
    writeQueue({ticket("A", S::waiting, 100), ticket("B", S::waiting, 100)});
    // A and B become 100 and 100.001 first, then B takes the lower value. Without that spread the
    // two would swap equal numbers and the move would have no effect.
    EXPECT_TRUE(JobQueue::move("B", JobQueue::Move::first));
    auto r = ranks();
    EXPECT_DOUBLE_EQ(r["B"], 100);
    EXPECT_DOUBLE_EQ(r["A"], 100.001);

    // Moves that change nothing, and tickets that do not move.
    QueueTicket running = ticket("R", S::running, 50);
    // The cancelled and the forced ticket lie between A at 100 and B at 200. Neither can be moved,
    // and B can still go up and A down across them.
    QueueTicket cancelled = ticket("X", S::waiting, 150);
    cancelled.cancelled = true;
    QueueTicket forced = ticket("F", S::waiting, 160);
    forced.forced = true;
    std::vector<QueueTicket> list = {ticket("A", S::waiting, 100), ticket("B", S::waiting, 200), running, cancelled,
                                     forced};
    using M = JobQueue::Move;
    // Among the tickets that can move, A is first and B is last, so A cannot go further up nor B
    // further down. An unknown id is refused as well.
    const std::tuple<const char*, M, bool> cases[] = {
        {"A", M::first, false}, {"A", M::up, false}, {"B", M::down, false}, {"B", M::last, false},
        {"R", M::up, false},    {"X", M::first, false}, {"F", M::first, false}, {"nobody", M::up, false},
        {"B", M::up, true},     {"A", M::down, true},   {"A", M::last, true},
    };
    for (auto [id, m, expected] : cases) {
        // Written anew for each case, because a move that succeeds changes the ranks in the file.
        writeQueue(list);
        EXPECT_EQ(JobQueue::canMove(list, id, m), expected) << id;
        // canMove judges the list in memory and move acts on the stored one; both must give the
        // same answer for the same queue.
        EXPECT_EQ(JobQueue::move(id, m), expected) << id;
        // A refused move must leave the tickets as they were, without even giving them ranks.
        if (!expected) { EXPECT_EQ(JobQueue::tickets(), list) << id; }
    }
}

// Pins the order in which finish picks a result: a ticket still waiting gave up whatever else is
// passed, then a given result counts, then the timeout, then the status. A missing status counts
// as done, and both 1 and -1 as failed.
TEST_F(JobQueueTest, FinishRecordsTheResultItEarned) {
    struct Case {
        S state;
        std::optional<std::int32_t> status;
        bool timedOut;
        std::optional<R> given;
        R expected;
    };
    const Case cases[] = {
        {S::waiting, 0, false, R::done, R::gaveUp},
        {S::running, std::nullopt, false, std::nullopt, R::done},
        {S::running, 0, false, std::nullopt, R::done},
        {S::running, 1, false, std::nullopt, R::failed},
        {S::running, -1, false, std::nullopt, R::failed},
        {S::running, 0, true, std::nullopt, R::timedOut},
        {S::running, 1, true, R::stoppedSilent, R::stoppedSilent},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string id = "T" + std::to_string(n++);
        QueueTicket t = ticket(id, c.state, 10);
        // Set on the ticket so the test can check that its peak is carried over into the history
        // record.
        t.peakLoad = JobLoad{70, std::nullopt, std::nullopt, "busy", "normal", 0, 0, 0};
        writeQueue({t});
        JobQueue::finish(id, c.status, c.timedOut, c.given, clock->now(), std::nullopt);
        EXPECT_TRUE(JobQueue::tickets().empty());
        auto h = JobQueue::history(clock->now());
        ASSERT_FALSE(h.empty());
        // The records pile up over the loop and all end at the same clock time, so this also shows
        // that the latest recorded one comes first on a tie.
        EXPECT_EQ(h.front().id, id);
        EXPECT_EQ(h.front().result, c.expected) << id;
        EXPECT_EQ(h.front().status, c.status);
        EXPECT_EQ(h.front().peakLoad, t.peakLoad);
    }
    // An id that is not in the queue adds no record, so the history still has one entry for each
    // case.
    JobQueue::finish("nobody", 0, false, std::nullopt, clock->now(), std::nullopt);
    EXPECT_EQ(JobQueue::history(clock->now()).size(), std::size(cases));
}

TEST_F(JobQueueTest, RemoveEndsOnlyRunningTicketsAndSignalsOnlyHoldersThatRunTheCommand) {
    writeQueue({ticket("W", S::waiting, 1)});
    // A waiting ticket is refused: it stays in the queue and no history file comes into being.
    EXPECT_FALSE(JobQueue::remove("W", clock->now(), 0));
    EXPECT_EQ(JobQueue::tickets().size(), 1u);
    EXPECT_FALSE(support::files::exists(store + "/queue-history.json"));

    QueueTicket plain = ticket("P", S::running, 1);
    QueueTicket init = ticket("I", S::running, 1);
    init.runsCommand = true;
    init.holder = 1;
    writeQueue({plain, init});
    EXPECT_TRUE(JobQueue::remove("P", clock->now(), 0));
    EXPECT_TRUE(JobQueue::remove("I", clock->now(), 0));
    // Waits for kills still pending, so that a late signal could not arrive after the check that
    // the vector is empty.
    JobQueue::waitForDelayedKills();
    EXPECT_TRUE(signals.empty());
    auto h = JobQueue::history(clock->now());
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].result, R::removed);
    EXPECT_EQ(h[1].result, R::removed);
    EXPECT_TRUE(JobQueue::tickets().empty());
}

TEST_F(JobQueueTest, RenewByLabelWithoutAnAgentTouchesNoFile) {
    // With no agent the label form returns false before it touches the store; not even the
    // directory is created.
    EXPECT_FALSE(JobQueue::renew("build", std::nullopt, clock->now(), 60));
    EXPECT_FALSE(fs::exists(store));

    QueueTicket t = ticket("A", S::running, 1);
    t.agent = 4;
    t.label = "build";
    writeQueue({ticket("W", S::waiting, 1), t});
    Date now = clock->now();
    // The label must match in case and the agent must be the ticket's own; only the third call
    // meets both.
    EXPECT_FALSE(JobQueue::renew("Build", 4, now, 60));
    EXPECT_FALSE(JobQueue::renew("build", 5, now, 60));
    EXPECT_TRUE(JobQueue::renew("build", 4, now, 60));
    EXPECT_EQ(find("A")->leaseUntil, now + 60);
    // The form that takes an id needs a running ticket too; W is waiting and is refused.
    EXPECT_FALSE(JobQueue::renew("W", now, 60));
    // The lease is set, not extended: it runs 30 seconds from the time passed in, giving now + 31,
    // although the earlier renewal had reached now + 60.
    EXPECT_TRUE(JobQueue::renew("A", now + 1, 30));
    EXPECT_EQ(find("A")->leaseUntil, now + 31);
    EXPECT_EQ(find("A")->seen, now + 1);
}

TEST_F(JobQueueTest, SmallChanges) {
    Date now = clock->now();
    // A carries a runner and fields that belong to a remote run, while B has none of them. The
    // setters for remote state and pause must therefore change A and leave B alone.
    QueueTicket remote = ticket("A", S::running, 1);
    remote.runner = "R1";
    remote.runnerName = "Studio";
    remote.remoteState = RemoteState::sending;
    remote.attempts = 1;
    remote.started = now;
    remote.leaseUntil = now + 100;
    remote.waitReasons = std::vector<std::string>{"busy"};
    QueueTicket local = ticket("B", S::running, 2);
    writeQueue({remote, local});

    JobQueue::setRemoteState("A", RemoteState::running);
    JobQueue::setRemoteState("B", RemoteState::running);
    JobQueue::setRemotePaused("A", std::string("lunch"));
    JobQueue::setRemotePaused("B", std::string("lunch"));
    EXPECT_EQ(find("A")->remoteState, RemoteState::running);
    EXPECT_EQ(find("A")->remotePaused, "lunch");
    EXPECT_FALSE(find("B")->remoteState);
    EXPECT_FALSE(find("B")->remotePaused);
    // The holder form takes the first running ticket of the holder, runner or not.
    JobQueue::setRemotePaused(me, std::string("night"));
    // Both tickets have this process as holder; A stands first in the file and gets the new text.
    EXPECT_EQ(find("A")->remotePaused, "night");

    // Readings for notePeak, which keeps the one with the highest cpu. The peak goes from none to
    // 10 to 80 and then stays: an equal 80 does not replace it, so the level remains "ok", and a
    // later 10 does not lower it.
    JobLoad low{10, std::nullopt, std::nullopt, "ok", "normal", 0, 0, 0};
    JobLoad high = low;
    high.cpu = 80;
    JobLoad sameCpu = high;
    sameCpu.level = "busy";
    JobLoad negative = low;
    // A negative cpu is no usable reading and is ignored, even when no peak is stored yet.
    negative.cpu = -1;
    JobQueue::notePeak("B", negative);
    EXPECT_FALSE(find("B")->peakLoad);
    JobQueue::notePeak("B", low);
    JobQueue::notePeak("B", high);
    JobQueue::notePeak("B", sameCpu);
    JobQueue::notePeak("B", low);
    EXPECT_EQ(find("B")->peakLoad, high);

    // Called twice to show that the need is listed once, not repeated.
    JobQueue::needSimulator("B");
    JobQueue::needSimulator("B");
    EXPECT_EQ(find("B")->needs, std::vector<std::string>{"simulator"});
    // Each limit is set on its own; passing nothing for the second leaves limitSeconds unset.
    JobQueue::setLimits("B", 120, std::nullopt);
    EXPECT_EQ(find("B")->silentSeconds, 120);
    EXPECT_FALSE(find("B")->limitSeconds);
    JobQueue::markLoadSeen("B");
    JobQueue::cancel("B");
    JobQueue::force("B");
    JobQueue::setHolder("B", 77);
    auto b = *find("B");
    EXPECT_TRUE(b.loadSeen && b.cancelled && b.forced);
    EXPECT_EQ(b.holder, 77);

    // requeue takes no time argument and stamps seen from the clock, so the clock has to move for
    // the change to be visible.
    clock->advance(30);
    JobQueue::requeue("A");
    auto a = *find("A");
    EXPECT_EQ(a.state, S::waiting);
    // Everything tied to the abandoned run is cleared, while the attempts, the lease and the wait
    // reasons survive the return to waiting.
    EXPECT_FALSE(a.started || a.runner || a.runnerName || a.remoteState || a.remotePaused);
    EXPECT_EQ(a.seen, now + 30);
    EXPECT_EQ(a.attempts, 1);
    EXPECT_EQ(a.leaseUntil, now + 100);
    EXPECT_EQ(a.waitReasons, remote.waitReasons);

    // Starting again replaces the lease left over from before: now + 40 plus 15 seconds gives now
    // + 55, not the old now + 100.
    JobQueue::start("A", now + 40, 15);
    a = *find("A");
    EXPECT_EQ(a.state, S::running);
    EXPECT_EQ(a.leaseUntil, now + 55);
}

TEST_F(JobQueueTest, ACycleThatChangesNothingStillRewritesTheFile) {
    writeQueue({ticket("A", S::waiting, 1)});
    std::string before = testsupport::readText(store + "/queue.json");
    struct stat st1 {};
    ::stat((store + "/queue.json").c_str(), &st1);
    // No ticket has this id, so the cycle reads and writes the queue without changing a ticket.
    JobQueue::cancel("nobody");
    struct stat st2 {};
    ::stat((store + "/queue.json").c_str(), &st2);
    // A new inode number means another file took the place of the old one instead of being
    // overwritten where it was. The contents are compared after decoding, so the layout of the
    // text may differ.
    EXPECT_NE(st1.st_ino, st2.st_ino);
    EXPECT_EQ(JobQueue::tickets(), JobQueue::decoder().decode<std::vector<QueueTicket>>(before));
}

// These functions work on the lists, times and liveness test passed to them, so this test writes
// nothing to the store.
TEST_F(JobQueueTest, Views) {
    Date now = clock->now();
    // Stands in for the real process check; only pid 13 counts as dead.
    auto alive = [](std::int32_t pid) { return pid != 13; };
    // Both limits include their edge: a waiting ticket seen exactly 600 seconds ago and a lease
    // that ends right now are kept, while half a second more drops them. A running ticket without
    // a lease is kept.
    QueueTicket w600 = ticket("w600", S::waiting, 1);
    w600.seen = now - 600;
    QueueTicket w6005 = ticket("w600.5", S::waiting, 1);
    w6005.seen = now - 600.5;
    QueueTicket leaseNow = ticket("leaseNow", S::running, 1);
    leaseNow.leaseUntil = now;
    QueueTicket leasePast = ticket("leasePast", S::running, 1);
    leasePast.leaseUntil = now - 0.5;
    QueueTicket noLease = ticket("noLease", S::running, 1);
    QueueTicket deadHolder = ticket("dead", S::waiting, 1);
    deadHolder.holder = 13;
    auto kept = JobQueue::live({w600, w6005, leaseNow, leasePast, noLease, deadHolder}, now, alive);
    std::vector<std::string> ids;
    for (auto& t : kept) ids.push_back(t.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"w600", "leaseNow", "noLease"}));

    QueueTicket forced = ticket("forced", S::waiting, 5);
    forced.forced = true;
    QueueTicket cancelled = ticket("cancelled", S::waiting, 1);
    cancelled.cancelled = true;
    QueueTicket guest = ticket("guest", S::running, 1);
    guest.guest = "laptop";
    guest.holder = 20;
    QueueTicket other = ticket("other", S::running, 9);
    other.holder = 21;
    std::vector<QueueTicket> list = {ticket("wait", S::waiting, 2), forced, cancelled, guest, other};
    // Running tickets come first, by created time, then the waiting ones. The forced ticket is
    // shown as running with now as its start, so its created time 5 puts it between guest at 1 and
    // other at 9. The cancelled one is left out.
    auto shown = JobQueue::display(list, now);
    ids.clear();
    for (auto& t : shown) ids.push_back(t.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"guest", "forced", "other", "wait"}));
    EXPECT_EQ(shown[1].state, S::running);
    EXPECT_EQ(shown[1].started, now);
    // Counts "wait" and "forced": the stored state decides here, not the one display shows, and
    // the cancelled ticket does not count.
    EXPECT_EQ(JobQueue::waitingCount(list), 2);
    // The holder of the guest ticket, 20, is left out, and so are holders whose tickets are only
    // waiting.
    EXPECT_EQ(JobQueue::runningHolders(list, {}), (std::set<std::int32_t>{21}));
    EXPECT_TRUE(JobQueue::runningHolders(list, {21}).empty());
    // With 21 excluded, this process still has waiting tickets. Once it is excluded too, only the
    // guest ticket remains, and that is not counted as other work.
    EXPECT_TRUE(JobQueue::hasOtherWork(list, {21}));
    EXPECT_FALSE(JobQueue::hasOtherWork(list, {21, me}));
    EXPECT_FALSE(JobQueue::hasOtherWork({}, {}));

    QueueTicket sim = ticket("sim", S::waiting, 1);
    sim.needs = std::vector<std::string>{"simulator"};
    // A ticket is held back only if it is waiting, needs the simulator and a health reading says
    // the simulator does not respond. A reading 599 seconds old still counts; having no reading
    // blocks nothing.
    SimHealth down;
    down.state = SimHealth::State::notResponding;
    down.checked = now - 599;
    EXPECT_TRUE(JobQueue::simulatorBlocks(sim, down, now));
    EXPECT_FALSE(JobQueue::simulatorBlocks(sim, std::nullopt, now));
    EXPECT_FALSE(JobQueue::simulatorBlocks(ticket("plain", S::waiting, 1), down, now));
    sim.state = S::running;
    EXPECT_FALSE(JobQueue::simulatorBlocks(sim, down, now));
}

TEST_F(JobQueueTest, UpkeepEndsDeadStaleAndExpiredTickets) {
    Date now = clock->now();
    // One ticket per row. A holder of -1 stands for this process, the lease is an offset from now
    // in seconds, and an empty ended means that the ticket must stay.
    struct Case {
        const char* id;
        S state;
        std::int32_t holder;
        double seenAgo;
        std::optional<double> leaseFromNow;
        std::optional<R> ended;
    };
    // A running ticket that ends is recorded as done, a waiting one as gaveUp. Holders 0 and -5
    // count as dead, although kill(2) would take such numbers as process groups. Only waiting
    // tickets go stale: "no-lease" stays despite being last seen 9999 seconds ago.
    const Case cases[] = {
        {"run-dead", S::running, kDeadPid, 0, std::nullopt, R::done},
        {"wait-dead", S::waiting, kDeadPid, 0, std::nullopt, R::gaveUp},
        {"holder0", S::waiting, 0, 0, std::nullopt, R::gaveUp},
        {"holder-5", S::running, -5, 0, std::nullopt, R::done},
        {"lease-1s-ago", S::running, -1, 0, -1.0, R::done},
        {"no-lease", S::running, -1, 9999, std::nullopt, std::nullopt},
        {"lease-now", S::running, -1, 0, 0.0, std::nullopt},
        {"seen-600", S::waiting, -1, 600, std::nullopt, std::nullopt},
        {"seen-601", S::waiting, -1, 601, std::nullopt, R::gaveUp},
    };
    std::vector<QueueTicket> list;
    for (const auto& c : cases) {
        QueueTicket t = ticket(c.id, c.state, 1);
        t.holder = c.holder == -1 ? me : c.holder;
        t.seen = now - c.seenAgo;
        if (c.leaseFromNow) t.leaseUntil = now + *c.leaseFromNow;
        list.push_back(t);
    }
    // Edits the list in place and writes the records of the removed tickets to the history files.
    JobQueue::upkeep(list, now);
    std::vector<std::string> kept;
    for (auto& t : list) kept.push_back(t.id);
    EXPECT_EQ(kept, (std::vector<std::string>{"no-lease", "lease-now", "seen-600"}));
    auto h = JobQueue::history(now);
    std::map<std::string, R> results;
    for (auto& r : h) {
        results[r.id] = r.result;
        EXPECT_EQ(r.ended, now);
        // Upkeep only notices that a ticket is over, so its records hold neither an exit status
        // nor a final load.
        EXPECT_FALSE(r.status || r.endLoad);
    }
    for (const auto& c : cases)
        if (c.ended) { EXPECT_EQ(results[c.id], *c.ended) << c.id; }
    // Nine rows less the three that stay: a kept ticket that was recorded as well would make it
    // seven.
    EXPECT_EQ(results.size(), 6u);

    // Nothing ended: no history file is written.
    fs::remove_all(store);
    // The list now holds just the three survivors and the time is the same, so none of them ends.
    JobQueue::upkeep(list, now);
    JobQueue::record({});
    EXPECT_FALSE(fs::exists(store + "/queue-history.json"));
    EXPECT_FALSE(fs::exists(store + "/queue-history-week.json"));
}

// Follows records through several recordings to pin the time windows, the order, the merge of the
// two files and the size limits. Each step builds on the files the previous one left.
TEST_F(JobQueueTest, HistoryWindowsAndCaps) {
    Date now = clock->now();
    auto rec = [](std::string id, Date ended) {
        QueueRecord r;
        r.id = std::move(id);
        r.label = "job";
        r.created = ended - 10;
        r.ended = ended;
        r.result = R::done;
        return r;
    };
    JobQueue::record({rec("8d", now - 8 * 86400), rec("49h", now - 49 * 3600)});
    // The second recording reads the stored week back and drops what is too old. An end time in
    // the future is accepted and sorts as the newest.
    JobQueue::record({rec("47h", now - 47 * 3600), rec("future", now + 50)});
    auto ids = [](const std::vector<QueueRecord>& list) {
        std::vector<std::string> out;
        for (auto& r : list) out.push_back(r.id);
        return out;
    };
    // The 8-day record went into the week file at the first recording but not through the second.
    EXPECT_EQ(ids(weekFile()), (std::vector<std::string>{"future", "47h", "49h"}));
    // The day file reaches back further than 47 hours but not 49, so "49h" is found in the week
    // file only.
    EXPECT_EQ(ids(dayFile()), (std::vector<std::string>{"future", "47h"}));
    EXPECT_EQ(ids(JobQueue::history(now)), (std::vector<std::string>{"future", "47h", "49h"}));

    // A record only the day file holds is still read, and the week file's copy wins over a duplicate.
    auto week = weekFile();
    auto day = dayFile();
    QueueRecord onlyDay = rec("only-day", now - 100);
    // Same id as a record in the week file but a much later end. If this copy won, "47h" would
    // move up to second place, ahead of "only-day".
    QueueRecord dup = rec("47h", now - 5);
    day.push_back(onlyDay);
    day.push_back(dup);
    testsupport::writeText(store + "/queue-history.json", *JobQueue::encoder().encode(day));
    EXPECT_EQ(ids(JobQueue::history(now)), (std::vector<std::string>{"future", "only-day", "47h", "49h"}));
    EXPECT_EQ(JobQueue::history(now)[2].ended, now - 47 * 3600);
    // The next recording copies it into the week file; a day file that is the week file's beginning
    // adds nothing.
    JobQueue::record({rec("next", now - 1)});
    EXPECT_EQ(ids(weekFile()), (std::vector<std::string>{"next", "future", "only-day", "47h", "49h"}));
    EXPECT_EQ(ids(dayFile()), (std::vector<std::string>{"next", "future", "only-day", "47h"}));
    JobQueue::record({rec("last", now - 2)});
    EXPECT_EQ(ids(weekFile()), (std::vector<std::string>{"last", "future", "next", "only-day", "47h", "49h"}));
    EXPECT_EQ(ids(dayFile()), (std::vector<std::string>{"last", "future", "next", "only-day", "47h"}));

    // Caps: 1000 in the week file, 100 in the day file.
    std::vector<QueueRecord> full;
    // Newest first: r999 ended at now - 2 and r0 at now - 1001, so the file is exactly at its
    // limit of 1000.
    for (int i = 999; i >= 0; --i) full.push_back(rec("r" + std::to_string(i), now - 1001 + i));
    testsupport::writeText(store + "/queue-history-week.json", *JobQueue::encoder().encode(full));
    fs::remove(store + "/queue-history.json");
    // The 1001st record pushes out the oldest, r0, which leaves r1 at the end.
    JobQueue::record({rec("r1000", now - 1)});
    EXPECT_EQ(weekFile().size(), 1000u);
    EXPECT_EQ(dayFile().size(), 100u);
    EXPECT_EQ(weekFile().front().id, "r1000");
    EXPECT_EQ(weekFile().back().id, "r1");
}

// Array elements that are not readable as tickets must survive a rewrite, both their content and
// their position among the tickets.
TEST_F(JobQueueTest, ElementsThatDoNotDecodeAreWrittenBackInTheirPlace) {
    Json a = Json::parse(*JobQueue::encoder().encode(ticket("A", S::waiting, 1)));
    Json b = Json::parse(*JobQueue::encoder().encode(ticket("B", S::waiting, 2)));
    Json c = Json::parse(*JobQueue::encoder().encode(ticket("C", S::waiting, 3)));
    // A copy of B with a state the decoder does not know; apart from id and state it is a complete
    // ticket.
    Json strangeState = b;
    strangeState["id"] = "S";
    strangeState["state"] = "suspended";
    Json notATicket = Json::object({{"note", "from a newer writer"}});
    testsupport::writeText(store + "/queue.json", Json::array({notATicket, a, strangeState, b, c}).dump());

    // Five elements are stored, but only A, B and C count as tickets.
    EXPECT_EQ(JobQueue::tickets().size(), 3u);
    JobQueue::finish("A", 0, false, std::nullopt, clock->now(), std::nullopt);  // the anchor goes
    add("new", clock->now());
    auto file = Json::parse(testsupport::readText(store + "/queue.json"));
    ASSERT_EQ(file.size(), 5u);
    EXPECT_EQ(file[0], notATicket);
    // It stood right after A. With A gone it moves up one place and still comes before B.
    EXPECT_EQ(file[1], strangeState);
    EXPECT_EQ(file[2]["id"], "B");
    EXPECT_EQ(file[3]["id"], "C");
    EXPECT_EQ(file[4]["label"], "new");
}

TEST_F(JobQueueTest, WholeFilesThatCannotBeReadAreMovedAsideEachTimeUnderANewName) {
    // Lists the files named after the prefix plus a dot and something more, so the live file
    // itself is not included.
    auto asides = [&](const std::string& prefix) {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(store)) {
            std::string name = e.path().filename().string();
            if (name.rfind(prefix + ".", 0) == 0 && name != prefix) out.push_back(name);
        }
        // Directory order is unspecified. The checks on moved[0] and moved[1] also need the names
        // to sort in the order in which the files were set aside.
        std::sort(out.begin(), out.end());
        return out;
    };
    testsupport::writeText(store + "/queue.json", R"({"tickets":[]})");
    add("one", clock->now());
    // The unreadable file is replaced by a fresh queue, so only the new ticket is in it.
    EXPECT_EQ(JobQueue::tickets().size(), 1u);
    // Set aside at the same clock time as the first one, yet it must get a name of its own and not
    // overwrite it.
    testsupport::writeText(store + "/queue.json", "not json");
    add("two", clock->now());
    auto moved = asides("queue.json");
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(testsupport::readText(store + "/" + moved[0]), R"({"tickets":[]})");
    EXPECT_EQ(testsupport::readText(store + "/" + moved[1]), "not json");
    for (auto& m : moved) EXPECT_NE(m.substr(m.size() - 5), ".json");

    // A history file with one record another version wrote differently keeps its records aside.
    std::string oldWeek = R"([{"id":"old","label":"l","folder":"","created":1,"ended":2,"result":"done","endLoad":{"cpu":1}}])";
    // The endLoad object holds nothing but cpu and does not decode, which makes the whole list
    // unreadable: history is empty, and the next finish begins a new week file.
    testsupport::writeText(store + "/queue-history-week.json", oldWeek);
    EXPECT_TRUE(JobQueue::history(clock->now()).empty());
    writeQueue({ticket("F", S::running, 1)});
    JobQueue::finish("F", 0, false, std::nullopt, clock->now(), std::nullopt);
    moved = asides("queue-history-week.json");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(testsupport::readText(store + "/" + moved[0]), oldWeek);
    EXPECT_EQ(weekFile().size(), 1u);
}

// First checks that recording keeps the text of stored records, then feeds six malformed lists,
// each of which must be set aside whole.
TEST_F(JobQueueTest, StoredHistoryIsKeptAsWrittenAndABrokenListIsSetAside) {
    const Date now = clock->now();
    auto rec = [](std::string id, Date ended) {
        QueueRecord r;
        r.id = std::move(id);
        r.label = "job";
        r.created = ended - 10;
        r.ended = ended;
        r.result = R::done;
        return r;
    };
    auto ids = [](const std::vector<QueueRecord>& list) {
        std::vector<std::string> out;
        for (auto& r : list) out.push_back(r.id);
        return out;
    };
    const std::string week = store + "/queue-history-week.json", day = store + "/queue-history.json";
    QueueRecord odd = rec("odd", now - 60);
    // Brackets, braces, a comma and an escaped quote inside a string. Code that looks for record
    // boundaries must skip them, or it would cut this record in two.
    odd.label = R"(a],["b\"c}{,)";
    const std::string oddText = *JobQueue::encoder().encode(odd);
    const std::string plainText = *JobQueue::encoder().encode(rec("plain", now - 120));

    // Another writer's layout: blanks and line feeds between the records, which stay as they were.
    testsupport::writeText(week, "[\n  " + oddText + " ,\n  " + plainText + "\n]\n");
    // Adds one record in front; the text of the two stored ones is then looked for byte for byte.
    JobQueue::record({rec("new", now - 1)});
    const std::string written = testsupport::readText(week);
    EXPECT_NE(written.find(oddText), std::string::npos);
    EXPECT_NE(written.find(plainText), std::string::npos);
    ASSERT_EQ(ids(weekFile()), (std::vector<std::string>{"new", "odd", "plain"}));
    EXPECT_EQ(weekFile()[1].label, odd.label);

    // Records that do not make one list: the file goes aside whole and the new record starts afresh.
    const std::string broken[] = {
        "[" + oddText + " " + plainText + "]", "[" + oddText + "] x", "[" + oddText + ",]",
        "[" + oddText, "[" + oddText + ",," + plainText + "]", oddText,
    };
    // The six texts lack a comma, have text after the list, end in a comma, lack the closing
    // bracket, have a doubled comma, or are a bare record without a list.
    std::size_t n = 0;
    for (const auto& text : broken) {
        testsupport::writeText(week, text);
        // The day file still holds the previous round's record, which would otherwise be merged
        // into the new week file beside this one.
        fs::remove(day);
        const std::string id = "n" + std::to_string(n++);
        JobQueue::record({rec(id, now - 1)});
        EXPECT_EQ(ids(weekFile()), (std::vector<std::string>{id})) << text;
        // Files set aside in earlier rounds stay in the store. The texts all differ, so exactly
        // one file must hold this round's text.
        std::size_t asideWithText = 0;
        for (auto& e : fs::directory_iterator(store)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("queue-history-week.json.", 0) == 0 && testsupport::readText(e.path().string()) == text)
                ++asideWithText;
        }
        EXPECT_EQ(asideWithText, 1u) << text;
    }
}
