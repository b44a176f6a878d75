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
//  - openbox (also LXQt's): no tiling; `<screenEdgeWarpTime>` in its rc.xml (the file it names on the root
//    as _OB_CONFIG_FILE when it was given one, else openbox/rc.xml in the configuration folder, else in the
//    XDG configuration folders) switches desktops while a dragged window is held at a side edge: on unless
//    0 (400 ms when missing, as shipped).
//  - jwm: no tiling; the `delay` of `<MoveMode>` in its configuration ($XDG_CONFIG_HOME/jwm/jwmrc,
//    ~/.config/jwm/jwmrc, ~/.jwmrc, else /etc/jwm/system.jwmrc, jwm's own order) does the same: on unless 0
//    (1000 ms when missing, as shipped).
//  - awesome: its rc.lua (awesome/rc.lua in the configuration folder, else in the XDG configuration
//    folders) snaps a window dragged to an edge by itself unless it sets `awful.mouse.snap.edge_enabled`
//    to false, and takes it to the next tag at a side edge only where it sets
//    `awful.mouse.snap.drag_to_tag_enabled` to true.
//  - Any other desktop: off, as it has no such setting that the tools know of.
// The window manager that answers on the display names the desktop when it is one of those (xfwm4 runs
// outside Xfce too); without one, XDG_CURRENT_DESKTOP does, a colon-separated list, the first known name
// deciding.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/WindowManagerSettings.hpp"

namespace platform {

class LinuxWindowManagerSettings final : public WindowManagerSettings {
public:
    enum class DesktopKind { gnome, kde, xfce, flashback, mate, cinnamon, fluxbox, openbox, jwm, awesome, other };

    struct Sources {
        std::string currentDesktop;  // the value of XDG_CURRENT_DESKTOP
        std::string configFolder;    // where kwinrc is: XDG_CONFIG_HOME, else ~/.config
        std::chrono::milliseconds timeLimit{2000};
        // The name the running window manager gives itself (_NET_SUPPORTING_WM_CHECK); empty or unset
        // when none is known.
        std::function<std::string()> windowManagerName;
        std::string homeFolder;  // where .fluxbox/init is
        std::vector<std::string> configDirs{"/etc/xdg"};  // XDG_CONFIG_DIRS, in order
        std::string jwmSystemConfig = "/etc/jwm/system.jwmrc";
        // The configuration file openbox names on the root (_OB_CONFIG_FILE); nothing when it names none.
        std::function<std::optional<std::string>()> openboxConfigFile;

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
    // Whether openbox's rc.xml (its text; nothing: none was found) switches desktops at a side edge.
    static bool openboxWarps(const std::optional<std::string>& rc);
    // Whether jwm's configuration (its text; nothing: none was found) moves a window held at a side edge
    // to the next desktop.
    static bool jwmWarps(const std::optional<std::string>& config);
    // What awesome's rc.lua (its text; nothing: none was found) does at the edges: its own snapping
    // (`enabled`) and the move to the next tag (`wrapsWindows`).
    static EdgeTiling awesomeEdges(const std::optional<std::string>& rc);

private:
    Sources sources_;
};

}  // namespace platform
