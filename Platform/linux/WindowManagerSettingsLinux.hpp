#pragma once
// Edge tiling of the Linux desktops that have it:
//  - GNOME (mutter): `gsettings get org.gnome.mutter edge-tiling`, run through the tool table with a
//    time limit; "true" or "false" decides, anything else (no schema, a failure, the time limit) is on.
//  - KDE Plasma (KWin): the [Windows] group of kwinrc in the configuration folder, where dragging to
//    the side edges ("ElectricBorderTiling") and to the top edge ("ElectricBorderMaximize") are both
//    on unless set false; either one on is on.
//  - Xfce (Xfwm): `xfconf-query -c xfwm4 -p /general/tile_on_move`, as GNOME's: "true" or "false"
//    decides, anything else is on.
//  - Any other desktop: off, as it has no such setting that the tools know of (openbox's
//    screenEdgeWarpTime switches desktops at an edge; it does not tile).
// The desktop is named by XDG_CURRENT_DESKTOP, a colon-separated list, the first known name deciding.
#include <chrono>
#include <string>

#include "platform/WindowManagerSettings.hpp"

namespace platform {

class LinuxWindowManagerSettings final : public WindowManagerSettings {
public:
    enum class DesktopKind { gnome, kde, xfce, other };

    struct Sources {
        std::string currentDesktop;  // the value of XDG_CURRENT_DESKTOP
        std::string configFolder;    // where kwinrc is: XDG_CONFIG_HOME, else ~/.config
        std::chrono::milliseconds timeLimit{2000};

        static Sources fromEnvironment();
    };

    explicit LinuxWindowManagerSettings(Sources sources);

    EdgeTiling edgeTilingEnabled() override;

    static DesktopKind desktopKind(const std::string& currentDesktop);
    // The answer of kwinrc's text (empty: the file is missing).
    static bool kwinEdgeTiling(const std::string& kwinrc);

private:
    Sources sources_;
};

}  // namespace platform
