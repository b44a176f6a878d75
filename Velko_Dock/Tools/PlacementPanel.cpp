/*
 * Places the panel on the right screen, closes it when it is no longer wanted, and hands the
 * chosen zone on to be applied to the window. The hot-key path first asks for the focused window
 * and comes back on the main queue to show(); both ways of opening then share the same code.
 * show() sets panel, outside and watch, and close() undoes them, so show() begins with close().
 * Every callback handed out here carries a weak reference to alive_ and does nothing once the
 * controller is gone.
 */
#include "Velko_Dock/Tools/PlacementPanel.hpp"

#include <algorithm>

#include "MiratCore/Windows/ScreenGeometry.hpp"
#include "Velko_Dock/Qt/QtCoordinates.hpp"
#include "Velko_Dock/Tools/AXAttributes.hpp"
#include "Velko_Dock/Tools/WindowListing.hpp"
#include "Velko_Dock/Tools/WindowPlacer.hpp"
#include "Velko_Dock/Views/PlacementPanelView.hpp"

namespace velko {

namespace {

// Raised to the lower bound first, then lowered to the upper one: a panel that does not fit keeps to
// the upper bound.
double clampOrigin(double value, double lower, double upper) { return std::min(std::max(value, lower), upper); }

}  // namespace

PlacementPanel::PlacementPanel(ToolServices& services, WindowTools& settings)
    : services_(services), settings_(settings) {}

PlacementPanel::~PlacementPanel() {
    // Goes first: from here on a callback still queued finds its weak reference expired and does
    // not touch this object.
    alive_.reset();
    if (watch) services_.mainQueue.cancel(watch);
    if (outside) services_.desktop.events.removeMonitor(*outside);
    if (panel) panel->close();
}

void PlacementPanel::show(platform::AXElementRef window, bool openedByHotKey, support::Point point) {
    close();

    // The view holds the window strongly and the controller weakly.
    auto* view = new PlacementPanelView([weak = std::weak_ptr<int>(alive_), this, window](mirat::WindowZone zone) {
        if (weak.lock()) place(zone, window);
    });
    const QSize fitting = view->sizeHint();

    // The frames are in the order of screenList, so an index found in one is used in the other.
    // Take both from the same call.
    const auto screenList = services_.desktop.screens.screens();
    const auto frames = mirat::screenFramesOf(screenList);
    // A zero-size rectangle converts a single point: with no height, the flipped origin is the
    // point itself. From here on y grows upwards.
    const support::Point a = mirat::toAppKitRect(support::Rect(point, support::Size{0, 0}), frames).origin;

    support::Rect visible(0, 0, 0, 0);
    if (auto index = mirat::screenContaining(point, frames))
        visible = screenList[*index].visibleFrame;
    else if (auto main = services_.desktop.screens.mainScreen())
        visible = main->visibleFrame;

    // Device pixels: the view's size and the distances in points as the screen at the point shows them.
    const double ratio = pixelRatioAt(support::Rect(a, support::Size{0, 0}));
    const double fw = fitting.width() * ratio, fh = fitting.height() * ratio;
    const double inset = screenInset * ratio;
    // The origin is the lower left corner, hence the subtraction of the whole height for a panel
    // below the pointer. With ratio 1, a at (500, 600) and a 200 by 150 view, the pointer case
    // gives (490, 442), so the top edge is at 592; the hot-key case gives (400, 525).
    support::Point origin = openedByHotKey
                                ? support::Point{a.x - fw * 0.5, a.y - fh * 0.5}
                                : support::Point{a.x - pointerOffsetX * ratio, a.y - fh - pointerOffsetY * ratio};
    origin.x = clampOrigin(origin.x, visible.minX() + inset, visible.maxX() - fw - inset);
    origin.y = clampOrigin(origin.y, visible.minY() + inset, visible.maxY() - fh - inset);

    auto newPanel = std::make_unique<FloatingPanel>(support::Rect(origin, support::Size{fw, fh}));
    newPanel->setLevel(FloatingPanel::popUpMenuLevel);
    newPanel->setContentView(view);

    newPanel->onEscape = [weak = std::weak_ptr<int>(alive_), this] {
        if (weak.lock()) close();
    };
    newPanel->makeKeyAndOrderFront();
    panel = std::move(newPanel);

    // A global monitor sees only clicks that go to other applications: the panel's own buttons do not
    // close it this way.
    outside = services_.desktop.events.addGlobalMonitor(
        platform::eventMask(platform::EventType::leftMouseDown) | platform::eventMask(platform::EventType::rightMouseDown),
        [weak = std::weak_ptr<int>(alive_), this](const platform::InputEvent&) {
            if (weak.lock()) close();
        });

    if (!openedByHotKey) {
        // The pointer starts outside the panel, and clamping may push the panel further away. This
        // square keeps the starting point inside the allowed area whatever the clamping did.
        const double side = anchorSize * ratio;
        const support::Rect anchor(a.x - side * 0.5, a.y - side * 0.5, side, side);
        watch = services_.mainQueue.repeatEvery(watchInterval, [weak = std::weak_ptr<int>(alive_), this, anchor] {
            if (weak.lock()) watchTick(anchor);
        });
    }
}

void PlacementPanel::close() {
    if (watch) {
        services_.mainQueue.cancel(watch);
        // Cleared so that a second close() finds nothing to cancel; the leave check itself may be
        // the caller.
        watch = {};
    }
    if (panel) {
        panel->close();
        // A button of this panel may be what is closing it: the widget goes once its event is done.
        panel.release()->deleteLater();
    }
    if (outside) {
        services_.desktop.events.removeMonitor(*outside);
        outside.reset();
    }
}

void PlacementPanel::watchTick(const support::Rect& anchor) {
    if (!panel) return;
    auto pointer = services_.desktop.events.pointerLocation();
    // An unknown pointer position decides nothing; the next tick asks again.
    if (!pointer) return;
    const auto frames = mirat::screenFramesOf(services_.desktop.screens.screens());
    const support::Point p = mirat::toAppKitRect(support::Rect(*pointer, support::Size{0, 0}), frames).origin;
    const support::Rect frame = panel->frame();
    // The union is one rectangle over both, so the way from the opening point to the panel is
    // allowed too. A panel over x 490 to 690 and an anchor over x 484 to 516 give 484 to 690, and
    // with the margin at ratio 1, 460 to 714.
    const support::Rect allowed = frame.unionWith(anchor).grownBy(leaveMargin * pixelRatioAt(frame));
    if (!allowed.contains(p)) close();
}

void PlacementPanel::place(mirat::WindowZone zone, platform::AXElementRef window) {
    close();
    // Read again now, since the window may have moved while the panel was open; its present centre
    // decides the screen.
    auto frame = axFrame(window);
    if (!frame) return;
    const auto screenList = services_.desktop.screens.screens();
    const auto frames = mirat::screenFramesOf(screenList);
    std::optional<support::Rect> visible;
    if (auto index = mirat::screenContaining({frame->midX(), frame->midY()}, frames))
        visible = screenList[*index].visibleFrame;
    else if (auto main = services_.desktop.screens.mainScreen())
        visible = main->visibleFrame;
    if (!visible) return;
    placeInVisibleFrame(services_.background, window, zone, mirat::toTopLeftRect(*visible, frames));
}

void PlacementPanel::openForFocusedWindow() {
    focusedWindow(services_, [weak = std::weak_ptr<int>(alive_), this](platform::AXElementRef window) {
        // The answer comes on a later turn of the main queue, when this controller may already be
        // gone.
        if (!weak.lock()) return;
        std::optional<support::Rect> frame;
        if (window) frame = axFrame(window);
        if (!frame) {
            services_.desktop.workspace.beep();
            return;
        }
        show(window, true, {frame->midX(), frame->midY()});
    });
}

}  // namespace velko
