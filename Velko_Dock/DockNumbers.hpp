#pragma once
// Dock numbers: badges 1 to 9 on the Dock's application icons while ⌃⌥ is held. The numbers' own code fills
// this in.
#include "Velko_Dock/ToolServices.hpp"

namespace velko {

class WindowTools;

class DockNumbers : public SharedInstance<DockNumbers> {
public:
    DockNumbers(ToolServices& services, WindowTools& settings);
    virtual ~DockNumbers();
    DockNumbers(const DockNumbers&) = delete;
    DockNumbers& operator=(const DockNumbers&) = delete;

    // Removes the monitor and the badges; installs the monitor again when the Dock-numbers setting is on.
    virtual void start();

protected:
    ToolServices& services_;
    WindowTools& settings_;
};

}  // namespace velko
