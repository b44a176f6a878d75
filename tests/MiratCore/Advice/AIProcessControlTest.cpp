// Stopping AI agents' processes: the stop rule and its refusals, the descendant walk, the identity
// check before each signal, the wait and the action log; on a simulated table and on real children.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>

#include "Children.hpp"
#include "MiratCore/Advice/AIProcessControl.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "TestSupport.hpp"
#include "linux/ProcessControlLinux.hpp"
#include "sim/ProcessControlSim.hpp"
#include "sim/ProcessInfoSim.hpp"

using namespace mirat;

namespace mirat {
// Has to stand in StopResult's own namespace, where GoogleTest finds it by argument-dependent
// lookup; a failed comparison then shows both results as JSON.
void PrintTo(const StopResult& r, std::ostream* os) {
    *os << encodeJSON(r);
}
}  // namespace mirat

namespace {

// Owner of the simulated processes unless add() is told otherwise; me + 1 stands for another user.
const std::uint32_t me = ::getuid();

// The store hands out the newest action first; turned round, the log can be compared with the
// order of the signals. The limit of 100 is far above what a test here logs.
std::vector<MiratStore::Action> loggedOldestFirst() {
    auto actions = MiratStore::actions(100);
    std::reverse(actions.begin(), actions.end());
    return actions;
}

std::vector<std::int32_t> pidsOf(const std::vector<MiratStore::Action>& actions) {
    std::vector<std::int32_t> out;
    for (const auto& a : actions) out.push_back(a.pid);
    return out;
}

// Agent 100 ("claude") with tasks below it; pids of the simulated machine are far above real ones.
class StopSimTest : public testsupport::TempHome {
protected:
    // The control is built on the same simulated table that the readers get, so signals and
    // readings concern one machine. The process table is reset first, so that nothing read by an
    // earlier test is carried over.
    void SetUp() override {
        TempHome::SetUp();
        ProcessTable::resetForTesting();
        sim = std::make_shared<platform::SimProcessInfo>();
        control = std::make_shared<platform::SimProcessControl>(sim);
        populate();
        // The key is pid and start time, the value the agent remembered for it. Process 103 hangs
        // below pid 1, so this entry alone ties it to an agent, and 999 is not in the table.
        testsupport::writeText(store + "/lineage.json", "{\"103:1000\":999}");
        ReadingSources::setProcessInfo(sim);
        ReadingSources::setProcessControl(control);
    }
    // (Re)fills the machine; the log starts empty.
    void populate() {
        // A test that fills the machine twice compares the whole log each time, so entries of the
        // first round must not remain.
        std::remove(MiratStore::path("actions.jsonl").c_str());
        add(100, 1, "claude", "/usr/local/bin/claude");
        add(101, 100, "make", "/usr/bin/make");
        add(110, 101, "cc", "/usr/bin/cc");
        add(111, 110, "cc1", "/usr/lib/cc1");
        // Name and path are those of any node program; only the arguments show an MCP server.
        add(130, 101, "node", "/usr/local/bin/node", {"node", "mcp-server.js"});
        add(131, 130, "git", "/usr/bin/git");
        add(150, 101, "claude", "/usr/local/bin/claude");
        add(151, 150, "swift", "/usr/bin/swift");
        add(103, 1, "pytest", "/usr/bin/pytest");  // left behind by agent 999, which has ended
        add(200, 1, "tool", "/home/owner/bin/tool");
        add(300, 1, "cron", "/usr/sbin/cron", {}, me + 1);
    }
    // Takes the simulated sources out before resetting the table, so that the next test does not
    // start with this machine's processes.
    void TearDown() override {
        ReadingSources::setProcessControl(nullptr);
        ReadingSources::setProcessInfo(nullptr);
        ProcessTable::resetForTesting();
        TempHome::TearDown();
    }
    void add(std::int32_t pid, std::int32_t ppid, const std::string& name, const std::string& path,
             std::vector<std::string> args = {}, std::uint32_t uid = me) {
        if (args.empty()) args = {name};
        // Every process starts at 1000. The lineage key "103:1000" and the test that changes a
        // start time to 1001 both depend on it.
        sim->put(pid, ppid, uid, name, 1000, platform::ProcessCommand{path, args});
    }
    // Mind the order: here descendants comes before force, while AIProcessControl::stop takes
    // force first. An agent of nullopt means the owner is asking.
    StopResult stop(std::int32_t pid, std::optional<std::int32_t> agent, bool descendants = false, bool force = false) {
        return AIProcessControl::stop(pid, force, descendants, "too busy", agent, MiratConfig::defaults());
    }

    std::shared_ptr<platform::SimProcessInfo> sim;
    std::shared_ptr<platform::SimProcessControl> control;
};

TEST_F(StopSimTest, UnknownPid) {
    // With no such process there is no pid to report, so both lists stay empty; a refused pid, by
    // contrast, is listed as still running.
    EXPECT_EQ(stop(4242, std::nullopt), (StopResult{false, "No process with pid 4242.", {}, {}}));
    EXPECT_TRUE(control->calls().empty());
}

TEST_F(StopSimTest, RefusalsSignalAndLogNothing) {
    // A guest job's task has no agent of its own; liveness of a guest job is asked of the real
    // kernel, so its root is a real child of the test.
    pid_t guest = advicetest::startChild({"/bin/sleep", "1000"});
    // A failed start must end the test here: the pid goes into the job file and later into kill,
    // where -1 would mean every process the user may signal.
    ASSERT_GT(guest, 0);
    add(guest, 1, "job", "/home/owner/job");
    // The worker is judged by its parent, the guest job's root, which has no agent pid; hence the
    // "?" in the expected message.
    add(160, guest, "worker", "/home/owner/worker");
    testsupport::writeText(store + "/guest-jobs.json", "[{\"pid\":" + std::to_string(guest) +
                                                           ",\"host\":\"mac\",\"label\":\"build\",\"started\":1}]");
    struct Case {
        std::int32_t pid;
        std::optional<std::int32_t> agent;
        std::string message;
    };
    // Each row meets a different reason to refuse. Process 101 is refused because 555 asks while
    // its agent 100 lives; the owner may stop the same process, as the next test shows.
    const std::vector<Case> cases{
        {101, 555,
         "Refused to stop make (pid 101): it belongs to another live AI session (agent pid 100). Do not disturb it; "
         "wait_for_capacity or ask the owner."},
        {160, 555,
         "Refused to stop worker (pid 160): it belongs to another live AI session (agent pid ?). Do not disturb it; "
         "wait_for_capacity or ask the owner."},
        {100, std::nullopt, "Refused to stop claude (pid 100): it is an AI tool itself (agent CLI or AI app)."},
        {130, std::nullopt,
         "Refused to stop node (pid 130): it is an MCP server or part of the process chain running this tool."},
        {200, std::nullopt,
         "Refused to stop tool (pid 200): it is the owner's app/process, not started by an AI agent. Propose it with "
         "suggest_quit_apps instead."},
        {300, std::nullopt, "Refused to stop cron (pid 300): it is a system process or belongs to another user."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid);
        // Descendants are asked for as well, so a refused target must also shield what runs below
        // it: refusing 101 leaves 110 and 111 alone.
        EXPECT_EQ(stop(c.pid, c.agent, true), (StopResult{false, c.message, {}, {c.pid}}));
    }
    // Checked after all the rows, so a single signal or log entry from any of them fails the test.
    EXPECT_TRUE(control->calls().empty());
    EXPECT_TRUE(MiratStore::actions(10).empty());
    ::kill(guest, SIGKILL);
    ::waitpid(guest, nullptr, 0);
}

TEST_F(StopSimTest, WhoMayStopWhichTask) {
    struct Case {
        std::int32_t pid;
        std::optional<std::int32_t> agent;
        const char* actor;
    };
    // The rows share one machine, which works because each stops one process and no descendants.
    // Process 111 reaches agent 100 through 110 and 101, so it has to go before 101 does.
    const std::vector<Case> cases{
        {111, 100, "ai"},              // the agent's own task
        {101, std::nullopt, "owner"},  // the owner, although agent 100 still runs
        {103, 555, "ai"},              // an orphan of an agent that has ended
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid);
        EXPECT_EQ(stop(c.pid, c.agent), (StopResult{true, "Sent SIGTERM to 1 process(es); 1 exited.", {c.pid}, {}}));
        // One action is asked for, the newest, which is the one this row has just written.
        auto logged = MiratStore::actions(1);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].pid, c.pid);
        EXPECT_EQ(logged[0].actor, c.actor);
        EXPECT_EQ(logged[0].kind, "stop_ai_process");
        EXPECT_EQ(logged[0].detail, "SIGTERM; too busy");
    }
}

// Parents go after their children, so the walk still finds a whole tree and no child is orphaned
// before its own signal.
TEST_F(StopSimTest, DescendantsDeepestFirstTargetLast) {
    // Children are walked in pid order: 110 (with 111), 130 (an MCP server, skipped, its task 131 not),
    // 150 (another agent, skipped; its task 151 only for the owner).
    const std::vector<std::pair<std::optional<std::int32_t>, std::vector<std::int32_t>>> cases{
        {std::nullopt, {111, 110, 131, 151, 101}},
        {100, {111, 110, 131, 101}},
    };
    for (const auto& [agent, order] : cases) {
        SCOPED_TRACE(agent.value_or(0));
        // The round before ended most of the tree, so the machine is filled again.
        populate();
        auto result = stop(101, agent, true);
        EXPECT_TRUE(result.ok);
        // For the owner: 111 before its parent 110, then 131 and 151, whose parents are skipped,
        // and the target 101 last, five in all. Agent 100 does not get 151, which belongs to agent
        // 150.
        EXPECT_EQ(result.stopped, order);
        EXPECT_TRUE(result.stillRunning.empty());
        EXPECT_EQ(result.message,
                  "Sent SIGTERM to " + std::to_string(order.size()) + " process(es); " + std::to_string(order.size()) +
                      " exited.");
        auto logged = loggedOldestFirst();
        EXPECT_EQ(pidsOf(logged), order);
        const std::map<std::int32_t, std::string> names{
            {111, "cc1"}, {110, "cc"}, {131, "git"}, {151, "swift"}, {101, "make"}};
        // The processes are gone when the log is checked, so each entry must carry the name the
        // process had before its signal.
        for (const auto& a : logged) EXPECT_EQ(a.name, names.at(a.pid));
    }
}

TEST_F(StopSimTest, PidTakenOverBeforeItsSignalIsNotSignalled) {
    // The hook runs between the choice of targets and the signal, the moment in which a pid can
    // pass to another process.
    control->setBeforeSignal([&](std::int32_t pid) {
        // Same pid, but start time 1001 instead of 1000: that makes it another process. 110 is
        // left unchanged and is still stopped.
        if (pid == 111) sim->update(111, [](platform::SimProcess& p) { p.basics.startTime = 1001; });
    });
    auto result = stop(110, 100, true, true);
    // A pid taken over does not make the stop fail: ok stays true, and 111 is named in the message
    // but stands in neither list.
    EXPECT_EQ(result, (StopResult{true,
                                  "Sent SIGKILL to 1 process(es); 1 exited. Not signalled: 111 \u2014 ended while "
                                  "checking (the pid may now be another process).",
                                  {110},
                                  {}}));
    // SIGKILL would have removed it, so its presence shows that the newcomer was spared.
    EXPECT_TRUE(sim->basics(111));
    EXPECT_EQ(pidsOf(loggedOldestFirst()), std::vector<std::int32_t>{110});
    EXPECT_EQ(loggedOldestFirst().front().detail, "SIGKILL; too busy");
}

TEST_F(StopSimTest, NothingSignalledMeansNoWaitAndNoLog) {
    // Here the process is gone altogether rather than replaced; the answer is worded the same for
    // both.
    control->setBeforeSignal([&](std::int32_t pid) { sim->remove(pid); });
    EXPECT_EQ(stop(101, std::nullopt),
              (StopResult{true,
                          "Sent SIGTERM to 0 process(es); 0 exited. Not signalled: 101 \u2014 ended while checking (the "
                          "pid may now be another process).",
                          {},
                          {}}));
    EXPECT_TRUE(MiratStore::actions(10).empty());
}

TEST_F(StopSimTest, RefusedSignalIsCountedNowhere) {
    // The process is the right one, but the signal to it fails. Unlike a pid taken over, it is not
    // even mentioned in the message, and the count covers 110 alone.
    control->refuse(111);
    auto result = stop(110, std::nullopt, true);
    EXPECT_EQ(result, (StopResult{true, "Sent SIGTERM to 1 process(es); 1 exited.", {110}, {}}));
    EXPECT_EQ(pidsOf(loggedOldestFirst()), std::vector<std::int32_t>{110});
}

// A lineage file that cannot be used must not break the stop or grant it: 103 is then refused,
// just as 200 is.
TEST_F(StopSimTest, DamagedLineageIsEmpty) {
    // Without its remembered agent the orphan is the owner's own process.
    for (const char* text : {"{\"103:1000\":1.5}", "{\"103:1000\":\"999\"}", "[103]", "{\"103:1000\":99999999999}",
                             "not json"}) {
        // In turn: a fraction, a text instead of a number, a list instead of an object, a number
        // beyond 32 bits, and no JSON at all.
        SCOPED_TRACE(text);
        testsupport::writeText(store + "/lineage.json", text);
        EXPECT_FALSE(stop(103, std::nullopt).ok);
    }
    // A missing file counts the same as a damaged one.
    std::remove((store + "/lineage.json").c_str());
    EXPECT_FALSE(stop(103, std::nullopt).ok);
    // 999.0 is a whole number and is accepted, and the entry for an unrelated process does no
    // harm. The refusals before left 103 running, so it is still there to be stopped.
    testsupport::writeText(store + "/lineage.json", "{\"103:1000\":999.0,\"1:1\":5}");
    EXPECT_TRUE(stop(103, std::nullopt).ok);
}

TEST(StopResultCoding, KeysInTheirOwnOrder) {
    StopResult result{true, "it is the owner's app/process", {12, 13}, {}};
    // The keys come in this fixed order, the slash is escaped, and an empty list is written as []
    // rather than left out.
    EXPECT_EQ(encodeJSON(result),
              "{\"ok\":true,\"message\":\"it is the owner's app\\/process\",\"stopped\":[12,13],\"stillRunning\":[]}");
}

// Real children of the test, made AI tasks by naming their root as a guest job.
class StopRealTest : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        ProcessTable::resetForTesting();
        tree = std::make_shared<advicetest::OwnTree>();
        ReadingSources::setProcessInfo(tree);
        // From here on the signals are real, so the tests stop only children they started
        // themselves.
        ReadingSources::setProcessControl(std::make_shared<platform::LinuxProcessControl>());
    }
    void TearDown() override {
        ReadingSources::setProcessControl(nullptr);
        ReadingSources::setProcessInfo(nullptr);
        ProcessTable::resetForTesting();
        TempHome::TearDown();
    }
    // Without this entry the children would count as the owner's own processes and be refused.
    // Everything below the root becomes a task too, so one entry covers a tree.
    void makeGuestJob(pid_t root) {
        testsupport::writeText(store + "/guest-jobs.json", "[{\"pid\":" + std::to_string(root) +
                                                               ",\"host\":\"mac\",\"label\":\"t\",\"started\":1}]");
    }
    // The name turns to "sleep" only once exec has replaced the shell, so this also tells that a
    // child has finished setting itself up.
    bool isSleep(std::int32_t pid) {
        auto b = tree->basics(pid);
        return b && b->name == "sleep";
    }
    std::shared_ptr<advicetest::OwnTree> tree;
};

TEST_F(StopRealTest, TreeEndsOnSigtermDeepestFirst) {
    advicetest::Reaper reaper(true);  // the orphans of killed parents come back to the test
    // Each shell starts the next level in the background and then becomes a sleep itself. What
    // remains is a chain of three: root, child and grandchild.
    pid_t root = advicetest::startChild(
        {"/bin/sh", "-c", "sh -c 'sleep 1000 & exec sleep 1000' & exec sleep 1000"});
    ASSERT_GT(root, 0);
    std::int32_t child = 0, grandchild = 0;
    // A stop sent too early would meet shells still starting processes, and the expected count of
    // 3 and the name "sleep" in the log would not hold.
    ASSERT_TRUE(advicetest::eventually([&] {
        auto c = tree->childrenOf(root);
        if (c.size() != 1 || !isSleep(root) || !isSleep(c[0])) return false;
        auto g = tree->childrenOf(c[0]);
        if (g.size() != 1 || !isSleep(g[0])) return false;
        child = c[0];
        grandchild = g[0];
        return true;
    }));
    makeGuestJob(root);

    auto result = AIProcessControl::stop(root, false, true, "tidy", std::nullopt, MiratConfig::defaults());

    // The grandchild goes first although its parent is alive, the same order as on the simulated
    // machine.
    EXPECT_EQ(result, (StopResult{true, "Sent SIGTERM to 3 process(es); 3 exited.", {grandchild, child, root}, {}}));
    auto logged = loggedOldestFirst();
    EXPECT_EQ(pidsOf(logged), (std::vector<std::int32_t>{grandchild, child, root}));
    for (const auto& a : logged) {
        EXPECT_EQ(a.actor, "owner");
        EXPECT_EQ(a.name, "sleep");
        EXPECT_EQ(a.detail, "SIGTERM; tidy");
    }
}

TEST_F(StopRealTest, AChildOfTheCallerThatEndedButIsNotReapedHasExited) {
    pid_t root = advicetest::startChild({"/bin/sleep", "1000"});
    ASSERT_GT(root, 0);
    ASSERT_TRUE(advicetest::eventually([&] { return isSleep(root); }));
    makeGuestJob(root);

    // Nobody reaps it during the wait: its state, not its absence, tells that it ended.
    auto result = AIProcessControl::stop(root, false, false, "r", std::nullopt, MiratConfig::defaults());
    // An ended child stays in the process table until its parent reaps it, and still answers
    // signal 0. Taking that for life would report it as still running.
    EXPECT_EQ(result, (StopResult{true, "Sent SIGTERM to 1 process(es); 1 exited.", {root}, {}}));
    int status = 0;
    // WNOHANG returns the pid only if the ended child is still waiting; had the stop reaped it,
    // this would give -1.
    EXPECT_EQ(::waitpid(root, &status, WNOHANG), root) << "left to its parent to reap";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST_F(StopRealTest, IgnoredSigtermStillRunsUntilForced) {
    advicetest::Reaper reaper;
    // An ignored signal stays ignored across exec, so the sleep inherits the shell's empty trap.
    pid_t root = advicetest::startChild({"/bin/sh", "-c", "trap '' TERM; exec sleep 1000"});
    ASSERT_GT(root, 0);
    // Once the name is "sleep" the trap is in place; a SIGTERM sent before that could still end
    // the shell.
    ASSERT_TRUE(advicetest::eventually([&] { return isSleep(root); }));
    makeGuestJob(root);
    const auto before = support::Date::now();

    auto first = AIProcessControl::stop(root, false, false, "r", std::nullopt, MiratConfig::defaults());
    const std::string pid = std::to_string(root);
    // ok says that the stop was allowed and carried out, not that the process ended; that is read
    // from the two lists.
    EXPECT_EQ(first, (StopResult{true,
                                 "Sent SIGTERM to 1 process(es); 0 exited. Still running: " + pid +
                                     " \u2014 call again with force=true if needed.",
                                 {},
                                 {root}}));
    auto logged = MiratStore::actions(1);
    // The signal was sent, so it is logged even though the process lives on.
    ASSERT_EQ(logged.size(), 1u);
    // Written after the 3 s wait, dated when written.
    EXPECT_GE(logged[0].date.secondsSince1970, std::floor(before.secondsSince1970) + 2);

    // The first true is force: SIGKILL cannot be ignored, so the same process now ends.
    auto second = AIProcessControl::stop(root, true, false, "r", std::nullopt, MiratConfig::defaults());
    EXPECT_EQ(second, (StopResult{true, "Sent SIGKILL to 1 process(es); 1 exited.", {root}, {}}));
    EXPECT_EQ(MiratStore::actions(1).at(0).detail, "SIGKILL; r");
    EXPECT_TRUE(reaper.reaped(root));
}

}  // namespace
