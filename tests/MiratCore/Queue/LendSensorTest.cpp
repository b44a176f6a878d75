/*
 * Feeds LendSensor simulated signals and simulated host statistics, so that the tests decide what
 * the machine seems to report. The fixture installs both sources before a test and takes them out
 * afterwards, because they are set on the class and not on an object. Tests change the simulated
 * state, then call read or one of the single-signal functions and compare the result. The sensor
 * also keeps an observation from one read to the next, the start of a screen lock, so the order
 * and the times of the reads matter.
 */
#include <gtest/gtest.h>

#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Queue/LendSensor.hpp"
#include "Support/Json.hpp"
#include "sim/HostStatisticsSim.hpp"
#include "sim/LendSignalsSim.hpp"

using namespace mirat;
using platform::PowerAssertion;

namespace {

class LendSensorTest : public ::testing::Test {
protected:
    // The reset is needed because the start of a lock outlives a single read. Without it, a lock
    // seen in one test could still be counting in the next.
    void SetUp() override {
        LendSensor::setSignals(sim);
        LendSensor::resetObservation();
        ReadingSources::setHostStatistics(host);
    }
    void TearDown() override {
        LendSensor::setSignals(nullptr);
        LendSensor::resetObservation();
        ReadingSources::setHostStatistics(nullptr);
    }
    void locked(bool on) {
        sim->update([&](auto& s) { s.screenLocked = on; });
    }

    std::shared_ptr<platform::SimLendSignals> sim = std::make_shared<platform::SimLendSignals>();
    std::shared_ptr<platform::SimHostStatistics> host = std::make_shared<platform::SimHostStatistics>();
    // Reads get their time as an argument, so lock durations come from offsets to this fixed date
    // and no test has to wait.
    const support::Date t0 = support::Date::fromSecondsSince1970(1'800'000'000);
};

}  // namespace

TEST_F(LendSensorTest, UnreadableSourcesGiveTheDefaults) {
    auto r = LendSensor::read(t0);
    EXPECT_EQ(r, LendSensor::Readings{});
    EXPECT_EQ(r.idleSeconds, 0);
    EXPECT_TRUE(r.onAC);  // no battery here
    EXPECT_TRUE(r.lidOpen);
    EXPECT_EQ(r.thermal, "nominal");

    sim->set({5.0, false, true, std::nullopt, std::nullopt, std::nullopt});
    r = LendSensor::read(t0);
    EXPECT_EQ(r.idleSeconds, 5.0);
    EXPECT_FALSE(r.lidOpen);
}

// The first read that sees the lock sets the start and gives 0, and a read 90 seconds later gives
// 90. The read at t0 + 100 sees the unlock, gives no value and ends the spell. The lock seen at t0
// + 120 therefore starts again at 0, and t0 + 130 gives 10, not 130.
TEST_F(LendSensorTest, LockSpellIsCountedFromTheFirstReadingThatSeesIt) {
    locked(true);
    EXPECT_EQ(LendSensor::read(t0).secondsSinceLock, 0.0);
    EXPECT_EQ(LendSensor::read(t0 + 90).secondsSinceLock, 90.0);
    locked(false);
    EXPECT_FALSE(LendSensor::read(t0 + 100).secondsSinceLock);
    locked(true);
    EXPECT_EQ(LendSensor::read(t0 + 120).secondsSinceLock, 0.0);
    EXPECT_EQ(LendSensor::read(t0 + 130).secondsSinceLock, 10.0);
}

TEST_F(LendSensorTest, DisplayAssertions) {
    struct Case {
        const char* name;
        std::map<std::string, std::int64_t> status;
        bool want;
    };
    // Either of the two display types is enough when its count is above zero, so a zero for the
    // first must not end the search. PreventSystemSleep does not count even at 3, since it is not
    // about the display.
    for (const auto& c : {Case{"second type counts", {{"PreventUserIdleDisplaySleep", 0}, {"NoDisplaySleepAssertion", 1}}, true},
                          Case{"both zero", {{"PreventUserIdleDisplaySleep", 0}, {"NoDisplaySleepAssertion", 0}}, false},
                          Case{"other type", {{"PreventSystemSleep", 3}}, false}}) {
        sim->update([&](auto& s) { s.assertionStatus = c.status; });
        EXPECT_EQ(LendSensor::displayAssertion(), c.want) << c.name;
    }

    using ByProcess = std::map<std::int32_t, std::vector<PowerAssertion>>;
    struct PerProcess {
        const char* name;
        ByProcess byProcess;
        bool want;
    };
    const std::string type = "PreventUserIdleDisplaySleep";
    // Process 100 is the one left out by the call below. For the others, a missing level counts as
    // held while an explicit 0 does not, and an entry without a type is ignored. The last case
    // needs the search to go past the first entry of a process.
    for (const auto& c : {PerProcess{"only the left-out process", {{100, {{type, 1}}}}, false},
                          PerProcess{"level 0", {{200, {{type, 0}}}}, false},
                          PerProcess{"no level", {{200, {{type, std::nullopt}}}}, true},
                          PerProcess{"other type", {{200, {{"PreventSystemSleep", 1}}}}, false},
                          PerProcess{"no type", {{200, {{std::nullopt, 1}}}}, false},
                          PerProcess{"second one counts", {{200, {{type, 0}, {"NoDisplaySleepAssertion", 2}}}}, true}}) {
        sim->update([&](auto& s) { s.assertionsByProcess = c.byProcess; });
        EXPECT_EQ(LendSensor::displayAssertion({100}), c.want) << c.name;
    }
    // Without per-process readings, or with nothing left out, the machine-wide reading stands.
    sim->update([&](auto& s) {
        s.assertionsByProcess.reset();
        s.assertionStatus = std::map<std::string, std::int64_t>{{type, 1}};
    });
    EXPECT_TRUE(LendSensor::displayAssertion({100}));
    // An empty map is a reading that found nothing, unlike the missing map above. The machine-wide
    // status still holds a 1, so leaving out nobody gives true, while leaving out process 100 uses
    // the empty map and gives false.
    sim->update([&](auto& s) { s.assertionsByProcess = ByProcess{}; });
    EXPECT_TRUE(LendSensor::displayAssertion(std::set<std::int32_t>{}));
    EXPECT_FALSE(LendSensor::displayAssertion({100}));
}

TEST_F(LendSensorTest, ThermalNames) {
    const std::pair<std::uint64_t, const char*> levels[] = {{0, "nominal"}, {1, "fair"}, {2, "serious"}, {4, "critical"}};
    for (const auto& [level, name] : levels) {
        EXPECT_EQ(LendSensor::thermalName(level), name);
        const std::uint64_t l = level;
        sim->update([l](auto& s) { s.thermalPressureLevel = l; });
        EXPECT_EQ(LendSensor::thermal(), name);
    }
    // No pressure level: the host's thermal state.
    sim->update([&](auto& s) { s.thermalPressureLevel.reset(); });
    // The two scales differ at the top: critical is pressure level 4 but host state 3, so one
    // table cannot serve both sources.
    const std::pair<int, const char*> states[] = {{0, "nominal"}, {1, "fair"}, {2, "serious"}, {3, "critical"}};
    for (auto [state, name] : states) {
        host->thermal = state;
        EXPECT_EQ(LendSensor::read(t0).thermal, name);
    }
}

TEST_F(LendSensorTest, ReadingsCoding) {
    LendSensor::Readings r;
    r.idleSeconds = 1.5;
    auto text = *support::json::encodeValue(r);
    EXPECT_EQ(text.find("secondsSinceLock"), std::string::npos);
    EXPECT_EQ(support::json::decode<LendSensor::Readings>(text), r);
    r.screenLocked = true;
    r.secondsSinceLock = 30;
    EXPECT_EQ(support::json::decode<LendSensor::Readings>(*support::json::encodeValue(r)), r);
    auto j = nlohmann::json::parse(text);
    // The text dates from before the lock was set and lacks only the optional lock time, which
    // decoded well. Without thermal it must fail: the default name does not stand in for a missing
    // key.
    j.erase("thermal");
    EXPECT_FALSE(support::json::tryDecode<LendSensor::Readings>(j.dump()));
}
