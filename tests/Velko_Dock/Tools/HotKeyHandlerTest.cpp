// Hot-key presses reach the one callback on the main thread, in order, whatever thread delivers them.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <thread>

#include "Support/Clock.hpp"
#include "Velko_Dock/Qt/QtScheduler.hpp"
#include "Velko_Dock/Tools/HotKeyHandler.hpp"
#include "sim/DesktopSim.hpp"

namespace {

using namespace platform;

// Follows hot-key presses from the simulated platform through HotKeyHandler to the installed
// callback. A delivery returns its status at once and leaves the callback to a scheduler, so
// nothing is received until that scheduler runs. One test uses the Qt event loop and a second
// thread; the others use a manual queue to choose exactly when the work runs.
constexpr std::uint32_t vmts = fourCharCode("VMTS");

// Counts installations of the pressed handler, passing everything on to the simulated desktop.
class CountingHotKeys : public HotKeys {
public:
    // Keeps only a reference, so the wrapped object must outlive this one.
    explicit CountingHotKeys(HotKeys& inner) : inner_(inner) {}
    std::optional<HotKeyRef> registerHotKey(std::uint32_t k, std::uint32_t m, HotKeyID id) override {
        return inner_.registerHotKey(k, m, id);
    }
    void unregisterHotKey(HotKeyRef ref) override { inner_.unregisterHotKey(ref); }
    void installPressedHandler(PressedHandler h) override {
        ++installs;
        inner_.installPressedHandler(std::move(h));
    }
    int installs = 0;

private:
    HotKeys& inner_;
};

// Runs the Qt event loop until the condition holds (or a generous limit passes).
template <class Condition>
bool processUntil(Condition done) {
    // The limit is 20 seconds, with up to 10 milliseconds of events handled per round, so a press
    // that never arrives fails the test instead of hanging it.
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Asks again after the loop, so a timeout returns false unless the last round met the
    // condition.
    return done();
}

TEST(HotKeyHandlerTest, PressesFromAnotherThreadRunOnTheMainThreadInOrder) {
    SimDesktop sim;
    velko::QtScheduler scheduler;
    velko::HotKeyHandler handler(sim.hotKeys(), scheduler);
    std::vector<std::uint32_t> ids;
    std::vector<bool> onMain;
    handler.installHotKeyHandler([&](std::uint32_t id) {
        ids.push_back(id);
        onMain.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
    });
    // The simulated key presses below need these registrations to map a key and its modifiers to
    // an identifier; the event delivered directly carries its own.
    ASSERT_TRUE(sim.hotKeys().registerHotKey(3, hotKeyModifier::option | hotKeyModifier::command, {vmts, 20}));
    ASSERT_TRUE(sim.hotKeys().registerHotKey(36, hotKeyModifier::control | hotKeyModifier::option, {vmts, 25}));

    std::vector<int> statuses;
    std::thread platformThread([&] {
        statuses.push_back(sim.deliverHotKeyEvent(HotKeyEvent{HotKeyID{vmts, 20}}));
        sim.pressHotKey(3, hotKeyModifier::option | hotKeyModifier::command);
        sim.pressHotKey(36, hotKeyModifier::control | hotKeyModifier::option);
    });
    // Joining first makes it sound to read statuses, which the other thread wrote. It also means
    // all three deliveries are over before the event loop runs, so the empty list shows that they
    // were queued.
    platformThread.join();
    EXPECT_EQ(statuses, std::vector<int>{0});  // handled at once
    EXPECT_TRUE(ids.empty());                  // nothing ran inside the delivery

    ASSERT_TRUE(processUntil([&] { return ids.size() == 3; }));
    // The direct delivery gives the first 20, key 3 the second and key 36 the 25.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{20, 20, 25}));
    EXPECT_EQ(onMain, (std::vector<bool>{true, true, true}));
}

TEST(HotKeyHandlerTest, InstallsOnceAndOnlyTheLatestCallbackReceives) {
    SimDesktop sim;
    CountingHotKeys keys(sim.hotKeys());
    support::ManualScheduler mainQueue;
    velko::HotKeyHandler handler(keys, mainQueue);

    // A press before any callback is stored is dropped.
    EXPECT_EQ(handler.dispatchHotKey(HotKeyEvent{HotKeyID{vmts, 10}}), 0);
    // Runs while no callback is stored, so the press of 10 is used up here and cannot turn up in
    // the list checked at the end.
    mainQueue.runPending();

    std::vector<std::string> got;
    handler.installHotKeyHandler([&](std::uint32_t id) { got.push_back("first " + std::to_string(id)); });
    handler.installHotKeyHandler([&](std::uint32_t id) { got.push_back("second " + std::to_string(id)); });
    // The second call swaps the callback without installing on the platform again.
    EXPECT_EQ(keys.installs, 1);
    EXPECT_TRUE(handler.isInstalled());

    sim.deliverHotKeyEvent(HotKeyEvent{HotKeyID{fourCharCode("XXXX"), 31}});  // any signature counts
    sim.deliverHotKeyEvent(HotKeyEvent{});                                    // unreadable: id 0
    mainQueue.runPending();
    EXPECT_EQ(got, (std::vector<std::string>{"second 31", "second 0"}));
}

TEST(HotKeyHandlerTest, PressesAfterTheHandlerIsGoneAreDropped) {
    SimDesktop sim;
    support::ManualScheduler mainQueue;
    int calls = 0;
    {
        velko::HotKeyHandler handler(sim.hotKeys(), mainQueue);
        handler.installHotKeyHandler([&](std::uint32_t) { ++calls; });
        // Left in the queue on purpose: the handler is destroyed before this work runs, so the
        // queued work must cope with its absence.
        sim.deliverHotKeyEvent(HotKeyEvent{HotKeyID{vmts, 10}});
    }
    // The other order: this press reaches the platform when the handler no longer exists. Neither
    // 10 nor 11 may raise the count.
    sim.deliverHotKeyEvent(HotKeyEvent{HotKeyID{vmts, 11}});
    mainQueue.runPending();
    EXPECT_EQ(calls, 0);
}

}  // namespace
