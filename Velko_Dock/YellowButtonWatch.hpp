#pragma once
// The yellow-button watch: resting the pointer on a window's minimize button opens the placement panel for
// that window. The watch's own code fills this in.
#include "Velko_Dock/ToolServices.hpp"

namespace velko {

class WindowTools;

class YellowButtonWatch : public SharedInstance<YellowButtonWatch> {
public:
    YellowButtonWatch(ToolServices& services, WindowTools& settings);
    virtual ~YellowButtonWatch();
    YellowButtonWatch(const YellowButtonWatch&) = delete;
    YellowButtonWatch& operator=(const YellowButtonWatch&) = delete;

    // Installs the mouse-moved monitor when the yellow-button setting is on (after removing the old one).
    virtual void start();

protected:
    ToolServices& services_;
    WindowTools& settings_;
};

}  // namespace velko
