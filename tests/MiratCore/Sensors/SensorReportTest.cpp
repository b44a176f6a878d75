// The sensor report assembled from simulated hardware: controller temperatures and fans, HID sensors,
// system power, identity, rates, the battery and the UPS; and the battery, charger and HID readers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "MiratCore/Sensors/PowerReading.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Sensors/Network.hpp"
#include "MiratCore/Sensors/SensorSources.hpp"
#include "MiratCore/Sensors/Sensors.hpp"
#include "Support/Json.hpp"
#include "Support/Tools.hpp"
#include "sim/HostStatisticsSim.hpp"
#include "sim/SensorsSim.hpp"

namespace sensorreporttest {
namespace {

using mirat::SensorCounters;
using mirat::SensorReport;
using nlohmann::json;
namespace Sensors = mirat::Sensors;
namespace Sources = mirat::SensorSources;

// Runs the sensor code against simulated hardware. The sources and the state kept by Sensors are
// shared by the whole process, so each test installs its own simulators and clears that state
// before and after.
class SensorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Drops the opened controller, the stored key list and the HID availability answer of an
        // earlier test. Without this, the simulators set next could go unused.
        Sensors::resetForTesting();
        Sources::setSmc(smc);
        Sources::setHid(hid);
        Sources::setPowerSources(power);
        Sources::setIoRegistry(registry);
        mirat::ReadingSources::setHostStatistics(host);
        // No thresholds are asked of a real pmset or of this machine's UPower.
        support::tools::setPath("pmset", "/nonexistent/pmset");
        mirat::UPSShutdown::setUPowerConfigPath("/nonexistent/UPower.conf");
        // Follows the path changes, so that nothing cached under earlier paths carries over into
        // this test.
        mirat::UPSShutdown::resetCache();
    }
    // Undoes the overrides of SetUp; otherwise the next test in this process would still see this
    // fixture's simulators and tool paths.
    void TearDown() override {
        Sources::setSmc(nullptr);
        Sources::setHid(nullptr);
        Sources::setPowerSources(nullptr);
        Sources::setIoRegistry(nullptr);
        mirat::ReadingSources::setHostStatistics(nullptr);
        support::tools::resetPaths();
        mirat::UPSShutdown::setUPowerConfigPath(std::nullopt);
        Sensors::resetForTesting();
    }
    // Adds one HID service. Calling it twice with a name makes two services of that name, and an
    // empty temperature stands for a service that gives no reading. The simulator's service list
    // must still exist.
    void service(const std::string& name, std::optional<double> celsius) {
        hid->services->push_back({name, celsius});
    }
    // Takes a report without previous counters, for tests that do not look at rates. Tests of
    // rates pass both samples to Sensors::report themselves.
    SensorReport report() { return Sensors::report(std::nullopt, SensorCounters{}); }

    std::shared_ptr<platform::SimSmc> smc = std::make_shared<platform::SimSmc>();
    std::shared_ptr<platform::SimHid> hid = std::make_shared<platform::SimHid>();
    std::shared_ptr<platform::SimPowerSources> power = std::make_shared<platform::SimPowerSources>();
    std::shared_ptr<platform::SimIoRegistry> registry = std::make_shared<platform::SimIoRegistry>();
    std::shared_ptr<platform::SimHostStatistics> host = std::make_shared<platform::SimHostStatistics>();
};

TEST_F(SensorFixture, ControllerTemperaturesGiveTheMeanAndMaximumOfTheirUsableKeys) {
    // Only Tp01 and Tp05 count for the CPU: (41.23 + 45.0) / 2 is 43.115, rounded to 43.1. Letting
    // in the 0 would pull the mean down, and letting in the 130 would replace the maximum.
    smc->setFloat("Tp01", 41.23F);
    smc->setFloat("Tp05", 45.0F);
    smc->setFloat("Tp09", 0.0F);    // an unused sensor
    smc->setFloat("Tp0D", 130.0F);  // out of range
    smc->set("Tp0X", "sp78", {0x50, 0x00});  // not a float key
    smc->setFloat("TB0T", 33.0F);            // neither CPU nor GPU
    smc->setFloat("Tg0f", 60.04F);
    smc->setFloat("Tg0j", 62.0F);
    service("PMU tdie1", 99.0);  // the controller wins
    const auto r = report();
    EXPECT_EQ(r.cpuCelsius, 43.1);  // mean 43.115
    EXPECT_EQ(r.cpuMaxCelsius, 45.0);
    // The mean of the two Tg keys, 61.02, rounded to a tenth.
    EXPECT_EQ(r.gpuCelsius, 61.0);
}

TEST_F(SensorFixture, WithoutTheControllerHidSensorsGiveCpuGpuAndSocFigures) {
    smc->refuseOpen = true;
    service("PMU tdie1", 50.2);
    service("PMU tdie2", 52.4);
    service("GPU MTR Temp Sensor1", 48.0);
    service("gas gauge battery", 80.0);
    service("Battery 1", 90.0);  // "battery" in any case is left out
    service("Gas Gauge", 55.0);  // counted: no "battery", other case than "gas gauge"
    const auto r = report();
    // From HID the CPU figure is the hottest matching sensor, not the mean, which would be 51.3.
    // The separate maximum therefore stays empty.
    EXPECT_EQ(r.cpuCelsius, 52.4);
    EXPECT_EQ(r.cpuMaxCelsius, std::nullopt);
    EXPECT_EQ(r.gpuCelsius, 48.0);
    // The hottest sensor once the two battery ones are left out; with them it would be 90.
    EXPECT_EQ(r.socMaxCelsius, 55.0);
    EXPECT_TRUE(r.fans.empty());
    EXPECT_FALSE(r.hasFans);
    EXPECT_EQ(r.systemWatts, std::nullopt);
    // The battery sensors are excluded from the SoC figure only. The list keeps all six names, and
    // byte order puts "Battery 1" first.
    ASSERT_EQ(r.temperatures.size(), 6u);
    EXPECT_EQ(r.temperatures.front().name, "Battery 1");
}

TEST_F(SensorFixture, CpuFromHidNeedsExactCaseNames) {
    service("ACC MTR Temp Sensor0", 47.0);
    service("PMU TDIE3", 70.0);  // wrong case: not a CPU sensor
    service("gpu x", 71.0);      // wrong case: not a GPU sensor
    const auto r = report();
    EXPECT_EQ(r.cpuCelsius, 47.0);
    EXPECT_EQ(r.gpuCelsius, std::nullopt);
    // The SoC figure does not depend on the CPU and GPU name patterns, so "gpu x" counts here
    // although it gave no GPU temperature.
    EXPECT_EQ(r.socMaxCelsius, 71.0);
}

TEST_F(SensorFixture, SystemPowerOnlyStrictlyBetweenZeroAndOneThousandWatts) {
    // NaN needs its own row because every ordered comparison with it is false: a check written as
    // "refuse if too low or too high" would let it through.
    const std::pair<float, std::optional<double>> cases[] = {
        {12.5F, 12.5}, {1500.0F, std::nullopt}, {0.0F, std::nullopt}, {-3.0F, std::nullopt},
        {std::numeric_limits<float>::quiet_NaN(), std::nullopt}};
    for (const auto& [value, expected] : cases) {
        // The same key is overwritten on each pass with no reset between, so the power must be
        // read afresh each time, both in the report and in the direct call.
        smc->setFloat("PSTR", value);
        EXPECT_EQ(report().systemWatts, expected) << value;
        EXPECT_EQ(Sensors::systemWatts(), expected) << value;
    }
}

TEST_F(SensorFixture, TheKeyListIsBuiltOnceEvenWhenEmpty) {
    smc->setFloat("TB0T", 30.0F);
    (void)report();
    const int listed = smc->requests(mirat::SMC::keyAtIndexCommand);
    // Listing sends one request per key, and the controller has only TB0T.
    EXPECT_EQ(listed, 1);
    smc->setFloat("Tp01", 50.0F);  // appears later: not looked for again
    // The stored list holds no usable temperature key, and that result is kept too. A rebuild on
    // an empty result would send more requests and find Tp01.
    const auto second = report();
    EXPECT_EQ(smc->requests(mirat::SMC::keyAtIndexCommand), listed);
    EXPECT_EQ(second.cpuCelsius, std::nullopt);
    EXPECT_EQ(smc->opens(), 1);
}

TEST_F(SensorFixture, ASecondReportReadsOnlyTheStoredKeys) {
    smc->setFloat("Tp01", 50.0F);
    smc->setFloat("Tp02", 52.0F);
    EXPECT_EQ(report().cpuCelsius, 51.0);
    smc->setFloat("Tp01", 60.0F);
    const int listed = smc->requests(mirat::SMC::keyAtIndexCommand);
    // The keys are remembered but their values are not: the mean moves from (50 + 52) / 2 = 51 to
    // (60 + 52) / 2 = 56.
    EXPECT_EQ(report().cpuCelsius, 56.0);
    EXPECT_EQ(smc->requests(mirat::SMC::keyAtIndexCommand), listed);
}

TEST_F(SensorFixture, ReportsFromSeveralThreadsOpenAndListOnce) {
    smc->setFloat("Tp01", 50.0F);
    smc->setFloat("Tg01", 40.0F);
    smc->setFloat("TB0T", 30.0F);
    service("PMU tdie1", 45.0);
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes to its own element and the vector does
    // not reallocate under them.
    std::vector<SensorReport> reports(6);
    // The index is captured by value because the loop changes it while earlier threads may still
    // be running.
    for (std::size_t i = 0; i < reports.size(); ++i) threads.emplace_back([&, i] { reports[i] = report(); });
    // All threads must have finished before the reports and the simulators' counters are read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(smc->opens(), 1);
    // Three keys listed once give three requests; a second thread building its own list would add
    // three more.
    EXPECT_EQ(smc->requests(mirat::SMC::keyAtIndexCommand), 3);
    EXPECT_EQ(hid->availabilityChecks, 1);
    for (const auto& r : reports) {
        // The controller's 50, not the 45 of the HID sensor, in each thread's report.
        EXPECT_EQ(r.cpuCelsius, 50.0);
        EXPECT_EQ(r.gpuCelsius, 40.0);
    }
}

TEST_F(SensorFixture, AFailedOpenIsNeverRetriedUntilReset) {
    smc->refuseOpen = true;
    smc->set("FNum", "ui8 ", {1});
    smc->setFloat("F0Ac", 1500.0F);
    EXPECT_FALSE(report().hasFans);
    smc->refuseOpen = false;
    // The controller would open now, but the earlier failure is remembered, so there are still no
    // fans.
    EXPECT_FALSE(report().hasFans);
    EXPECT_EQ(Sensors::systemWatts(), std::nullopt);
    // The simulator counts only opens that succeed, so the refused attempt is not in this number.
    EXPECT_EQ(smc->opens(), 0);
    // Clears the remembered failure, so the next report tries to open the controller again.
    Sensors::resetForTesting();
    EXPECT_TRUE(report().hasFans);
}

TEST_F(SensorFixture, FansWithNonFiniteValuesNeverReachTheRecord) {
    // A value that is not finite is treated like a missing key. Fan 0 has no usable speed and is
    // skipped; fan 1 keeps its speed, while its maximum falls back to 0 and its target to empty.
    smc->set("FNum", "ui8 ", {2});
    smc->setFloat("F0Ac", std::numeric_limits<float>::quiet_NaN());
    smc->setFloat("F1Ac", 1800.0F);
    smc->setFloat("F1Mx", std::numeric_limits<float>::infinity());
    smc->setFloat("F1Tg", std::numeric_limits<float>::quiet_NaN());
    const auto r = report();
    ASSERT_EQ(r.fans.size(), 1u);
    EXPECT_EQ(r.fans[0], (mirat::FanInfo{1, 1800, 0, 0, std::nullopt, false}));
    // JSON has no number for NaN or infinity, so the whole report is encoded to show that none is
    // left in it.
    EXPECT_TRUE(support::json::encodeValue(r));
}

TEST_F(SensorFixture, RatesUseAtLeastAMillisecondAndNeverGoNegative) {
    // The samples are 0.0004 s apart, which is raised to 0.001 s: 1000 bytes read give 1,000,000
    // per second. The written total falls from 5000 to 4000, as after a counter restart, and gives
    // 0 instead of a negative rate.
    SensorCounters p{10.0, {{"en0", {100, 100}}}, 0, 5000};
    SensorCounters c{10.0004, {{"en0", {200, 150}}}, 1000, 4000};
    const auto r = Sensors::report(p, c);
    EXPECT_DOUBLE_EQ(r.diskReadBytesPerSec, 1000 / 0.001);
    EXPECT_EQ(r.diskWriteBytesPerSec, 0);
    EXPECT_DOUBLE_EQ(r.networkInBytesPerSec, 100 / 0.001);
    EXPECT_DOUBLE_EQ(r.networkOutBytesPerSec, 50 / 0.001);
    SensorCounters later{12.0004, c.interfaces, 3000, 4000};
    // With 2 s between the samples the minimum plays no part: (3000 - 1000) / 2 is 1000.
    EXPECT_DOUBLE_EQ(Sensors::report(c, later).diskReadBytesPerSec, 1000);
    // Without a previous sample there is no interval to divide by, so the rates are 0 and the
    // totals are not passed off as rates. The connections do not depend on it and are still
    // present.
    const auto first = Sensors::report(std::nullopt, c);
    EXPECT_EQ(first.diskReadBytesPerSec, 0);
    EXPECT_EQ(first.networkInBytesPerSec, 0);
    ASSERT_TRUE(first.connections);
}

TEST_F(SensorFixture, IdentityComesFromKernelValuesWithDefaults) {
    auto r = report();
    EXPECT_EQ(r.model, "Mac");
    EXPECT_EQ(r.chip, "");
    // The explicit length of 19 keeps the zero byte and the text after it in the string; the
    // reader must cut at that zero.
    host->kernelValues["hw.model"] = std::string("MacBookPro18,1\0junk", 19);
    host->kernelValues["machdep.cpu.brand_string"] = "Chip \xFF";  // invalid UTF-8, no zero byte
    host->osVersion = "Debian GNU/Linux 12 (bookworm)";
    host->uptimeSeconds = 100;
    r = report();
    EXPECT_EQ(r.model, "MacBookPro18,1");
    // The invalid byte is replaced by U+FFFD, which is EF BF BD in UTF-8. The text can then go
    // into JSON.
    EXPECT_EQ(r.chip, "Chip \xEF\xBF\xBD");
    EXPECT_EQ(r.osVersion, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(r.uptimeSeconds, 100);  // no sleep-inclusive clock: the plain one
    host->uptimeWithSleepSeconds = 250;
    EXPECT_EQ(report().uptimeSeconds, 250);
    host->kernelValues["hw.model"] = "";
    // An empty kernel value counts as no value.
    EXPECT_EQ(Sensors::sysctlString("hw.model"), std::nullopt);
}

TEST_F(SensorFixture, OnlyAUpsReachesTheUpsField) {
    const json battery = {{"Type", "InternalBattery"}, {"Current Capacity", 80}, {"Power Source State", "AC Power"}};
    const json ups = {{"Type", "UPS"}, {"Name", "Back-UPS"}, {"Current Capacity", 90}};
    // With only an internal battery listed, the battery field is filled and the UPS field must
    // stay empty.
    power->list = std::vector<json>{battery};
    auto r = report();
    EXPECT_EQ(r.ups, std::nullopt);
    ASSERT_TRUE(r.battery);
    EXPECT_EQ(r.battery->percent, 80);
    // The battery comes first, so the UPS has to be picked by its type and not by its position.
    power->list = std::vector<json>{battery, ups};
    r = report();
    ASSERT_TRUE(r.ups);
    EXPECT_EQ(r.ups->kind, mirat::PowerReading::Kind::ups);
    EXPECT_EQ(r.ups->name, "Back-UPS");
    EXPECT_TRUE(r.battery);
}

TEST_F(SensorFixture, TheReportCodesWithItsOwnKeysAndReadsBack) {
    smc->set("FNum", "ui8 ", {1});
    smc->setFloat("F0Ac", 1500.0F);
    smc->setFloat("Tp01", 50.0F);
    service("PMU tdie1", 51.0);
    power->list = std::vector<json>{{{"Type", "UPS"}, {"Current Capacity", 90}}};
    registry->classes["IOAccelerator"] = {{{"PerformanceStatistics", {{"Device Utilization %", 7}}}}};
    const auto r = report();
    const auto text = support::json::encodeValue(r);
    ASSERT_TRUE(text);
    const auto j = json::parse(*text);
    for (const char* key : {"model", "chip", "osVersion", "uptimeSeconds", "cpuCelsius", "cpuMaxCelsius",
                            "socMaxCelsius", "temperatures", "fans", "hasFans", "gpuPercent", "ups",
                            "networkInBytesPerSec", "networkOutBytesPerSec", "connections",
                            "diskReadBytesPerSec", "diskWriteBytesPerSec"})
        EXPECT_TRUE(j.contains(key)) << key;
    // Fields without a value are left out, not written as null. Nothing here supplies them: there
    // is no GPU temperature, no PSTR key, and the only power source is a UPS.
    for (const char* key : {"gpuCelsius", "systemWatts", "battery"}) EXPECT_FALSE(j.contains(key)) << key;
    // Reading the text back must give an equal report, so the left-out fields have to come back as
    // empty.
    EXPECT_EQ(support::json::decode<SensorReport>(*text), r);
}

// ---- HID ----

TEST_F(SensorFixture, HidReadingsAreAveragedPerNameAndSortedByBytes) {
    // The three readings share a name and become one entry: their mean, 40.0667, rounds to 40.1.
    service("PMU tdie1", 40.04);
    service("PMU tdie1", 40.06);
    service("PMU tdie1", 40.1);
    service("NAND CH0 temp", 0.0);  // disconnected
    // The disconnected reading is dropped before averaging; counting its 0 would give about 17.6
    // instead of 35.3.
    service("NAND CH0 temp", 35.27);
    service("gas gauge battery", 30.1);
    service("hot", 150.0);  // only reading dropped: no entry
    service("no event", std::nullopt);
    hid->services->push_back({std::nullopt, 40.0});  // no name
    const std::vector<SensorReport::Temperature> expected{
        {"NAND CH0 temp", 35.3}, {"PMU tdie1", 40.1}, {"gas gauge battery", 30.1}};
    // Byte order puts capital letters before small ones, so "gas gauge battery" comes last.
    EXPECT_EQ(Sensors::hidTemperatures(), expected);
}

TEST_F(SensorFixture, AnUnavailableEventSystemIsAskedOnce) {
    hid->isAvailable = false;
    service("PMU tdie1", 40.0);
    EXPECT_TRUE(Sensors::hidTemperatures().empty());
    hid->isAvailable = true;
    // The first answer is kept, so the event system coming up later goes unnoticed until a reset.
    EXPECT_TRUE(Sensors::hidTemperatures().empty());
    EXPECT_EQ(hid->availabilityChecks, 1);
    hid->services.reset();  // the client cannot list its services
    // Forgets the earlier "unavailable" answer. The event system is now available, so the empty
    // result below comes from the missing service list.
    Sensors::resetForTesting();
    EXPECT_TRUE(Sensors::hidTemperatures().empty());
}

TEST(SensorRounding, HalvesGoAwayFromZero) {
    // 36.25 is exact in binary, so this is a true half: 362.5 becomes 363. Rounding halves to even
    // would give 36.2.
    EXPECT_EQ(Sensors::roundedToTenth(36.25), 36.3);
    EXPECT_EQ(Sensors::roundedToTenth(-0.05), -0.1);
    EXPECT_EQ(Sensors::roundedToTenth(40.0666), 40.1);
}

// ---- battery and charger ----

TEST_F(SensorFixture, BatteryChargeFieldsFromTheFirstInternalBattery) {
    struct Case {
        json description;
        std::int64_t percent;
        std::optional<std::int64_t> minutes;
        bool onAC;
    };
    // The charge is a share of the maximum: 53 of 80 is 66.25 percent, given as 66. A maximum of 0
    // cannot be divided by, and 53 is reported as it stands. A missing charge counts as 0. Minutes
    // are given only when above 0, since -1 and 0 are no usable estimate.
    const Case cases[] = {
        {{{"Current Capacity", 53}, {"Max Capacity", 100}}, 53, std::nullopt, false},
        {{{"Current Capacity", 53}, {"Max Capacity", 80}}, 66, std::nullopt, false},
        {{{"Current Capacity", 53}, {"Max Capacity", 0}}, 53, std::nullopt, false},
        {{{"Current Capacity", 53}, {"Max Capacity", "80"}}, 53, std::nullopt, false},  // wrong type: 100
        {{{"Time to Empty", -1}}, 0, std::nullopt, false},
        {{{"Time to Empty", 0}}, 0, std::nullopt, false},
        {{{"Time to Empty", 95}, {"Power Source State", "AC Power"}}, 0, 95, true},
        {{{"Power Source State", "Battery Power"}}, 0, std::nullopt, false},
    };
    for (const auto& c : cases) {
        json d = c.description;
        d["Type"] = "InternalBattery";
        // The UPS stands first, so taking the first entry whatever its type would fail each row.
        power->list = std::vector<json>{{{"Type", "UPS"}}, d};
        auto b = Sensors::battery();
        ASSERT_TRUE(b) << d.dump();
        EXPECT_EQ(b->percent, c.percent) << d.dump();
        EXPECT_EQ(b->minutesLeft, c.minutes) << d.dump();
        EXPECT_EQ(b->onAC, c.onAC) << d.dump();
        EXPECT_EQ(b->cycleCount, std::nullopt);  // no registry service
    }
    power->list = std::vector<json>{{{"Type", "UPS"}}};
    EXPECT_FALSE(Sensors::battery());
    // No list at all, unlike the list without a battery just above; both give no battery.
    power->list.reset();
    EXPECT_FALSE(Sensors::battery());
}

TEST_F(SensorFixture, BatteryRegistryFields) {
    power->list = std::vector<json>{{{"Type", "InternalBattery"}, {"Is Charging", true}}};
    struct Case {
        json service;
        std::optional<std::int64_t> health;
    };
    // Health is the nominal capacity as a percentage of the design capacity: 3940 of 4382 is 89.9,
    // rounded to 90, and 4500 of 4382 is held at 100. If BatteryData lacks the nominal figure, the
    // service's own property is used, then AppleRawMaxCapacity, so 2000 of 4000 gives 50. Without
    // a design capacity above 0 there is no health figure.
    const Case cases[] = {
        {{{"BatteryData", {{"NominalChargeCapacity", 4382}, {"DesignCapacity", 4382}}}}, 100},
        {{{"BatteryData", {{"NominalChargeCapacity", 4500}, {"DesignCapacity", 4382}}}}, 100},
        {{{"BatteryData", {{"NominalChargeCapacity", 3940}, {"DesignCapacity", 4382}}}}, 90},
        {{{"BatteryData", {{"NominalChargeCapacity", 3940}, {"DesignCapacity", 0}}}}, std::nullopt},
        {{{"BatteryData", {{"DesignCapacity", 4000}}}, {"NominalChargeCapacity", 3000}}, 75},  // the property
        {{{"BatteryData", {{"DesignCapacity", 4000}}}, {"AppleRawMaxCapacity", 2000}}, 50},
        {{{"BatteryData", "not a dictionary"}, {"NominalChargeCapacity", 3000}}, std::nullopt},
    };
    for (const auto& c : cases) {
        registry->classes["AppleSmartBattery"] = {c.service};
        auto b = Sensors::battery();
        ASSERT_TRUE(b);
        EXPECT_TRUE(b->charging);
        EXPECT_EQ(b->healthPercent, c.health) << c.service.dump();
    }
    // The temperature is stored in hundredths of a degree, so 3051 is 30.51. An adapter of 0 watts
    // is reported as none.
    registry->classes["AppleSmartBattery"] = {
        {{"CycleCount", 312}, {"Temperature", 3051}, {"AdapterDetails", {{"Watts", 0}}}}};
    auto b = Sensors::battery();
    EXPECT_EQ(b->cycleCount, 312);
    EXPECT_EQ(b->celsius, 30.51);
    EXPECT_EQ(b->adapterWatts, std::nullopt);
    registry->classes["AppleSmartBattery"] = {{{"AdapterDetails", {{"Watts", 96}}}}};
    EXPECT_EQ(Sensors::battery()->adapterWatts, 96);
}

TEST_F(SensorFixture, ChargerWattsFromTheTelemetry) {
    struct Case {
        json service;
        std::optional<double> watts;
    };
    // The telemetry is in thousandths of a watt, and 500 W is already too much: 499999 gives
    // 499.999 and 500000 gives nothing. A disconnected charger gives 0 even with a figure out of
    // range, but only if there is telemetry; without it the result is empty. A fractional number
    // is not accepted as a reading.
    const Case cases[] = {
        {{{"PowerTelemetryData", {{"SystemPowerIn", 499999}}}, {"ExternalConnected", true}}, 499.999},
        {{{"PowerTelemetryData", {{"SystemPowerIn", 500000}}}}, std::nullopt},
        {{{"PowerTelemetryData", {{"SystemPowerIn", -1}}}}, std::nullopt},
        {{{"PowerTelemetryData", {{"SystemPowerIn", 900000}}}, {"ExternalConnected", false}}, 0.0},
        {{{"PowerTelemetryData", {{"SystemPowerIn", 12.5}}}}, std::nullopt},
        {{{"ExternalConnected", false}}, std::nullopt},
    };
    for (const auto& c : cases) {
        registry->classes["AppleSmartBattery"] = {c.service};
        EXPECT_EQ(Sensors::chargerWatts(), c.watts) << c.service.dump();
    }
    registry->classes.clear();
    EXPECT_EQ(Sensors::chargerWatts(), std::nullopt);
}

TEST_F(SensorFixture, DiskTotalsAndGpuUseFromTheRegistry) {
    registry->classes["IOBlockStorageDriver"] = {
        {{"Statistics", {{"Bytes (Read)", 100}, {"Bytes (Write)", 7}}}},
        {{"Statistics", {{"Bytes (Read)", 50}, {"Bytes (Write)", "x"}}}},
        {{"Other", 1}},
    };
    // Reads add up to 100 + 50. The text in place of a written total adds nothing but does not
    // spoil the 50 beside it, and the entry without statistics is passed over.
    EXPECT_EQ(Sensors::diskBytes(), (std::pair<std::uint64_t, std::uint64_t>{150, 7}));
    registry->failing.insert("IOBlockStorageDriver");
    // A failed registry lookup gives zero totals, so the caller gets no separate sign of the
    // failure.
    EXPECT_EQ(Sensors::diskBytes(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_EQ(Sensors::gpuPercent(), std::nullopt);
    registry->classes["IOAccelerator"] = {
        {{"PerformanceStatistics", {{"Device Utilization %", 12}}}},
        {{"PerformanceStatistics", {{"Device Utilization %", 40}}}},
        {{"PerformanceStatistics", {{"Device Utilization %", 99.5}}}},
    };
    // The first accelerator's 12 is not simply taken, and 99.5 is passed over because it is not an
    // integer.
    EXPECT_EQ(Sensors::gpuPercent(), 40);
}

TEST(PreferredConnection, PrimaryFirstElseTheFirstOne) {
    // No report, a report without connections and an empty list must each give no connection.
    EXPECT_EQ(mirat::Network::preferredConnection(std::nullopt), std::nullopt);
    SensorReport r;
    EXPECT_EQ(mirat::Network::preferredConnection(r), std::nullopt);
    r.connections = std::vector<mirat::NetworkConnection>{};
    EXPECT_EQ(mirat::Network::preferredConnection(r), std::nullopt);
    mirat::NetworkConnection a, b;
    // The names run against the list order, so picking the lowest name instead of the first entry
    // would be noticed.
    a.bsdName = "en1";
    b.bsdName = "en0";
    r.connections = std::vector{a, b};
    EXPECT_EQ(mirat::Network::preferredConnection(r)->bsdName, "en1");
    // The flag outweighs the position: the second entry is now chosen.
    r.connections->at(1).primary = true;
    EXPECT_EQ(mirat::Network::preferredConnection(r)->bsdName, "en0");
}

}  // namespace
}  // namespace sensorreporttest
