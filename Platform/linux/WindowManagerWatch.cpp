#include "linux/WindowManagerWatch.hpp"

#include <algorithm>

namespace platform {

WindowManagerWatch::WindowManagerWatch(Time now, bool keyGrabsSeen) : WindowManagerWatch(now, keyGrabsSeen, Timing{}) {}

WindowManagerWatch::WindowManagerWatch(Time now, bool keyGrabsSeen, Timing timing)
    : timing_(timing), keyGrabsSeen_(keyGrabsSeen), openedAt_(now), arrivedAt_(now) {}

void WindowManagerWatch::read(const Reading& reading, Time now) {
    const bool opening = std::exchange(opening_, false);
    redirected_ = reading.redirected;
    // A takeover under way: neither the one there was nor the newcomer answers until one of them has
    // gone, so that the keys held here are given back before the newcomer grabs its own.
    if (replaced_) {
        if (reading.replacing) {
            keysGranted_ = false;
            state_ = State::arriving;
            probeOut_ = false;
            return;
        }
        replaced_ = newcomer_ = 0;
    }
    if (!reading.window) {
        if (window_ || state_ == State::started) leave(state_ == State::started ? State::gone : State::none, now);
        window_ = 0;
        refusal_.clear();
        refusedSince_.reset();
        toldRefused_ = toldNotAnswering_ = 0;
        // Something redirects the root's children, yet names itself nowhere: a window manager without EWMH,
        // unless it names itself a moment later. The opener says so itself of the one it finds.
        if (!reading.redirected) {
            unnamedSince_.reset();
            toldWithoutEwmh_ = false;
        } else if (!unnamedSince_) {
            unnamedSince_ = now;
            toldWithoutEwmh_ = opening;
        }
        return;
    }
    unnamedSince_.reset();
    toldWithoutEwmh_ = false;
    if (reading.window != window_) {
        if (state_ == State::started) leave(State::gone, now);
        arrive(reading.window, !opening, now);
    }
    refusal_ = reading.refusal;
    if (!refusal_.empty()) {
        keysGranted_ = false;
        state_ = State::arriving;
        probeOut_ = false;
        if (!refusedSince_) refusedSince_ = now;
        if (opening) toldRefused_ = window_;
        return;
    }
    refusedSince_.reset();
    if (state_ == State::started) return;
    // The one there was, back after a newcomer gave up: it never stopped.
    if (started_ && window_ == started_) {
        state_ = State::started;
        return;
    }
    // A probe reaches the window manager only while it redirects; before, the server would pass it on itself.
    if (!reading.redirected) {
        keysGranted_ = false;
        state_ = State::arriving;
        probeOut_ = false;
        givenUp_ = false;
        return;
    }
    if (state_ != State::probing) {
        state_ = State::probing;
        probeOut_ = false;
        givenUp_ = false;
    }
}

void WindowManagerWatch::destroyed(std::uint32_t window, Time now) {
    if (!window) return;
    if (window == started_) started_ = 0;
    if (window == window_ && !replaced_) {
        leave(state_ == State::started ? State::gone : State::none, now);
        window_ = 0;
        refusedSince_.reset();
    }
}

void WindowManagerWatch::takingOver(std::uint32_t owner, Time now) {
    if (!window_ || !owner || owner == window_) return;
    replaced_ = window_;
    keysGranted_ = false;
    // The newcomer's key grabs count from here.
    arrivedAt_ = now;
    newcomer_ = owner;
    state_ = State::arriving;
    probeOut_ = false;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> WindowManagerWatch::takeover() const {
    if (!replaced_) return std::nullopt;
    return std::make_pair(replaced_, newcomer_);
}

void WindowManagerWatch::probeConfigured(std::int16_t x, Time now) {
    if (state_ != State::probing || !probeOut_ || x != lastProbe_) return;
    probeOut_ = false;
    answeredAt_ = now;
    started_ = window_;
    state_ = State::started;
}

void WindowManagerWatch::keyGrab(Time now) { lastGrab_ = now; }

bool WindowManagerWatch::probeDueAt(Time now) const {
    return state_ == State::probing && !givenUp_ && (!probeOut_ || now >= nextProbeAt_);
}

std::optional<std::int16_t> WindowManagerWatch::probeDue(Time now) {
    if (!probeDueAt(now)) return std::nullopt;
    if (!probeOut_) {
        firstProbeAt_ = now;
        interval_ = timing_.probeInterval;
    } else if (now - firstProbeAt_ >= timing_.giveUpAfter) {
        // The last probe stays asked: a window manager that was stopped answers it once it goes on.
        givenUp_ = true;
        if (toldNotAnswering_ != window_) notices_.push_back({Notice::notAnswering, {}});
        toldNotAnswering_ = window_;
        return std::nullopt;
    } else {
        interval_ = std::min(interval_ * 2, timing_.probeIntervalLimit);
    }
    lastProbe_ = static_cast<std::int16_t>(lastProbe_ <= -30000 || lastProbe_ > -100 ? -100 : lastProbe_ - 1);
    probeOut_ = true;
    probeSentAt_ = now;
    nextProbeAt_ = now + interval_;
    return lastProbe_;
}

std::optional<WindowManagerWatch::Time> WindowManagerWatch::keysAt() const {
    if (state_ != State::started || !answeredAt_) return std::nullopt;
    const Time answered = *answeredAt_;
    auto afterLastGrab = [&](Time since) -> Time {
        return lastGrab_ && *lastGrab_ >= since ? std::max(answered, *lastGrab_ + timing_.keysQuiet) : answered;
    };
    // There before the application: its keys are bound, unless it is seen binding them still.
    if (!fresh_) return std::min(afterLastGrab(openedAt_), answered + timing_.keysLimit);
    if (!keyGrabsSeen_) return answered + timing_.blindSettle;
    Time at = std::max(answered + timing_.keysQuiet, afterLastGrab(arrivedAt_));
    if (!lastGrab_ || *lastGrab_ < arrivedAt_) at = std::max(at, answered + timing_.firstGrabWait);
    return std::min(at, answered + timing_.keysLimit);
}

bool WindowManagerWatch::keysAllowed(Time now) {
    if (state_ != State::started) return false;
    if (!keysGranted_)
        if (const auto at = keysAt(); at && now >= *at) keysGranted_ = true;
    return keysGranted_;
}

std::optional<WindowManagerWatch::Time> WindowManagerWatch::nextWake(Time now) const {
    std::optional<Time> wake;
    auto consider = [&](Time t) {
        if (!wake || t < *wake) wake = t;
    };
    if (state_ == State::probing && !givenUp_) consider(probeOut_ ? nextProbeAt_ : now);
    if (const auto keys = keysAt(); !keysGranted_ && keys && *keys > now) consider(*keys);
    if (unnamedSince_ && !toldWithoutEwmh_) consider(std::max(now, *unnamedSince_ + timing_.namingGrace));
    if (refusedSince_ && toldRefused_ != window_) consider(std::max(now, *refusedSince_ + timing_.namingGrace));
    return wake;
}

std::optional<WindowManagerWatch::Time> WindowManagerWatch::openingWaits() const {
    if (fresh_ || state_ != State::probing || answeredAt_) return std::nullopt;
    return openedAt_ + timing_.openWait;
}

std::string WindowManagerWatch::refusal() const {
    if (window_) return refusal_;
    // Something redirects the root's children but names itself nowhere.
    return redirected_ ? "_NET_SUPPORTING_WM_CHECK" : std::string();
}

std::vector<WindowManagerWatch::Notice> WindowManagerWatch::takeNotices(Time now) {
    if (refusedSince_ && toldRefused_ != window_ && now >= *refusedSince_ + timing_.namingGrace) {
        toldRefused_ = window_;
        notices_.push_back({Notice::refused, refusal_});
    }
    if (unnamedSince_ && !toldWithoutEwmh_ && now >= *unnamedSince_ + timing_.namingGrace) {
        toldWithoutEwmh_ = true;
        notices_.push_back({Notice::withoutEwmh, {}});
    }
    return std::exchange(notices_, {});
}

void WindowManagerWatch::arrive(std::uint32_t window, bool fresh, Time now) {
    (void)now;
    keysGranted_ = false;
    refusedSince_.reset();
    window_ = window;
    fresh_ = fresh;
    state_ = State::arriving;
    probeOut_ = false;
    givenUp_ = false;
    answeredAt_.reset();
}

void WindowManagerWatch::leave(State to, Time now) {
    state_ = to;
    keysGranted_ = false;
    started_ = 0;
    probeOut_ = false;
    givenUp_ = false;
    answeredAt_.reset();
    // A successor is told of anew, whatever window it names itself by.
    toldRefused_ = toldNotAnswering_ = 0;
    // Its successor's key grabs count from now on.
    arrivedAt_ = now;
}

}  // namespace platform
