/*
 * Checks the rules for lending out a machine: decide names the first reason against it or says it
 * is free, mustStop tells whether a loan under way has to end, and both the inputs and the answer
 * go through JSON. The rule tests are tables in which each row changes a fresh set of good inputs,
 * so a row shows the effect of its own change alone.
 */
#include <gtest/gtest.h>

#include "MiratCore/Queue/LendRule.hpp"
#include "Support/Json.hpp"

using namespace mirat;

namespace {

// Everything good for lending; idle long enough for a threshold of 10 minutes.
LendInputs good() {
    // Fields not set here keep their defaults, which must also speak for lending, or the "all
    // good" rows would fail.
    LendInputs in;
    // Exactly the threshold, 10 minutes times 60, so the "all good" row also shows that reaching
    // it is enough.
    in.idleSeconds = 600;
    in.idleThresholdMinutes = 10;
    in.allowed = true;
    return in;
}

}  // namespace

TEST(LendRuleTest, DecideTakesTheFirstRuleThatHolds) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        void (*change)(LendInputs&);
        LendReason reason;
    };
    // The edges are exact: 599.9 idle seconds fall short, 60 seconds locked suffice even with
    // fresh input, and 35 percent cpu passes while 35.1 does not. Rows with two faults fix the
    // order: off before battery, battery before lid.
    const Case cases[] = {
        {"all good", [](LendInputs&) {}, LendReason::free},
        {"idle just short", [](LendInputs& i) { i.idleSeconds = 599.9; }, LendReason::inUse},
        {"locked a minute beats recent input", [](LendInputs& i) { i.screenLocked = true; i.secondsSinceLock = 60; i.idleSeconds = 0; }, LendReason::free},
        {"locked 59 s", [](LendInputs& i) { i.screenLocked = true; i.secondsSinceLock = 59; i.idleSeconds = 30; }, LendReason::inUse},
        {"cpu 35 passes", [](LendInputs& i) { i.otherCPUPercent = 35; }, LendReason::free},
        {"cpu 35.1", [](LendInputs& i) { i.otherCPUPercent = 35.1; }, LendReason::busy},
        {"off wins over battery", [](LendInputs& i) { i.allowed = false; i.onAC = false; }, LendReason::off},
        {"battery wins over lid", [](LendInputs& i) { i.onAC = false; i.lidOpen = false; }, LendReason::onBattery},
        {"lid", [](LendInputs& i) { i.lidOpen = false; }, LendReason::lidClosed},
        {"call", [](LendInputs& i) { i.displayAssertion = true; }, LendReason::call},
        {"fair is hot", [](LendInputs& i) { i.thermal = Thermal::fair; }, LendReason::hot},
        {"memory warning", [](LendInputs& i) { i.memoryPressure = MemoryPressureLevel::warning; }, LendReason::memory},
        {"own work", [](LendInputs& i) { i.ownQueueBusy = true; }, LendReason::ownWork},
        {"threshold 0 never in use", [](LendInputs& i) { i.idleThresholdMinutes = 0; i.idleSeconds = 0; }, LendReason::free},
    };
    for (const auto& c : cases) {
        LendInputs in = good();
        c.change(in);
        auto s = LendRule::decide(in);
        EXPECT_EQ(s.reason, c.reason) << c.name;
        // The flag must agree with the reason: true for the reason free and false for the others.
        EXPECT_EQ(s.free, c.reason == LendReason::free) << c.name;
    }
}

TEST(LendRuleTest, StopTestIsMilderThanTheDecision) {
    struct Case {
        const char* name;
        void (*change)(LendInputs&);
        bool stops;
    };
    // Fair heat, a memory warning, a busy cpu or a withdrawn permission keep a new loan from
    // starting but do not end a running one. Thirty idle seconds mean that someone is back, unless
    // the screen is locked.
    const Case cases[] = {
        {"all good", [](LendInputs&) {}, false},
        {"fair", [](LendInputs& i) { i.thermal = Thermal::fair; }, false},
        {"serious", [](LendInputs& i) { i.thermal = Thermal::serious; }, true},
        {"memory warning", [](LendInputs& i) { i.memoryPressure = MemoryPressureLevel::warning; }, false},
        {"memory critical", [](LendInputs& i) { i.memoryPressure = MemoryPressureLevel::critical; }, true},
        {"busy cpu, not allowed", [](LendInputs& i) { i.otherCPUPercent = 90; i.allowed = false; }, false},
        {"idle 30 locked", [](LendInputs& i) { i.idleSeconds = 30; i.screenLocked = true; }, false},
        {"idle 30 unlocked", [](LendInputs& i) { i.idleSeconds = 30; }, true},
        {"battery", [](LendInputs& i) { i.onAC = false; }, true},
        {"lid", [](LendInputs& i) { i.lidOpen = false; }, true},
        {"call", [](LendInputs& i) { i.displayAssertion = true; }, true},
        {"own work", [](LendInputs& i) { i.ownQueueBusy = true; }, true},
    };
    for (const auto& c : cases) {
        LendInputs in = good();
        c.change(in);
        EXPECT_EQ(LendRule::mustStop(in), c.stops) << c.name;
    }
}

TEST(LendRuleTest, RecordsRoundTripAndRefuseUnknownTexts) {
    LendInputs in = good();
    in.thermal = Thermal::serious;
    in.memoryPressure = MemoryPressureLevel::warning;
    EXPECT_EQ(support::json::decode<LendInputs>(*support::json::encodeValue(in)), in);
    LendState st{false, LendReason::onBattery};
    auto text = *support::json::encodeValue(st);
    // Compares the exact text, so renaming a key or a reason, or changing the key order, fails
    // here.
    EXPECT_EQ(text, R"({"free":false,"reason":"onBattery"})");
    EXPECT_EQ(support::json::decode<LendState>(text), st);

    nlohmann::json j = in;
    for (const char* key : {"thermal", "memoryPressure"}) {
        // Each round spoils one key in a fresh copy; "hot" is not a value of either field, and
        // decoding must refuse it instead of falling back to a default.
        auto bad = j;
        bad[key] = "hot";
        EXPECT_FALSE(support::json::tryDecode<LendInputs>(bad.dump())) << key;
    }
    auto missing = j;
    missing.erase("allowed");
    EXPECT_FALSE(support::json::tryDecode<LendInputs>(missing.dump()));
    // The reason texts are case-sensitive, and a missing key is refused just like an unknown text.
    EXPECT_FALSE(support::json::tryDecode<LendState>(R"({"free":true,"reason":"Free"})"));
    EXPECT_FALSE(support::json::tryDecode<LendState>(R"({"reason":"free"})"));

    EXPECT_EQ(thermalFromRaw("critical"), Thermal::critical);
    EXPECT_FALSE(memoryPressureFromRaw("Normal"));
    // Counting from 0, nine entries come before free, as many as the table for decide has reasons
    // against lending.
    EXPECT_EQ(rawValue(allLendReasons()[9]), "free");
}
