// The sampler over a simulated machine: rates between calls, lineage, the queue count, the AI-task trim;
// and one sample of this machine through the real backends.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "MiratCore/Advice/ZombieReport.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Processes/DesktopApps.hpp"
#include "MiratCore/Processes/ProcessTable.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Queue/JobQueue.hpp"
#include "MiratCore/Sampler/Sampler.hpp"
#include "TestSupport.hpp"
#include "linux/HostStatisticsLinux.hpp"
#include "linux/ProcessInfoLinux.hpp"
#include "sim/HostStatisticsSim.hpp"
#include "sim/PreferencesSim.hpp"
#include "sim/ProcessInfoSim.hpp"

using namespace mirat;
using support::Date;

namespace {

const std::uint32_t me = ::getuid();

// Running totals since the process started, with CPU time in nanoseconds. A field left empty
// stands for a counter that could not be read, which is different from a zero.
struct Usage {
    std::optional<std::uint64_t> cpu{};
    std::optional<std::uint64_t> read{};
    std::optional<std::uint64_t> write{};
};

// Puts simulated process and host sources in place of the real ones. The sources are process-wide,
// so each test installs fresh ones and takes them out again. The tests keep the shared pointers
// and change the machine through them between two sample() calls.
class SamplerTest : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        ProcessTable::resetForTesting();
        procs = std::make_shared<platform::SimProcessInfo>();
        host = std::make_shared<platform::SimHostStatistics>();
        host->processors = 8;
        host->memoryBytes = 16'000'000'000;
        // This uptime is the clock that intervals are measured by, so tests move time forward by
        // setting it and need no sleeping.
        host->uptimeSeconds = 100;
        ReadingSources::setProcessInfo(procs);
        ReadingSources::setHostStatistics(host);
    }
    void TearDown() override {
        ReadingSources::setProcessInfo(nullptr);
        ReadingSources::setHostStatistics(nullptr);
        ProcessTable::resetForTesting();
        // Undoes the override made by the desktop test, so that its folders do not carry over into
        // later tests.
        DesktopApps::setDataFolders(std::nullopt);
        TempHome::TearDown();
    }

    // Adds a process, or replaces the one with the same pid. Calling it again with the same start
    // time and higher counters plays a process that kept running; a new start time plays a reused
    // pid.
    void put(std::int32_t pid, const std::string& name, std::uint64_t start, Usage usage = {}, std::int32_t ppid = 1) {
        platform::SimProcess p;
        p.basics = {pid, ppid, me, name, start};
        p.command = platform::ProcessCommand{"/usr/local/bin/" + name, {name}};
        p.usage = platform::ProcessUsage{usage.cpu, std::nullopt, std::uint64_t{1000}, std::uint64_t{2000},
                                         usage.read, usage.write, std::int64_t{0}};
        procs->put(p);
    }

    // Hands back a reference into the sampler's latest rows, so fetch the row again after each
    // sample(). A missing pid throws, which fails the test with a clear message.
    static const ProcessSample& row(const Sampler& s, std::int32_t pid) {
        for (const auto& p : s.lastSamples())
            if (p.pid == pid) return p;
        throw std::runtime_error("no row for pid " + std::to_string(pid));
    }

    std::shared_ptr<platform::SimProcessInfo> procs;
    std::shared_ptr<platform::SimHostStatistics> host;
};

TEST_F(SamplerTest, CpuPercentOverTheIntervalRoundedHalvesAwayFromZero) {
    struct Case {
        std::uint64_t used;
        double seconds;
        double expected;
    };
    // CPU time divided by elapsed time, where 100 is one full core: 3 s used in 2 s gives 150.0,
    // 33.3 ms in 1 s gives 3.33 and so 3.3, and 2.5 ms in 1 s gives 0.25 and so 0.3.
    for (const Case& c : {Case{3'000'000'000, 2, 150.0}, Case{33'300'000, 1, 3.3}, Case{2'500'000, 1, 0.3}}) {
        SCOPED_TRACE(c.used);
        // Every case reuses pid 10 with the same start time and sets the clock back to 100, so
        // readings from the case before must not serve as a baseline.
        ProcessTable::resetForTesting();
        host->uptimeSeconds = 100;
        put(10, "worker", 1000, {std::uint64_t{5'000'000'000}});
        Sampler sampler(MiratConfig::defaults(), 0);
        sampler.sample();
        EXPECT_EQ(row(sampler, 10).cpuPercent, 0);  // no interval yet
        host->uptimeSeconds = 100 + c.seconds;
        put(10, "worker", 1000, {std::uint64_t{5'000'000'000} + c.used});
        sampler.sample();
        EXPECT_DOUBLE_EQ(row(sampler, 10).cpuPercent, c.expected);
    }
}

// A rate is the growth of a counter divided by the interval, here 2 seconds. It is given only if
// pid and start time both match the earlier reading and both disk counters are present.
TEST_F(SamplerTest, RatesNeedTheSameProcessAndBothCounters) {
    put(10, "reused", 1000, {std::uint64_t{1'000'000'000}, 100, 100});
    put(11, "shrinking", 1000, {std::uint64_t{0}, 5000, 100});
    put(12, "readonly", 1000, {std::uint64_t{0}, 100, std::nullopt});
    put(13, "steady", 1000, {std::uint64_t{0}, 100, 100});
    Sampler sampler(MiratConfig::defaults(), 0);
    sampler.sample();
    // With no earlier reading the rate is absent, not zero.
    EXPECT_FALSE(row(sampler, 13).diskReadPerSec);

    host->uptimeSeconds = 102;
    put(10, "reused", 2000, {std::uint64_t{3'000'000'000}, 900, 900});  // another process under the same pid
    put(11, "shrinking", 1000, {std::uint64_t{0}, 1000, 700});
    put(12, "readonly", 1000, {std::uint64_t{0}, 900, std::nullopt});
    put(13, "steady", 1000, {std::uint64_t{0}, 500, 300});
    sampler.sample();

    const auto& reused = row(sampler, 10);
    // The counter under pid 10 rose by 2 s, but the start time changed from 1000 to 2000, so the
    // two readings belong to different processes and no usage is derived.
    EXPECT_EQ(reused.cpuPercent, 0);
    EXPECT_FALSE(reused.diskReadPerSec);
    EXPECT_FALSE(reused.diskWritePerSec);
    const auto& shrinking = row(sampler, 11);
    // The read total fell from 5000 to 1000; the rate is held at zero instead of going negative.
    // Writes are still measured on their own: (700 - 100) / 2 = 300.
    EXPECT_EQ(shrinking.diskReadPerSec, 0.0);
    EXPECT_EQ(shrinking.diskWritePerSec, 300.0);
    // Reads grew from 100 to 900, but the missing write counter drops both rates.
    EXPECT_FALSE(row(sampler, 12).diskReadPerSec);
    EXPECT_FALSE(row(sampler, 12).diskWritePerSec);
    EXPECT_EQ(row(sampler, 13).diskReadPerSec, 200.0);
    EXPECT_EQ(row(sampler, 13).diskWritePerSec, 100.0);
    // The stored reading is already that of the new process, which makes it the baseline for the
    // next interval.
    EXPECT_EQ(sampler.lastReadings().at(10).startTime, 2000u);
}

// The lineage file maps "pid:startTime" of a task to the pid of the agent it descends from. The
// start time in the key keeps a reused pid from inheriting an old entry.
TEST_F(SamplerTest, LineageHoldsTheLatestTasksAndIsWrittenOnlyWhenItChanges) {
    put(50, "claude", 1000);
    put(51, "make", 1000, {}, 50);
    const std::string file = store + "/lineage.json";
    Sampler sampler(MiratConfig::defaults(), 0);
    sampler.sample();
    EXPECT_EQ(row(sampler, 51).category, ProcessCategory::aiTask);
    auto saved = MiratStore::readJSON<std::map<std::string, std::int32_t>>(file);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, (std::map<std::string, std::int32_t>{{"51:1000", 50}}));

    // The same map in other spelling: an unchanged map is not rewritten.
    testsupport::writeText(file, "{ \"51:1000\" : 50 }");
    sampler.sample();
    // The odd spacing would be lost in any rewrite, so finding it intact proves that the file was
    // not touched.
    EXPECT_EQ(testsupport::readText(file), "{ \"51:1000\" : 50 }");

    // Once the task is gone its entry must go too. The map has changed, so it is written even
    // though it is now empty.
    procs->remove(51);
    sampler.sample();
    saved = MiratStore::readJSON<std::map<std::string, std::int32_t>>(file);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->empty());
}

TEST_F(SamplerTest, FortyAITasksKeptOfFifty) {
    put(50, "claude", 1000);
    for (std::int32_t pid = 100; pid < 150; ++pid) put(pid, "task", 1000, {}, 50);
    Sampler sampler(MiratConfig::defaults(), 0);
    auto snapshot = sampler.sample();
    std::size_t tasks = 0;
    // The agent itself is not counted as a task, so the total is 50 and not 51. The limit of 40
    // applies to the snapshot alone; the sampler's own rows keep every task.
    for (const auto& s : sampler.lastSamples()) tasks += s.category == ProcessCategory::aiTask;
    EXPECT_EQ(tasks, 50u);
    EXPECT_EQ(snapshot.aiTasks.size(), 40u);
    // A first call has no interval: the optional reports are there, the long-CPU list empty.
    ASSERT_TRUE(snapshot.longCPU);
    EXPECT_TRUE(snapshot.longCPU->empty());
    EXPECT_TRUE(snapshot.sensors && snapshot.health && snapshot.zombies);
    EXPECT_FALSE(snapshot.extras);
    EXPECT_FALSE(snapshot.assessment.admissionSlots);
}

TEST_F(SamplerTest, ZombiesComeFromTheTableReadAsTheScanWouldReportThem) {
    put(40, "make", 1000);
    put(41, "shell", 1000);
    // Zombies are built by hand because put() would give them a command and usage counters, which
    // these entries must lack.
    auto zombie = [&](std::int32_t pid, std::int32_t parent) {
        platform::SimProcess p;
        p.basics = {pid, parent, me, "cc", 1000};
        p.basics.state = platform::ProcessState::zombie;
        p.basics.comm = "cc";
        procs->put(p);
    };
    for (std::int32_t pid = 50; pid < 53; ++pid) zombie(pid, 40);
    zombie(60, 41);
    // The report names parents by the kernel's short name, not the completed one.
    procs->put([&] {
        platform::SimProcess p;
        p.basics = {42, 1, me, "a-very-long-program-name", 1000};
        p.basics.comm = "a-very-long-pro";
        return p;
    }());
    zombie(70, 42);
    // The reference report has to be taken before the process list is made to fail below. It holds
    // five zombies: three under pid 40, one under 41 and one under 42.
    const ZombieReport scanned = ZombieReport::scan();
    ASSERT_EQ(scanned.count, 5);
    procs->failListStates(true);  // a second walk of the process list would now find nothing
    Sampler sampler(MiratConfig::defaults(), 0);
    const auto snapshot = sampler.sample();
    ASSERT_TRUE(snapshot.zombies);
    EXPECT_EQ(*snapshot.zombies, scanned);
}

TEST_F(SamplerTest, RunningLocalJobsCountLiveRunningTicketsWithoutRunner) {
    const Date now = Date::now();
    const std::int32_t alive = ::getpid();
    const pid_t child = ::fork();
    // The child leaves through _exit so that it runs none of the test program's exit handlers and
    // does not flush its copied output buffers.
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);  // reaped: its pid is gone

    // The id joins holder and state, so the first three tickets share one. The expected count of 2
    // further down shows that tickets are counted singly and not by id.
    auto ticket = [&](std::int32_t holder, QueueTicket::State state) {
        QueueTicket t;
        t.id = "t" + std::to_string(holder) + std::to_string(static_cast<int>(state));
        t.holder = holder;
        t.state = state;
        t.created = now;
        t.seen = now;
        return t;
    };
    std::vector<QueueTicket> tickets;
    tickets.push_back(ticket(alive, QueueTicket::State::running));  // counts
    tickets.push_back(ticket(alive, QueueTicket::State::running));
    tickets.back().runner = "mini";                                  // runs on another Mac
    tickets.push_back(ticket(alive, QueueTicket::State::running));
    tickets.back().leaseUntil = now - 5;                             // lease passed
    tickets.push_back(ticket(child, QueueTicket::State::running));  // holder gone
    tickets.push_back(ticket(alive, QueueTicket::State::waiting));
    tickets.back().seen = now - 601;
    MiratStore::writeJSON(tickets, store + "/queue.json");

    // These tickets come back from the file written above, so the optional runner and lease must
    // survive storage for the count to be right.
    EXPECT_EQ(Sampler::runningLocalJobs(JobQueue::tickets(), now, JobQueue::isLivePid), 1);
    // With the lease now 5 seconds ahead the third ticket counts as well as the first. The vector
    // is passed directly, so the file need not be written again.
    tickets[2].leaseUntil = now + 5;
    EXPECT_EQ(Sampler::runningLocalJobs(tickets, now, JobQueue::isLivePid), 2);
    // The liveness check is supplied by the caller; if it finds no holder alive, nothing counts,
    // whatever the lease says.
    EXPECT_EQ(Sampler::runningLocalJobs(tickets, now, [](std::int32_t) { return false; }), 0);
}

TEST_F(SamplerTest, QueueSettingsAreReadAfreshOnEveryCall) {
    put(10, "worker", 1000);
    // The sampler is given only a pointer, so the preferences are declared first and thus outlive
    // it.
    platform::SimPreferences preferences;
    Sampler sampler(MiratConfig::defaults(), 0, &preferences);
    sampler.sample();
    preferences.writeFromOtherProgram("com.ombel.VelkoMirat", "queueSlots", platform::PlistValue(std::int64_t{1}));
    sampler.sample();
    // One synchronize per sample() call: two calls, two counts. Settings changed by another
    // program are therefore picked up without a new sampler.
    EXPECT_EQ(preferences.synchronizeCount("com.ombel.VelkoMirat"), 2);

    // A domain that cannot be opened leaves the defaults, and the call goes on.
    preferences.setUnopenable("com.ombel.VelkoMirat", true);
    EXPECT_EQ(sampler.sample().processes.size(), 1u);
}

// Ties processes to a desktop entry through their control group. The scope name carries the
// application id, which leads to the .desktop file and from there to the display name.
TEST_F(SamplerTest, DesktopApplicationsAreGroupedUnderTheirEntries) {
    DesktopApps::setDataFolders(std::vector<std::string>{root + "/share"});
    const std::string entry = root + "/share/applications/org.mozilla.firefox.desktop";
    testsupport::writeText(entry, "[Desktop Entry]\nName[ru]=Файрфокс\nName=Firefox\nExec=firefox %u\n");
    const std::string unit = "/user.slice/user-1000.slice/user@1000.service/app.slice/";
    auto inGroup = [&](std::int32_t pid, const std::string& name, const std::string& path, const std::string& group,
                       std::int32_t ppid = 1) {
        put(pid, name, 1000, {}, ppid);
        // put() fills in a path under /usr/local/bin, so the real path and the control group are
        // set afterwards.
        procs->update(pid, [&](platform::SimProcess& p) {
            p.command = platform::ProcessCommand{path, {name}};
            p.controlGroup = group;
        });
    };
    inGroup(20, "firefox", "/usr/lib/firefox/firefox", unit + "app-flatpak-org.mozilla.firefox-20.scope");
    // The helper process shares the scope of pid 20, so both fall into one group and processCount
    // is 2.
    inGroup(21, "Web Content", "/usr/lib/firefox/firefox", unit + "app-flatpak-org.mozilla.firefox-20.scope", 20);
    // This group name holds the same application id, but as an autostart service. It must stay a
    // system process and must not join the Firefox group.
    inGroup(22, "tracker", "/usr/libexec/tracker", unit + "app-gnome-org.mozilla.firefox@autostart.service");
    Sampler sampler(MiratConfig::defaults(), 0);
    const auto snapshot = sampler.sample();

    EXPECT_EQ(row(sampler, 20).category, ProcessCategory::userApp);  // no longer the system's for /usr/
    EXPECT_EQ(row(sampler, 20).appName, "Firefox");                  // the untranslated name
    EXPECT_EQ(row(sampler, 22).category, ProcessCategory::system);
    EXPECT_FALSE(row(sampler, 22).appName);
    ASSERT_EQ(sampler.lastApps().size(), 1u);
    const AppGroup& firefox = sampler.lastApps().front();
    EXPECT_EQ(firefox.name, "Firefox");
    // On this platform the path of the desktop entry file fills bundlePath, and its file name
    // without the extension fills bundleID.
    EXPECT_EQ(firefox.bundlePath, entry);
    EXPECT_EQ(firefox.bundleID, "org.mozilla.firefox");
    EXPECT_EQ(firefox.processCount, 2);
    EXPECT_EQ(firefox.category, ProcessCategory::userApp);
    EXPECT_EQ(snapshot.apps.size(), 1u);
}

// Same set-up as the simulated fixture but with the Linux backends. What they read differs from
// machine to machine, so its test asserts only facts that hold wherever it runs.
class SamplerRealTest : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        ProcessTable::resetForTesting();
        ReadingSources::setProcessInfo(std::make_shared<platform::LinuxProcessInfo>());
        ReadingSources::setHostStatistics(std::make_shared<platform::LinuxHostStatistics>());
    }
    void TearDown() override {
        ReadingSources::setProcessInfo(nullptr);
        ReadingSources::setHostStatistics(nullptr);
        ProcessTable::resetForTesting();
        TempHome::TearDown();
    }
};

TEST_F(SamplerRealTest, OneSampleOfThisMachineRoundTripsAndHoldsThisProcess) {
    Sampler sampler(MiratConfig::defaults(), 0);
    const MiratSnapshot snapshot = sampler.sample();
    const auto text = MiratStore::encoder().encode(snapshot);
    ASSERT_TRUE(text);
    // Dates are stored to the whole second, so compare the texts.
    EXPECT_EQ(MiratStore::encoder().encode(MiratStore::decoder().decode<MiratSnapshot>(*text)), text);

    const std::int32_t self = ::getpid();
    bool found = false;
    for (const auto& s : sampler.lastSamples()) found = found || s.pid == self;
    EXPECT_TRUE(found);
    ASSERT_TRUE(sampler.lastReadings().count(self));
    // Asks the source directly for this process, whose start time cannot change while it runs, so
    // it must equal the sampled one.
    const auto basics = ReadingSources::processInfo()->basics(self);
    ASSERT_TRUE(basics);
    EXPECT_EQ(sampler.lastReadings().at(self).startTime, basics->startTime);

    // The one-off call is static and gets no sampler from the caller, yet it must report a real
    // interval of more than 0.05 seconds instead of an empty first reading.
    const MiratSnapshot second = Sampler::snapshotOnce(MiratConfig::defaults(), 0);
    EXPECT_TRUE(second.longCPU);
    EXPECT_GT(second.metrics.sampleSeconds, 0.05);
}

}  // namespace
