// The stored form of the slower readings: exact keys, absent fields left out, unsigned counters.
#include <gtest/gtest.h>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Sensors/MonitorExtras.hpp"

namespace {

using mirat::MonitorExtras;
using support::Date;

TEST(MonitorExtras, EncodesOnlyWhatIsSet) {
    const auto& enc = mirat::MiratStore::encoder();
    EXPECT_EQ(enc.encode(MonitorExtras{}), "{}");
    MonitorExtras only;
    // Only the unset first field disappears. The empty sample list is a value and is written as
    // [], and 1700000000 seconds after the start of 1970 is written as a UTC time.
    only.latency = mirat::Latency{std::nullopt, {}, 2, 5, Date{1700000000}};
    EXPECT_EQ(enc.encode(only), R"({"latency":{"attempts":5,"date":"2023-11-14T22:13:20Z","failures":2,"samples":[]}})");
    auto empty = mirat::MiratStore::decoder().decode<MonitorExtras>("{}");
    EXPECT_EQ(empty, MonitorExtras{});
}

TEST(MonitorExtras, RoundTripsEveryRecord) {
    mirat::DriveHealth d;
    d.name = "SSD";
    d.serial = "S1";
    d.celsius = 46;
    // The largest unsigned 64-bit value. A signed field would turn it negative and a double would
    // round it, so the exact digits are looked for in the text below.
    d.powerOnHours = 18446744073709551615ull;
    d.bytesRead = 512000;
    d.isInternal = false;
    mirat::HDDHealth h;
    h.id = "U1";
    h.name = "WD Elements";
    h.passed = true;
    h.reallocated = 3;
    h.reallocatedBefore = 2;
    h.date = Date{1700000000};
    MonitorExtras e({std::vector{d}}, std::vector<mirat::DeviceBattery>{{"Buds", "headphones", {}, 100, 95, 40}},
                    std::nullopt, mirat::PublicAddress{"192.0.2.1", Date{1700000000}}, std::vector{h},
                    std::vector<std::string>{"Stick"});
    // An empty list and an absent one are different states, so this must be written as [] and come
    // back as a list, not as nothing.
    e.hddsWaiting = std::vector<std::string>{};
    auto text = mirat::MiratStore::encoder().encode(e);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\"powerOnHours\":18446744073709551615"), std::string::npos);
    EXPECT_NE(text->find("\"hddsWaiting\":[]"), std::string::npos);
    EXPECT_EQ(text->find("caseLevel\":null"), std::string::npos);
    EXPECT_EQ(mirat::MiratStore::decoder().decode<MonitorExtras>(*text), e);
    // Required fields of the inner records are required.
    for (const char* bad : {R"({"publicAddress":{"ip":"1.2.3.4"}})", R"({"latency":{"samples":[],"failures":0,"attempts":0}})",
                            R"({"drives":{}})", R"({"devices":[{"name":"x"}]})", R"({"hdds":[{"id":"a","name":"b"}]})", "[]"})
        EXPECT_THROW(mirat::MiratStore::decoder().decode<MonitorExtras>(bad), std::exception) << bad;
}

}  // namespace
