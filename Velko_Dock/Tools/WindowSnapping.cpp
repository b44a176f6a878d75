#include "Velko_Dock/Tools/WindowSnapping.hpp"

#include <cmath>
#include <utility>

#include "MiratCore/Windows/ScreenGeometry.hpp"
#include "Velko_Dock/Qt/QtCoordinates.hpp"
#include "Velko_Dock/Tools/AXAttributes.hpp"
#include "Velko_Dock/Tools/WindowPlacer.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "Velko_Dock/Views/PanelDesktop.hpp"

namespace velko {

namespace {

bool sameScreen(const std::optional<platform::ScreenInfo>& a, const std::optional<platform::ScreenInfo>& b) {
    if (!a || !b) return !a && !b;
    return a->id == b->id;
}

namespace edge {
constexpr unsigned top = 1, left = 2, bottom = 4, right = 8;
}

// The edges of the screen frame (top-left coordinates) whose margin holds the point, measured as zones are.
unsigned edgesAt(support::Point p, const support::Rect& f, double margin) {
    unsigned edges = 0;
    if (p.x <= f.minX() + margin) edges |= edge::left;
    if (p.x >= f.maxX() - margin - 1) edges |= edge::right;
    if (p.y <= f.minY() + margin) edges |= edge::top;
    if (p.y >= f.maxY() - margin - 1) edges |= edge::bottom;
    return edges;
}

// The edges a zone lies on.
unsigned edgesOf(mirat::WindowZone zone) {
    switch (static_cast<mirat::WindowZone::Value>(zone)) {
        case mirat::WindowZone::leftHalf: return edge::left;
        case mirat::WindowZone::rightHalf: return edge::right;
        case mirat::WindowZone::maximize: return edge::top;
        case mirat::WindowZone::topLeft: return edge::top | edge::left;
        case mirat::WindowZone::topRight: return edge::top | edge::right;
        case mirat::WindowZone::bottomLeft: return edge::bottom | edge::left;
        case mirat::WindowZone::bottomRight: return edge::bottom | edge::right;
        default: return 0;
    }
}

}  // namespace

std::optional<std::pair<platform::AXElementRef, support::Rect>> windowUnderPointerForDrag(
    platform::Accessibility& accessibility, support::Point point, bool anywhere, double ratio) {
    platform::AXElementRef systemWide = accessibility.systemWideElement();
    if (!systemWide) return std::nullopt;
    systemWide->setMessagingTimeout(WindowSnapping::hitTestTimeout);
    auto hit = systemWide->elementAtPosition(static_cast<float>(point.x), static_cast<float>(point.y));
    if (!hit.ok() || !*hit.value) return std::nullopt;
    const platform::AXElementRef& element = *hit.value;

    platform::AXElementRef window = axElementAttribute(element, platform::ax::window).value_or(nullptr);
    if (!window && axStringAttribute(element, platform::ax::role) == platform::ax::windowRole) window = element;
    if (!window) return std::nullopt;
    auto frame = axFrame(window);
    if (!frame) return std::nullopt;
    // Only a press in the title bar area can start a move; lower down it is the window's content.
    if (!anywhere && point.y > frame->minY() + WindowSnapping::grabDepth * ratio) return std::nullopt;
    return std::make_pair(window, *frame);
}

WindowSnapping::WindowSnapping(ToolServices& services, WindowTools& settings)
    : services_(services), settings_(settings) {}

WindowSnapping::~WindowSnapping() {
    alive_.reset();
    observation_.reset();
    services_.mainQueue.cancel(dragCheck_);
    services_.mainQueue.cancel(observedRead_);
    for (platform::MonitorToken token : monitors) services_.desktop.events.removeMonitor(token);
    if (escapeMonitor_) services_.desktop.events.removeMonitor(*escapeMonitor_);
    dropOverlay();
}

void WindowSnapping::start() {
    for (platform::MonitorToken token : monitors) services_.desktop.events.removeMonitor(token);
    monitors.clear();
    dropOverlay();
    // A drag under way is no longer followed: nothing of it is placed.
    services_.mainQueue.cancel(dragCheck_);
    dragCheck_ = {};
    observation_.reset();
    if (escapeMonitor_) services_.desktop.events.removeMonitor(*escapeMonitor_);
    escapeMonitor_.reset();
    if (!settings_.snapping()) return;
    addMonitor(platform::EventType::leftMouseDown, &WindowSnapping::mouseDown);
    addMonitor(platform::EventType::leftMouseDragged, &WindowSnapping::mouseDragged);
    addMonitor(platform::EventType::leftMouseUp, &WindowSnapping::mouseUp);
}

void WindowSnapping::addMonitor(platform::EventType type, void (WindowSnapping::*handler)()) {
    auto token = services_.desktop.events.addGlobalMonitor(
        platform::eventMask(type), [weak = std::weak_ptr<int>(alive_), this, handler](const platform::InputEvent& e) {
            if (!weak.lock()) return;
            if (e.type == platform::EventType::leftMouseDown) {
                press_ = e.press;
                pressFlags_ = e.modifierFlags;
            }
            (this->*handler)();
        });
    if (token) monitors.push_back(*token);
}

void WindowSnapping::mouseDown() {
    reset();
    const std::uint64_t press = ++*presses_;
    released_ = false;
    auto pointer = services_.desktop.events.pointerLocation();
    if (!pointer) return;
    ToolServices& services = services_;
    const support::Point p = *pointer;
    pressPoint = p;
    lastPointer_ = p;
    const ZoneHit pressed = zoneAt(p);
    if (pressed.screen) {
        pressEdges = edgesAt(p, pressed.screenFrame, edgeMargin * pressed.ratio);
        pressScreen = pressed.screen;
    }
    // With the window manager's move modifier a window moves wherever it is pressed.
    const bool anywhere = (pressFlags_ & moveModifiers) != 0;
    // The desktop as the press comes: on a busy machine the lookup may come back after the window manager
    // has switched desktops at the edge the window was dragged to (fluxbox).
    const platform::SpaceId space = services.desktop.windowServer.activeSpace();
    services.background.run([&services, p, anywhere, ratio = pressed.ratio, press, space, told = press_,
                             weak = std::weak_ptr<int>(alive_), this] {
        auto found = windowUnderPointerForDrag(services.desktop.accessibility, p, anywhere, ratio);
        services.mainQueue.post([weak, press, told, space, this, found = std::move(found)] {
            // Lookups run on threads of their own: one may come back after a later press has begun.
            if (!weak.lock() || press != *presses_) return;
            // No window to move: the drags of this press need not even be read.
            if (!found)
                for (platform::MonitorToken token : monitors) services_.desktop.events.ignoreDrags(token, told);
            window = found ? found->first : nullptr;
            startFrame = found ? std::optional<support::Rect>(found->second) : std::nullopt;
            pressSpace_ = space;
            services_.mainQueue.cancel(dragCheck_);
            dragCheck_ = {};
            if (!window) return;
            dragCheck_ = services_.mainQueue.repeatEvery(dragCheckInterval, [this] { checkDrag(); });
            if (released_) return;
            observeWindow();
            // Escape ends the window manager's move: the drag hears of it at once, not from the window's
            // return, which a busy window manager may tell after the release.
            escapeMonitor_ = services_.desktop.events.addGlobalMonitor(
                platform::eventMask(platform::EventType::keyDown),
                [weak = std::weak_ptr<int>(alive_), this](const platform::InputEvent& e) {
                    if (weak.lock()) keyDown(e);
                });
        });
    });
}

void WindowSnapping::observeWindow() {
    auto posted = std::make_shared<std::atomic<bool>>(false);
    movingSeen_ = std::make_shared<std::atomic<bool>>(false);
    support::Scheduler& queue = services_.mainQueue;
    observation_ = services_.desktop.accessibility.observe(
        window, {platform::ax::movedNotification, platform::ax::resizedNotification, platform::ax::destroyedNotification},
        [&queue, posted, seen = movingSeen_, start = *startFrame, press = presses_->load(),
         weak = std::weak_ptr<int>(alive_), this](const std::string&, const std::optional<support::Rect>& frame) {
            // Told on the backend's thread, once per change. Once the move is known, the drag events follow
            // it: of the frames told, only the start frame (the window manager ended the move) is news.
            if (frame && *frame != start && seen->load()) return;
            // One read on the main thread answers them all.
            if (posted->exchange(true)) return;
            queue.post([posted, press, weak, this] {
                posted->store(false);
                if (weak.lock() && press == *presses_) windowChanged();
            });
        });
}

void WindowSnapping::windowChanged() {
    if (!window || !startFrame || observedRead_) return;
    const support::Date now = services_.mainQueue.clock().now();
    // A read due within the slack is made now, rather than waking the main thread again for it.
    if (now - lastObservedRead_ < observedReadInterval - observedReadSlack) {
        observedRead_ = services_.mainQueue.runAfter(observedReadInterval - (now - lastObservedRead_), [this] {
            observedRead_ = {};
            windowChanged();
        });
        return;
    }
    lastObservedRead_ = now;
    const auto frame = observedFrame();
    // Closed (or gone from the screen): the drag ends now.
    if (!frame) {
        reset();
        return;
    }
    // As at the checks: a window that moves with the button not known to be held (released before the
    // lookup came back, or moved by other means) does not start a move.
    if (!moving && leftButtonHeld() != true) return;
    // The pointer as the last drag event left it: the drag events tell of every move of the pointer, and
    // asking the server would cost a round trip. Not those held back away from the edges, though.
    const support::Point p =
        quietRegion_.isNull() ? lastPointer_ : services_.desktop.events.pointerLocation().value_or(lastPointer_);
    if (followFrame(frame, p)) updateZone(p);
}

void WindowSnapping::keyDown(const platform::InputEvent& e) {
    if (e.keyCode != platform::escapeKeyCode || !window) return;
    // The window manager ends its move at Escape; whatever it tells of the window later, nothing is placed.
    reset();
}

std::optional<support::Rect> WindowSnapping::observedFrame() {
    if (observation_)
        if (auto told = observation_->frame()) return told;
    return axFrame(window);
}

void WindowSnapping::mouseDragged() {
    if (!window || !startFrame) return;
    auto pointer = services_.desktop.events.pointerLocation();
    if (!pointer) return;
    const support::Point p = *pointer;
    if (leftButtonFoundUp()) {
        mouseUp();
        return;
    }
    lastPointer_ = p;
    draggedSinceCheck_ = true;
    // Without news of the window's moves, frames are read at most every 0.05 s: until the drag is known to
    // be a move, then to notice that the window manager cancelled it. With it, the news tells of both.
    const support::Date now = services_.mainQueue.clock().now();
    if (!observation_ && now - lastAsked > frameReadInterval) {
        lastAsked = now;
        if (!followFrame(axFrame(window), p)) return;
    }
    updateZone(p);
    quietDrags(p);
}

void WindowSnapping::quietDrags(support::Point p) {
    // Once the move is known and the news of the window's moves follows it, a drag only looks for a zone,
    // and there is none away from the screen's edges: drags there need not wake this thread.
    support::Rect region = support::Rect::null();
    std::vector<mirat::ScreenFrames> frames;
    if (moving && !zone && !pressEdges && observation_) {
        const auto screenList = services_.desktop.screens.screens();
        frames = mirat::screenFramesOf(screenList);
        if (const auto index = mirat::screenContaining(p, frames)) {
            const double margin = edgeMargin * pixelRatioAt(screenList[*index].frame) + 2;
            region = mirat::toTopLeftRect(screenList[*index].frame, frames).insetBy(margin, margin);
            // Where screens overlap, another screen's edge may lie inside this one.
            for (std::size_t i = 0; i < screenList.size(); ++i)
                if (i != *index && region.intersects(mirat::toTopLeftRect(screenList[i].frame, frames)))
                    region = support::Rect::null();
        }
    }
    // Also when the screens' layout changed meanwhile (the monitors have dropped the region), and a zone
    // shown ends it.
    if (region == quietRegion_ && (region.isNull() || frames == quietLayout_)) return;
    quietRegion_ = region;
    quietLayout_ = std::move(frames);
    for (platform::MonitorToken token : monitors) services_.desktop.events.quietDragsWithin(token, press_, region);
}

bool WindowSnapping::backAtStart(const support::Rect& frame, support::Point p, const support::Rect& start,
                                 support::Point pressed) const {
    return frame == start && std::hypot(p.x - pressed.x, p.y - pressed.y) > cancelDistance;
}

bool WindowSnapping::restoredUnderPointer(const support::Rect& frame, support::Point p) {
    if (!(frame.size.width < startFrame->size.width && frame.size.height < startFrame->size.height)) return false;
    if (p.x < frame.minX() + restoreInset || p.x > frame.maxX() - restoreInset || p.y > frame.maxY() - restoreInset)
        return false;
    // Maximized: the start frame covers its screen's visible frame.
    const auto screenList = services_.desktop.screens.screens();
    const auto frames = mirat::screenFramesOf(screenList);
    for (const platform::ScreenInfo& s : screenList)
        if (startFrame->grownBy(1).contains(mirat::toTopLeftRect(s.visibleFrame, frames))) return true;
    return false;
}

bool WindowSnapping::followFrame(const std::optional<support::Rect>& frame, support::Point p, bool held) {
    if (!frame || !startFrame) return true;
    if (!moving) {
        if (frame->origin == startFrame->origin) return true;  // not moved yet
        if (frame->size != startFrame->size) {
            // A changed size is a resize by an edge or corner, never a move; but a window manager may give a
            // maximized window its former size as the move begins, and the window then moves at that size.
            // A resize changes the size with every step that moves the origin. A window restored so under
            // the pointer while the button is held is moved, even before it moves on (pushed straight up
            // against the top, it never does).
            if (!firstResize) firstResize = *frame;
            const bool restored = held && p != pressPoint && restoredUnderPointer(*frame, p);
            if (!restored && (frame->size != firstResize->size || frame->origin == firstResize->origin)) return true;
        }
        moving = true;
        movingSize = frame->size;
        if (movingSeen_) movingSeen_->store(true);
        return true;
    }
    // A move puts the window where the pointer leads it; back at its start with the pointer elsewhere, the
    // window manager has ended the move (Escape), and so does the drag: nothing is placed.
    if (backAtStart(*frame, p, *startFrame, pressPoint)) {
        reset();
        return false;
    }
    return true;
}

WindowSnapping::ZoneHit WindowSnapping::zoneAt(support::Point p) {
    const auto screenList = services_.desktop.screens.screens();
    ZoneHit hit;
    hit.frames = mirat::screenFramesOf(screenList);
    if (auto index = mirat::screenContaining(p, hit.frames)) {
        hit.screen = screenList[*index];
        hit.screenFrame = mirat::toTopLeftRect(hit.screen->frame, hit.frames);
        hit.ratio = pixelRatioAt(hit.screen->frame);
        hit.zone = mirat::WindowZone::at(p, hit.screenFrame, edgeMargin * hit.ratio, cornerMargin * hit.ratio);
    }
    return hit;
}

void WindowSnapping::updateZone(support::Point p, bool show) {
    if (!moving && !pressEdges) return;
    ZoneHit hit = zoneAt(p);
    // A window pressed at an edge (a window at the top after a placement) is not placed on that edge by a
    // drag that never left its margin: an edge counts again once the pointer has been outside its margin.
    if (pressEdges) {
        pressEdges &= sameScreen(hit.screen, pressScreen)
                          ? edgesAt(p, hit.screenFrame, edgeMargin * hit.ratio)
                          : 0u;
        if (hit.zone && (edgesOf(*hit.zone) & pressEdges)) hit.zone.reset();
    }
    if (!moving) return;
    // The overlay stays while its zone, its screen and where that screen lies stay.
    if (hit.zone == zone && sameScreen(hit.screen, zoneScreen) && (!hit.zone || hit.frames == zoneLayout_)) return;
    // The window manager may have switched desktops while the window was held at the edge (and put the
    // pointer at the opposite one): that drag places nothing.
    if (hit.zone && leftTheDesktop()) return;
    zone = hit.zone;
    zoneScreen = hit.screen;
    zoneLayout_ = hit.frames;
    if (!show) return;
    if (!hit.zone || !hit.screen) {
        closeOverlay();
        return;
    }
    const support::Rect target = zoneFrame(*hit.zone, mirat::toTopLeftRect(hit.screen->visibleFrame, hit.frames),
                                           movingSize.value_or(startFrame->size));
    showOverlay(mirat::toAppKitRect(target, hit.frames), hit.screen->frame);
}

void WindowSnapping::mouseUp() {
    released_ = true;
    if (window && startFrame) {
        // The window is looked at once more: the window manager may have ended the move (Escape) a moment
        // before the release, and a window back at its start frame is not placed; or the news of its last
        // moves may not have come yet, and the move and its zone are learned here.
        const support::Point pointer = services_.desktop.events.pointerLocation().value_or(pressPoint);
        if (followFrame(axFrame(window), pointer, /*held=*/false) && moving) updateZone(pointer, false);
        if (window && zone && zoneScreen && !leftTheDesktop()) {
            services_.mainQueue.runAfter(snapDelay, [weak = std::weak_ptr<int>(alive_), this, w = window, z = *zone,
                                                     s = *zoneScreen, start = *startFrame, pressed = pressPoint] {
                if (!weak.lock()) return;
                // A window manager that answers late may have ended the move only now: a window back at its
                // start with the pointer elsewhere stays there.
                if (const auto now = axFrame(w))
                    if (backAtStart(*now, services_.desktop.events.pointerLocation().value_or(pressed), start, pressed))
                        return;
                snap(w, z, s);
            });
        }
    }
    reset();
}

void WindowSnapping::snap(const platform::AXElementRef& target, mirat::WindowZone z, const platform::ScreenInfo& screen) {
    const auto screenList = services_.desktop.screens.screens();
    // The screen as it is now; one gone since places nothing.
    std::optional<support::Rect> visible;
    for (const platform::ScreenInfo& s : screenList)
        if (s.id == screen.id) visible = s.visibleFrame;
    if (!visible) return;
    // A window that cannot take the size holds the writes for a while: the user may meanwhile have pressed
    // again (to drag it on), and the writes left would pull it back.
    placeInVisibleFrame(services_.background, target, z, mirat::toTopLeftRect(*visible, mirat::screenFramesOf(screenList)),
                        [presses = presses_, press = presses_->load()] { return *presses == press; });
}

std::optional<bool> WindowSnapping::leftButtonHeld() {
    const auto buttons = services_.desktop.events.pressedMouseButtons();
    if (!buttons) return std::nullopt;
    return (*buttons & platform::mouseButton::left) != 0;
}

bool WindowSnapping::leftButtonFoundUp() { return leftButtonHeld() == false; }

bool WindowSnapping::leftTheDesktop() {
    if (!window || services_.desktop.windowServer.activeSpace() == pressSpace_) return false;
    // Its drags need not even be read any more.
    for (platform::MonitorToken token : monitors) services_.desktop.events.ignoreDrags(token, press_);
    reset();
    return true;
}

void WindowSnapping::checkDrag() {
    if (!window) return;
    if (leftTheDesktop()) return;
    // A drag event since the last check has told where the pointer is.
    const bool dragged = std::exchange(draggedSinceCheck_, false);
    const auto held = leftButtonHeld();
    if (held == false) {
        mouseUp();
        return;
    }
    const auto frame = observedFrame();
    if (!frame) {
        reset();
        return;
    }
    // No drag event may come while the pointer rests: the move and its zone are found here too, while the
    // button is known to be held (a lookup that came back after the release leaves a window without a drag).
    if (!held) return;
    const auto pointer = dragged ? std::optional<support::Point>(lastPointer_) : services_.desktop.events.pointerLocation();
    if (!pointer) return;
    if (!followFrame(frame, *pointer)) return;
    updateZone(*pointer);
    quietDrags(*pointer);
}

void WindowSnapping::reset() {
    services_.mainQueue.cancel(dragCheck_);
    dragCheck_ = {};
    draggedSinceCheck_ = false;
    quietRegion_ = support::Rect::null();
    quietLayout_.clear();
    zoneLayout_.clear();
    if (escapeMonitor_) services_.desktop.events.removeMonitor(*escapeMonitor_);
    escapeMonitor_.reset();
    window = nullptr;
    startFrame.reset();
    moving = false;
    zone.reset();
    zoneScreen.reset();
    pressEdges = 0;
    pressScreen.reset();
    firstResize.reset();
    movingSize.reset();
    observation_.reset();
    movingSeen_.reset();
    services_.mainQueue.cancel(observedRead_);
    observedRead_ = {};
    closeOverlay();
    // The overlay's window covers a whole screen: its image would hold that much memory in the server and
    // here for the rest of the session. It waits a short while for the next drag, unless one is under way.
    if (overlay) {
        services_.mainQueue.cancel(overlayDrop_);
        overlayDrop_ = services_.mainQueue.runAfter(overlayLinger, [this] {
            overlayDrop_ = {};
            if (!window) dropOverlay();
        });
    }
}

void WindowSnapping::showOverlay(const support::Rect& frame, const support::Rect& screen) {
    services_.mainQueue.cancel(overlayDrop_);
    overlayDrop_ = {};
    // The overlay of the last zone is moved there; only a change of the desktop's compositing (whether
    // it can show through a window) needs a window made anew.
    if (overlay && !overlay->isVisible() && overlay->outlineOnly() == panelDesktop::translucent()) dropOverlay();
    if (!overlay) {
        overlay = std::make_unique<SnappingOverlay>(frame, screen);
    } else {
        overlay->setFrame(frame, screen);
    }
    overlay->orderFront();
}

void WindowSnapping::closeOverlay() {
    if (overlay && overlay->isVisible()) overlay->hide();
}

void WindowSnapping::dropOverlay() {
    services_.mainQueue.cancel(overlayDrop_);
    overlayDrop_ = {};
    if (!overlay) return;
    overlay->close();
    overlay.reset();
}

}  // namespace velko
