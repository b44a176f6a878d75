// Power sources read into power readings, the main source, their coding, the UPS threshold text and the
// threshold cache with a fake pmset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "MiratCore/Sensors/PowerReading.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Sensors/SensorSources.hpp"
#include "Support/Json.hpp"
#include "Support/Tools.hpp"
#include "TestSupport.hpp"
#include "sim/HostStatisticsSim.hpp"
#include "sim/SensorsSim.hpp"

namespace powerreadingtest {
namespace {

using mirat::PowerReading;
using mirat::UPSShutdown;
using nlohmann::json;
using Kind = PowerReading::Kind;

// A line counts only when its setting is known, its second word is exactly "on" and its third is a
// whole positive number that fits 64 bits. Lines are judged one by one, so a bad one does not
// spoil the others, and with no valid line the result is absent instead of an empty record.
TEST(UPSShutdownParse, CountsOnlySwitchedOnPositiveThresholds) {
    struct Case {
        const char* label;
        std::string text;
        std::optional<UPSShutdown> expected;
    };
    // The fields of UPSShutdown are percent, minutes remaining and minutes after, so the order
    // differs from the text: haltlevel 15, haltafter 10 and haltremain 7 give {15, 7, 10}. One
    // above the 64-bit maximum is discarded, not wrapped or held at the limit.
    const Case cases[] = {
        {"on, off and zero", " haltlevel on 20\n haltafter off 5\n haltremain on 0\n", UPSShutdown{20, {}, {}}},
        {"all three", "Currently in use:\n  haltlevel\ton 15\n  haltafter on 10\n  haltremain on +7\n",
         UPSShutdown{15, 7, 10}},
        {"no line on", "UPS settings:\n haltlevel off 20\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"negative", "haltlevel on -3", std::nullopt},
        {"not a number", "haltlevel on 12x\nhaltremain on twelve", std::nullopt},
        {"beyond 64 bits", "haltlevel on 9223372036854775808", std::nullopt},
        {"largest", "haltafter on 9223372036854775807", UPSShutdown{{}, {}, 9223372036854775807}},
        {"two words", "haltlevel on", std::nullopt},
        {"other setting", "sleep on 5", std::nullopt},
        {"\"on\" must be exact", "haltlevel On 5\nhaltlevel on: 5", std::nullopt},
        {"a later line replaces", "haltlevel on 20\nhaltlevel on 35\r\n", UPSShutdown{35, {}, {}}},
        {"extra words", "haltremain on 9 (minutes)", UPSShutdown{{}, 9, {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(UPSShutdown::parse(c.text), c.expected) << c.label;
}

TEST(UPSShutdownUPower, TheCriticalActionsPolicyStandsForTheThresholds) {
    struct Case {
        const char* label;
        std::string text;
        std::optional<UPSShutdown> expected;
    };
    // Brings the group header, a comment and an unrelated setting in front of most cases, so the
    // parser has to pass over lines that do not concern it.
    const std::string head = "# Only the system vendor should modify this file\n[UPower]\nEnableWattsUpPro=false\n";
    // One policy is used, never both: the percentage by default, the time when
    // UsePercentageForPolicy is false or 0. Time is in seconds and becomes whole minutes, 150 / 60
    // = 2, and 3.9 percent becomes 3. A result of zero, from 0.5 percent or 59 seconds, is no
    // threshold. With the time policy chosen and no TimeAction, the percentage does not step in.
    const Case cases[] = {
        {"as shipped", head + "UsePercentageForPolicy=true\nPercentageLow=20.0\nPercentageCritical=5.0\n"
                              "PercentageAction=2.0\nTimeLow=1200\nTimeCritical=300\nTimeAction=120\n"
                              "CriticalPowerAction=HybridSleep\n",
         UPSShutdown{2, {}, {}}},
        {"by time", head + "UsePercentageForPolicy=false\nPercentageAction=2\nTimeAction=150\nCriticalPowerAction=PowerOff\n",
         UPSShutdown{{}, 2, {}}},
        {"percentage unless said otherwise", head + "PercentageAction=7\nTimeAction=600\nCriticalPowerAction=Hibernate\n",
         UPSShutdown{7, {}, {}}},
        {"a fraction counts below", head + "PercentageAction = 3.9 \n  CriticalPowerAction = PowerOff\n", UPSShutdown{3, {}, {}}},
        {"suspend keeps drawing on the UPS", head + "PercentageAction=5\nCriticalPowerAction=Suspend\n", std::nullopt},
        {"ignored", head + "PercentageAction=5\nCriticalPowerAction=Ignore\n", std::nullopt},
        {"no action set", head + "PercentageAction=5\n", std::nullopt},
        {"names are exact", head + "PercentageAction=5\nCriticalPowerAction=poweroff\n", std::nullopt},
        {"another group", "[Other]\nPercentageAction=5\nCriticalPowerAction=PowerOff\n", std::nullopt},
        {"a comment is no setting", head + "PercentageAction=5\n#CriticalPowerAction=PowerOff\n", std::nullopt},
        {"a later key wins", head + "PercentageAction=5\nCriticalPowerAction=PowerOff\nPercentageAction=9\n",
         UPSShutdown{9, {}, {}}},
        {"below one percent", head + "PercentageAction=0.5\nCriticalPowerAction=PowerOff\n", std::nullopt},
        {"not a number", head + "PercentageAction=two\nCriticalPowerAction=PowerOff\n", std::nullopt},
        {"under a minute", head + "UsePercentageForPolicy=false\nTimeAction=59\nCriticalPowerAction=PowerOff\n",
         std::nullopt},
        {"no time", head + "UsePercentageForPolicy=0\nPercentageAction=5\nCriticalPowerAction=PowerOff\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(UPSShutdown::fromUPowerConfig(c.text), c.expected) << c.label;
}

TEST(PowerReadingDescription, ReadsEachSourceWithTheSystemsTypesAndDefaults) {
    struct Case {
        const char* label;
        json description;
        std::optional<PowerReading> expected;
    };
    // Percent is current times 100 over maximum, 45 * 100 / 90 = 50. Without a usable maximum the
    // current value stands as it is. The absurd capacity must come back exact although multiplying
    // it by 100 exceeds 64 bits. Minutes are kept only on battery and when not negative, so 30 on
    // mains and -1 are both dropped. A source is left out only when "Is Present" is really false;
    // the text "no" does not count.
    const Case cases[] = {
        {"battery", {{"Type", "InternalBattery"}, {"Current Capacity", 45}, {"Max Capacity", 90}, {"Name", "InternalBattery-0"}},
         PowerReading{Kind::battery, "InternalBattery-0", 50, false, false, {}, {}}},
        {"max 0", {{"Type", "UPS"}, {"Current Capacity", 45}, {"Max Capacity", 0}}, PowerReading{Kind::ups, "", 45, false, false, {}, {}}},
        {"no max", {{"Type", "UPS"}, {"Current Capacity", 45}}, PowerReading{Kind::ups, "", 45, false, false, {}, {}}},
        {"not clamped", {{"Type", "UPS"}, {"Current Capacity", 110}, {"Max Capacity", 100}},
         PowerReading{Kind::ups, "", 110, false, false, {}, {}}},
        {"on mains with a time", {{"Type", "UPS"}, {"Power Source State", "AC Power"}, {"Time to Empty", 30}, {"Is Charging", true}},
         PowerReading{Kind::ups, "", 0, false, true, {}, {}}},
        {"on battery estimating", {{"Type", "UPS"}, {"Power Source State", "Battery Power"}, {"Time to Empty", -1}},
         PowerReading{Kind::ups, "", 0, true, false, {}, {}}},
        {"on battery", {{"Type", "UPS"}, {"Power Source State", "Battery Power"}, {"Time to Empty", 30}},
         PowerReading{Kind::ups, "", 0, true, false, 30, {}}},
        {"values of other types take defaults",
         {{"Type", "UPS"}, {"Current Capacity", "45"}, {"Max Capacity", 1.5}, {"Name", 7}, {"Is Charging", 1}, {"Is Present", "no"}},
         PowerReading{Kind::ups, "", 0, false, false, {}, {}}},
        {"absurd capacity", {{"Type", "UPS"}, {"Current Capacity", 9223372036854775807LL}, {"Max Capacity", 100}},
         PowerReading{Kind::ups, "", 9223372036854775807LL, false, false, {}, {}}},
        {"not present", {{"Type", "UPS"}, {"Is Present", false}}, std::nullopt},
        {"other type", {{"Type", "Network"}}, std::nullopt},
        {"no type", {{"Name", "x"}}, std::nullopt},
        {"type of another kind", {{"Type", 1}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(PowerReading::fromDescription(c.description), c.expected) << c.label;
}

TEST(PowerReadingMain, AUpsWinsWhereverItStandsAndTheFirstUpsWins) {
    const json battery = {{"Type", "InternalBattery"}, {"Name", "battery"}};
    const json ups1 = {{"Type", "UPS"}, {"Name", "first"}};
    const json ups2 = {{"Type", "UPS"}, {"Name", "second"}};
    const json gone = {{"Type", "UPS"}, {"Name", "gone"}, {"Is Present", false}};
    // The battery stands first and still loses to a UPS. The UPS that is not present is passed
    // over, so it neither wins nor hides the one behind it.
    EXPECT_EQ(PowerReading::main({battery, gone, ups1, ups2})->name, "first");
    EXPECT_EQ(PowerReading::main({gone, battery})->name, "battery");
    EXPECT_EQ(PowerReading::main({gone}), std::nullopt);
    EXPECT_EQ(PowerReading::main({}), std::nullopt);
}

TEST(PowerReadingCoding, AbsentFieldsAreLeftOutAndRequiredOnesEnforced) {
    PowerReading r{Kind::ups, "Back-UPS", 80, true, false, {}, {}};
    const auto text = support::json::encodeValue(r);
    ASSERT_TRUE(text);
    // The two unset fields leave no key, while false values are written because they are required
    // when reading back.
    EXPECT_EQ(*text, R"({"charging":false,"kind":"ups","name":"Back-UPS","onBattery":true,"percent":80})");
    r.minutesLeft = 12;
    r.shutdown = UPSShutdown{20, {}, 5};
    const auto full = *support::json::encodeValue(r);
    // The nested record follows the same rule: its unset middle field is missing from the text.
    EXPECT_NE(full.find(R"("shutdown":{"afterMinutes":5,"percent":20})"), std::string::npos);
    EXPECT_EQ(support::json::decode<PowerReading>(full), r);
    // Here the percentage is missing; in the next text everything is there but the kind is
    // unknown.
    EXPECT_FALSE(support::json::tryDecode<PowerReading>(R"({"charging":false,"kind":"ups","name":"","onBattery":true})"));
    EXPECT_FALSE(support::json::tryDecode<PowerReading>(
        R"({"charging":false,"kind":"mains","name":"","onBattery":true,"percent":1})"));
}

// Runs the threshold reading against a fake pmset that is steered through environment variables,
// which the started process inherits. The stored thresholds belong to the whole program and age by
// the simulated uptime, so the fixture clears them before and after each test and the tests move
// time by setting uptimeSeconds.
class PowerCache : public ::testing::Test {
protected:
    void SetUp() override {
        mirat::SensorSources::setPowerSources(power);
        mirat::ReadingSources::setHostStatistics(host);
        support::tools::setPath("pmset", testsupport::testBinDir() + "/power/pmset");
        log = dir.path() + "/runs";
        ::setenv("FAKE_PMSET_LOG", log.c_str(), 1);
        ::setenv("FAKE_PMSET_OUTPUT", " haltlevel on 20\n haltremain on 5\n", 1);
        // The file does not exist until a test writes it. Without this path the policy of the
        // machine running the tests could supply thresholds.
        UPSShutdown::setUPowerConfigPath(dir.path() + "/UPower.conf");
        UPSShutdown::resetCache();
        host->uptimeSeconds = 1000;
        // The battery comes first, so the tests that keep this list also depend on the UPS being
        // preferred.
        power->list = std::vector<json>{{{"Type", "InternalBattery"}}, {{"Type", "UPS"}, {"Name", "UPS"}}};
    }
    void TearDown() override {
        ::unsetenv("FAKE_PMSET_LOG");
        ::unsetenv("FAKE_PMSET_OUTPUT");
        ::unsetenv("FAKE_PMSET_HANG");
        UPSShutdown::setCommandLimit(std::nullopt);
        UPSShutdown::setUPowerConfigPath(std::nullopt);
        UPSShutdown::resetCache();
        support::tools::resetPaths();
        mirat::SensorSources::setPowerSources(nullptr);
        mirat::ReadingSources::setHostStatistics(nullptr);
    }
    // Counts the starts of the fake by the lines in its log and checks the arguments of each. If
    // the fake has never run there is no file, the first read fails and the result is 0.
    int runs() {
        std::ifstream in(log);
        int n = 0;
        for (std::string line; std::getline(in, line);) {
            EXPECT_EQ(line, "-g ups");
            ++n;
        }
        return n;
    }

    testsupport::TempDir dir;
    std::string log;
    std::shared_ptr<platform::SimPowerSources> power = std::make_shared<platform::SimPowerSources>();
    std::shared_ptr<platform::SimHostStatistics> host = std::make_shared<platform::SimHostStatistics>();
};

TEST_F(PowerCache, ThresholdsAreReadAgainOnlyAfterThreeHundredSecondsOfUptime) {
    auto first = PowerReading::current();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "UPS");
    EXPECT_EQ(first->shutdown, (UPSShutdown{20, 5, {}}));
    host->uptimeSeconds = 1010;
    EXPECT_EQ(PowerReading::current()->shutdown, first->shutdown);
    EXPECT_EQ(runs(), 1);
    ::setenv("FAKE_PMSET_OUTPUT", "haltafter on 3\n", 1);
    // The fake would answer differently by now, so the old thresholds can only come from the
    // store. The first read was at 1000, which makes this 299.9 seconds; at 1300 the full 300 are
    // reached and pmset runs again.
    host->uptimeSeconds = 1299.9;
    EXPECT_EQ(UPSShutdown::current(), first->shutdown);
    EXPECT_EQ(runs(), 1);
    host->uptimeSeconds = 1300;
    // All three ways of asking share one store: this call renews what the others filled.
    EXPECT_EQ(PowerReading::currentUPS()->shutdown, (UPSShutdown{{}, {}, 3}));
    EXPECT_EQ(runs(), 2);
}

TEST_F(PowerCache, AbsentThresholdsAreCachedAndABatteryRunsNothing) {
    power->list = std::vector<json>{{{"Type", "InternalBattery"}, {"Power Source State", "Battery Power"}}};
    auto battery = PowerReading::current();
    ASSERT_TRUE(battery);
    EXPECT_EQ(battery->kind, Kind::battery);
    EXPECT_EQ(battery->shutdown, std::nullopt);
    EXPECT_EQ(PowerReading::currentUPS(), std::nullopt);
    EXPECT_FALSE(PowerReading::onUPSBattery());
    // Thresholds are asked for only when the source in use is a UPS, so none of the calls above
    // started the tool.
    EXPECT_EQ(runs(), 0);

    ::setenv("FAKE_PMSET_OUTPUT", "No UPS settings\n", 1);
    power->list = std::vector<json>{{{"Type", "UPS"}, {"Power Source State", "Battery Power"}}};
    EXPECT_EQ(PowerReading::current()->shutdown, std::nullopt);
    // 200 seconds later "no thresholds" is still a valid stored answer. If only found values were
    // kept, a UPS without settings would start the tool on every reading.
    host->uptimeSeconds = 1200;
    EXPECT_EQ(PowerReading::current()->shutdown, std::nullopt);
    EXPECT_EQ(runs(), 1);
    EXPECT_TRUE(PowerReading::onUPSBattery());
    EXPECT_EQ(runs(), 1);  // the battery state needs no thresholds
    power->list.reset();
    EXPECT_EQ(PowerReading::current(), std::nullopt);
}

TEST_F(PowerCache, WherePmsetSetsNoneUPowersPolicyStandsForIt) {
    testsupport::writeText(dir.path() + "/UPower.conf", "[UPower]\nPercentageAction=4\nCriticalPowerAction=PowerOff\n");
    EXPECT_EQ(PowerReading::current()->shutdown, (UPSShutdown{20, 5, {}}));  // pmset's own come first
    ::setenv("FAKE_PMSET_OUTPUT", "No UPS settings\n", 1);
    // Past the 300 seconds, otherwise the stored thresholds from pmset would hide the changed
    // output.
    host->uptimeSeconds = 1300;
    EXPECT_EQ(PowerReading::current()->shutdown, (UPSShutdown{4, {}, {}}));
    support::tools::setPath("pmset", dir.path() + "/missing");  // Linux has no pmset
    testsupport::writeText(dir.path() + "/UPower.conf", "[UPower]\nPercentageAction=4\nCriticalPowerAction=Suspend\n");
    host->uptimeSeconds = 1600;
    EXPECT_EQ(PowerReading::current()->shutdown, std::nullopt);
    // The third reading found no tool to start, so only the first two left a line in the log.
    EXPECT_EQ(runs(), 2);
}

TEST_F(PowerCache, AHungPmsetEndsAtItsLimitWithoutThresholds) {
    // The fake never finishes, so the short limit decides nothing by speed.
    ::setenv("FAKE_PMSET_HANG", "1", 1);
    // The limit replaces the normal one for this test so that it does not wait long; it is put
    // back below before the next reading.
    UPSShutdown::setCommandLimit(std::chrono::milliseconds(300));
    auto reading = PowerReading::current();
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->kind, Kind::ups);
    EXPECT_EQ(reading->shutdown, std::nullopt);
    // On a busy machine the fake may be cut off before it notes its run.
    const int before = runs();
    EXPECT_LE(before, 1);
    ::unsetenv("FAKE_PMSET_HANG");
    UPSShutdown::setCommandLimit(std::nullopt);
    host->uptimeSeconds = 1100;
    // The fake would now finish and report the thresholds from SetUp. Getting none after 100
    // seconds therefore shows that the failed attempt was stored.
    EXPECT_EQ(PowerReading::current()->shutdown, std::nullopt);  // the time-out is cached too
    // Compared with the earlier count and not with 1, since that count may be 0.
    EXPECT_EQ(runs(), before);
}

TEST_F(PowerCache, OutputThatIsNotUtf8OrAMissingToolGivesNoThresholds) {
    ::setenv("FAKE_PMSET_OUTPUT", "haltlevel on 20\n\xC3(", 1);
    // The byte C3 opens a two-byte character, but "(" cannot continue it. The whole output is
    // dropped, including the valid haltlevel line before it.
    EXPECT_EQ(UPSShutdown::pmsetOutput(), "");
    support::tools::setPath("pmset", dir.path() + "/missing");
    EXPECT_EQ(UPSShutdown::pmsetOutput(), "");
    // A missing tool leaves the reading itself intact; only its thresholds are absent.
    EXPECT_EQ(PowerReading::current()->shutdown, std::nullopt);
}

}  // namespace
}  // namespace powerreadingtest
