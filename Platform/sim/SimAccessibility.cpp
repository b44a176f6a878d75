// Accessibility elements of the simulated desktop. An element names what it stands for (an
// application, a window, one of a window's title-bar buttons or its content, the Dock's list or one of
// its items) and looks it up in the shared state on every call, so it goes stale the way a real one
// does when its window closes or its application quits.
#include <algorithm>
#include <cmath>

#include "sim/SimState.hpp"

namespace platform {

namespace {

// The kind decides which other fields of an element matter: window_ for a window, button or
// content, and index_ for a button (a Button value) or a Dock item (its entry id).
enum class Kind { systemWide, application, window, button, content, dockList, dockItem };
// The values are used as numbers: they set each button's place in buttonFrame(), and the hit test
// counts from the first to the last.
enum Button { closeButton = 0, minimizeButton = 1, zoomButton = 2 };

const char* buttonSubrole(int button) {
    switch (button) {
        case closeButton: return ax::closeButtonSubrole;
        case minimizeButton: return ax::minimizeButtonSubrole;
        default: return ax::zoomButtonSubrole;
    }
}

const char* buttonName(int button) {
    switch (button) {
        case closeButton: return "close button";
        case minimizeButton: return "minimize button";
        default: return "zoom button";
    }
}

support::Rect buttonFrame(const SimWindow& w, int button) {
    // For a window at (100, 50) the close button starts at (108, 56), minimize at (128, 56) and
    // zoom at (148, 56), each 14 wide, which leaves gaps of 6 between them.
    return support::Rect(w.frame.origin.x + 8 + 20 * button, w.frame.origin.y + 6, 14, 14);
}

support::Rect contentFrame(const SimWindow& w) {
    // The bar is cut to the window's height, so a window lower than the title bar gets content of
    // height 0 instead of a negative one.
    const double bar = std::min(SimState::titleBarHeight, w.frame.size.height);
    return support::Rect(w.frame.origin.x, w.frame.origin.y + bar, w.frame.size.width, w.frame.size.height - bar);
}

// Position and size as Accessibility reports them for a frame.
std::optional<AXAttributeValue> frameAttribute(const std::string& attribute, const support::Rect& frame) {
    if (attribute == ax::position) return AXAttributeValue{AXValue::point(frame.origin)};
    if (attribute == ax::size) return AXAttributeValue{AXValue::size(frame.size)};
    // Nothing means the attribute is not about the frame, and the caller goes on to its other
    // attributes.
    return std::nullopt;
}

// Holds only an identity and a time-out, no copy of what it describes. Calls that use the desktop
// lock state->mutex, run check(), and only then go to read(), write() or perform(). The private
// helpers that take the state do not lock, so they must be called with the mutex held.
class SimElement final : public AXElement {
public:
    SimElement(std::weak_ptr<SimState> state, Kind kind, Pid pid = 0, WindowNumber window = 0, std::uint64_t index = 0,
               double timeout = 0)
        : state_(std::move(state)), kind_(kind), pid_(pid), window_(window), index_(index), timeout_(timeout) {}

    AXResult<AXAttributeValue> copyAttributeValue(const std::string& attribute) override {
        auto state = state_.lock();
        if (!state) return AXResult<AXAttributeValue>::failure(AXError::invalidElement);
        std::lock_guard lock(state->mutex);
        if (AXError e = check(*state); e != AXError::success) return AXResult<AXAttributeValue>::failure(e);
        // The role is answered here for every kind, so read() has no branch for it.
        if (attribute == ax::role) {
            if (auto role = roleOf(*state)) return AXResult<AXAttributeValue>::success(std::string(role));
        }
        return read(*state, attribute);
    }

    AXError setAttributeValue(const std::string& attribute, const AXAttributeValue& value) override {
        auto state = state_.lock();
        if (!state) return AXError::invalidElement;
        SimFrameNotices told;
        AXError result;
        support::Rect after;
        {
            std::lock_guard lock(state->mutex);
            if (AXError e = check(*state); e != AXError::success) return e;
            const SimWindow* w = kind_ == Kind::window ? state->window(window_) : nullptr;
            // Copied before write(), which changes the window in place; frameNotifications() needs
            // the old frame to compare with.
            const support::Rect before = w ? w->frame : support::Rect();
            result = write(*state, attribute, value);
            // The pointer is used again after write(), so write() must not remove the window.
            if (w) {
                told = state->frameNotifications(window_, before);
                after = w->frame;
            }
        }
        // Observers are told after state->mutex is released, because element calls and frame()
        // take that mutex themselves. The frame to report was copied under the lock for the same
        // reason.
        tellFrameObservers(*state, told, after);
        return result;
    }

    // The window this element is, when it is one.
    std::optional<WindowNumber> windowOf() const {
        if (kind_ != Kind::window) return std::nullopt;
        return window_;
    }

    AXError performAction(const std::string& action) override {
        auto state = state_.lock();
        if (!state) return AXError::invalidElement;
        SimFrameNotices told;
        AXError result;
        {
            std::lock_guard lock(state->mutex);
            if (AXError e = check(*state); e != AXError::success) return e;
            // Remembered before the press, so that a window counts as gone only if this very press
            // removed it. A window that refuses to close is still there afterwards, and nothing is
            // told.
            const bool window = kind_ == Kind::button && state->window(window_);
            result = perform(*state, action);
            // A close button pressed: its window is gone.
            if (window && !state->window(window_)) told = state->goneNotifications(window_);
        }
        // No frame goes with the notice, since the window no longer exists.
        tellFrameObservers(*state, told, std::nullopt);
        return result;
    }

    AXError setMessagingTimeout(double seconds) override {
        // A negative, infinite or NaN value is refused and the earlier time-out stays. 0 is
        // accepted and brings back the default, see timeout().
        if (!std::isfinite(seconds) || seconds < 0) return AXError::illegalArgument;
        timeout_ = seconds;
        return AXError::success;
    }

    // Finds what lies at a point: Dock items first, then windows in the order of state->order. The
    // first match decides the answer, even when that answer is an error, so what lies behind it is
    // never reported instead.
    AXResult<AXElementRef> elementAtPosition(float x, float y) override {
        auto state = state_.lock();
        if (!state) return AXResult<AXElementRef>::failure(AXError::invalidElement);
        std::lock_guard lock(state->mutex);
        if (AXError e = check(*state); e != AXError::success) return AXResult<AXElementRef>::failure(e);
        const support::Point p{x, y};
        // The system-wide element searches the whole desktop; another element finds only what
        // belongs to its own pid.
        const std::optional<Pid> only = kind_ == Kind::systemWide ? std::nullopt : std::optional<Pid>(pid_);

        if (state->dockPid && (!only || *only == *state->dockPid)) {
            for (const auto& entry : state->dock) {
                // Only the items are tested, so a point between two of them goes on to the
                // windows.
                if (!entry.item.frame.contains(p)) continue;
                if (AXError e = answers(*state, *state->dockPid); e != AXError::success)
                    return AXResult<AXElementRef>::failure(e);
                return AXResult<AXElementRef>::success(make(Kind::dockItem, *state->dockPid, 0, entry.id));
            }
        }
        for (WindowNumber n : state->order) {
            const SimWindow& w = state->windows.at(n);
            if ((only && w.pid != *only) || !state->onScreen(w) || !w.frame.contains(p)) continue;
            // The application that owns the window must answer within this element's time-out. A
            // slow one gives cannotComplete here.
            if (AXError e = answers(*state, w.pid); e != AXError::success) return AXResult<AXElementRef>::failure(e);
            if (!w.accessible) return AXResult<AXElementRef>::failure(AXError::noValue);
            for (int b = closeButton; b <= zoomButton; ++b) {
                // A window that cannot be closed has no close button, so a point at that place
                // falls through to the title bar test.
                if (b == closeButton && !w.closable) continue;
                if (buttonFrame(w, b).contains(p))
                    return AXResult<AXElementRef>::success(make(Kind::button, w.pid, n, static_cast<std::uint64_t>(b)));
            }
            // Buttons were tested before this, since they lie on top of the window. What is left
            // of the title bar stands for the window itself, and a point exactly at the bar's
            // lower edge belongs to the content.
            if (p.y < w.frame.origin.y + SimState::titleBarHeight)
                return AXResult<AXElementRef>::success(make(Kind::window, w.pid, n));
            return AXResult<AXElementRef>::success(make(Kind::content, w.pid, n));
        }
        return AXResult<AXElementRef>::failure(AXError::noValue);
    }

    AXResult<WindowNumber> windowNumber() override {
        auto state = state_.lock();
        if (!state) return AXResult<WindowNumber>::failure(AXError::invalidElement);
        std::lock_guard lock(state->mutex);
        // Checked before the kind, so a stale element reports why it is stale and not that it is
        // no window.
        if (AXError e = check(*state); e != AXError::success) return AXResult<WindowNumber>::failure(e);
        if (kind_ != Kind::window) return AXResult<WindowNumber>::failure(AXError::illegalArgument);
        return AXResult<WindowNumber>::success(window_);
    }

    AXResult<Pid> pid() override {
        // The system-wide element belongs to no process. For the others the pid comes from the
        // element itself without check(), so it can still be read after the application has quit.
        if (kind_ == Kind::systemWide) return AXResult<Pid>::failure(AXError::illegalArgument);
        auto state = state_.lock();
        if (!state) return AXResult<Pid>::failure(AXError::invalidElement);
        return AXResult<Pid>::success(pid_);
    }

    bool isSameElement(const AXElement& other) const override {
        // Elements are made anew on each read, so equality goes by identity fields and not by
        // address. The time-out is left out: two elements for one window are the same even if
        // their time-outs differ. An element of another implementation fails the cast and is never
        // the same.
        auto o = dynamic_cast<const SimElement*>(&other);
        return o && o->kind_ == kind_ && o->pid_ == pid_ && o->window_ == window_ && o->index_ == index_ &&
               o->state_.lock() == state_.lock();
    }

private:
    AXElementRef make(Kind kind, Pid pid, WindowNumber window = 0, std::uint64_t index = 0) const {
        // The new element takes over this one's time-out; later changes to either do not reach the
        // other.
        return std::make_shared<SimElement>(state_, kind, pid, window, index, timeout_);
    }

    double timeout() const { return timeout_ > 0 ? timeout_ : SimState::defaultMessagingTimeout; }

    // Whether the application answers within this element's time-out.
    AXError answers(const SimState& state, Pid pid) const {
        const SimApplication* app = state.app(pid);
        // An application that is not there makes the element invalid; one that is there but does
        // not answer gives cannotComplete.
        if (!app) return AXError::invalidElement;
        // A delay equal to the time-out still succeeds: with a time-out of 2, a delay of 2 answers
        // and 2.1 does not.
        if (!app->accessible || app->answerDelay > timeout()) return AXError::cannotComplete;
        return AXError::success;
    }

    // Decides whether the element can be used at all, from the widest cause to the narrowest:
    // permission, then the application, then the window or Dock entry. The first cause found is
    // reported, so without permission even a stale element gives apiDisabled. read(), write() and
    // perform() rely on success here when they look things up without testing.
    AXError check(const SimState& state) const {
        if (!state.trusted) return AXError::apiDisabled;
        if (kind_ == Kind::systemWide) return AXError::success;
        if (AXError e = answers(state, pid_); e != AXError::success) return e;
        switch (kind_) {
            case Kind::window:
            case Kind::button:
            case Kind::content:
                if (!state.windows.count(window_)) return AXError::invalidElement;
                // A close button goes stale when its window stops being closable, even though the
                // window is still there.
                if (kind_ == Kind::button && index_ == closeButton && !state.windows.at(window_).closable)
                    return AXError::invalidElement;
                break;
            case Kind::dockList:
            case Kind::dockItem:
                // An empty dockPid equals no pid, so Dock elements go stale when the desktop has
                // no Dock.
                if (state.dockPid != pid_) return AXError::invalidElement;
                if (kind_ == Kind::dockItem && !dockEntry(state)) return AXError::invalidElement;
                break;
            default: break;
        }
        return AXError::success;
    }

    // Looks the entry up by id and not by position, so an element keeps its item when the Dock's
    // order changes. The pointer leads into state.dock: use it only under the lock and before the
    // list changes.
    const SimDockEntry* dockEntry(const SimState& state) const {
        for (const auto& entry : state.dock)
            if (entry.id == index_) return &entry;
        return nullptr;
    }

    const char* roleOf(const SimState&) const {
        switch (kind_) {
            case Kind::systemWide: return ax::systemWideRole;
            case Kind::application: return ax::applicationRole;
            case Kind::window: return ax::windowRole;
            case Kind::button: return ax::buttonRole;
            case Kind::content: return ax::groupRole;
            case Kind::dockList: return ax::listRole;
            case Kind::dockItem: return ax::dockItemRole;
        }
        return nullptr;
    }

    AXElementList windowElements(const SimState& state, Pid pid) const {
        AXElementList list;
        for (WindowNumber n : state.axWindows(pid)) list.push_back(make(Kind::window, pid, n));
        return list;
    }

    using Read = AXResult<AXAttributeValue>;
    static Read value(AXAttributeValue v) { return Read::success(std::move(v)); }
    // noValue says that the element has the attribute but nothing is set; attributeUnsupported
    // says that this kind does not have it.
    static Read none(AXError e = AXError::noValue) { return Read::failure(e); }

    // Needs a successful check() under the same lock: the application, window and Dock entry are
    // used below without a test for null, and windows.at() would throw for a missing window.
    Read read(SimState& state, const std::string& attribute) const {
        switch (kind_) {
            case Kind::systemWide:
                if (attribute == ax::focusedApplication) {
                    if (!state.frontmost) return none();
                    return value(AXElementRef(make(Kind::application, *state.frontmost)));
                }
                return none(AXError::attributeUnsupported);

            case Kind::application: {
                const SimApplication& app = *state.app(pid_);
                if (attribute == ax::title) return app.name ? value(*app.name) : none();
                if (attribute == ax::windows) return value(windowElements(state, pid_));
                // Focused and main window are one and the same here.
                if (attribute == ax::focusedWindow || attribute == ax::mainWindow) {
                    auto n = state.focusedWindow(pid_);
                    return n ? value(AXElementRef(make(Kind::window, pid_, *n))) : none();
                }
                // Compares an optional with a pid, so the answer is false when no application is
                // frontmost.
                if (attribute == ax::frontmost) return value(state.frontmost == pid_);
                if (attribute == ax::hidden) return value(app.hidden);
                if (attribute == ax::children) {
                    // The Dock's only child is its list, and the items are the children of that
                    // list. Other applications have their windows as children.
                    if (state.dockPid == pid_) return value(AXElementList{make(Kind::dockList, pid_)});
                    return value(windowElements(state, pid_));
                }
                return none(AXError::attributeUnsupported);
            }

            case Kind::window: {
                const SimWindow& w = state.windows.at(window_);
                if (auto v = frameAttribute(attribute, w.frame)) return value(*v);
                if (attribute == ax::subrole) return value(w.subrole);
                if (attribute == ax::title) return value(w.title);
                if (attribute == ax::minimized) return value(w.minimized);
                if (attribute == ax::isMain || attribute == ax::isFocused)
                    return value(state.focusedWindow(pid_) == window_);
                if (attribute == ax::parent) return value(AXElementRef(make(Kind::application, pid_)));
                // Only the close button can be missing; the other two are handed out for every
                // window.
                if (attribute == ax::closeButton)
                    return w.closable ? value(AXElementRef(make(Kind::button, pid_, window_, closeButton))) : none();
                if (attribute == ax::minimizeButton)
                    return value(AXElementRef(make(Kind::button, pid_, window_, minimizeButton)));
                if (attribute == ax::zoomButton) return value(AXElementRef(make(Kind::button, pid_, window_, zoomButton)));
                return none(AXError::attributeUnsupported);
            }

            case Kind::button: {
                const SimWindow& w = state.windows.at(window_);
                if (auto v = frameAttribute(attribute, buttonFrame(w, static_cast<int>(index_)))) return value(*v);
                if (attribute == ax::subrole) return value(std::string(buttonSubrole(static_cast<int>(index_))));
                if (attribute == ax::window || attribute == ax::parent)
                    return value(AXElementRef(make(Kind::window, pid_, window_)));
                return none(AXError::attributeUnsupported);
            }

            case Kind::content: {
                const SimWindow& w = state.windows.at(window_);
                if (auto v = frameAttribute(attribute, contentFrame(w))) return value(*v);
                if (attribute == ax::window || attribute == ax::parent)
                    return value(AXElementRef(make(Kind::window, pid_, window_)));
                return none(AXError::attributeUnsupported);
            }

            case Kind::dockList: {
                if (attribute == ax::children) {
                    AXElementList items;
                    // The entry's id goes into index_, which is how dockEntry() finds the item
                    // again.
                    for (const auto& entry : state.dock) items.push_back(make(Kind::dockItem, pid_, 0, entry.id));
                    return value(items);
                }
                return none(AXError::attributeUnsupported);
            }

            case Kind::dockItem: {
                const SimDockItem& item = dockEntry(state)->item;
                if (auto v = frameAttribute(attribute, item.frame)) return value(*v);
                if (attribute == ax::subrole) return value(item.subrole);
                // An empty title is reported as no value, not as an empty string.
                if (attribute == ax::title) return item.title.empty() ? none() : value(item.title);
                if (attribute == ax::url) return item.url ? value(AXUrl{*item.url}) : none();
                return none(AXError::attributeUnsupported);
            }
        }
        return none(AXError::failure);
    }

    // Changes an application or a window; other kinds have nothing that can be set. A value of the
    // wrong type gives illegalArgument before anything is changed or logged. Only window writes go
    // to state.writes.
    AXError write(SimState& state, const std::string& attribute, const AXAttributeValue& v) {
        if (kind_ == Kind::application) {
            auto b = std::get_if<bool>(&v);
            if (attribute == ax::frontmost) {
                if (!b) return AXError::illegalArgument;
                // Setting false is accepted but does nothing: an application leaves the front only
                // when another is activated.
                if (*b) state.activate(pid_);
                return AXError::success;
            }
            if (attribute == ax::hidden) {
                if (!b) return AXError::illegalArgument;
                state.app(pid_)->hidden = *b;
                return AXError::success;
            }
            return AXError::attributeUnsupported;
        }
        if (kind_ != Kind::window) return AXError::attributeUnsupported;

        SimWindow& w = *state.window(window_);
        // Records the value as asked for, not as it came out after limits. A refused move or
        // resize is logged too, with applied false.
        auto log = [&](bool applied) { state.writes.push_back(SimWrite{pid_, window_, attribute, v, applied}); };
        auto box = std::get_if<AXValue>(&v);
        if (attribute == ax::position) {
            // box is null when the value is no AXValue at all, and p is then empty, so both kinds
            // of wrong value end in the same error.
            auto p = box ? box->pointValue() : std::nullopt;
            if (!p) return AXError::illegalArgument;
            if (!w.movable) {
                log(false);
                return AXError::cannotComplete;
            }
            w.frame.origin = *p;
            log(true);
            return AXError::success;
        }
        if (attribute == ax::size) {
            auto s = box ? box->sizeValue() : std::nullopt;
            if (!s) return AXError::illegalArgument;
            if (!w.resizable) {
                log(false);
                return AXError::cannotComplete;
            }
            // With limits 200 to 800, asking for 1000 gives 800 and asking for 50 gives 200, still
            // with success, so a caller must read the size back. The upper limit is raised to the
            // lower one when it is smaller, because std::clamp is undefined for crossed limits:
            // 200 and 100 give 200.
            w.frame.size.width = std::clamp(s->width, w.minSize.width, std::max(w.minSize.width, w.maxSize.width));
            w.frame.size.height =
                std::clamp(s->height, w.minSize.height, std::max(w.minSize.height, w.maxSize.height));
            // A resize may also move the window. The shift is added on each successful size write,
            // even when the size stays as it was, so repeated writes add up.
            w.frame.origin.x += w.resizeShift.x;
            w.frame.origin.y += w.resizeShift.y;
            log(true);
            return AXError::success;
        }
        if (attribute == ax::minimized) {
            auto b = std::get_if<bool>(&v);
            if (!b) return AXError::illegalArgument;
            w.minimized = *b;
            log(true);
            return AXError::success;
        }
        if (attribute == ax::isMain || attribute == ax::isFocused) {
            auto b = std::get_if<bool>(&v);
            if (!b) return AXError::illegalArgument;
            // Only true has an effect; false does not lower the window.
            if (*b) state.raise(window_);
            log(true);
            return AXError::success;
        }
        return AXError::attributeUnsupported;
    }

    // Carries out an action and adds a line of text to state.actions. An action that does not fit
    // the kind gives actionUnsupported and leaves no line.
    AXError perform(SimState& state, const std::string& action) {
        const std::string number = std::to_string(window_);
        if (kind_ == Kind::window && action == ax::raiseAction) {
            state.raise(window_);
            state.actions.push_back("raise window " + number);
            return AXError::success;
        }
        if (kind_ == Kind::button && action == ax::pressAction) {
            // Logged before the press takes effect, so a press on a window that refuses to close
            // is in the list as well.
            state.actions.push_back(std::string("press ") + buttonName(static_cast<int>(index_)) + " of window " + number);
            SimWindow& w = *state.window(window_);
            if (index_ == closeButton) {
                // Removing the window leaves w dangling, so nothing after this may use it.
                // performAction() then finds the window gone and tells its observers.
                if (!w.refusesClose) state.removeWindow(window_);
            } else if (index_ == minimizeButton) {
                // A zoom press has no branch: it is logged and succeeds without changing the
                // window.
                w.minimized = true;
            }
            return AXError::success;
        }
        if (kind_ == Kind::dockItem && action == ax::pressAction) {
            const SimDockItem& item = dockEntry(state)->item;
            state.actions.push_back("press dock item " + item.title);
            // Only application items with a URL activate something. Other items, and applications
            // that are not running, are just logged, and the press still succeeds.
            if (item.subrole == ax::applicationDockItemSubrole && item.url) {
                for (const auto& app : state.apps) {
                    if (app.bundlePath && urlMatchesPath(*item.url, *app.bundlePath)) {
                        state.activate(app.pid);
                        // The first application with a matching bundle path wins; the rest are not
                        // looked at.
                        break;
                    }
                }
            }
            return AXError::success;
        }
        return AXError::actionUnsupported;
    }

    // "file:///Applications/Safari.app/" names the bundle at "/Applications/Safari.app".
    static bool urlMatchesPath(std::string url, std::string path) {
        const std::string scheme = "file://";
        // rfind with position 0 tests for a prefix, so a plain path passes unchanged. The loops
        // below then drop trailing slashes from both sides but keep a lone "/".
        if (url.rfind(scheme, 0) == 0) url = url.substr(scheme.size());
        while (url.size() > 1 && url.back() == '/') url.pop_back();
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        return url == path;
    }

    // Weak, so an element does not keep the desktop alive. Once the state is gone, calls that need
    // it give invalidElement.
    std::weak_ptr<SimState> state_;
    Kind kind_;
    Pid pid_;
    WindowNumber window_;
    std::uint64_t index_;
    double timeout_;
};

}  // namespace

AXElementRef makeSimSystemWideElement(const std::shared_ptr<SimState>& state) {
    return std::make_shared<SimElement>(state, Kind::systemWide);
}

AXElementRef makeSimApplicationElement(const std::shared_ptr<SimState>& state, Pid pid) {
    // The pid is not looked up here. For one that is not running, the element is made all the same
    // and its calls fail in check().
    return std::make_shared<SimElement>(state, Kind::application, pid);
}

namespace {

// Stands for one registration in state->frameObservers: it lasts as long as this object, and
// destroying the object ends it.
class SimObservation final : public AXObservation {
public:
    SimObservation(std::weak_ptr<SimState> state, std::uint64_t token, WindowNumber window)
        : state_(std::move(state)), token_(token), window_(window) {}
    ~SimObservation() override {
        // If the desktop went first, its observer list went with it and there is nothing to take
        // out.
        if (auto state = state_.lock()) {
            // frameTelling is locked before state->mutex. Code that takes both must keep this
            // order, or two threads could each hold one and wait for the other.
            std::lock_guard telling(state->frameTelling);
            std::lock_guard lock(state->mutex);
            state->frameObservers.erase(token_);
        }
    }

    // The simulated desktop knows every frame: the one now is the one the latest notification told of.
    std::optional<support::Rect> frame() const override {
        auto state = state_.lock();
        if (!state) return std::nullopt;
        std::lock_guard lock(state->mutex);
        const SimWindow* w = state->window(window_);
        // After the window closes the observation still exists but has no frame to give.
        if (!w) return std::nullopt;
        return w->frame;
    }

private:
    std::weak_ptr<SimState> state_;
    std::uint64_t token_;
    WindowNumber window_;
};

}  // namespace

// Registers a handler for the frame notifications of one window. Gives null for an element that is
// not a window of this simulation, for an empty handler and for a window that has already closed.
// The caller must keep the returned object, since dropping it ends the registration.
std::unique_ptr<AXObservation> observeSimElement(const std::shared_ptr<SimState>& state, const AXElementRef& element,
                                                 const std::vector<std::string>& notifications,
                                                 AXNotificationHandler handler) {
    // The cast gives null for a null element or one of another implementation, and both then count
    // as no window.
    auto sim = std::dynamic_pointer_cast<SimElement>(element);
    auto window = sim ? sim->windowOf() : std::nullopt;
    if (!window || !handler) return nullptr;
    std::lock_guard lock(state->mutex);
    // Tested under the same lock that adds the observer, so the window cannot close between the
    // two steps.
    if (!state->window(*window)) return nullptr;
    // Each registration gets its own token, so two observers of one window do not replace each
    // other and can be removed one by one.
    const std::uint64_t token = state->nextToken++;
    state->frameObservers[token] = SimFrameObserver{*window, notifications, std::move(handler)};
    return std::make_unique<SimObservation>(state, token, *window);
}

}  // namespace platform
