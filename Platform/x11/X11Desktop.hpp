#pragma once
// The window services of an X11 desktop run by an EWMH window manager: the window server (the
// managed windows, front to back, desktops as Spaces), Accessibility (trusted while the window
// manager answers), the workspace (one application per pid that owns a managed window) and the
// screens (RandR monitors with the current desktop's work area, in the same coordinates as the windows
// and the pointer, following every change of the layout: Qt's own list keeps a head that moved where
// it was). Hot keys are key grabs on the root, input monitors XInput 2 raw
// events, window pictures Composite pixmaps. What is the machine's own (preferences, notifications,
// the login item) comes from the desktop handed to `desktop`; the window manager's own settings are read
// for the window manager that answers.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Support/Clock.hpp"
#include "Support/Geometry.hpp"
#include "platform/Desktop.hpp"

namespace platform {

namespace x11 {
class Connection;
}

class X11Desktop {
public:
    // Nothing unless the display (DISPLAY when null) opens. Until a window manager answers there with
    // what the services cannot do without, they see no windows and Accessibility is not trusted;
    // `refusal`, when given, names what the window manager lacks (empty when it answers or none runs).
    // Handlers reach `mainQueue` by post; it must outlive the desktop.
    static std::unique_ptr<X11Desktop> connect(support::Scheduler& mainQueue, const char* display = nullptr,
                                               std::string* refusal = nullptr);
    ~X11Desktop();
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    // `rest` with its window server, Accessibility, workspace, screens and input replaced by this
    // desktop's.
    Desktop desktop(const Desktop& rest);

    WindowServer& windowServer();
    Accessibility& accessibility();
    Workspace& workspace();
    Screens& screens();
    HotKeys& hotKeys();
    EventMonitor& events();
    ScreenCapture& screenCapture();

    // Whether a compositing manager runs: only then does the desktop show through transparent pixels.
    bool compositing();
    // Whether a window manager answers now, and its name.
    bool windowManagerAnswers();
    std::string windowManagerName();
    // Whether the hot keys are held now: a window manager answers and has bound its own keys.
    bool holdsKeys();
    // `handler` runs on the main queue each time a window manager starts to answer, is replaced or goes
    // (the root's _NET_SUPPORTING_WM_CHECK, or the owner of WM_S<n>), and when it has bound its own keys:
    // the tools then start again on it. The hot keys have followed by then: none is held while no window
    // manager answers, nor before the one that came has bound its keys. A later call replaces it.
    void onWindowManagerChange(std::function<void()> handler);
    // Keeps a window of this process that is not shown yet out of task bars and pagers, on the screen's
    // own colormap where it has the screen's visual.
    void preparePanel(std::uint32_t window);
    // Makes such a window one that window managers show above the windows of whatever application is
    // active: a notification's kind (KWin hides a utility window while its application is not active).
    void prepareInactivePanel(std::uint32_t window);
    // Where a window of this process shows its own pixels, in top-left global coordinates: the window
    // manager's word on it may leave out a border it draws around it.
    std::optional<support::Point> windowOrigin(std::uint32_t window);

private:
    struct Services;
    explicit X11Desktop(std::unique_ptr<Services> services);
    std::unique_ptr<Services> services_;
};

}  // namespace platform
