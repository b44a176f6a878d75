/*
 * Checks how a SimHealth record moves from one outcome to the next, how it is kept in
 * sim-health.json, and when it blocks simulator work. applying takes an outcome and a time and
 * gives the next record, so the tests chain calls and look at state, misses, since and detail
 * after each. The service and each device have their own miss count, and either one needs two
 * misses in a row before it is treated as not answering. The file test saves a full record, then
 * spoils one detail at a time and expects load to give nothing.
 */
#include <gtest/gtest.h>

#include <functional>

#include "MiratCore/Simulators/SimHealth.hpp"
#include "TestSupport.hpp"

using namespace mirat;
using support::Date;
using Json = nlohmann::json;
using State = SimHealth::State;
using Outcome = SimHealth::Outcome;

namespace {

class SimHealthFile : public testsupport::TempHome {
protected:
    std::string file() const { return store + "/sim-health.json"; }
};

// Fills every optional field of the record and of the first device, and leaves those of the second
// device empty, so one round trip covers both forms. The fractions .5 and .25 are exact in binary,
// which lets the dates be compared for equality after they have been through JSON.
SimHealth sample() {
    SimHealth h;
    h.state = State::notResponding;
    h.since = Date{1700000000.5};
    h.checked = Date{1700000100.25};
    h.misses = 3;
    h.detail = "simctl list gave no answer in 15 s";
    h.devices["ABC-1"] = SimHealth::Device{"iPhone 15", 2, true, Date{1700000050}, Date{1700000100}, 4321,
                                           1700000000000000ULL};
    h.devices["DEF-2"] = SimHealth::Device{"iPad", 0, false, std::nullopt, Date{1700000100}, std::nullopt, std::nullopt};
    h.probePID = 999;
    // The largest unsigned 64-bit value: it survives only if it is written and read as an unsigned
    // integer, since a double would round it up to 2^64.
    h.probeStart = 18446744073709551615ULL;
    return h;
}

}  // namespace

TEST(SimHealth, DefaultRecordIsOkAndAlwaysStale) {
    SimHealth h;
    EXPECT_EQ(h.state, State::ok);
    EXPECT_EQ(h.checked.secondsSince1970, -62135596800.0);
    EXPECT_FALSE(h.since || h.detail || h.probePID || h.probeStart);
    EXPECT_TRUE(h.devices.empty());
    EXPECT_EQ(h.misses, 0);
    EXPECT_FALSE(h.blocksSimulators(Date::distantPast()));
}

TEST_F(SimHealthFile, SavesAndLoadsAndRefusesWhatDoesNotFit) {
    EXPECT_FALSE(SimHealth::load());
    sample().save();
    ASSERT_TRUE(SimHealth::load());
    EXPECT_EQ(*SimHealth::load(), sample());
    const Json good = Json::parse(testsupport::readText(file()));
    EXPECT_DOUBLE_EQ(good["checked"].get<double>(), 1700000100.25);
    // Absent optionals are left out of the JSON, not written as null: this device has no since,
    // probePID or probeStart, so four of its seven fields remain.
    EXPECT_EQ(good["devices"]["DEF-2"].size(), 4u);  // name, misses, down, checked

    SimHealth plain;
    plain.save();
    EXPECT_EQ(Json::parse(testsupport::readText(file())).size(), 4u);  // state, checked, misses, devices
    EXPECT_EQ(*SimHealth::load(), plain);

    struct Case {
        const char* what;
        std::function<void(Json&)> spoil;
    };
    // Each case breaks one rule: a required key is gone or null, a value has the wrong type, or a
    // number is out of range. 1LL << 32 is 4294967296, whose low 32 bits are zero, so cutting it
    // down would give a believable PID of 0 instead of a refusal.
    const Case cases[] = {
        {"no misses", [](Json& j) { j.erase("misses"); }},
        {"null checked", [](Json& j) { j["checked"] = nullptr; }},
        {"unknown state", [](Json& j) { j["state"] = "wedged"; }},
        {"devices as a list", [](Json& j) { j["devices"] = Json::array(); }},
        {"device without down", [](Json& j) { j["devices"]["ABC-1"].erase("down"); }},
        {"negative probeStart", [](Json& j) { j["probeStart"] = -1; }},
        {"probePID beyond 32 bits", [](Json& j) { j["probePID"] = 1LL << 32; }},
        {"detail as a number", [](Json& j) { j["detail"] = 5; }},
        {"not an object", [](Json& j) { j = Json::array({1}); }},
    };
    for (const auto& c : cases) {
        Json j = good;
        c.spoil(j);
        testsupport::writeText(file(), j.dump());
        EXPECT_FALSE(SimHealth::load()) << c.what;
    }
    testsupport::writeText(file(), "{\"state\":");
    EXPECT_FALSE(SimHealth::load());
    // Unknown keys are ignored, and null for an optional field reads as absent, while null for the
    // required checked refuses the whole file.
    Json extra = good;
    extra["newerKey"] = true;
    extra["since"] = nullptr;
    testsupport::writeText(file(), extra.dump());
    ASSERT_TRUE(SimHealth::load());
    EXPECT_FALSE(SimHealth::load()->since);
}

TEST(SimHealth, ServiceOutcomes) {
    const Date t1{1000}, t2{1010}, t3{1020}, t4{1030};
    const std::string noAnswer = "simctl list gave no answer in 15 s";
    SimHealth h = SimHealth().applying(Outcome::noAnswer(), t1);
    EXPECT_EQ(h.state, State::ok);
    EXPECT_EQ(h.misses, 1);
    EXPECT_EQ(h.detail, noAnswer);
    EXPECT_FALSE(h.since);
    EXPECT_EQ(h.checked, t1);

    // The second miss in a row changes the state, and since takes the time of that change, t2, not
    // of the first miss at t1. Later misses raise the count but leave since alone.
    h = h.applying(Outcome::noAnswer(), t2);
    EXPECT_EQ(h.state, State::notResponding);
    EXPECT_EQ(h.misses, 2);
    EXPECT_EQ(h.since, t2);
    h = h.applying(Outcome::noAnswer(), t3);
    EXPECT_EQ(h.since, t2);
    EXPECT_EQ(h.misses, 3);
    EXPECT_TRUE(h.isNotResponding());

    SimHealth back = h.applying(Outcome::answered(), t4);
    EXPECT_EQ(back.state, State::ok);
    EXPECT_EQ(back.misses, 0);
    EXPECT_FALSE(back.since || back.detail);

    // A failure is still an answer, so the three misses drop to 0, yet one failure is enough to
    // make the service unavailable. The state changes, so since restarts at t4; a repeated failure
    // keeps since and replaces only the detail.
    SimHealth failed = h.applying(Outcome::failed("simctl exit 1"), t4);
    EXPECT_EQ(failed.state, State::unavailable);
    EXPECT_EQ(failed.since, t4);
    EXPECT_EQ(failed.misses, 0);
    EXPECT_EQ(failed.detail, "simctl exit 1");
    failed = failed.applying(Outcome::failed("other"), t4 + 5);
    EXPECT_EQ(failed.since, t4);
    EXPECT_EQ(failed.detail, "other");
    // An unavailable service that stops answering keeps its state until the second miss.
    SimHealth quiet = failed.applying(Outcome::noAnswer(), t4 + 6);
    EXPECT_EQ(quiet.state, State::unavailable);
    EXPECT_EQ(quiet.since, t4);

    EXPECT_EQ(Outcome::failed("a"), Outcome::failed("a"));
    EXPECT_FALSE(Outcome::failed("a") == Outcome::failed("b"));
    EXPECT_FALSE(Outcome::answered() == Outcome::noAnswer());
}

TEST(SimHealth, DeviceOutcomes) {
    const Date t1{1000}, t2{1010}, t3{1020};
    SimHealth h = SimHealth().applying("U1", "iPhone", Outcome::noAnswer(), t1);
    ASSERT_EQ(h.devices.count("U1"), 1u);
    EXPECT_EQ(h.devices["U1"].misses, 1);
    EXPECT_FALSE(h.downDevice("U1"));
    // Set by hand to show that applying carries the probe's PID over to the next record while it
    // replaces the name.
    h.devices["U1"].probePID = 77;
    h = h.applying("U1", "iPhone 2", Outcome::noAnswer(), t2);
    auto down = h.downDevice("U1");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->since, t2);
    EXPECT_EQ(down->name, "iPhone 2");
    EXPECT_EQ(down->probePID, 77);
    h = h.applying("U1", "iPhone 2", Outcome::noAnswer(), t3);
    EXPECT_EQ(h.downDevice("U1")->since, t2);
    // A command that ended with a failure still answered.
    h = h.applying("U1", "iPhone 2", Outcome::failed("exit 1"), t3);
    EXPECT_FALSE(h.downDevice("U1"));
    EXPECT_EQ(h.devices["U1"].misses, 0);
    EXPECT_FALSE(h.devices["U1"].since);
    EXPECT_EQ(h.devices["U1"].checked, t3);
    EXPECT_EQ(h.state, State::ok);
    EXPECT_FALSE(h.downDevice("nobody"));
}

TEST(SimHealth, BlocksSimulatorsOnlyWhileARecentRecordSaysNotResponding) {
    const Date now{100000};
    SimHealth h;
    h.state = State::notResponding;
    // The limit is 600 s and is exclusive: an age of 599 blocks and 600 does not. A check dated
    // after now has a negative age and counts as recent.
    h.checked = now - 599;
    EXPECT_TRUE(h.blocksSimulators(now));
    h.checked = now - 600;
    EXPECT_FALSE(h.blocksSimulators(now));
    h.checked = now + 30;
    EXPECT_TRUE(h.blocksSimulators(now));
    h.state = State::unavailable;
    h.checked = now;
    EXPECT_FALSE(h.blocksSimulators(now));
}
