#include "Velko_Dock/Tools/WindowSnapping.hpp"

#include <cmath>

#include "MiratCore/Windows/ScreenGeometry.hpp"
#include "Velko_Dock/Tools/AXAttributes.hpp"
#include "Velko_Dock/Tools/WindowPlacer.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"

namespace velko {

namespace {

bool sameScreen(const std::optional<platform::ScreenInfo>& a, const std::optional<platform::ScreenInfo>& b) {
    if (!a || !b) return !a && !b;
    return a->id == b->id;
}

}  // namespace

std::optional<std::pair<platform::AXElementRef, support::Rect>> windowUnderPointerForDrag(
    platform::Accessibility& accessibility, support::Point point) {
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
    if (point.y > frame->minY() + WindowSnapping::grabDepth) return std::nullopt;
    return std::make_pair(window, *frame);
}

WindowSnapping::WindowSnapping(ToolServices& services, WindowTools& settings)
    : services_(services), settings_(settings) {}

WindowSnapping::~WindowSnapping() {
    alive_.reset();
    services_.mainQueue.cancel(dragCheck_);
    for (platform::MonitorToken token : monitors) services_.desktop.events.removeMonitor(token);
    closeOverlay();
}

void WindowSnapping::start() {
    for (platform::MonitorToken token : monitors) services_.desktop.events.removeMonitor(token);
    monitors.clear();
    closeOverlay();
    // A drag under way is no longer followed: nothing of it is placed.
    services_.mainQueue.cancel(dragCheck_);
    dragCheck_ = {};
    if (!settings_.snapping()) return;
    addMonitor(platform::EventType::leftMouseDown, &WindowSnapping::mouseDown);
    addMonitor(platform::EventType::leftMouseDragged, &WindowSnapping::mouseDragged);
    addMonitor(platform::EventType::leftMouseUp, &WindowSnapping::mouseUp);
}

void WindowSnapping::addMonitor(platform::EventType type, void (WindowSnapping::*handler)()) {
    auto token = services_.desktop.events.addGlobalMonitor(
        platform::eventMask(type), [weak = std::weak_ptr<int>(alive_), this, handler](const platform::InputEvent& e) {
            if (!weak.lock()) return;
            if (e.type == platform::EventType::leftMouseDown) press_ = e.press;
            (this->*handler)();
        });
    if (token) monitors.push_back(*token);
}

void WindowSnapping::mouseDown() {
    reset();
    auto pointer = services_.desktop.events.pointerLocation();
    if (!pointer) return;
    ToolServices& services = services_;
    const support::Point p = *pointer;
    pressPoint = p;
    const ZoneHit pressed = zoneAt(p);
    if (pressed.zone) {
        pressZone = pressed.zone;
        pressZoneScreen = pressed.screen;
    }
    services.background.run([&services, p, press = press_, weak = std::weak_ptr<int>(alive_), this] {
        auto found = windowUnderPointerForDrag(services.desktop.accessibility, p);
        services.mainQueue.post([weak, this, press, found = std::move(found)] {
            if (!weak.lock()) return;
            // No window to move: the drags of this press need not even be read.
            if (!found)
                for (platform::MonitorToken token : monitors) services_.desktop.events.ignoreDrags(token, press);
            window = found ? found->first : nullptr;
            startFrame = found ? std::optional<support::Rect>(found->second) : std::nullopt;
            services_.mainQueue.cancel(dragCheck_);
            dragCheck_ = {};
            if (window) dragCheck_ = services_.mainQueue.repeatEvery(dragCheckInterval, [this] { checkDrag(); });
        });
    });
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
    // Frames are read at most every 0.05 s: until the drag is known to be a move, then to notice that the
    // window manager cancelled it.
    const support::Date now = services_.mainQueue.clock().now();
    if (now - lastAsked > frameReadInterval) {
        lastAsked = now;
        if (!followFrame(axFrame(window), p)) return;
    }
    updateZone(p);
}

bool WindowSnapping::followFrame(const std::optional<support::Rect>& frame, support::Point p) {
    if (!frame || !startFrame) return true;
    if (!moving) {
        if (frame->origin == startFrame->origin) return true;  // not moved yet
        // A changed size is a resize by an edge or corner, never a move.
        if (frame->size != startFrame->size) return true;
        moving = true;
        return true;
    }
    // A move puts the window where the pointer leads it; back at its start with the pointer elsewhere, the
    // window manager has ended the move (Escape), and so does the drag: nothing is placed.
    if (*frame == *startFrame && std::hypot(p.x - pressPoint.x, p.y - pressPoint.y) > cancelDistance) {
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
        hit.zone =
            mirat::WindowZone::at(p, mirat::toTopLeftRect(hit.screen->frame, hit.frames), edgeMargin, cornerMargin);
    }
    return hit;
}

void WindowSnapping::updateZone(support::Point p) {
    if (!moving && !pressZone) return;
    ZoneHit hit = zoneAt(p);
    // A window pressed within a zone (a window at the top edge) is not placed there by a drag that never
    // left it: the zone counts once the pointer has been outside it.
    if (pressZone) {
        if (hit.zone == pressZone && sameScreen(hit.screen, pressZoneScreen)) {
            hit.zone.reset();
        } else {
            pressZone.reset();
            pressZoneScreen.reset();
        }
    }
    if (!moving) return;
    if (hit.zone == zone && sameScreen(hit.screen, zoneScreen)) return;
    zone = hit.zone;
    zoneScreen = hit.screen;
    if (!hit.zone || !hit.screen) {
        closeOverlay();
        return;
    }
    const support::Rect target =
        hit.zone->frame(mirat::toTopLeftRect(hit.screen->visibleFrame, hit.frames), startFrame->size);
    showOverlay(mirat::toAppKitRect(target, hit.frames));
}

void WindowSnapping::mouseUp() {
    if (window && zone && zoneScreen) {
        services_.mainQueue.runAfter(
            snapDelay, [weak = std::weak_ptr<int>(alive_), this, w = window, z = *zone, s = *zoneScreen] {
                if (weak.lock()) snap(w, z, s);
            });
    }
    reset();
}

void WindowSnapping::snap(const platform::AXElementRef& target, mirat::WindowZone z, const platform::ScreenInfo& screen) {
    auto position = axValueAttribute(target, platform::ax::position);
    auto size = axValueAttribute(target, platform::ax::size);
    if (!position || !size) return;
    const support::Size current = size->sizeValue().value_or(support::Size{});
    const auto screenList = services_.desktop.screens.screens();
    // The screen as it is now, when it is still attached.
    support::Rect visible = screen.visibleFrame;
    for (const platform::ScreenInfo& s : screenList)
        if (s.id == screen.id) visible = s.visibleFrame;
    const auto frames = mirat::screenFramesOf(screenList);
    setWindowFrame(target, z.frame(mirat::toTopLeftRect(visible, frames), current));
}

std::optional<bool> WindowSnapping::leftButtonHeld() {
    const auto buttons = services_.desktop.events.pressedMouseButtons();
    if (!buttons) return std::nullopt;
    return (*buttons & platform::mouseButton::left) != 0;
}

bool WindowSnapping::leftButtonFoundUp() { return leftButtonHeld() == false; }

void WindowSnapping::checkDrag() {
    if (!window) return;
    const auto held = leftButtonHeld();
    if (held == false) {
        mouseUp();
        return;
    }
    const auto frame = axFrame(window);
    if (!frame) {
        reset();
        return;
    }
    // No drag event may come while the pointer rests: the move and its zone are found here too, while the
    // button is known to be held (a lookup that came back after the release leaves a window without a drag).
    if (!held) return;
    const auto pointer = services_.desktop.events.pointerLocation();
    if (!pointer) return;
    if (followFrame(frame, *pointer)) updateZone(*pointer);
}

void WindowSnapping::reset() {
    services_.mainQueue.cancel(dragCheck_);
    dragCheck_ = {};
    window = nullptr;
    startFrame.reset();
    moving = false;
    zone.reset();
    zoneScreen.reset();
    pressZone.reset();
    pressZoneScreen.reset();
    closeOverlay();
}

void WindowSnapping::showOverlay(const support::Rect& frame) {
    closeOverlay();
    overlay = std::make_unique<SnappingOverlay>(frame);
    overlay->orderFront();
}

void WindowSnapping::closeOverlay() {
    if (!overlay) return;
    overlay->close();
    overlay.reset();
}

}  // namespace velko
