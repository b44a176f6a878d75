// The load advisor: which rules fire at which figures, the exact texts the queue and agents read, the
// job and thread counts, the process lists and the advice.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "MiratCore/Advice/Advisor.hpp"

namespace {

using namespace mirat;
using Strings = std::vector<std::string>;

// Unsigned 64-bit, so products such as 64 * GiB do not overflow an int; the disk figures are
// signed and cast it before multiplying.
constexpr std::uint64_t GiB = 1073741824ull;

// An idle 8-core machine with 16 GiB, half used, and 200 GiB free on "/".
SystemMetrics idle() {
    // The baseline of the rule tests: these figures fire no rule, as the case "Idle" expects, so a
    // reason seen after a change comes from that change. Raising a figure here can shift expected
    // texts far below, for instance the capacity advice that is worked out from 7.2 free cores.
    SystemMetrics m;
    m.cpu.usage = 0.1;
    m.cpu.logicalCores = 8;
    m.cpu.performanceCores = 8;
    m.cpu.freeCores = 7.2;
    m.cpu.loadAverage1m = 1;
    m.memory.totalBytes = 16 * GiB;
    m.memory.usedBytes = 8 * GiB;
    m.memory.availableBytes = 8 * GiB;
    m.memory.pressure = "normal";
    // The boot volume stands second on purpose, behind a data volume with far more room. If the
    // disk rule took the first entry instead of looking for "/", the low-disk cases would see 900
    // GiB free and fail.
    m.volumes = {{"/Volumes/Data", "Data", 1000 * static_cast<std::int64_t>(GiB), 900 * static_cast<std::int64_t>(GiB)},
                 {"/", "Macintosh HD", 500 * static_cast<std::int64_t>(GiB), 200 * static_cast<std::int64_t>(GiB)}};
    return m;
}

// Index 1 is "/" in the list built by idle(), so this must not be called after the volumes are
// cleared or reordered. The product is cut to whole bytes, which lets cases use fractions such as
// 4.96.
void freeSpace(SystemMetrics& m, double gib) { m.volumes[1].freeBytes = static_cast<std::int64_t>(gib * static_cast<double>(GiB)); }

// Puts the hung names first because the rule tests vary them most; Advisor::assess takes them
// after the apps and AI tasks, so mind the order when adding a parameter. The defaults mean a
// ceiling of 4 jobs with none running.
Assessment assess(const SystemMetrics& m, const Strings& hung = {}, const std::vector<AppGroup>& apps = {},
                  const std::vector<ProcessSample>& aiTasks = {}, std::int64_t ceiling = 4, std::int64_t running = 0) {
    // Finder is excluded in all calls made through this helper; the quit-candidate test relies on
    // it and later swaps the list by calling the configuration form directly.
    const Strings neverSuggest{"com.apple.finder"};
    return Advisor::assess(m, apps, aiTasks, hung, neverSuggest, ceiling, running);
}

struct RuleCase {
    // Becomes part of the GoogleTest test name, so it has to be unique within the table and made
    // of letters and digits.
    const char* name;
    // May be null, which leaves the idle machine as it is; the test checks this first because
    // calling an empty std::function throws.
    std::function<void(SystemMetrics&)> change;
    Strings hung;
    LoadLevel level;
    // The complete expected list in order, not a subset: an extra reason fails the case just as a
    // missing one does.
    Strings reasons;
};

class AdvisorRules : public ::testing::TestWithParam<RuleCase> {};

// Applies one change to a fresh idle machine, so cases cannot influence each other, and compares
// the detailed reasons word for word. The other three lists are checked here for length alone;
// their wording is covered by ExactTextsInAllFourLists.
TEST_P(AdvisorRules, LevelAndDetailedReasons) {
    const auto& c = GetParam();
    SystemMetrics m = idle();
    if (c.change) c.change(m);
    auto a = assess(m, c.hung);
    EXPECT_EQ(a.level, c.level);
    EXPECT_EQ(a.reasons, c.reasons);
    // The four lists stay parallel.
    EXPECT_EQ(a.reasonsRu.size(), a.reasons.size());
    // These two lists are optional, and reading an empty optional is undefined, so the test has to
    // stop here rather than go on to the size checks.
    ASSERT_TRUE(a.reasonsHe && a.reasonsEn);
    EXPECT_EQ(a.reasonsHe->size(), a.reasons.size());
    EXPECT_EQ(a.reasonsEn->size(), a.reasons.size());
}

// Cases named "Exactly" show on which side of a limit equality falls. At 97% CPU a load of 16 on 8
// cores is not above twice the cores, so the result is overloaded, while 20 makes it critical. A
// swap rate of 50 gives no reason, 500 is still light, and 500.9 is heavy although it prints as
// 500. Free space of 5, 15 and 30 GiB falls into the milder level each time, and 4.96 prints as
// 5.0 yet stays critical.
INSTANTIATE_TEST_SUITE_P(
    Advisor, AdvisorRules,
    ::testing::Values(
        RuleCase{"Idle", nullptr, {}, LoadLevel::ok, {}},
        RuleCase{"CpuSaturated", [](SystemMetrics& m) { m.cpu.usage = 0.97, m.cpu.loadAverage1m = 20; }, {},
                 LoadLevel::critical, {"CPU saturated: 97% used, load 20.0 on 8 cores"}},
        RuleCase{"CpuFullButShortQueue", [](SystemMetrics& m) { m.cpu.usage = 0.97, m.cpu.loadAverage1m = 10; }, {},
                 LoadLevel::overloaded, {"CPU 97% used"}},
        RuleCase{"CpuLoadExactlyTwiceCores", [](SystemMetrics& m) { m.cpu.usage = 0.97, m.cpu.loadAverage1m = 16; }, {},
                 LoadLevel::overloaded, {"CPU 97% used"}},
        RuleCase{"CpuBusy", [](SystemMetrics& m) { m.cpu.usage = 0.85; }, {}, LoadLevel::busy, {"CPU 85% used"}},
        RuleCase{"CpuAtThreshold", [](SystemMetrics& m) { m.cpu.usage = 0.6; }, {}, LoadLevel::ok, {}},
        RuleCase{"PressureWarningHidesUsedMemory",
                 [](SystemMetrics& m) { m.memory.pressure = "warning", m.memory.usedBytes = m.memory.totalBytes * 99 / 100; },
                 {}, LoadLevel::overloaded, {"memory pressure warning"}},
        RuleCase{"PressureCritical", [](SystemMetrics& m) { m.memory.pressure = "critical"; }, {}, LoadLevel::critical,
                 {"memory pressure critical"}},
        RuleCase{"MemoryUsed",
                 [](SystemMetrics& m) { m.memory.usedBytes = m.memory.totalBytes * 9 / 10, m.memory.availableBytes = 3 * GiB / 2; },
                 {}, LoadLevel::busy, {"memory 90% used, 1.5 GB available"}},
        RuleCase{"NoTotalMemoryCountsAsOneByte", [](SystemMetrics& m) { m.memory.totalBytes = 0, m.memory.usedBytes = 0; },
                 {}, LoadLevel::ok, {}},
        RuleCase{"SwapExactly500IsLight", [](SystemMetrics& m) { m.memory.swapOutsPerSecond = 500; }, {}, LoadLevel::busy,
                 {"swapping (500 pages/s)"}},
        RuleCase{"SwapHeavy", [](SystemMetrics& m) { m.memory.swapOutsPerSecond = 500.9; }, {}, LoadLevel::overloaded,
                 {"swapping heavily (500 pages/s)"}},
        RuleCase{"SwapExactly50", [](SystemMetrics& m) { m.memory.swapOutsPerSecond = 50; }, {}, LoadLevel::ok, {}},
        RuleCase{"ThermalFair", [](SystemMetrics& m) { m.thermalState = "fair"; }, {}, LoadLevel::busy, {"thermal state fair"}},
        RuleCase{"ThermalSerious", [](SystemMetrics& m) { m.thermalState = "serious"; }, {}, LoadLevel::overloaded,
                 {"thermal state serious, CPU is throttled"}},
        RuleCase{"ThermalCritical", [](SystemMetrics& m) { m.thermalState = "critical"; }, {}, LoadLevel::critical,
                 {"thermal state critical, CPU is throttled"}},
        RuleCase{"ThermalOtherText", [](SystemMetrics& m) { m.thermalState = "Critical"; }, {}, LoadLevel::ok, {}},
        RuleCase{"RunQueue", [](SystemMetrics& m) { m.cpu.usage = 0.5, m.cpu.loadAverage1m = 33; }, {}, LoadLevel::busy,
                 {"load average 33 on 8 cores: many processes waiting (often hung I/O)"}},
        RuleCase{"RunQueueExactlyFourTimes", [](SystemMetrics& m) { m.cpu.usage = 0.5, m.cpu.loadAverage1m = 32; }, {},
                 LoadLevel::ok, {}},
        RuleCase{"RunQueueUnderFullCpu", [](SystemMetrics& m) { m.cpu.usage = 0.96, m.cpu.loadAverage1m = 33; }, {},
                 LoadLevel::critical, {"CPU saturated: 96% used, load 33.0 on 8 cores"}},
        RuleCase{"TwoHungWithSimulator", nullptr, {"launchd_sim", "mds"}, LoadLevel::ok, {}},
        RuleCase{"ThreeHung", nullptr, {"a", "b", "c"}, LoadLevel::overloaded, {"3 processes hung in the kernel"}},
        RuleCase{"ThreeHungWithSimulator", nullptr, {"a", "simdiskimaged", "c"}, LoadLevel::overloaded,
                 {"3 processes hung in the kernel (iOS Simulator)"}},
        RuleCase{"DiskAlmostFull", [](SystemMetrics& m) { freeSpace(m, 4.96); }, {}, LoadLevel::critical,
                 {"boot disk almost full: 5.0 GB free"}},
        RuleCase{"DiskExactly5", [](SystemMetrics& m) { freeSpace(m, 5); }, {}, LoadLevel::overloaded,
                 {"boot disk low: 5.0 GB free"}},
        RuleCase{"DiskExactly15", [](SystemMetrics& m) { freeSpace(m, 15); }, {}, LoadLevel::busy, {"boot disk 15.0 GB free"}},
        RuleCase{"DiskExactly30", [](SystemMetrics& m) { freeSpace(m, 30); }, {}, LoadLevel::ok, {}},
        RuleCase{"NoVolumeAtAll", [](SystemMetrics& m) { m.volumes.clear(); }, {}, LoadLevel::critical,
                 {"boot disk almost full: 0.0 GB free"}},
        RuleCase{"ReasonsInRuleOrder",
                 [](SystemMetrics& m) {
                     // Fires four rules at once. The reasons follow the order CPU, swap, thermal,
                     // disk rather than severity, and the level is the worst among them: the
                     // serious thermal state gives overloaded while the others alone would give
                     // busy.
                     m.cpu.usage = 0.7, m.memory.swapOutsPerSecond = 60, m.thermalState = "serious";
                     // Lies between the limits of 15 and 30, so the disk adds a reason but does
                     // not raise the level past busy.
                     freeSpace(m, 20);
                 },
                 {}, LoadLevel::overloaded,
                 {"CPU 70% used", "swapping (60 pages/s)", "thermal state serious, CPU is throttled", "boot disk 20.0 GB free"}}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// Pins the wording, and also the different rounding: the detailed text rounds to one decimal while
// the short ones cut to whole numbers. With 4.96 GiB free the first says 5.0 GB and the others 4;
// with 29.99 they say 30.0 and 29. A load of 33.9 is cut to 33 in all four.
TEST(Advisor, ExactTextsInAllFourLists) {
    struct Row {
        std::function<void(SystemMetrics&)> change;
        Strings hung;
        Strings all;  // reasons, reasonsRu, reasonsHe, reasonsEn
    };
    const std::vector<Row> rows{
        {[](SystemMetrics& m) { m.cpu.usage = 0.97, m.cpu.loadAverage1m = 20; },
         {},
         {"CPU saturated: 97% used, load 20.0 on 8 cores", "процессор забит: 97%", "המעבד עמוס לגמרי: 97%", "CPU full: 97%"}},
        {[](SystemMetrics& m) { m.cpu.usage = 0.5, m.cpu.loadAverage1m = 33.9; },
         {},
         {"load average 33 on 8 cores: many processes waiting (often hung I/O)", "очередь 33 процессов на 8 ядрах",
          "תור של 33 תהליכים על 8 ליבות", "33 processes waiting for 8 cores"}},
        {[](SystemMetrics& m) { freeSpace(m, 4.96); },
         {},
         {"boot disk almost full: 5.0 GB free", "диск почти заполнен: 4 ГБ", "הדיסק כמעט מלא: 4 ג״ב", "disk almost full: 4 GB"}},
        {[](SystemMetrics& m) { freeSpace(m, 29.99); },
         {},
         {"boot disk 30.0 GB free", "на диске 29 ГБ", "בדיסק נותרו 29 ג״ב", "29 GB free on disk"}},
        {[](SystemMetrics& m) { m.memory.swapOutsPerSecond = 77.7; },
         {},
         {"swapping (77 pages/s)", "запись в своп", "כתיבה להחלפה", "memory written to disk"}},
        {nullptr,
         {"x", "y", "iPhone_sim"},
         {"3 processes hung in the kernel (iOS Simulator)", "3 процессов зависли (iOS Simulator)",
          "3 תהליכים תקועים (iOS Simulator)", "3 processes hung (iOS Simulator)"}},
    };
    for (const auto& row : rows) {
        SystemMetrics m = idle();
        if (row.change) row.change(m);
        auto a = assess(m, row.hung);
        // Stops before the indexing below if no reason fired, and makes sure that entry 0 belongs
        // to the rule under test. The rows have no names, so the expected detailed text identifies
        // the failing one.
        ASSERT_EQ(a.reasons.size(), 1u) << row.all[0];
        // Joined into one vector so that a mismatch prints the four texts side by side.
        EXPECT_EQ((Strings{a.reasons[0], a.reasonsRu[0], (*a.reasonsHe)[0], (*a.reasonsEn)[0]}), row.all);
    }
    // The wordings the queue's admission searches for.
    EXPECT_EQ(std::string("swapping (").size(), 10u);
    EXPECT_EQ(std::string("boot disk ").size(), 10u);
}

struct CountCase {
    const char* name;
    std::function<void(SystemMetrics&)> change;
    // Upper bound on the recommended jobs; the table expects 0 to behave like 1.
    std::int64_t ceiling;
    // Local jobs already running, which share the cores when threads are worked out; zero and
    // negative values act like one job.
    std::int64_t running;
    std::int64_t jobs;
    std::int64_t threads;
};

// 16 free cores, 40 GiB free memory, 12 performance cores.
SystemMetrics roomy() {
    // Volumes, load average and normal pressure are kept from idle(), so the level stays ok unless
    // a case changes something.
    SystemMetrics m = idle();
    m.cpu.usage = 0;
    m.cpu.logicalCores = 16;
    m.cpu.performanceCores = 12;
    // The cases that fill the per-core list put four values first to stand for these cores: at 0.9
    // they cut the jobs to 1, while at 0.84 the count stays at 3, even with the other listed cores
    // full.
    m.cpu.efficiencyCores = 4;
    m.cpu.freeCores = 16;
    m.memory.totalBytes = 64 * GiB;
    m.memory.usedBytes = 24 * GiB;
    m.memory.availableBytes = 30 * GiB;
    // Half of the cache counts as free: 30 + 20 / 2 gives the 40 GiB that FreeFiguresAndShare
    // expects. In "MemoryLimits" the same sum is 4 + 2 / 2 = 5 GiB, which leaves room for 2 jobs.
    m.memory.cachedBytes = 20 * GiB;
    return m;
}

class AdvisorCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(AdvisorCounts, JobsAndThreads) {
    const auto& c = GetParam();
    SystemMetrics m = roomy();
    if (c.change) c.change(m);
    // No apps, AI tasks or hung processes are passed, so the counts depend on the metrics, the
    // ceiling and the running jobs.
    auto a = assess(m, {}, {}, {}, c.ceiling, c.running);
    EXPECT_EQ(a.recommendedParallelJobs, c.jobs);
    EXPECT_EQ(a.recommendedBuildThreads, c.threads);
}

// The smallest limit decides the jobs. With the ceiling at 100, 16 free cores give 8 jobs, or two
// cores per job, and 5 performance cores give 5. With 5.5 free cores there are 2 jobs, and the
// threads round to 6. Three running jobs on 10 free cores leave 10 / 3, so 3 threads. An
// overloaded level lowers jobs to 1 but keeps 16 threads; a critical one gives 0 jobs and 1
// thread. Free cores of 1e300 are capped at the 16 logical cores, while NaN and infinity fall back
// to 1 and 1.
INSTANTIATE_TEST_SUITE_P(
    Advisor, AdvisorCounts,
    ::testing::Values(
        CountCase{"CeilingLimits", nullptr, 3, 0, 3, 16},
        CountCase{"BusyKeepsCount", [](SystemMetrics& m) { m.thermalState = "fair"; }, 3, 0, 3, 16},
        CountCase{"EfficiencyCoresBusy", [](SystemMetrics& m) { m.cpu.cores = std::vector<double>{0.9, 0.9, 0.9, 0.9, 0, 0}; },
                  3, 0, 1, 16},
        CountCase{"EfficiencyCoresJustBelow",
                  [](SystemMetrics& m) { m.cpu.cores = std::vector<double>{0.84, 0.84, 0.84, 0.84, 1, 1}; }, 3, 0, 3, 16},
        CountCase{"OverloadedAllowsOne", [](SystemMetrics& m) { m.thermalState = "serious"; }, 3, 0, 1, 16},
        CountCase{"CriticalAllowsNone", [](SystemMetrics& m) { m.thermalState = "critical"; }, 3, 0, 0, 1},
        CountCase{"CriticalDiskAllowsNone", [](SystemMetrics& m) { m.volumes.clear(); }, 8, 0, 0, 1},
        CountCase{"MemoryLimits",
                  [](SystemMetrics& m) { m.memory.availableBytes = 4 * GiB, m.memory.cachedBytes = 2 * GiB; }, 8, 0, 2, 16},
        CountCase{"CpuSlotsLimit", nullptr, 100, 0, 8, 16},
        CountCase{"PerformanceCoresLimit", [](SystemMetrics& m) { m.cpu.performanceCores = 5; }, 100, 0, 5, 16},
        CountCase{"ZeroCeilingCountsAsOne", nullptr, 0, 0, 1, 16},
        CountCase{"NoPerformanceCoresCountsAsOne", [](SystemMetrics& m) { m.cpu.performanceCores = 0; }, 8, 0, 1, 16},
        CountCase{"OneCoreRaisedToOne",
                  [](SystemMetrics& m) { m.cpu.logicalCores = 1, m.cpu.performanceCores = 1, m.cpu.usage = 0.6, m.cpu.freeCores = 0.4; },
                  4, 0, 1, 1},
        CountCase{"ThreadsShareCoresAmongLocalJobs",
                  [](SystemMetrics& m) { m.cpu.logicalCores = 10, m.cpu.freeCores = 10; }, 4, 3, 4, 3},
        CountCase{"ThreadsFollowFreeCoresRounded", [](SystemMetrics& m) { m.cpu.freeCores = 5.5; }, 8, 0, 2, 6},
        CountCase{"NegativeRunningJobsCountAsOne", nullptr, 3, -5, 3, 16},
        CountCase{"NoCoresAtAll", [](SystemMetrics& m) { m.cpu.logicalCores = 0; }, 3, 0, 3, 1},
        CountCase{"NonFiniteFreeCores",
                  [](SystemMetrics& m) { m.cpu.freeCores = std::numeric_limits<double>::quiet_NaN(); }, 3, 0, 1, 1},
        CountCase{"HugeFreeCores", [](SystemMetrics& m) { m.cpu.freeCores = 1e300; }, 3, 0, 3, 16},
        CountCase{"InfiniteFreeCores", [](SystemMetrics& m) { m.cpu.freeCores = INFINITY; }, 3, 0, 1, 1}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

// Converting an infinite or oversized double to an integer is undefined in C++, so the texts must
// not depend on such a cast. The rules still fire on the raw figures, which is why the level is
// critical although the printed numbers are 0.
TEST(Advisor, NonFiniteFiguresGiveTextsNotUndefinedCounts) {
    SystemMetrics m = idle();
    m.cpu.usage = INFINITY;
    m.cpu.loadAverage1m = 1e300;
    m.memory.swapOutsPerSecond = INFINITY;
    auto a = assess(m);
    EXPECT_EQ(a.level, LoadLevel::critical);
    EXPECT_EQ(a.reasonsRu[0], "процессор забит: 0%");
    // Entry 1, because the CPU reason comes first. The infinite rate still counts as heavy
    // swapping; just its printed figure becomes 0.
    EXPECT_EQ(a.reasons[1], "swapping heavily (0 pages/s)");
    EXPECT_EQ((*a.reasonsEn)[0], "CPU full: 0%");
}

// The default category is the one that can become a quit candidate; pass another to test
// exclusion. Without a bundle ID, pass nullopt, as "NoBundle" does.
AppGroup app(const std::string& name, std::optional<std::string> bundleID, double cpu, std::uint64_t bytes,
             ProcessCategory category = ProcessCategory::userApp) {
    AppGroup g;
    g.name = name;
    g.bundleID = std::move(bundleID);
    g.cpuPercent = cpu;
    g.memoryBytes = bytes;
    g.category = category;
    return g;
}

// The name is derived from the pid, and tests identify tasks by pid. The category is fixed to
// aiTask.
ProcessSample task(std::int32_t pid, double cpu, std::uint64_t bytes) {
    ProcessSample s;
    s.pid = pid;
    s.name = "task" + std::to_string(pid);
    s.cpuPercent = cpu;
    s.memoryBytes = bytes;
    s.category = ProcessCategory::aiTask;
    return s;
}

// Entries sit exactly on a limit or just under it: 25% CPU or 1 GiB qualifies an app, 25% CPU or
// 512 MiB an AI task. Passing either limit is enough. Both result lists keep the input order and
// are capped, so the expected first and last entries depend on the order in which the inputs are
// added.
TEST(Advisor, QuitCandidatesAndHeavyAITasks) {
    std::vector<AppGroup> apps{
        app("Finder", "com.apple.finder", 90, 4 * GiB),            // never suggested
        app("Light", "com.example.light", 24.9, GiB - 1),          // below both thresholds
        app("AIApp", "com.example.ai", 90, 4 * GiB, ProcessCategory::aiInfra),
        app("NoBundle", std::nullopt, 25, 0),                      // CPU exactly at the threshold
    };
    // Together with "NoBundle" this makes nine qualifying apps, one more than the cap of 8, so
    // "Heavy8" drops out and "Heavy7" is last.
    for (int i = 1; i <= 8; ++i) apps.push_back(app("Heavy" + std::to_string(i), "com.example.h" + std::to_string(i), 0, GiB));
    // Task 1 misses both limits, the memory one by a single byte; task 2 meets the memory limit
    // exactly with no CPU use at all.
    std::vector<ProcessSample> tasks{task(1, 24.9, 536870911), task(2, 0, 536870912)};
    // Eleven more tasks at exactly 25% bring the qualifying ones to twelve. The cap of 10 keeps
    // pids 2 to 11.
    for (int i = 3; i <= 13; ++i) tasks.push_back(task(i, 25, 0));

    SystemMetrics m = idle();
    // Lifts the level to busy, which is needed for the advice about the owner's apps to appear.
    m.thermalState = "fair";
    auto a = assess(m, {}, apps, tasks);
    ASSERT_EQ(a.quitCandidates.size(), 8u);
    EXPECT_EQ(a.quitCandidates[0].name, "NoBundle");
    EXPECT_EQ(a.quitCandidates[7].name, "Heavy7");
    ASSERT_EQ(a.heavyAITasks.size(), 10u);
    EXPECT_EQ(a.heavyAITasks[0].pid, 2);
    EXPECT_EQ(a.heavyAITasks[9].pid, 11);
    ASSERT_EQ(a.advice.size(), 2u);
    // Entry 0 is the advice for the level. This text names the first five of the eight candidates,
    // so the sentence stays short while the full list remains in quitCandidates.
    EXPECT_EQ(a.advice[1],
              "Heavy apps of the owner (not AI): NoBundle (25.0% CPU, 0 MB), Heavy1 (0.0% CPU, 1.0 GB), Heavy2 (0.0% CPU, "
              "1.0 GB), Heavy3 (0.0% CPU, 1.0 GB), Heavy4 (0.0% CPU, 1.0 GB). You may propose quitting them with "
              "suggest_quit_apps; never kill them yourself.");

    // At ok the owner's apps are listed but not advised about.
    auto calm = assess(idle(), {}, apps, tasks);
    EXPECT_EQ(calm.quitCandidates.size(), 8u);
    // What remains is the capacity line alone.
    EXPECT_EQ(calm.advice.size(), 1u);

    // The configuration form reads its never-suggest list.
    MiratConfig config;
    // Replaces the helper's list instead of adding to it: Finder becomes a candidate again and
    // "Heavy1" disappears.
    config.neverSuggest = {"com.example.h1"};
    auto viaConfig = Advisor::assess(m, apps, tasks, {}, config, 4, 0);
    EXPECT_EQ(viaConfig.quitCandidates[0].name, "Finder");
    // The order is now Finder, NoBundle, Heavy2, which shows that "Heavy1" was skipped without
    // disturbing the rest.
    EXPECT_EQ(viaConfig.quitCandidates[2].name, "Heavy2");
}

TEST(Advisor, AdviceByLevelAndCondition) {
    auto idleAdvice = assess(idle()).advice;
    // The 7.2 free cores round to 7 threads, and the 3 jobs stay under the helper's ceiling of 4.
    EXPECT_EQ(idleAdvice, Strings{"Capacity available: up to 3 heavy job(s) in parallel, 7 build thread(s)."});

    SystemMetrics loaded = idle();
    // At 70% the CPU alone means busy, as does the 20 GiB of free disk below; the seven hung
    // processes are what raise the level to overloaded.
    loaded.cpu.usage = 0.7;
    freeSpace(loaded, 20);
    // Adds a line of advice at the end.
    loaded.lowPowerMode = true;
    // The advice keeps a fixed order: level, disk, hung processes, power mode. Seven names go in
    // and six are printed, so the hung list is cut.
    EXPECT_EQ(assess(loaded, {"p1", "p2", "p3", "p4", "p5", "p6", "p7"}).advice,
              (Strings{"Mac is overloaded: do not start parallel builds, simulators or sub-agents; finish or stop running "
                       "work first, or call wait_for_capacity.",
                       "Disk is low: tell the owner; avoid large downloads/builds; call disk_usage (grew_recently: what "
                       "took the space lately; advice: what can safely go) and cleanup_preview, then ask with "
                       "suggest_cleanup; never delete files yourself.",
                       "Processes hung in the kernel: p1, p2, p3, p4, p5, p6. Usually a stuck disk image or network "
                       "volume; avoid touching it.",
                       "Low Power Mode is on: CPU is slower than usual."}));

    // The simulator advice needs no many-hung count, and replaces the hung list.
    SystemMetrics fair = idle();
    // Needed to reach busy, since two hung processes are too few to raise the level by themselves.
    fair.thermalState = "fair";
    auto sim = assess(fair, {"launchd_sim", "mds"});
    EXPECT_EQ(sim.advice,
              (Strings{"Mac is busy: run at most 3 heavy job(s) at a time; prefer sequential builds/tests.",
                       "The iOS Simulator looks hung (its processes are stuck in the kernel), which slows the whole Mac: "
                       "do not boot simulators or run UI tests; ask the owner to quit Simulator or run `xcrun simctl "
                       "shutdown all` (if that hangs too, a restart fixes it)."}));
    // The names are still reported in the result even though the simulator advice does not print
    // them.
    EXPECT_EQ(sim.hungProcesses, (Strings{"launchd_sim", "mds"}));

    SystemMetrics critical = idle();
    // With nothing else wrong, critical yields a single line that offers no job count.
    critical.memory.pressure = "critical";
    EXPECT_EQ(assess(critical).advice,
              Strings{"Mac is critically loaded: start nothing heavy. Stop your own stale/runaway processes "
                      "(kill_ai_process) and wait (wait_for_capacity)."});
}

// Checks the raw figures behind the counts, and how a process's use is turned into a share of the
// machine.
TEST(Advisor, FreeFiguresAndShare) {
    SystemMetrics m = roomy();
    auto a = assess(m);
    EXPECT_EQ(a.freeCores, 16.0);
    EXPECT_EQ(a.freeMemoryBytes, static_cast<double>(40 * GiB));
    // An assessment made this way leaves the field empty.
    EXPECT_FALSE(a.admissionSlots);

    // CPU and memory shares are added: 800% of 16 cores is 800 / 1600 = 0.5, and 16 of 64 GiB is
    // 0.25.
    EXPECT_DOUBLE_EQ(Advisor::share(800, 16 * GiB, m), 0.5 + 0.25);
    // Zero cores and zero total memory count as one core and one byte, which avoids dividing by
    // zero: 50 / 100 = 0.5 plus 3 / 1 = 3. A share can therefore exceed 1.
    m.cpu.logicalCores = 0;
    m.memory.totalBytes = 0;
    EXPECT_DOUBLE_EQ(Advisor::share(50, 3, m), 0.5 + 3);
}

}  // namespace
