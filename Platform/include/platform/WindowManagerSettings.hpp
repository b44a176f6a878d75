#pragma once
// The desktop's own window-management settings that the window tools must know of, read where the
// desktop keeps them. Safe to call from any thread; a reading may take as long as the backend's time
// limit.
namespace platform {

// The desktops whose edge tiling is known, so that a warning can say where to turn it off: GNOME
// (mutter), KDE Plasma (KWin), Xfce (xfwm4), GNOME Flashback (metacity), MATE (marco), Cinnamon (muffin) and
// awesome (its own snapping of a window dragged to an edge); and fluxbox, openbox and jwm, which tile
// nothing but switch desktops at a side edge.
enum class TilingDesktop { unknown, gnome, kde, xfce, flashback, mate, cinnamon, fluxbox, openbox, jwm, awesome };

struct EdgeTiling {
    bool enabled = false;
    TilingDesktop desktop = TilingDesktop::unknown;  // whose setting was read; unknown: no desktop is known
    // The window manager moves a window pushed against a side edge to the next workspace (xfwm4's
    // wrap_windows, fluxbox's workspace warping, openbox's screenEdgeWarpTime, jwm's MoveMode delay,
    // awesome's drag_to_tag), where the tools would then snap it.
    bool wrapsWindows = false;
};

class WindowManagerSettings {
public:
    virtual ~WindowManagerSettings() = default;
    // Whether the desktop itself tiles a window that is dragged against a screen edge, so that its
    // tiling and the tools' snapping would both act, and which desktop's setting says so. A setting
    // that exists but cannot be read counts as on; a desktop without such a feature answers off.
    // Whether the window manager wraps windows to the next workspace is told beside it.
    virtual EdgeTiling edgeTilingEnabled() = 0;
};

}  // namespace platform
