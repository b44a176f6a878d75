/*
 * Opens the placement panel when the pointer stays on a window's minimize button. Each mouse move
 * feeds two paths: a wait that starts over and checks once the pointer rests, and spaced checks
 * while it keeps moving. The hit tests run in the background; their results return to the main
 * queue, where the state is changed.
 */
#include "Velko_Dock/Tools/YellowButtonWatch.hpp"

#include "Velko_Dock/Tools/AXAttributes.hpp"
#include "Velko_Dock/Tools/PlacementPanel.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"

namespace velko {

platform::AXElementRef minimizeButtonWindow(platform::Accessibility& accessibility, support::Point point) {
    platform::AXElementRef systemWide = accessibility.systemWideElement();
    if (!systemWide) return nullptr;
    // Limits how long an application that does not answer can hold up the hit test.
    systemWide->setMessagingTimeout(YellowButtonWatch::hitTestTimeout);
    auto hit = systemWide->elementAtPosition(static_cast<float>(point.x), static_cast<float>(point.y));
    if (!hit.ok() || !*hit.value) return nullptr;
    if (axStringAttribute(*hit.value, platform::ax::subrole) != platform::ax::minimizeButtonSubrole) return nullptr;
    return axElementAttribute(*hit.value, platform::ax::window).value_or(nullptr);
}

YellowButtonWatch::YellowButtonWatch(ToolServices& services, WindowTools& settings)
    : services_(services), settings_(settings) {}

YellowButtonWatch::~YellowButtonWatch() {
    // Goes first, so that callbacks already queued find their weak pointer expired.
    alive_.reset();
    if (monitor) services_.desktop.events.removeMonitor(*monitor);
    if (rest) services_.mainQueue.cancel(rest);
}

void YellowButtonWatch::start() {
    // Removing the old monitor first makes a repeated start leave one monitor, and a start with
    // the setting off leave none.
    if (monitor) {
        services_.desktop.events.removeMonitor(*monitor);
        monitor.reset();
    }
    if (!settings_.yellowButton() || !settings_.yellowButtonAvailable()) return;
    monitor = services_.desktop.events.addGlobalMonitor(
        platform::eventMask(platform::EventType::mouseMoved),
        [weak = std::weak_ptr<int>(alive_), this](const platform::InputEvent&) {
            if (weak.lock()) mouseMoved();
        });
}

void YellowButtonWatch::mouseMoved() {
    // The rest path: every move starts the wait again.
    if (rest) services_.mainQueue.cancel(rest);
    // Cancelling cannot recall a check already in the background, but the number can: a check
    // begun with 6 is dropped once a move has made it 7.
    const std::uint64_t generation = ++restGeneration_;
    rest = services_.mainQueue.runAfter(restDelay, [weak = std::weak_ptr<int>(alive_), this, generation] {
        if (weak.lock()) restCheck(generation);
    });

    // The sampling path: never two checks at a time, and more than 0.2 s between their starts.
    if (asking) return;
    const support::Date now = services_.mainQueue.clock().now();
    if (now - lastAsked <= sampleInterval) return;
    auto pointer = services_.desktop.events.pointerLocation();
    if (!pointer) return;
    const support::Point p = *pointer;
    asking = true;
    lastAsked = now;
    ToolServices& services = services_;
    services.background.run([&services, p, weak = std::weak_ptr<int>(alive_), this] {
        platform::AXElementRef w = minimizeButtonWindow(services.desktop.accessibility, p);
        services.mainQueue.post([weak, this, w, p] {
            if (!weak.lock()) return;
            // Cleared before the result is looked at; left set after a miss, it would stop
            // sampling for good.
            asking = false;
            if (!w) {
                since.reset();
                return;
            }
            const support::Date seen = services_.mainQueue.clock().now();
            // The first hit only notes the time; a later one more than `dwell` after it opens the
            // panel, and a miss in between starts the count again. Hits come only from moves, so a
            // still pointer is left to the rest path.
            if (!since) {
                since = seen;
            } else if (seen - *since > dwell) {
                since.reset();
                openPanel(w, p);  // replaces an open panel
            }
        });
    });
}

void YellowButtonWatch::restCheck(std::uint64_t generation) {
    // This wait has fired, so its id is dropped and no later move cancels a finished task.
    rest = {};
    if (generation != restGeneration_ || placementPanelOpen()) return;
    auto pointer = services_.desktop.events.pointerLocation();
    if (!pointer) return;
    const support::Point p = *pointer;
    ToolServices& services = services_;
    services.background.run([&services, p, generation, weak = std::weak_ptr<int>(alive_), this] {
        platform::AXElementRef w = minimizeButtonWindow(services.desktop.accessibility, p);
        services.mainQueue.post([weak, this, w, p, generation] {
            if (!weak.lock()) return;
            // A move during the hit test cancels the opening.
            if (generation != restGeneration_ || placementPanelOpen() || !w) return;
            openPanel(w, p);
        });
    });
}

bool YellowButtonWatch::placementPanelOpen() const {
    PlacementPanel* placement = PlacementPanel::sharedIfAny();
    return placement && placement->panel;
}

void YellowButtonWatch::openPanel(const platform::AXElementRef& window, support::Point pointer) {
    if (PlacementPanel* placement = PlacementPanel::sharedIfAny()) placement->show(window, false, pointer);
}

}  // namespace velko
