#pragma once
// Edge snapping: dragging a window by its title bar to a screen edge or corner places it in that zone. The
// snapping code fills this in.
#include "Velko_Dock/ToolServices.hpp"

namespace velko {

class WindowTools;

class WindowSnapping : public SharedInstance<WindowSnapping> {
public:
    WindowSnapping(ToolServices& services, WindowTools& settings);
    virtual ~WindowSnapping();
    WindowSnapping(const WindowSnapping&) = delete;
    WindowSnapping& operator=(const WindowSnapping&) = delete;

    // Installs the three mouse monitors when the snapping setting is on (after removing the old ones and the
    // overlay).
    virtual void start();

protected:
    ToolServices& services_;
    WindowTools& settings_;
};

}  // namespace velko
