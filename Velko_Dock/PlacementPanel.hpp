#pragma once
// The placement panel: the 16 window layouts as buttons in a floating panel over a window. The
// placement panel's own code fills this in; for now it holds what the hot-key dispatcher reads and
// calls.
#include <memory>

#include "Velko_Dock/FloatingPanel.hpp"
#include "Velko_Dock/ToolServices.hpp"

namespace velko {

class WindowTools;

class PlacementPanel : public SharedInstance<PlacementPanel> {
public:
    PlacementPanel(ToolServices& services, WindowTools& settings);
    virtual ~PlacementPanel();
    PlacementPanel(const PlacementPanel&) = delete;
    PlacementPanel& operator=(const PlacementPanel&) = delete;

    // Closes the panel, its leave watch and its outside-click monitor; nothing for parts not there.
    virtual void close();
    // Opens the panel over the frontmost application's focused window, or beeps when there is none.
    // Returns at once; the focused window is asked in the background.
    virtual void openForFocusedWindow();

    std::unique_ptr<FloatingPanel> panel;  // the open panel

protected:
    ToolServices& services_;
    WindowTools& settings_;
};

}  // namespace velko
