/*
 * Checks how a full snapshot is reduced to the small record that a widget shows, and how that
 * record survives a trip through its JSON file. The plain tests start from one fixed snapshot,
 * change a single part and compare what WidgetSnapshot::make returns. The file tests add save and
 * load on top, inside a temporary home. The container lookup that decides where the file lives is
 * set through a static call, so it is shared between tests and has to be cleared after each file
 * test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Advice/MiratSnapshot.hpp"
#include "MiratCore/Sampler/WidgetSnapshot.hpp"
#include "TestSupport.hpp"

using mirat::NetworkConnection;
using mirat::ProcessCategory;
using mirat::WidgetSnapshot;
namespace store = mirat::MiratStore;

namespace {

// CPU and memory are the same for every app, so the test of the first four can expect 1.5 and 100
// in each row and tell the rows apart by name and category.
mirat::AppGroup app(const std::string& name, ProcessCategory category) {
    mirat::AppGroup g;
    g.name = name;
    g.bundlePath = "/Applications/" + name + ".app";
    g.cpuPercent = 1.5;
    g.memoryBytes = 100;
    g.category = category;
    return g;
}

NetworkConnection connection(const std::string& bsd, bool primary) {
    NetworkConnection c;
    c.bsdName = bsd;
    c.name = bsd;
    c.primary = primary;
    return c;
}

// Health, sensors, volumes and apps are left unset, so each test starts from absent optionals and
// empty lists and adds only the part it checks.
mirat::MiratSnapshot snapshot() {
    mirat::MiratSnapshot s;
    s.metrics.timestamp = support::Date{1'700'000'000};
    s.metrics.cpu.usage = 0.42;
    s.metrics.memory.usedBytes = 6;
    s.metrics.memory.totalBytes = 16;
    s.metrics.memory.pressure = "warning";
    s.metrics.memory.swapUsedBytes = 3;
    s.assessment.level = mirat::LoadLevel::overloaded;
    s.assessment.recommendedParallelJobs = 2;
    return s;
}

// Folds the external flag into the name, "Data+" for external and "Data-" for not, so one vector
// comparison covers order, names and flags together.
std::vector<std::string> diskNames(const WidgetSnapshot& w) {
    std::vector<std::string> out;
    for (const auto& d : w.disks) out.push_back(d.name + (d.external ? "+" : "-"));
    return out;
}

class WidgetFile : public testsupport::TempHome {
protected:
    // A lambda left in place would decide the file location for the next test as well, so it is
    // cleared before the base class tears down.
    void TearDown() override {
        WidgetSnapshot::setContainerLookup(nullptr);
        TempHome::TearDown();
    }
};

}  // namespace

TEST(WidgetSnapshot, CopiesTheScalarsAsTheyAre) {
    auto s = snapshot();
    auto w = WidgetSnapshot::make(s);
    EXPECT_EQ(w.date, s.metrics.timestamp);
    EXPECT_EQ(w.level, mirat::LoadLevel::overloaded);
    EXPECT_EQ(w.cpu, 0.42);
    EXPECT_EQ(w.memoryUsed, 6u);
    EXPECT_EQ(w.memoryTotal, 16u);
    EXPECT_EQ(w.pressure, "warning");
    EXPECT_EQ(w.swapBytes, 3u);
    EXPECT_EQ(w.jobs, 2);
    EXPECT_FALSE(w.health || w.cpuCelsius || w.network);
    EXPECT_TRUE(w.disks.empty() && w.apps.empty());

    // Only score and cpuCelsius are filled in, and the two reach the widget independently of the
    // scalars checked above.
    s.health = mirat::Health{};
    s.health->score = 73;
    s.sensors = mirat::SensorReport{};
    s.sensors->cpuCelsius = 64.5;
    w = WidgetSnapshot::make(s);
    EXPECT_EQ(w.health, 73);
    EXPECT_EQ(w.cpuCelsius, 64.5);
}

TEST(WidgetSnapshot, RootVolumeFirstThenTheOthersInOrder) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> volumes;  // (path, name)
        std::vector<std::string> expected;
    };
    // In the first case "/" is walked second but comes out first and is the one disk not marked
    // external; Backup and Data keep their order behind it.
    const std::vector<Case> cases = {
        {{{"/Volumes/Backup", "Backup"}, {"/", "Macintosh HD"}, {"/Volumes/Data", "Data"}},
         {"Macintosh HD-", "Backup+", "Data+"}},
        // Without "/", the first volume counts as the root.
        {{{"/Volumes/A", "A"}, {"/Volumes/B", "B"}}, {"A-", "B+"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        auto s = snapshot();
        for (const auto& [path, name] : c.volumes) s.metrics.volumes.push_back({path, name, 1000, 10});
        EXPECT_EQ(diskNames(WidgetSnapshot::make(s)), c.expected);
    }
}

TEST(WidgetSnapshot, FirstFourAppsWithOnlyAgentsMarkedAI) {
    auto s = snapshot();
    // Infrastructure and task categories sit beside the agent one, so a rule that marked every AI
    // category would fail here.
    const std::vector<ProcessCategory> categories = {ProcessCategory::aiInfra, ProcessCategory::aiAgent,
                                                     ProcessCategory::aiTask, ProcessCategory::userApp};
    // Ten apps exceed the limit of four, and i % 4 gives each of the first four a different
    // category; only index 1 is an agent.
    for (int i = 0; i < 10; ++i) s.apps.push_back(app("App" + std::to_string(i), categories[i % 4]));
    auto w = WidgetSnapshot::make(s);
    ASSERT_EQ(w.apps.size(), 4u);
    const std::vector<bool> ai = {false, true, false, false};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(w.apps[i], (WidgetSnapshot::App{"App" + std::to_string(i), "/Applications/App" + std::to_string(i) + ".app",
                                                  1.5, 100, ai[i]}));
    }
    // Below the limit the list is simply shorter, with no padding up to four.
    s.apps.resize(3);
    EXPECT_EQ(WidgetSnapshot::make(s).apps.size(), 3u);
}

TEST(WidgetSnapshot, NetworkIsTheFirstPrimaryConnectionElseTheFirst) {
    struct Case {
        std::optional<std::vector<NetworkConnection>> connections;
        std::optional<std::string> expected;
    };
    // The first case has two primary connections behind a plain one: en1 wins over en0 for being
    // primary and over utun0 for coming earlier. An empty list and an absent list both give no
    // network.
    const std::vector<Case> cases = {
        {std::vector{connection("en0", false), connection("en1", true), connection("utun0", true)}, "en1"},
        {std::vector{connection("en0", false), connection("en1", false)}, "en0"},
        {std::vector<NetworkConnection>{}, std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = snapshot();
        s.sensors = mirat::SensorReport{};
        s.sensors->connections = c.connections;
        auto w = WidgetSnapshot::make(s);
        EXPECT_EQ(w.network ? std::optional(w.network->bsdName) : std::nullopt, c.expected);
    }
}

TEST_F(WidgetFile, SavesAndLoadsInTheGroupContainer) {
    const std::string file = home + "/.local/share/ZKT481WNB3.com.ombel.VelkoMirat/widget.json";
    EXPECT_EQ(WidgetSnapshot::fileURL(), file);
    EXPECT_FALSE(WidgetSnapshot::load());

    auto s = snapshot();
    s.metrics.volumes = {{"/", "Macintosh HD", 1000, 10}};
    s.apps = {app("Claude Code", ProcessCategory::aiAgent)};
    auto w = WidgetSnapshot::make(s);
    w.save();
    // Reads the raw JSON instead of going through load, which could not tell a left-out key from a
    // null one.
    auto j = nlohmann::json::parse(testsupport::readText(file));
    // Absent optionals are left out, not written as null.
    EXPECT_FALSE(j.contains("health") || j.contains("cpuCelsius") || j.contains("network"));
    EXPECT_EQ(j["level"], "overloaded");
    EXPECT_EQ(j["disks"][0].size(), 4u);
    EXPECT_EQ(j["apps"][0].size(), 5u);
    EXPECT_EQ(WidgetSnapshot::load(), w);

    // The second round trip fills all three optionals, since the first one only proved that absent
    // ones come back absent.
    w.health = 90;
    w.cpuCelsius = 50;
    w.network = connection("en0", true);
    w.save();
    EXPECT_EQ(WidgetSnapshot::load(), w);

    // Every key but the three optional ones is required, inside disks and apps too.
    const auto full = nlohmann::json::parse(testsupport::readText(file));
    // Reading is more lenient than writing: save never puts a null here, but load takes one as an
    // absent value.
    auto withNulls = full;
    withNulls["health"] = nullptr;
    withNulls["network"] = nullptr;
    testsupport::writeText(file, withNulls.dump());
    auto loaded = WidgetSnapshot::load();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->health || loaded->network);
    // Each pass starts from a fresh copy of the full file and removes one key, so a failure points
    // at that key alone. For "/disks/0/external" the parent pointer is "/disks/0" and the erased
    // key is "external".
    for (const char* path : {"/jobs", "/date", "/disks", "/disks/0/external", "/apps/0/ai", "/pressure"}) {
        SCOPED_TRACE(path);
        auto broken = full;
        const nlohmann::json::json_pointer pointer(path);
        broken[pointer.parent_pointer()].erase(pointer.back());
        testsupport::writeText(file, broken.dump());
        // One missing key rejects the whole file; load does not return a partly filled record.
        EXPECT_FALSE(WidgetSnapshot::load());
    }
}

TEST_F(WidgetFile, WithoutAContainerNothingIsWrittenOrRead) {
    const std::string folder = root + "/group";
    // A successful save and load in this folder comes first, so the later failures can only come
    // from the lookup giving no container.
    WidgetSnapshot::setContainerLookup([folder] { return std::optional(folder); });
    WidgetSnapshot::make(snapshot()).save();
    ASSERT_TRUE(WidgetSnapshot::load());

    // The file saved above still exists at this point, so the failing load also shows that the
    // earlier location is not remembered.
    WidgetSnapshot::setContainerLookup([] { return std::optional<std::string>(); });
    EXPECT_FALSE(WidgetSnapshot::fileURL());
    EXPECT_FALSE(WidgetSnapshot::load());
    // Removed before the next save, because otherwise the folder from the first save would hide
    // whether anything new was written.
    std::filesystem::remove_all(folder);
    WidgetSnapshot::make(snapshot()).save();
    EXPECT_FALSE(std::filesystem::exists(folder));
    // Nor does save fall back to the default place under the home folder.
    EXPECT_FALSE(std::filesystem::exists(home + "/.local/share/ZKT481WNB3.com.ombel.VelkoMirat"));
}
