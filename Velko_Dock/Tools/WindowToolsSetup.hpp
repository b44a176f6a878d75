#pragma once
// The window tools of one application: makes the settings model, the thumbnail cache and every tool's
// controller on the given services, installs them as the shared instances, and takes them away again
// when it goes. The application keeps one for its life; a test may keep one for a test.
#include <memory>

#include "Velko_Dock/Tools/ToolServices.hpp"

namespace velko {

class WindowTools;
class WindowThumbnails;
class PlacementPanel;
class WindowSnapping;
class YellowButtonWatch;
class WindowSwitcher;
class DockPreviews;
class DockNumbers;

class WindowToolsSetup {
public:
    explicit WindowToolsSetup(ToolServices& services);
    ~WindowToolsSetup();
    WindowToolsSetup(const WindowToolsSetup&) = delete;
    WindowToolsSetup& operator=(const WindowToolsSetup&) = delete;

    // The start action: each tool starts (or stays off) by its own setting, the hot keys last.
    void startTools();

    WindowTools& tools() { return *tools_; }
    WindowThumbnails& thumbnails() { return *thumbnails_; }

private:
    std::unique_ptr<WindowTools> tools_;
    std::unique_ptr<WindowThumbnails> thumbnails_;
    std::unique_ptr<PlacementPanel> placementPanel_;
    std::unique_ptr<WindowSnapping> snapping_;
    std::unique_ptr<YellowButtonWatch> yellowButton_;
    std::unique_ptr<WindowSwitcher> switcher_;
    std::unique_ptr<DockPreviews> previews_;
    std::unique_ptr<DockNumbers> dockNumbers_;
};

}  // namespace velko
