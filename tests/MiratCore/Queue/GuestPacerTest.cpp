/*
 * Drives a GuestPacer through step with made-up machine inputs, a memory footprint in bytes and an
 * explicit time, then compares the returned actions and the mode and counters left behind. Nothing
 * sleeps: time passes only because a test hands in T plus some seconds. The pacer carries its
 * mode, pause counts and heat spans from one step to the next, so the order of steps inside a
 * block matters, and a new scenario starts with a new pacer. An empty action list does not mean an
 * unchanged pacer, since a pause can change its reason silently.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "MiratCore/Queue/GuestPacer.hpp"
#include "Support/Json.hpp"

using namespace mirat;
using Action = GuestPacer::Action;
using Reason = GuestPacer::PauseReason;

namespace {

const support::Date T = support::Date::fromSecondsSince1970(1'800'000'000);

// Owner away (locked, idle), everything else good.
LendInputs away(Thermal thermal = Thermal::nominal) {
    LendInputs in;
    in.idleSeconds = 600;
    in.screenLocked = true;
    in.thermal = thermal;
    return in;
}

// The screen lock keeps its default here, so the idle time alone decides whether the owner counts
// as being at the Mac.
LendInputs present(double idle) {
    LendInputs in;
    in.idleSeconds = idle;
    return in;
}

LendInputs idleUnlocked(double idle, Thermal thermal = Thermal::nominal) {
    LendInputs in = present(idle);
    in.thermal = thermal;
    return in;
}

std::vector<Action> none() { return {}; }
std::vector<Action> pause(Reason r) { return {GuestPacer::Pause{r}}; }
std::vector<Action> giveBack(std::string text) { return {GuestPacer::GiveBack{std::move(text)}}; }
std::vector<Action> resume() { return {GuestPacer::Resume{}}; }

// std::get throws when the pacer is running, so a test that wrongly expects a pause fails here
// instead of comparing a made-up value.
GuestPacer::Paused pausedMode(const GuestPacer& p) { return std::get<GuestPacer::Paused>(p.mode); }

}  // namespace

TEST(GuestPacerTest, RunningPacerPausesForTheOwnerOrHeat) {
    GuestPacer p;
    EXPECT_EQ(p.step(present(5), 0, T), pause(Reason::owner));
    // The pause is dated back to the last input: 5 s idle at T gives T - 5.
    EXPECT_EQ(pausedMode(p).since, T - 5);
    EXPECT_EQ(p.ownerPauses, 1);

    GuestPacer locked;
    // The locked screen outweighs recent input: the job runs on although 59.9 s of idle is short
    // of the minute that ends an owner pause.
    auto in = present(59.9);
    in.screenLocked = true;
    EXPECT_EQ(locked.step(in, 0, T), none());

    GuestPacer spent;
    // Three owner pauses are already used up, so the next return of the owner gives the job back
    // without entering a pause.
    spent.ownerPauses = 3;
    EXPECT_EQ(spent.step(present(0), 0, T), giveBack("the owner is back"));
    EXPECT_FALSE(spent.isPaused());

    GuestPacer warm;
    EXPECT_EQ(warm.step(away(Thermal::fair), 0, T), none());
    EXPECT_EQ(warm.step(away(Thermal::serious), 0, T), pause(Reason::heat));
    EXPECT_EQ(warm.heatPauseCount, 1);
    // Critical heat skips the pause that serious heat gets.
    GuestPacer critical;
    EXPECT_EQ(critical.step(away(Thermal::critical), 0, T), giveBack("too hot"));

    // A hot Mac with its owner at it gets an owner pause.
    GuestPacer both;
    EXPECT_EQ(both.step(idleUnlocked(1, Thermal::serious), 0, T), pause(Reason::owner));
}

// Each case starts in an owner pause and then gets away inputs, which on their own would resume
// the job. The stop reason has to win over that resume and must leave the pause in place.
TEST(GuestPacerTest, StopReasonsComeFirstAndKeepTheMode) {
    struct Case {
        void (*change)(LendInputs&);
        const char* text;
    };
    // The first row breaks two conditions at once, which fixes the order: the lid is reported
    // before the battery.
    const Case cases[] = {
        {[](LendInputs& i) { i.lidOpen = false; i.onAC = false; }, "the lid was closed"},
        {[](LendInputs& i) { i.onAC = false; }, "on battery"},
        {[](LendInputs& i) { i.displayAssertion = true; }, "a call or a video"},
        {[](LendInputs& i) { i.memoryPressure = MemoryPressureLevel::critical; }, "memory critical"},
        {[](LendInputs& i) { i.ownQueueBusy = true; }, "this Mac's own AI work"},
        {[](LendInputs& i) { i.thermal = Thermal::critical; }, "too hot"},
    };
    for (const auto& c : cases) {
        GuestPacer p;
        p.step(present(0), 0, T);
        auto in = away();
        c.change(in);
        EXPECT_EQ(p.step(in, 0, T + 1), giveBack(c.text));
        EXPECT_EQ(pausedMode(p).reason, Reason::owner) << c.text;
    }
}

TEST(GuestPacerTest, OwnerPauseEndsByQuietTouchOrGrace) {
    {  // Owner keeps working: 10 s of activity is a short touch, 16 s is not.
        GuestPacer p;
        p.step(present(0), 0, T);
        // Activity runs from the start of the pause to the last input, so idle 0 at T + 10 means
        // 10 s of it.
        EXPECT_EQ(p.step(present(0), 0, T + 10), none());
        EXPECT_EQ(p.step(present(0), 0, T + 16), giveBack("the owner is back"));
    }
    {  // Owner stops at T+5: a minute of quiet resumes the job.
        GuestPacer p;
        p.step(present(0), 0, T);
        // 59 s idle at T + 64 puts the last input at T + 5: a short touch, but one second short of
        // the quiet needed.
        EXPECT_EQ(p.step(idleUnlocked(59), 0, T + 64), none());
        EXPECT_EQ(p.step(idleUnlocked(60), 0, T + 65), resume());
        EXPECT_FALSE(p.isPaused());
        // The whole pause counts as paused time, including the quiet minute at its end.
        EXPECT_DOUBLE_EQ(p.pausedDone, 65);
    }
    {  // A long quietToResume lets ownerGrace give the job back.
        GuestPacer::Limits limits;
        // With 120 s idle at T + 130 the last input was at T + 10, still a short touch, and the
        // quiet is below 200 s. Only the grace period is left to end this pause.
        limits.quietToResume = 200;
        GuestPacer p(limits);
        p.step(present(0), 0, T);
        EXPECT_EQ(p.step(idleUnlocked(120), 0, T + 130), giveBack("the owner is back"));
        GuestPacer d;
        d.step(present(0), 0, T);
        EXPECT_EQ(d.step(idleUnlocked(60), 0, T + 70), resume());
    }
    {  // Locking ends the pause at once; while hot it becomes a heat pause.
        GuestPacer p;
        p.step(present(0), 0, T);
        // Idle is just 3 s, so it is the lock and not the quiet that ends the owner pause.
        auto in = present(3);
        in.screenLocked = true;
        in.thermal = Thermal::serious;
        // No action comes back because the job is already stopped; only the reason for it changes.
        EXPECT_EQ(p.step(in, 0, T + 40), none());
        // The heat pause starts where the owner pause ended, and those first 40 s move to
        // pausedDone, so no second is counted twice.
        EXPECT_EQ(pausedMode(p), (GuestPacer::Paused{Reason::heat, T + 40}));
        EXPECT_EQ(p.heatPauseCount, 1);
        EXPECT_DOUBLE_EQ(p.pausedDone, 40);
        in.thermal = Thermal::fair;
        GuestPacer q;
        q.step(present(0), 0, T);
        EXPECT_EQ(q.step(in, 0, T + 40), resume());
    }
}

TEST(GuestPacerTest, HeatPauseEndsWhenCoolOrTooLong) {
    {
        GuestPacer p;
        p.step(away(Thermal::serious), 0, T);
        // At fair heat 100 s is too soon and 180 s is enough, while the nominal case below resumes
        // after 30 s.
        EXPECT_EQ(p.step(away(Thermal::fair), 0, T + 100), none());
        EXPECT_EQ(p.step(away(Thermal::fair), 0, T + 180), resume());
        EXPECT_EQ(p.heatPauses, (std::vector<GuestPacer::Span>{{T, T + 180}}));
    }
    {
        GuestPacer p;
        p.step(away(Thermal::serious), 0, T);
        EXPECT_EQ(p.step(away(Thermal::nominal), 0, T + 30), resume());
    }
    // The length limit is checked before cooling: at 600 s the job goes back even if the Mac is
    // nominal at that moment. The text shows 600 / 60 = 10 min.
    for (Thermal t : {Thermal::serious, Thermal::nominal}) {
        GuestPacer p;
        p.step(away(Thermal::serious), 0, T);
        EXPECT_EQ(p.step(away(t), 0, T + 600), giveBack("too hot for 10 min"));
        EXPECT_TRUE(p.isPaused());
    }
    {  // The owner coming back turns a heat pause into an owner pause.
        GuestPacer p;
        p.step(away(Thermal::serious), 0, T);
        EXPECT_EQ(p.step(idleUnlocked(2, Thermal::serious), 0, T + 50), none());
        // The new pause starts at the owner's last input, T + 50 - 2 = T + 48, and the heat span
        // before it is closed and recorded.
        EXPECT_EQ(pausedMode(p), (GuestPacer::Paused{Reason::owner, T + 48}));
        EXPECT_EQ(p.ownerPauses, 1);
        EXPECT_EQ(p.heatPauses.size(), 1u);
        EXPECT_EQ(p.pauses(), 2);
    }
}

TEST(GuestPacerTest, HeatShareOverTheWindow) {
    // Heat pauses are added up over the window: 500 + 450 = 950 s gives the job back, 500 + 400 =
    // 900 s still resumes.
    for (auto [second, want] : {std::pair{450.0, giveBack("too hot too often")}, std::pair{400.0, resume()}}) {
        GuestPacer p;
        p.step(away(Thermal::serious), 0, T);
        ASSERT_EQ(p.step(away(), 0, T + 500), resume());
        p.step(away(Thermal::serious), 0, T + 600);
        EXPECT_EQ(p.step(away(), 0, T + 600 + second), want);
        // Both outcomes leave the pacer running, unlike the ten-minute limit, because the pause
        // has ended before the share is judged.
        EXPECT_FALSE(p.isPaused());
    }
    // A span reaching into the window counts only its inside (100 s here); one that ended more than
    // the window ago is forgotten.
    for (auto [length, want] : {std::pair{400.0, resume()}, std::pair{401.0, giveBack("too hot too often")}}) {
        GuestPacer p;
        const auto now = T + 5000;
        p.heatPauses = {{now - 3000, now - 1801}, {now - 2000, now - 1700}, {now - 1400, now - 1000}};
        p.step(away(Thermal::serious), 0, now - length);
        EXPECT_EQ(p.step(away(), 0, now), want) << length;
        // Two old spans stay and the pause just ended is added. The one reaching into the window
        // keeps its real start; only the sum is cut to the window.
        EXPECT_EQ(p.heatPauses.size(), 3u);
        EXPECT_EQ(p.heatPauses.front().start, now - 2000);
    }
}

TEST(GuestPacerTest, PausedJobsGiveBackForMemory) {
    GuestPacer p;
    p.step(present(0), 0, T);
    const std::uint64_t gib = std::uint64_t{1} << 30;
    // Exactly 4 GiB is still allowed; the limit has to be exceeded. The 5 GiB below reads as 5 *
    // 1024 = 5120 MB.
    EXPECT_EQ(p.step(present(0), 4 * gib, T + 1), none());
    EXPECT_EQ(p.step(present(0), 5 * gib, T + 2), giveBack("the paused job holds 5120 MB"));
    auto warning = present(0);
    warning.memoryPressure = MemoryPressureLevel::warning;
    EXPECT_EQ(p.step(warning, 0, T + 3), giveBack("memory pressure while paused"));
    GuestPacer running;
    // The same warning with the owner away leaves a running job alone, so this pressure level
    // counts only during a pause.
    warning.idleSeconds = 600;
    warning.screenLocked = true;
    EXPECT_EQ(running.step(warning, 0, T), none());
}

TEST(GuestPacerTest, PausedTimeAndClockGoingBack) {
    GuestPacer p;
    p.pausedDone = 100;
    EXPECT_DOUBLE_EQ(p.pausedTime(T), 100);
    p.mode = GuestPacer::Paused{Reason::owner, T - 30};
    EXPECT_DOUBLE_EQ(p.pausedTime(T), 130);
    // This end lies 30 s before the start of the pause. It adds 0 rather than -30, so the total
    // stays at 100.
    p.endPause(T - 60);
    EXPECT_DOUBLE_EQ(p.pausedDone, 100);
    EXPECT_FALSE(p.isPaused());
    EXPECT_FALSE(p.pauseReason());
}

TEST(GuestPacerTest, JsonForm) {
    // These steps leave one finished heat span, 60 s of paused time and an open owner pause, so
    // the round trip covers more than default values.
    GuestPacer p;
    p.step(away(Thermal::serious), 0, T);
    p.step(away(), 0, T + 60);
    p.step(present(4), 0, T + 100);
    const auto text = *support::json::encodeValue(p);
    EXPECT_EQ(support::json::decode<GuestPacer>(text), p);
    auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["mode"]["paused"]["_0"], "owner");
    EXPECT_EQ(j["limits"]["pausedBytes"], 4294967296u);

    // A mode is an object with one key that names it. Two known keys are ambiguous and must be
    // refused, with this exact message.
    auto both = j;
    both["mode"]["running"] = nlohmann::json::object();
    try {
        (void)support::json::decode<GuestPacer>(both.dump());
        ADD_FAILURE() << "decoded both modes";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
    }
    // Unknown keys are ignored, both beside the mode and inside it, and do not count as a second
    // mode.
    auto running = nlohmann::json::parse(R"({"running":{"x":1},"other":2})");
    EXPECT_TRUE(std::holds_alternative<GuestPacer::Running>(running.get<GuestPacer::Mode>()));
    for (const char* bad : {R"({"running":1})", R"({})", R"({"paused":{"_0":"cold","since":"2026-01-01T00:00:00Z"}})"})
        EXPECT_FALSE(support::json::tryDecode<GuestPacer::Mode>(bad)) << bad;
    // A missing field is an error and is not filled with its default.
    auto missing = j;
    missing.erase("pausedDone");
    EXPECT_FALSE(support::json::tryDecode<GuestPacer>(missing.dump()));
}

TEST(GuestPacerTest, OddLimitsDoNotBreakTheText) {
    GuestPacer::Limits limits;
    // The limit ends up in a text as whole minutes, and converting a double outside the integer
    // range is undefined in C++, so extreme values must be caught first.
    limits.longestCool = 1e300;
    limits.coolAtLeast = 1e300;
    GuestPacer p(limits);
    p.step(away(Thermal::serious), 0, T);
    EXPECT_EQ(p.step(away(Thermal::serious), 0, T + 10), none());
    // Comparisons with NaN are false, so this limit is never reached.
    limits.longestCool = NAN;
    GuestPacer q(limits);
    q.step(away(Thermal::serious), 0, T);
    EXPECT_EQ(q.step(away(Thermal::serious), 0, T + 10), none());
    // Any pause is longer than this limit, and its minutes are held at the smallest 64-bit
    // integer.
    limits.longestCool = -1e300;
    GuestPacer r(limits);
    r.step(away(Thermal::serious), 0, T);
    EXPECT_EQ(r.step(away(Thermal::serious), 0, T + 10), giveBack("too hot for -9223372036854775808 min"));
}
