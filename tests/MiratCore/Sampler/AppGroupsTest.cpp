// Private memory within its budget and cache, and the processes of each bundle summed into a group.
#include <gtest/gtest.h>

#include <memory>

#include "MiratCore/Processes/ProcessTable.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Sampler/Sampler.hpp"
#include "Support/Files.hpp"
#include "TestSupport.hpp"
#include "sim/ProcessInfoSim.hpp"

using namespace mirat;

namespace {

ProcessSample sample(std::int32_t pid, ProcessCategory category, std::optional<std::uint64_t> real,
                     std::uint64_t memory = 0) {
    ProcessSample s;
    s.pid = pid;
    s.name = "p" + std::to_string(pid);
    s.category = category;
    s.realBytes = real;
    s.memoryBytes = memory;
    return s;
}

ProcessTable::Readings readingsOf(const std::vector<ProcessSample>& samples) {
    ProcessTable::Readings readings;
    for (const auto& s : samples) {
        ProcessReading r;
        r.pid = s.pid;
        r.name = s.name;
        r.path = s.path;
        r.startTime = 1000;
        r.responsiblePid = s.pid;
        readings[s.pid] = r;
    }
    return readings;
}

class PrivateMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        procs = std::make_shared<platform::SimProcessInfo>();
        ReadingSources::setProcessInfo(procs);
    }
    void TearDown() override { ReadingSources::setProcessInfo(nullptr); }

    void setPrivate(std::int32_t pid, std::optional<std::uint64_t> bytes) {
        platform::SimProcess p;
        p.basics = {pid, 1, 0, "p", 1000};
        p.privateBytes = bytes;
        procs->put(p);
    }
    // Every look at the clock moves it 0.4 s on.
    void tickingClock(Sampler& s) {
        s.setMonotonicClock([t = std::make_shared<std::uint64_t>(0)] { return *t += 400'000'000; });
    }

    std::shared_ptr<platform::SimProcessInfo> procs;
};

TEST_F(PrivateMemoryTest, WithoutBudgetOnlyTheWantedProcessesThatAreNotHung) {
    std::vector<ProcessSample> samples{sample(1, ProcessCategory::system, 100), sample(2, ProcessCategory::userApp, 200),
                                       sample(3, ProcessCategory::system, std::nullopt),
                                       sample(4, ProcessCategory::userApp, 300)};
    for (std::int32_t pid : {1, 2, 3, 4}) setPrivate(pid, 10 * pid);
    const auto readings = readingsOf(samples);
    Sampler sampler(MiratConfig::defaults(), 0);

    auto result = sampler.privateMemory(samples, readings, {1, 2, 3}, {}, 100);
    EXPECT_EQ(result, (Sampler::PrivateMemory{{1, 10}, {2, 20}}));  // 3 has no resident size; 4 is not wanted

    // Hung: never measured, and its cache entry goes.
    result = sampler.privateMemory(samples, readings, {1, 2}, {2}, 101);
    EXPECT_EQ(result, (Sampler::PrivateMemory{{1, 10}}));
    EXPECT_EQ(sampler.privateCache().count("2:1000"), 0u);
}

TEST_F(PrivateMemoryTest, BudgetGoesToUnmeasuredBeforeStaleLargestFirst) {
    // 1 is always measured; 2..5 are user applications and agents competing for the budget.
    std::vector<ProcessSample> samples{sample(1, ProcessCategory::system, 100), sample(2, ProcessCategory::userApp, 200),
                                       sample(3, ProcessCategory::aiAgent, 500), sample(4, ProcessCategory::userApp, 400),
                                       sample(5, ProcessCategory::aiTask, 900)};
    for (std::int32_t pid : {1, 2, 3, 4, 5}) setPrivate(pid, 10 * pid);
    const auto readings = readingsOf(samples);
    Sampler sampler(MiratConfig::defaults(), 1.0);
    tickingClock(sampler);

    // Two reads fit in 1 s at 0.4 s per look: the two largest of the unmeasured.
    auto result = sampler.privateMemory(samples, readings, {1}, {}, 100);
    EXPECT_EQ(result, (Sampler::PrivateMemory{{1, 10}, {3, 30}, {4, 40}}));

    // 20 s later the unmeasured one goes first, then the budget ends; the cached values stand.
    setPrivate(3, 333);
    result = sampler.privateMemory(samples, readings, {1}, {}, 120);
    EXPECT_EQ(result, (Sampler::PrivateMemory{{1, 10}, {2, 20}, {3, 30}, {4, 40}}));

    // 31 s after their reading, 3 and 4 are stale and read again, the largest first.
    setPrivate(4, std::nullopt);  // a failed read is kept as absent
    result = sampler.privateMemory(samples, readings, {1}, {}, 131);
    EXPECT_EQ(result, (Sampler::PrivateMemory{{1, 10}, {2, 20}, {3, 333}, {4, std::nullopt}}));
    EXPECT_EQ(sampler.privateCache().at("3:1000").at, 131);
    EXPECT_EQ(sampler.privateCache().at("2:1000").at, 120);
}

class AppGroupsTest : public testsupport::TempHome {};

ProcessSample inBundle(std::int32_t pid, const std::string& path, ProcessCategory category = ProcessCategory::userApp) {
    auto s = sample(pid, category, std::nullopt);
    s.path = path;
    return s;
}

TEST_F(AppGroupsTest, SumsMembersAndNamesTheMainProcess) {
    auto helper = inBundle(30, "/Applications/Mail.app/Contents/Frameworks/Helper");
    helper.cpuPercent = 1.25;
    helper.memoryBytes = 100;
    helper.realBytes = 10;
    helper.privateBytes = 5;
    helper.diskWritePerSec = 7;
    auto main = inBundle(40, "/Applications/Mail.app/Contents/MacOS/Mail");
    main.cpuPercent = 2.0;
    main.memoryBytes = 200;
    main.realBytes = 20;
    main.privateBytes = 6;
    main.appName = "Mail";
    auto second = inBundle(35, "/Applications/Mail.app/Contents/MacOS/Mail");  // a lower pid there wins
    auto task = inBundle(41, "/Applications/Mail.app/Contents/MacOS/tool", ProcessCategory::aiTask);
    auto system = inBundle(42, "/Applications/Mail.app/Contents/MacOS/x", ProcessCategory::system);
    auto other = inBundle(50, "/Applications/Notes.app/Contents/Resources/tool");
    other.realBytes = 1;
    const std::vector<ProcessSample> samples{helper, main, second, task, system, other};
    const auto readings = readingsOf(samples);

    auto groups = Sampler::appGroups(samples, readings, {30, 40});
    ASSERT_EQ(groups.size(), 2u);
    const AppGroup& mail = groups[0];
    EXPECT_EQ(mail.bundlePath, "/Applications/Mail.app");
    EXPECT_EQ(mail.name, "/Applications/Mail.app");  // the first member had no appName
    EXPECT_EQ(mail.processCount, 3);
    EXPECT_EQ(mail.mainPid, 35);
    EXPECT_EQ(mail.cpuPercent, 3.3);  // 3.25 to one decimal, half away from zero
    EXPECT_EQ(mail.memoryBytes, 300u);
    EXPECT_EQ(mail.realBytes, 30u);
    EXPECT_EQ(mail.privateBytes, 11u);
    EXPECT_EQ(mail.diskPerSec, 7.0);
    EXPECT_EQ(groups[1].mainPid, 0);          // nothing of Notes runs from Contents/MacOS
    EXPECT_FALSE(groups[1].privateBytes);     // its only member with a resident size was not measured
    EXPECT_FALSE(groups[1].diskPerSec);

    // One member with a resident size unmeasured: no private sum.
    groups = Sampler::appGroups(samples, readings, {30});
    EXPECT_FALSE(groups[0].privateBytes);
}

TEST_F(AppGroupsTest, OrdersByMemoryAndWeightedCpuAndNamesClaude) {
    auto heavy = inBundle(1, "/Applications/Heavy.app/Contents/MacOS/Heavy");
    heavy.memoryBytes = 1'000'000'000;
    auto busy = inBundle(2, "/Applications/claude.app/Contents/MacOS/claude", ProcessCategory::aiAgent);
    busy.appName = "claude";
    busy.memoryBytes = 10'000'000;
    busy.cpuPercent = 30;
    const std::vector<ProcessSample> samples{heavy, busy};
    auto groups = Sampler::appGroups(samples, readingsOf(samples), {});
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].name, "Claude Code");
    EXPECT_EQ(groups[0].category, ProcessCategory::aiAgent);
    EXPECT_EQ(groups[1].bundlePath, "/Applications/Heavy.app");
}

TEST_F(AppGroupsTest, BundleIdentifierFromEitherPlaceAndCachedWhenMissing) {
    const auto plist = [](const std::string& id) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>" + id + "</string></dict></plist>";
    };
    const std::string nested = root + "/Nested.app", flat = root + "/Flat.app", none = root + "/None.app";
    support::files::createDirectories(nested + "/Contents");
    support::files::createDirectories(flat);
    testsupport::writeText(nested + "/Contents/Info.plist", plist("com.example.nested"));
    testsupport::writeText(flat + "/Info.plist", plist("com.example.flat"));
    EXPECT_EQ(Sampler::bundleIdentifier(nested), "com.example.nested");
    EXPECT_EQ(Sampler::bundleIdentifier(flat), "com.example.flat");
    EXPECT_EQ(Sampler::bundleIdentifier(none), std::nullopt);
    // A failure is not retried.
    support::files::createDirectories(none);
    testsupport::writeText(none + "/Info.plist", plist("com.example.late"));
    EXPECT_EQ(Sampler::bundleIdentifier(none), std::nullopt);
}

}  // namespace
