/*
 * Checks the stored JSON form of a snapshot: which keys are written, which may be absent, and what
 * makes decoding fail. The tests start from one snapshot with only its required parts, encode it
 * with the store's encoder, change the value or the JSON tree, and decode it again. Equality with
 * the starting snapshot shows that nothing was lost on the way.
 */
#include <gtest/gtest.h>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Advice/MiratSnapshot.hpp"

using mirat::MiratSnapshot;
namespace store = mirat::MiratStore;

namespace {

// Gives each required part some content, so a part dropped in the round trip makes the comparison
// fail. The five optional parts stay unset.
MiratSnapshot requiredOnly() {
    MiratSnapshot s;
    s.metrics.timestamp = support::Date{1'700'000'000};
    s.metrics.cpu.usage = 0.25;
    s.metrics.volumes = {{"/", "Macintosh HD", 500, 100}};
    s.assessment.level = mirat::LoadLevel::busy;
    s.assessment.reasons = {"CPU 90%"};
    s.assessment.reasonsRu = {"ЦП 90%"};
    mirat::ProcessSample p;
    p.pid = 42;
    p.name = "cc";
    p.category = mirat::ProcessCategory::aiTask;
    s.processes = {p};
    s.aiTasks = {p};
    mirat::AppGroup g;
    g.name = "Xcode";
    g.bundlePath = "/Applications/Xcode.app";
    s.apps = {g};
    return s;
}

nlohmann::json encoded(const MiratSnapshot& s) {
    auto text = store::encoder().encode(s);
    EXPECT_TRUE(text);
    // If encoding failed, the fallback gives a JSON null, so the caller's checks fail instead of
    // an empty optional being read.
    return nlohmann::json::parse(text.value_or("null"));
}

}  // namespace

TEST(MiratSnapshot, AbsentOptionalsLeaveOnlyTheFiveRequiredKeys) {
    const MiratSnapshot s = requiredOnly();
    auto j = encoded(s);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // nlohmann::json walks an object's keys in sorted order, so the expected list is alphabetical.
    EXPECT_EQ(keys, (std::vector<std::string>{"aiTasks", "apps", "assessment", "metrics", "processes"}));
    EXPECT_EQ(j["processes"][0]["category"], "ai_task");
    EXPECT_EQ(store::decoder().decode<MiratSnapshot>(j.dump()), s);
}

TEST(MiratSnapshot, AllTenFieldsRoundTrip) {
    MiratSnapshot s = requiredOnly();
    s.sensors = mirat::SensorReport{};
    s.sensors->cpuCelsius = 61.5;
    s.sensors->gpuPercent = 12;
    s.health = mirat::Health{};
    s.health->score = 80;
    s.health->deductions = {{20, "hot", "жарко", "חם"}};
    s.zombies = mirat::ZombieReport{3, {{7, "launchd", 3}}};
    mirat::LongCPUProcess busy;
    busy.pid = 9;
    busy.name = "node";
    busy.averageCPU = 99.5;
    busy.minutes = 6;
    s.longCPU = std::vector<mirat::LongCPUProcess>{busy};
    s.extras = mirat::MonitorExtras{};

    auto j = encoded(s);
    // Five required keys and five optional ones: sensors, health, zombies, longCPU and extras.
    EXPECT_EQ(j.size(), 10u);
    EXPECT_EQ(store::decoder().decode<MiratSnapshot>(j.dump()), s);

    // An empty long-CPU list is present, not absent.
    s.longCPU->clear();
    // An empty list and an absent one mean different things, so the key must stay and decode to an
    // empty list, not to nullopt.
    EXPECT_TRUE(encoded(s).contains("longCPU"));
    EXPECT_EQ(store::decoder().decode<MiratSnapshot>(encoded(s).dump()).longCPU, std::vector<mirat::LongCPUProcess>{});
}

TEST(MiratSnapshot, RequiredKeysMustBeThereAndWellFormed) {
    const auto full = encoded(requiredOnly());
    for (const char* key : {"metrics", "assessment", "processes", "apps", "aiTasks"}) {
        SCOPED_TRACE(key);
        auto missing = full;
        missing.erase(key);
        EXPECT_THROW(store::decoder().decode<MiratSnapshot>(missing.dump()), support::Error);
        auto wrong = full;
        // A string is wrong for each of the five, since they are objects or arrays; it must throw
        // the same error type as a missing key.
        wrong[key] = "x";
        EXPECT_THROW(store::decoder().decode<MiratSnapshot>(wrong.dump()), support::Error);
    }
    // Optional keys may be missing or null; unknown keys are ignored.
    auto loose = full;
    loose["extras"] = nullptr;
    loose["health"] = nullptr;
    loose["future"] = {1, 2};
    auto decoded = store::decoder().decode<MiratSnapshot>(loose.dump());
    EXPECT_FALSE(decoded.extras);
    EXPECT_FALSE(decoded.health);
    // The nulls and the unknown key leave no trace: the result equals a snapshot that never had
    // them.
    EXPECT_EQ(decoded, requiredOnly());
}
