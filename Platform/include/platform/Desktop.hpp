#pragma once
// The services of the desktop, chosen once at start-up (a real backend, or the simulated desktop) and
// handed down by reference to everything that needs them.
#include "platform/Accessibility.hpp"
#include "platform/DistributedNotifications.hpp"
#include "platform/EventMonitor.hpp"
#include "platform/HotKeys.hpp"
#include "platform/LoginItem.hpp"
#include "platform/Preferences.hpp"
#include "platform/ScreenCapture.hpp"
#include "platform/Screens.hpp"
#include "platform/WindowServer.hpp"
#include "platform/WindowManagerSettings.hpp"
#include "platform/Workspace.hpp"

namespace platform {

// What of the desktop the tools were made for this one has. A tool that needs what is missing cannot
// work here: its switch shows as unavailable and it stays off, whatever is stored for it.
struct DesktopFeatures {
    bool dock = true;             // a Dock whose items can be read
    bool titleBarButtons = true;  // title-bar buttons whose position can be found
    // Accessibility is trusted while a window manager answers (X11), not by a permission the user grants.
    bool trustIsAWindowManager = false;
};

struct Desktop {
    WindowServer& windowServer;
    Accessibility& accessibility;
    Workspace& workspace;
    Screens& screens;
    EventMonitor& events;
    HotKeys& hotKeys;
    ScreenCapture& screenCapture;
    Preferences& preferences;
    DistributedNotifications& notifications;
    LoginItem& loginItem;
    WindowManagerSettings& windowManager;
    DesktopFeatures features;
};

}  // namespace platform
