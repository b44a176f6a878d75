// The window-manager watch as the connection drives it, on a clock of the test's own: window managers
// there at the opening, coming later, restarting with the same window id, stopped, without what the tools
// need, without EWMH, taking over from each other, and binding their keys late.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "linux/WindowManagerWatch.hpp"

namespace {

using platform::WindowManagerWatch;
using State = WindowManagerWatch::State;
using Notice = WindowManagerWatch::Notice;
using Reading = WindowManagerWatch::Reading;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint32_t openbox = 0x60020b, newcomer = 0xa00001;

Reading usable(std::uint32_t window) { return Reading{window, {}, true, false}; }

class WindowManagerWatchTest : public ::testing::Test {
protected:
    WindowManagerWatch::Time now = WindowManagerWatch::Time{} + seconds(1000);
    std::optional<WindowManagerWatch> watch;

    WindowManagerWatch& open(bool keyGrabsSeen = true) {
        watch.emplace(now, keyGrabsSeen);
        return *watch;
    }
    void pass(WindowManagerWatch::Duration d) { now += d; }
    // A probe due now is sent and, with `answer`, passed on at once.
    std::optional<std::int16_t> probe(bool answer = true) {
        const auto x = watch->probeDue(now);
        if (x && answer) watch->probeConfigured(*x, now);
        return x;
    }
    // The time until the keys may be taken, as the watch's wake-ups come.
    std::optional<WindowManagerWatch::Duration> untilKeys() {
        const auto from = now;
        for (int i = 0; i < 100 && !watch->keysAllowed(now); ++i) {
            const auto wake = watch->nextWake(now);
            if (!wake) return std::nullopt;
            now = std::max(now, *wake);
        }
        return now - from;
    }
};

// One that runs when the application starts: the opening waits a moment for its first answer, and its keys
// are its own already; the opening's findings are the opener's to tell.
TEST_F(WindowManagerWatchTest, OneThereAtTheOpeningStartsAtItsFirstAnswerAndLeavesTheKeysAtOnce) {
    open();
    watch->read(usable(openbox), now);
    EXPECT_EQ(watch->state(), State::probing);
    EXPECT_EQ(watch->openingWaits(), now + milliseconds(500));
    EXPECT_FALSE(watch->answers());
    pass(milliseconds(3));
    ASSERT_TRUE(probe());
    EXPECT_TRUE(watch->answers());
    EXPECT_TRUE(watch->keysAllowed(now));
    EXPECT_EQ(watch->openingWaits(), std::nullopt);
    EXPECT_EQ(watch->nextWake(now), std::nullopt) << "nothing to wake for";
    pass(seconds(1));
    watch->keyGrab(now);
    EXPECT_TRUE(watch->keysAllowed(now)) << "a key grabbed later is that client's own business";

    // Seen binding keys still as the application starts (at login): the keys wait for it.
    open();
    watch->read(usable(openbox), now);
    watch->keyGrab(now);
    probe();
    EXPECT_TRUE(watch->answers());
    EXPECT_EQ(untilKeys(), milliseconds(1500));
}

// Started after the application, or again under it: it answers at once, and the keys wait until no key
// has been grabbed for a while, longer while it has grabbed none; where grabs cannot be seen, a fixed while.
TEST_F(WindowManagerWatchTest, OneThatComesLaterKeepsTheKeysItBindsAfterItAnswers) {
    const struct {
        const char* name;
        bool grabsSeen;
        std::vector<int> grabsAfterAnswerMs;  // key grabs by the window manager
        milliseconds keysAfter;
    } cases[] = {
        {"grabs before it answers (openbox)", true, {-40, -2}, milliseconds(1500)},
        {"grabs in its first turns (mutter)", true, {5, 50}, milliseconds(1550)},
        {"binds from a script, seconds later (herbstluftwm)", true, {3000, 3400, 4100}, milliseconds(5600)},
        {"grabs nothing", true, {}, milliseconds(6000)},
        {"grabs not seen", false, {}, milliseconds(2000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.grabsSeen);
        watch->read(Reading{}, now);
        pass(seconds(5));
        for (int at : c.grabsAfterAnswerMs)
            if (at < 0) watch->keyGrab(now + milliseconds(at));
        watch->read(usable(openbox), now);
        EXPECT_EQ(watch->state(), State::probing);
        EXPECT_EQ(watch->openingWaits(), std::nullopt) << "nothing waits for one that comes later";
        ASSERT_TRUE(probe());
        EXPECT_TRUE(watch->answers());
        const auto answered = now;
        for (int at : c.grabsAfterAnswerMs) {
            if (at < 0) continue;
            now = answered + milliseconds(at);
            EXPECT_FALSE(watch->keysAllowed(now)) << "keys taken before its grab at " << at;
            watch->keyGrab(now);
        }
        now = answered;
        ASSERT_TRUE(untilKeys());
        EXPECT_EQ(now - answered, c.keysAfter);
    }
}

// A window manager that goes and comes again with the same window id (openbox --restart, or killed and
// started anew in the same client slot): it has gone, its successor is new, and the keys wait for it.
TEST_F(WindowManagerWatchTest, ARestartWithTheSameWindowIdIsAnotherWindowManager) {
    for (const bool destroyFirst : {true, false}) {
        SCOPED_TRACE(destroyFirst ? "told it went before reading its successor" : "read its successor first");
        open();
        watch->read(usable(openbox), now);
        probe();
        ASSERT_TRUE(watch->keysAllowed(now));
        pass(seconds(60));
        // A read that falls after the successor made its window but before the news of the first one's end
        // finds nothing new; the news that follows ends it all the same.
        if (!destroyFirst) watch->read(usable(openbox), now);
        watch->destroyed(openbox, now);
        EXPECT_EQ(watch->state(), State::gone);
        EXPECT_FALSE(watch->answers());
        EXPECT_FALSE(watch->keysAllowed(now));
        pass(milliseconds(30));
        watch->read(usable(openbox), now);
        EXPECT_EQ(watch->state(), State::probing);
        EXPECT_FALSE(watch->answers()) << "taken for the one that went";
        pass(milliseconds(20));
        watch->keyGrab(now);
        ASSERT_TRUE(probe());
        EXPECT_EQ(untilKeys(), milliseconds(1500));
    }
}

// A window manager that is there but does not pass the probe on (stopped): the probes come less and less
// often, then no more, which is told once; its late answer still starts it.
TEST_F(WindowManagerWatchTest, ProbesThatGoUnansweredBackOffStopAndAreToldOnce) {
    open();
    watch->read(usable(openbox), now);
    const auto opened = now;
    std::vector<long> sent;
    std::optional<std::int16_t> last;
    for (int wakes = 0; wakes < 100; ++wakes) {
        const auto wake = watch->nextWake(now);
        if (!wake) break;
        now = std::max(now, *wake);
        if (auto x = watch->probeDue(now)) {
            last = x;
            sent.push_back(std::chrono::duration_cast<milliseconds>(now - opened).count());
        }
    }
    EXPECT_EQ(sent, (std::vector<long>{0, 250, 750, 1750, 3750, 7750, 11750, 15750, 19750}));
    EXPECT_EQ(watch->nextWake(now), std::nullopt);
    EXPECT_EQ(watch->takeNotices(now), (std::vector<Notice>{{Notice::notAnswering, {}}}));
    EXPECT_FALSE(watch->answers());
    // Its root changing meanwhile starts no new round of probes, nor a second notice.
    watch->read(usable(openbox), now);
    EXPECT_EQ(watch->nextWake(now), std::nullopt);
    EXPECT_TRUE(watch->takeNotices(now).empty());
    // An earlier probe's answer is not the last one's.
    watch->probeConfigured(static_cast<std::int16_t>(*last + 1), now);
    EXPECT_FALSE(watch->answers());
    pass(seconds(300));
    watch->probeConfigured(*last, now);
    EXPECT_TRUE(watch->answers());
    EXPECT_TRUE(watch->keysAllowed(now));
}

// Nothing is probed while nothing redirects (the server itself would pass the probe on); a window manager
// that lacks what the tools need, or that names itself nowhere (twm), is told once, unless the opening
// found it, which says so itself.
TEST_F(WindowManagerWatchTest, WhatCannotBeWorkedWithIsNeverProbedAndIsToldOnce) {
    open();
    watch->read(Reading{}, now);
    EXPECT_EQ(watch->refusal(), "");
    watch->read(Reading{openbox, {}, false, false}, now);
    EXPECT_EQ(watch->state(), State::arriving);
    EXPECT_TRUE(watch->awaitsRedirect());
    EXPECT_FALSE(watch->probeDue(now));
    watch->read(usable(openbox), now);
    EXPECT_FALSE(watch->awaitsRedirect());
    EXPECT_TRUE(probe());

    const struct {
        const char* name;
        Reading reading;
        Notice notice;
    } cases[] = {
        {"no client list", Reading{openbox, "_NET_CLIENT_LIST", true, false}, {Notice::refused, "_NET_CLIENT_LIST"}},
        {"no EWMH (twm)", Reading{0, {}, true, false}, {Notice::withoutEwmh, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        watch->read(c.reading, now);
        EXPECT_FALSE(watch->answers());
        EXPECT_EQ(watch->refusal(), c.notice.kind == Notice::withoutEwmh ? "_NET_SUPPORTING_WM_CHECK" : c.notice.refusal);
        EXPECT_TRUE(watch->takeNotices(now).empty()) << "the opening's";
        EXPECT_EQ(watch->nextWake(now), std::nullopt);
        watch->read(Reading{}, now);
        for (int again = 0; again < 3; ++again) {
            watch->read(c.reading, now);
            // One that redirects may name itself a moment later: what it is, is known after a while.
            if (const auto wake = watch->nextWake(now)) now = *wake;
        }
        EXPECT_EQ(watch->takeNotices(now), std::vector<Notice>{c.notice});
        EXPECT_TRUE(watch->takeNotices(now + seconds(60)).empty());
        EXPECT_FALSE(watch->probeDue(now));
    }

    // Redirecting first, named a moment later and announcing what it does after that, as a window manager
    // starts: nothing to tell.
    open();
    watch->read(Reading{}, now);
    watch->read(Reading{0, {}, true, false}, now);
    pass(milliseconds(300));
    watch->read(Reading{openbox, "_NET_SUPPORTED", true, false}, now);
    pass(milliseconds(300));
    watch->read(usable(openbox), now);
    EXPECT_TRUE(watch->takeNotices(now + seconds(60)).empty());
}

// Another window manager takes over (--replace): none answers while both are there; a newcomer that gives
// up leaves the one there was as it was, and one that stays is new and probed.
TEST_F(WindowManagerWatchTest, WhileAnotherTakesOverNoneAnswers) {
    open();
    watch->read(usable(openbox), now);
    probe();
    pass(seconds(10));
    watch->takingOver(newcomer, now);
    EXPECT_EQ(watch->takeover(), std::make_pair(openbox, newcomer));
    EXPECT_FALSE(watch->answers());
    EXPECT_FALSE(watch->keysAllowed(now));
    watch->read(Reading{openbox, {}, true, true}, now);
    EXPECT_FALSE(watch->answers());
    // It gave up.
    watch->destroyed(newcomer, now);
    watch->read(usable(openbox), now);
    EXPECT_EQ(watch->takeover(), std::nullopt);
    EXPECT_TRUE(watch->answers());
    EXPECT_FALSE(watch->probeDue(now));

    watch->takingOver(newcomer, now);
    watch->read(Reading{openbox, {}, true, true}, now);
    watch->destroyed(openbox, now);
    watch->read(usable(newcomer), now);
    EXPECT_EQ(watch->state(), State::probing);
    ASSERT_TRUE(probe());
    EXPECT_TRUE(watch->answers());
    EXPECT_FALSE(watch->keysAllowed(now)) << "a newcomer binds its keys first";
}

}  // namespace
