#pragma once
// The placement panel, snapping and the yellow-button watch on the simulated desktop: the tools world
// with the settings model and a placement panel installed as the shared one, and the helpers their
// tests share.
#include <QCoreApplication>
#include <QEvent>

#include "Velko_Dock/Tools/AXAttributes.hpp"
#include "Velko_Dock/Tools/PlacementPanel.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "Velko_Dock/ToolsWorld.hpp"

namespace placementtest {

using platform::EventType;
using support::Point;
using support::Rect;

// Closed panels go away once their own events are done; tests let that happen at once.
inline void deleteClosedWidgets() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

struct PlacementWorld : toolstest::ToolsWorld {
    PlacementWorld() {
        addApp(501, "Editor");
        sim.setFrontmost(501);
    }
    ~PlacementWorld() {
        placement.close();
        deleteClosedWidgets();
    }

    // A taller second screen right of the primary one (AppKit frame (1440, -180, 1920, 1080)): in top-left
    // coordinates its frame is (1440, 0, 1920, 1080) and its visible frame (1440, 25, 1920, 1055).
    void addRightScreen() {
        sim.addScreen(platform::SimScreen{"right", Rect(1440, -180, 1920, 1080), Rect(1440, -180, 1920, 1055), 1});
    }

    platform::AXElementRef element(platform::WindowNumber number) {
        auto app = sim.accessibility().applicationElement(sim.window(number)->pid);
        for (const auto& w : velko::axElementsAttribute(app, platform::ax::windows).value_or(platform::AXElementList{}))
            if (w->windowNumber().value == number) return w;
        return nullptr;
    }

    // What the window's application does on its own (a drag, a resize); not counted as our writes.
    void setFrame(platform::WindowNumber number, const Rect& frame) {
        auto w = element(number);
        w->setAttributeValue(platform::ax::position, platform::AXValue::point(frame.origin));
        w->setAttributeValue(platform::ax::size, platform::AXValue::size(frame.size));
        sim.clearWrites();
    }

    Rect frameOf(platform::WindowNumber number) { return sim.window(number)->frame; }

    velko::WindowTools tools{services};
    velko::PlacementPanel placement{services, tools};
    velko::PlacementPanel::Scope placementScope{placement};
};

}  // namespace placementtest
