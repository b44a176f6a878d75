#pragma once
// Whether a window manager answers on an X11 display, and when the window tools may take their keys
// there. A small state machine: the connection feeds it what it reads of the root and what it hears
// (the window manager's window destroyed, another one taking over, the probe passed on, another client's
// key grab), each with the time; it sends nothing itself, and says when to probe, when to look again and
// what to tell. Kept apart from the connection so that every road through it is tested without a server.
//
//   none ──named──▶ arriving ──redirects, announces what the tools need──▶ probing ──passes the probe on──▶ started
//                      ▲                                                                                    │
//   gone ◀── its window destroyed, none named, another one taking over ◀───────────────────────────────────┘
//
// A window manager counts as started once it passes on a configure request of the connection's probe
// window, which it does from its event loop, after its start. One that was there when the connection
// opened has most likely run for long: one answer will do, and its keys are left to it as they are. One
// that comes later (started after the application, or again under it: killed and started anew, or
// restarting itself, when the server may give it the very window id its predecessor had) may bind its
// keys from its event loop or from a script it starts, seconds after it answers (herbstluftwm): the
// tools' keys wait until no client has grabbed or released a key for a while, where the server lets
// such requests be seen (RECORD), and a while longer for a window manager that has grabbed none yet.
// Probes that go unanswered (a window manager stopped, or one that never passes them on) are sent
// again less and less often, then no more: it is said once, and a late answer still starts it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class WindowManagerWatch {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;
    using Duration = Clock::duration;

    enum class State { none, arriving, probing, started, gone };

    // What one read of the root says of the window manager.
    struct Reading {
        // The window it names itself by (its check window, else its WM_S<n> selection's); 0: none.
        std::uint32_t window = 0;
        // What the tools cannot work without that it does not announce; empty when it announces it all.
        std::string refusal;
        // Whether a client redirects the root's children: a window manager runs, EWMH or not.
        bool redirected = false;
        // Another one takes over from it and both are still there (ICCCM's MANAGER message told).
        bool replacing = false;
    };

    struct Timing {
        Duration probeInterval = std::chrono::milliseconds(250);
        Duration probeIntervalLimit = std::chrono::seconds(4);  // each unanswered probe doubles it, up to this
        Duration giveUpAfter = std::chrono::seconds(20);        // then none is sent any more
        Duration openWait = std::chrono::milliseconds(500);     // what the opening waits for a first answer
        // Without a key grab by another client for this long, a window manager that came has bound its keys.
        Duration keysQuiet = std::chrono::milliseconds(1500);
        // A window manager that came and has grabbed no key yet is given this long after it answered.
        Duration firstGrabWait = std::chrono::seconds(6);
        // Where key grabs cannot be seen, the keys wait this long after the answer.
        Duration blindSettle = std::chrono::seconds(2);
        // However busy other clients are with their keys, the keys wait no longer than this after the answer.
        Duration keysLimit = std::chrono::seconds(15);
        // A window manager that redirects but has named itself nowhere for this long has no EWMH, and one
        // that has lacked what the tools need for this long lacks it (one that has just started may redirect
        // first, and name itself and announce what it does a moment later).
        Duration namingGrace = std::chrono::seconds(2);
    };

    // What is to be told, once each.
    struct Notice {
        enum Kind {
            notAnswering,  // probes went unanswered until given up
            refused,       // it names itself but lacks what the tools need (`refusal`)
            withoutEwmh,   // a window manager redirects, but names itself nowhere
        };
        Kind kind;
        std::string refusal;
        bool operator==(const Notice&) const = default;
    };

    // `now`: when the connection opened. `keyGrabsSeen`: whether other clients' key grabs are seen.
    WindowManagerWatch(Time now, bool keyGrabsSeen);
    WindowManagerWatch(Time now, bool keyGrabsSeen, Timing timing);

    // --- Inputs ---
    // After every read of the root. The first one is the opening's.
    void read(const Reading& reading, Time now);
    // A window the connection watches was destroyed: the window manager's named one, or one of two that
    // take turns. A window manager that restarts goes so, whatever id its successor gets.
    void destroyed(std::uint32_t window, Time now);
    // Another client took the screen's WM_S<n> selection (the MANAGER message), with `owner` as its window.
    void takingOver(std::uint32_t owner, Time now);
    // A configure of the probe window, at `x`.
    void probeConfigured(std::int16_t x, Time now);
    // Another client grabbed or released a key.
    void keyGrab(Time now);

    // --- Outputs ---
    State state() const { return state_; }
    // Whether the tools may work on its windows.
    bool answers() const { return state_ == State::started; }
    // Whether the tools may take their keys now. Once they may, they may until the window manager goes:
    // a key another client grabs later is its own business.
    bool keysAllowed(Time now);
    // Its window while it is there (also while it arrives); 0 without one.
    std::uint32_t window() const { return window_; }
    // The two windows of a takeover to look for, while one is under way: the one there was, the newcomer.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> takeover() const;
    // Whether the root is to be read again at its next property change: nothing redirects yet.
    bool awaitsRedirect() const { return state_ == State::arriving && !redirected_; }
    // The probe's x to send now, when one is due (what is expected is kept before it goes, so that its
    // answer cannot come first); the root is read just before, so that the probe goes only to one that
    // redirects.
    std::optional<std::int16_t> probeDue(Time now);
    bool probeDueAt(Time now) const;
    // When to look again (a probe, giving up, the keys), if ever.
    std::optional<Time> nextWake(Time now) const;
    // Until when the opening waits for a first answer of one that was there; nothing once it has one.
    std::optional<Time> openingWaits() const;
    // What the one there lacks that the tools need ("_NET_SUPPORTING_WM_CHECK" for one that redirects
    // but names itself nowhere); empty when it lacks nothing, or when none runs.
    std::string refusal() const;
    // What to tell now; each once. Nothing of what the opening's read found: the opener says that itself.
    std::vector<Notice> takeNotices(Time now);

private:
    void arrive(std::uint32_t window, bool fresh, Time now);
    void leave(State to, Time now);
    std::optional<Time> keysAt() const;

    Timing timing_;
    bool keyGrabsSeen_;
    State state_ = State::none;
    std::uint32_t window_ = 0;
    std::uint32_t started_ = 0;         // the window of the one that started, until it goes
    bool fresh_ = false;                // it came while the connection ran
    bool opening_ = true;               // the opening's read is still to come
    bool redirected_ = false;
    std::string refusal_;
    // A takeover: the one there was and the newcomer, until one of them goes.
    std::uint32_t replaced_ = 0, newcomer_ = 0;
    // The probe.
    std::int16_t lastProbe_ = 0;
    bool probeOut_ = false;
    Time probeSentAt_{}, firstProbeAt_{}, nextProbeAt_{};
    Duration interval_{};
    bool givenUp_ = false;
    Time openedAt_;
    // The answer and the keys.
    std::optional<Time> answeredAt_;
    Time arrivedAt_{};                  // when the last one went (or the connection opened), for its successor
    std::optional<Time> lastGrab_;
    bool keysGranted_ = false;
    // What was told, so that it is told once.
    bool toldWithoutEwmh_ = false;
    std::optional<Time> unnamedSince_;  // something redirects, and nothing names itself, since then
    std::optional<Time> refusedSince_;  // the one there has lacked `refusal_` since then
    std::uint32_t toldRefused_ = 0, toldNotAnswering_ = 0;
    std::vector<Notice> notices_;
};

}  // namespace platform
