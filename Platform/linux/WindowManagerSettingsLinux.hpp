#pragma once
// Edge tiling of the Linux desktops that have it:
//  - GNOME (mutter): `gsettings get org.gnome.mutter edge-tiling`, run through the tool table with a
//    time limit; "true" or "false" decides, anything else (no schema, a failure, the time limit) is on.
//  - GNOME Flashback (metacity): `org.gnome.metacity edge-tiling`, read as GNOME's.
//  - MATE (marco): `org.mate.Marco.general allow-tiling`, read as GNOME's; marco tiles at the top
//    (`allow-top-tiling`) only while it is on.
//  - Cinnamon (muffin, which names itself "Mutter (Muffin)"): `org.cinnamon.muffin edge-tiling`, read as
//    GNOME's; muffin never reads mutter's key.
//  - KDE Plasma (KWin): the [Windows] group of kwinrc in the configuration folder, where dragging to
//    the side edges ("ElectricBorderTiling") and to the top edge ("ElectricBorderMaximize") are both
//    on unless set false; either one on is on.
//  - Xfce (Xfwm): `xfconf-query -c xfwm4 -p /general/tile_on_move`, as GNOME's: "true" or "false"
//    decides, anything else is on; and `/general/wrap_windows`, read the same way, whether a window
//    pushed against a side edge goes to the next workspace.
//  - fluxbox: no tiling; `session.screen0.workspacewarping` in ~/.fluxbox/init says whether a window
//    dragged across a side edge goes to the next workspace (on unless it reads other than "true", as
//    fluxbox reads it; on when the line or the file is missing, as shipped).
//  - Any other desktop: off, as it has no such setting that the tools know of (openbox's
//    screenEdgeWarpTime switches desktops at an edge; it does not tile).
// The window manager that answers on the display names the desktop when it is one of those (xfwm4 runs
// outside Xfce too); without one, XDG_CURRENT_DESKTOP does, a colon-separated list, the first known name
// deciding.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/WindowManagerSettings.hpp"

namespace platform {

class LinuxWindowManagerSettings final : public WindowManagerSettings {
public:
    enum class DesktopKind { gnome, kde, xfce, flashback, mate, cinnamon, fluxbox, other };

    struct Sources {
        std::string currentDesktop;  // the value of XDG_CURRENT_DESKTOP
        std::string configFolder;    // where kwinrc is: XDG_CONFIG_HOME, else ~/.config
        std::chrono::milliseconds timeLimit{2000};
        // The name the running window manager gives itself (_NET_SUPPORTING_WM_CHECK); empty or unset
        // when none is known.
        std::function<std::string()> windowManagerName;
        std::string homeFolder;  // where .fluxbox/init is

        static Sources fromEnvironment();
    };

    explicit LinuxWindowManagerSettings(Sources sources);

    EdgeTiling edgeTilingEnabled() override;

    static DesktopKind desktopKind(const std::string& currentDesktop);
    // The desktop of a window manager by the name it gives itself; nothing for an empty name.
    static std::optional<DesktopKind> windowManagerKind(const std::string& name);
    // The answer of kwinrc's text (empty: the file is missing).
    static bool kwinEdgeTiling(const std::string& kwinrc);
    // Whether fluxbox's init file (its text; nothing: the file is missing) has workspace warping on.
    static bool fluxboxWarps(const std::optional<std::string>& init);

private:
    Sources sources_;
};

}  // namespace platform
