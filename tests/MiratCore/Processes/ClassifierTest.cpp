// The classifier over one table of processes, its configuration file, and its diagnostic text.
#include <gtest/gtest.h>
#include <unistd.h>

#include "MiratCore/Processes/Classifier.hpp"
#include "MiratCore/Processes/DesktopApps.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Processes/GuestJobs.hpp"
#include "TestSupport.hpp"
#include "sim/ProcessInfoSim.hpp"

using namespace mirat;
using C = ProcessCategory;

namespace {

// The classifier treats other users' processes differently, so the tables use the uid the test
// really runs under, and me + 1 for somebody else.
const std::uint32_t me = ::getuid();

// By default a process belongs to the current user and is responsible for itself. All share one
// start time, so nothing here depends on age.
ProcessReading proc(std::int32_t pid, std::int32_t ppid, const std::string& name, const std::string& path = "",
                    const std::string& args = "", std::uint32_t uid = me) {
    ProcessReading r;
    r.pid = pid;
    r.ppid = ppid;
    r.uid = uid;
    r.name = name;
    r.path = path;
    r.arguments = args;
    r.startTime = 1000;
    r.responsiblePid = pid;
    return r;
}

// One process tree shared by several tests. The shell 100 started the agent 200, and 201 to 204
// hang below it; the 300s try names and markers, the 500s are mostly children of pid 1 that an
// agent may have left behind, the 600s and 700s try applications and system paths, 800 and 801 are
// a guest job and its child. The program itself is 1000, started through shell 1001 by agent 200.
ProcessTable::Readings table() {
    ProcessTable::Readings t;
    auto add = [&](ProcessReading r) { t[r.pid] = std::move(r); };
    add(proc(1, 0, "launchd", "/sbin/launchd", "", 0));
    add(proc(100, 1, "zsh", "/bin/zsh"));
    add(proc(200, 100, "claude", "/usr/local/bin/claude", "claude"));
    add(proc(201, 200, "mcp-server-git", "/usr/local/bin/mcp-server-git"));
    // A compiler whose name says nothing of MCP; only its arguments do, and that is enough to make
    // it infrastructure and not a task.
    add(proc(202, 200, "cc", "/usr/bin/cc", "cc -DMCP_SERVER=1"));
    add(proc(203, 200, "make", "/usr/bin/make", "make -j8"));
    add(proc(204, 203, "clang", "/usr/bin/clang"));
    add(proc(300, 100, "node", "/usr/local/bin/node", "node /usr/local/lib/node_modules/@openai/codex/bin/codex.js"));
    // Carries the same marker as 300, but bash does not run agents by marker, so the text in its
    // arguments must not count.
    add(proc(301, 100, "bash", "/bin/bash", "bash -c @openai/codex"));
    add(proc(302, 100, "python3.12", "/opt/py/python3.12", "python3.12 -m aider-chat"));
    // Differs from 302 by the capital letter: the comparison with python respects case.
    add(proc(303, 100, "Python3", "/opt/py/Python3", "Python3 bin/aider"));
    add(proc(304, 301, "sleep", "/bin/sleep"));
    add(proc(400, 1, "claude", "/usr/local/bin/claude", "claude", me + 1));
    add(proc(500, 1, "node", "/opt/node/node", "node server.js"));
    add(proc(501, 1, "mcp-proxy", "/opt/mcp/mcp-proxy"));
    add(proc(502, 1, "cargo", "/opt/rust/cargo"));
    add(proc(503, 100, "tool", "/home/me/bin/tool"));
    add(proc(600, 1, "Cursor Helper",
             "/Applications/Cursor.app/Contents/Frameworks/Cursor Helper.app/Contents/MacOS/Cursor Helper"));
    auto aux = proc(601, 1, "xpcservice", "/usr/libexec/xpcservice");
    // Set before add, which stores the reading as it is at that moment.
    aux.responsiblePid = 602;
    add(aux);
    add(proc(602, 1, "Claude", "/Applications/Claude.app/Contents/MacOS/Claude"));
    add(proc(700, 1, "Safari", "/Applications/Safari.app/Contents/MacOS/Safari"));
    add(proc(701, 1, "Finder", "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder"));
    add(proc(702, 1, "launchd_sim", "/Library/Developer/CoreSimulator/Volumes/iOS/launchd_sim"));
    // The path lies in a system folder and only the arguments name a bundle.
    add(proc(703, 1, "java", "/usr/bin/java", "/Applications/Tool.app/Contents/run --x"));
    add(proc(704, 1, "ghost"));
    add(proc(705, 1, "rg", "/opt/homebrew/bin/rg"));
    add(proc(800, 100, "runner", "/opt/guest/runner"));
    add(proc(801, 800, "swift-build", "/usr/bin/swift-build"));
    add(proc(1000, 1001, "velko", "/opt/velko/velko"));
    add(proc(1001, 200, "zsh", "/bin/zsh"));
    return t;
}

// Each row is aimed at the rule that decides it, and several fit a later rule as well, so moving a
// rule in the classifier shows up here.
TEST(Classifier, EveryRuleInOrder) {
    const auto readings = table();
    // The program's own pid is 1000. Guest job 999 is not in the table, and its absence must do no
    // harm.
    Classifier c(MiratConfig::defaults(), readings, 1000, {800, 999});
    // Climbs by parent from 1000 to 1001, 200 and 100, and leaves out pid 1.
    EXPECT_EQ(c.selfChain, (std::set<std::int32_t>{1000, 1001, 200, 100}));
    // The agent found on the way up that chain, through the shell 1001 between them.
    EXPECT_EQ(c.myAgent, 200);

    struct Row {
        std::int32_t pid;
        // The agent this process was last seen under, if any. It is passed in with each call, so
        // the rows do not affect one another.
        std::optional<std::int32_t> remembered;
        C category;
        std::optional<std::int32_t> agent;
        bool orphaned;
        const char* why;
    };
    // A remembered agent counts only for a child of pid 1. Process 500 remembers 900, which is not
    // in the table, so it is orphaned; 502 remembers 200, still a running agent, so it is not;
    // with 701, now the Finder, it is. Process 503 has parent 100, so its memory of 200 is
    // ignored. Without a memory the search climbs: 204 passes make at 203 and stops at 200, while
    // 304 finds no agent above it and falls back to its system path.
    const Row rows[] = {
        {400, {}, C::system, {}, false, "another user's claude: rule 1 first"},
        {1000, {}, C::aiInfra, {}, false, "own process under an agent"},
        {1001, {}, C::aiInfra, {}, false, "the shell the agent started, in the own chain"},
        {200, {}, C::aiAgent, {}, false, "the agent in the own chain"},
        {100, {}, C::aiInfra, {}, false, "the shell above the agent is in the own chain too"},
        {300, {}, C::aiAgent, {}, false, "node with an agent marker"},
        {301, {}, C::system, {}, false, "bash with the marker is no agent"},
        {302, {}, C::aiAgent, {}, false, "python3.12 begins with python"},
        {303, {}, C::userApp, {}, false, "Python3 neither listed nor beginning with python"},
        {201, {}, C::aiInfra, 200, false, "mcp server under an agent"},
        {202, {}, C::aiInfra, 200, false, "MCP in capitals in the arguments"},
        {203, {}, C::aiTask, 200, false, "make under an agent"},
        {204, {}, C::aiTask, 200, false, "grandchild: the nearest agent above"},
        {304, {}, C::system, {}, false, "under bash, which is no agent"},
        {800, {}, C::aiTask, {}, false, "guest job"},
        {801, {}, C::aiTask, {}, false, "descendant of a guest job"},
        {500, 900, C::aiTask, 900, true, "left behind by an agent that ended"},
        {501, 900, C::aiInfra, 900, true, "mcp left behind"},
        {502, 200, C::aiTask, 200, false, "left behind by an agent still running"},
        {502, 701, C::aiTask, 701, true, "the remembered pid now belongs to something else"},
        {503, 200, C::userApp, {}, false, "a parent other than the first process: the memory is ignored"},
        {600, {}, C::aiAgent, {}, false, "helper inside the Cursor bundle"},
        {601, {}, C::aiAgent, {}, false, "responsible process is the Claude application"},
        {602, {}, C::aiAgent, {}, false, "Claude application"},
        {700, {}, C::userApp, {}, false, "an application"},
        {701, {}, C::system, {}, false, "an application of the system"},
        {702, {}, C::userApp, {}, false, "simulator processes belong to the Simulator application"},
        {703, {}, C::userApp, {}, false, "bundle found in the arguments"},
        {704, {}, C::system, {}, false, "no path"},
        {705, {}, C::userApp, {}, false, "outside the system folders"},
        {1, {}, C::system, {}, false, "the first process"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // at() throws when a row names a pid the table lacks, so a mistyped row cannot pass
        // unnoticed.
        auto res = c.classify(readings.at(row.pid), row.remembered);
        EXPECT_EQ(res.category, row.category) << rawValue(res.category);
        EXPECT_EQ(res.agentPid, row.agent);
        EXPECT_EQ(res.orphaned, row.orphaned);
    }
}

// An AI application in the own chain keeps its category, and only the program below it becomes
// infrastructure. The application is no agent command, so there is no agent of one's own to
// report.
TEST(Classifier, OwnChainInsideAnAIApplication) {
    ProcessTable::Readings t;
    t[50] = proc(50, 1, "Cursor", "/Applications/Cursor.app/Contents/MacOS/Cursor");
    t[51] = proc(51, 50, "velko", "/opt/velko/velko");
    Classifier c(MiratConfig::defaults(), t, 51, {});
    EXPECT_EQ(c.classify(t[50]).category, C::aiAgent);
    EXPECT_EQ(c.classify(t[51]).category, C::aiInfra);
    EXPECT_FALSE(c.myAgent);

    // With the own pid missing from the readings there is no parent to follow, and the chain is
    // that pid alone.
    Classifier missing(MiratConfig::defaults(), t, 77, {});
    EXPECT_EQ(missing.selfChain, (std::set<std::int32_t>{77}));
}

TEST(Classifier, EmptyAgentCommandsSwitchTheNameRuleOff) {
    auto config = MiratConfig::defaults();
    // Only the names go; argument markers and AI applications keep their defaults, which the last
    // check relies on.
    config.agentCommands.clear();
    auto t = table();
    Classifier c(config, t, 1000, {});
    EXPECT_FALSE(c.isAgentCommand(t.at(200)));
    // Process 200 no longer counts as an agent by its name, so what is left for its child is the
    // path /usr/bin/make.
    EXPECT_EQ(c.classify(t.at(203)).category, C::system);  // make is no longer under an agent
    EXPECT_EQ(c.classify(t.at(300)).category, C::aiAgent);  // markers still apply
}

// Sources are tried in turn: the process's own path, its arguments and the responsible process,
// with the simulator folder as a case of its own.
TEST(Classifier, OwningBundle) {
    auto t = table();
    // The path holds two nested bundles, and the outer one is the owner.
    EXPECT_EQ(Classifier::owningBundle(t.at(600), t), "/Applications/Cursor.app");
    // Its own path has no bundle, so the answer comes from responsible process 602.
    EXPECT_EQ(Classifier::owningBundle(t.at(601), t), "/Applications/Claude.app");
    EXPECT_EQ(Classifier::owningBundle(t.at(702), t), Classifier::simulatorAppPath());
    EXPECT_EQ(Classifier::owningBundle(t.at(703), t), "/Applications/Tool.app");
    EXPECT_FALSE(Classifier::owningBundle(t.at(704), t));
    // Both the path and the arguments contain a bundle name, but neither begins at the root.
    auto relative = proc(9, 1, "x", "bin/Foo.app/x", "Foo.app/y");
    EXPECT_FALSE(Classifier::owningBundle(relative, t));  // candidates must be absolute
}

// On a Linux desktop the application a process runs in is found by its unit's desktop entry, and
// the rules on bundles apply to it: a browser under /usr/ is the user's application, not the system's.
class DesktopClassifier : public testsupport::TempHome {
protected:
    void SetUp() override {
        // Goes first because root is used right after it.
        TempHome::SetUp();
        // Replaces the folders of the machine running the test, whose own entries could change the
        // results.
        DesktopApps::setDataFolders(std::vector<std::string>{root + "/share"});
        firefox = root + "/share/applications/firefox.desktop";
        testsupport::writeText(firefox, "[Desktop Entry]\nName=Firefox\n");
        // This entry exists so that process 14 below is turned away for being an autostart service
        // and not for want of an entry.
        testsupport::writeText(root + "/share/applications/org.gnome.Evolution-alarm-notify.desktop",
                               "[Desktop Entry]\nName=Alarms\n");
    }
    void TearDown() override {
        DesktopApps::setDataFolders(std::nullopt);
        TempHome::TearDown();
    }
    // Path of the entry file, which is what owningBundle gives for a desktop application.
    std::string firefox;
};

TEST_F(DesktopClassifier, DesktopApplicationsAreBundles) {
    const std::string slice = "/user.slice/user-1000.slice/user@1000.service/app.slice/";
    ProcessTable::Readings t;
    // Parent 1 and the user's uid for nearly all, so that the control group and the path decide.
    auto add = [&](std::int32_t pid, const std::string& name, const std::string& path, const std::string& group,
                   std::uint32_t uid = me) {
        auto r = proc(pid, 1, name, path, name, uid);
        r.controlGroup = group;
        t[pid] = r;
    };
    add(10, "firefox", "/usr/lib/firefox/firefox", slice + "app-gnome-firefox-10.scope");
    add(11, "Isolated Web Co", "/usr/lib/firefox/firefox", slice + "app-gnome-firefox-10.scope");
    add(12, "bash", "/usr/bin/bash", slice + "app-gnome-firefox-10.scope/child");
    add(13, "unknown", "/usr/bin/unknown", slice + "app-gnome-unknown-13.scope");
    // The unit name writes a dash inside an id as \x2d; decoded, it is the id of the alarm entry
    // written in SetUp.
    add(14, "alarm", "/usr/libexec/evolution-alarm-notify",
        slice + "app-gnome-org.gnome.Evolution\\x2dalarm\\x2dnotify@autostart.service");
    add(15, "portal", "/usr/libexec/xdg-desktop-portal",
        "/user.slice/user-1000.slice/user@1000.service/session.slice/xdg-desktop-portal.service");
    add(16, "firefox", "/usr/lib/firefox/firefox", slice + "app-gnome-firefox-16.scope", me + 1);
    // Sits in Firefox's unit but has a bundle in its own path, which shows which of the two comes
    // first.
    add(17, "Safari", "/Applications/Safari.app/Contents/MacOS/Safari", slice + "app-gnome-firefox-10.scope");
    add(18, "tool", "/home/me/bin/tool", "");

    struct Row {
        std::int32_t pid;
        std::optional<std::string> bundle;
        C category;
        const char* why;
    };
    // Processes 10 and 13 both live under /usr/. The first has a desktop entry and becomes the
    // user's application, the second has none and stays with the system. Process 16 shows that
    // bundle and category are separate answers: Firefox owns it, yet the other user's uid still
    // decides the category.
    const Row rows[] = {
        {10, firefox, C::userApp, "a browser under /usr/ launched by the desktop"},
        {11, firefox, C::userApp, "its helpers share its unit"},
        {12, firefox, C::userApp, "in a subgroup of the unit"},
        {13, std::nullopt, C::system, "an id without a desktop entry"},
        {14, std::nullopt, C::system, "an autostart entry is no application launched"},
        {15, std::nullopt, C::system, "a portal runs in a session service"},
        {16, firefox, C::system, "another user's processes stay the system's"},
        {17, "/Applications/Safari.app", C::userApp, "a bundle in the path comes first"},
        {18, std::nullopt, C::userApp, "outside the system folders, as before"},
    };
    // The own pid is not in the table, so no row falls under the rule for the own chain.
    Classifier c(MiratConfig::defaults(), t, 99999, {});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(Classifier::owningBundle(t.at(row.pid), t), row.bundle);
        EXPECT_EQ(c.classify(t.at(row.pid)).category, row.category) << rawValue(c.classify(t.at(row.pid)).category);
    }
}

TEST(GuestJobs, WithDescendants) {
    // Maps each child to its parent: 12 is reached from 10 only by way of 11, and 13 hangs below a
    // process that is no job.
    std::map<std::int32_t, std::int32_t> parents{{11, 10}, {12, 11}, {13, 99}};
    // A job without children stays in the result, as 50 does.
    EXPECT_EQ(GuestJobs::withDescendants({10, 50}, parents), (std::set<std::int32_t>{10, 11, 12, 50}));
    EXPECT_TRUE(GuestJobs::withDescendants({}, parents).empty());
    // Two processes that name each other as parent must not keep the search going for ever.
    EXPECT_EQ(GuestJobs::withDescendants({1}, {{1, 2}, {2, 1}}), (std::set<std::int32_t>{1, 2}));
}

class GuestJobsFile : public testsupport::TempHome {};

TEST_F(GuestJobsFile, LiveEntriesOnly) {
    EXPECT_TRUE(GuestJobs::pids().empty());
    // The test's own pid is certain to be running while the file is read.
    const std::string me = std::to_string(::getpid());
    // An unknown key such as extra is tolerated. Pid 0 and a pid with no running process are
    // dropped one by one, and the live entry beside them is kept.
    testsupport::writeText(store + "/guest-jobs.json",
                           "[{\"pid\":" + me + ",\"host\":\"mac\",\"label\":\"build\",\"started\":90.5,\"extra\":1},"
                           "{\"pid\":0,\"host\":\"mac\",\"label\":\"x\",\"started\":1},"
                           "{\"pid\":2147483000,\"host\":\"mac\",\"label\":\"gone\",\"started\":1}]");
    EXPECT_EQ(GuestJobs::pids(), (std::set<std::int32_t>{::getpid()}));
    testsupport::writeText(store + "/guest-jobs.json", "[{\"pid\":" + me + ",\"host\":\"mac\",\"label\":\"build\"}]");
    EXPECT_TRUE(GuestJobs::pids().empty());  // an element without "started" spoils the file
}

class ConfigFile : public testsupport::TempHome {};

TEST_F(ConfigFile, LoadsAValidFileAndFallsBackWhole) {
    // Checked before the first write, since every later case leaves a file behind.
    EXPECT_EQ(MiratConfig::load(), MiratConfig::defaults());  // no file

    // The four lists a file must have; the cases add to them or leave something out.
    const std::string lists =
        "\"agentCommands\":[\"bot\"],\"agentArgumentMarkers\":[],\"aiApps\":[\"X\"],\"neverSuggest\":[\"a.b\"]";
    struct Case {
        std::string text;
        bool loaded;
        // Looked at only when the file is expected to load.
        std::optional<std::vector<std::string>> roots;
    };
    // A missing projectRoots and a null one mean the same, and unknown keys are ignored. Any other
    // mismatch rejects the file whole: a missing neverSuggest, a string where a list belongs, or a
    // single 3 among the names in aiApps.
    const Case cases[] = {
        {"{" + lists + "}", true, std::nullopt},
        {"{" + lists + ",\"projectRoots\":null}", true, std::nullopt},
        {"{" + lists + ",\"projectRoots\":[\"~/src\"],\"other\":5}", true, std::vector<std::string>{"~/src"}},
        {"{\"agentCommands\":[\"bot\"],\"agentArgumentMarkers\":[],\"aiApps\":[]}", false, {}},
        {"{" + lists + ",\"projectRoots\":\"~/src\"}", false, {}},
        {"{\"agentCommands\":[\"bot\"],\"agentArgumentMarkers\":[],\"aiApps\":[\"X\",3],\"neverSuggest\":[]}", false, {}},
        {"[1,2]", false, {}},
        {"not json", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testsupport::writeText(store + "/config.json", c.text);
        auto config = MiratConfig::load();
        if (!c.loaded) {
            // The whole configuration is compared, so the valid bot entry of a rejected file must
            // not slip in.
            EXPECT_EQ(config, MiratConfig::defaults());
            continue;
        }
        // The list in the file replaces the defaults and is not added to them.
        EXPECT_EQ(config.agentCommands, std::vector<std::string>{"bot"});
        EXPECT_TRUE(config.agentArgumentMarkers.empty());
        EXPECT_EQ(config.projectRoots, c.roots);
    }
}

// Absent roots are left out of the text and not written as null, and reading that text back gives
// an equal configuration.
TEST(MiratConfigCoding, RoundTripLeavesOutAbsentRoots) {
    auto text = nlohmann::json(MiratConfig::defaults()).dump();
    EXPECT_EQ(text.find("projectRoots"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(text).get<MiratConfig>(), MiratConfig::defaults());
}

class ExplainTest : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        // The table keeps state between calls, so it is emptied before and after; otherwise
        // processes from another test could turn up here.
        ProcessTable::resetForTesting();
        sim = std::make_shared<platform::SimProcessInfo>();
        sim->put(200, 1, me, "claude", 1000, platform::ProcessCommand{"/usr/local/bin/claude", {"claude"}});
        sim->put(201, 200, me, "mcp-server-git", 1000,
                 platform::ProcessCommand{"/usr/local/bin/mcp-server-git", {"mcp-server-git", "--repo", "x"}});
        sim->put(300, 1, me, "Claude", 1000,
                 platform::ProcessCommand{"/Applications/Claude.app/Contents/MacOS/Claude", {"Claude"}});
        sim->put(301, 1, me, "helper", 1000, platform::ProcessCommand{"/usr/libexec/helper", {"helper"}});
        // The helper lies in a system folder and is tied to the Claude application only through
        // its responsible process.
        sim->update(301, [](platform::SimProcess& p) { p.responsiblePid = 300; });
        ReadingSources::setProcessInfo(sim);
    }
    void TearDown() override {
        ReadingSources::setProcessInfo(nullptr);
        ProcessTable::resetForTesting();
        TempHome::TearDown();
    }
    std::shared_ptr<platform::SimProcessInfo> sim;
};

TEST_F(ExplainTest, DiagnosticText) {
    // Pid 4242 was never put into the simulation.
    EXPECT_EQ(Classifier::explain(4242), "no such pid");
    const std::string uid = std::to_string(me);
    // The search for an agent climbs from 201 to 200, whose number appears both in its own field
    // and in the verdict. The test's own process is not in the simulation, so there is no agent of
    // its own to show.
    EXPECT_EQ(Classifier::explain(201),
              "mcp-server-git pid 201 ppid 200 uid " + uid +
                  "\npath: /usr/local/bin/mcp-server-git"
                  "\nargs: mcp-server-git --repo x"
                  "\nresponsible: 201 /usr/local/bin/mcp-server-git"
                  "\nowning bundle: -"
                  "\nagent CLI: false, AI app: false, agent ancestor: 200"
                  "\n\u2192 ai_infra (agent 200); my agent: -");
    // The bundle comes from process 300 and alone makes the helper an AI application. No agent
    // stands above it, so the verdict has no agent in brackets.
    EXPECT_EQ(Classifier::explain(301),
              "helper pid 301 ppid 1 uid " + uid +
                  "\npath: /usr/libexec/helper"
                  "\nargs: helper"
                  "\nresponsible: 300 /Applications/Claude.app/Contents/MacOS/Claude"
                  "\nowning bundle: /Applications/Claude.app"
                  "\nagent CLI: false, AI app: true, agent ancestor: -"
                  "\n\u2192 ai_agent; my agent: -");
}

}  // namespace
