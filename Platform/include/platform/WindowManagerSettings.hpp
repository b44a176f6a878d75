#pragma once
// The desktop's own window-management settings that the window tools must know of, read where the
// desktop keeps them. Safe to call from any thread; a reading may take as long as the backend's time
// limit.
namespace platform {

class WindowManagerSettings {
public:
    virtual ~WindowManagerSettings() = default;
    // True when the desktop itself tiles a window that is dragged against a screen edge, so that its
    // tiling and the tools' snapping would both act. A setting that exists but cannot be read counts
    // as on; a desktop without such a feature answers false.
    virtual bool edgeTilingEnabled() = 0;
};

}  // namespace platform
