#pragma once
// Dock previews: the windows of the application under the pointer in the Dock, as cards in a floating panel.
// The previews' own code fills this in.
#include "Velko_Dock/ToolServices.hpp"

namespace velko {

class WindowTools;

class DockPreviews : public SharedInstance<DockPreviews> {
public:
    DockPreviews(ToolServices& services, WindowTools& settings);
    virtual ~DockPreviews();
    DockPreviews(const DockPreviews&) = delete;
    DockPreviews& operator=(const DockPreviews&) = delete;

    // Removes the monitors, cancels a pending preview and hides the panel; installs the monitors again when
    // the previews setting is on.
    virtual void start();

protected:
    ToolServices& services_;
    WindowTools& settings_;
};

}  // namespace velko
