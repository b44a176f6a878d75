#pragma once
// The workspace: running applications, activating and unhiding them, their icons, this application
// becoming active, the Dock's own notifications (App Exposé) and the system alert sound.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Common.hpp"

namespace platform {

// How an application takes part in the user interface; `regular` ones have a Dock icon and menus.
enum class ActivationPolicy { regular = 0, accessory = 1, prohibited = 2 };

struct RunningApplication {
    Pid pid = 0;
    std::optional<std::string> localizedName;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> bundlePath;  // the application's bundle (its location on disk)
    ActivationPolicy activationPolicy = ActivationPolicy::regular;
    bool hidden = false;
    bool active = false;  // the frontmost application
    bool operator==(const RunningApplication&) const = default;
};

// The notification that makes the Dock show every window of the frontmost application.
inline constexpr const char* appExposeDockNotification = "com.apple.expose.front.awake";

class Workspace {
public:
    virtual ~Workspace() = default;

    // Applications that have not terminated, in the system's order.
    virtual std::vector<RunningApplication> runningApplications() = 0;
    // Nothing when no such process runs (any more).
    virtual std::optional<RunningApplication> runningApplication(Pid pid) = 0;
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    virtual std::optional<Image> icon(Pid pid) = 0;

    // Brings the application forward (without options: its front window comes with it). False when it
    // cannot be activated.
    virtual bool activate(Pid pid) = 0;
    virtual bool unhide(Pid pid) = 0;

    // Calls the handler on the main thread each time this application itself becomes active.
    virtual ObserverToken observeOwnActivation(std::function<void()> handler) = 0;
    virtual void removeObserver(ObserverToken token) = 0;

    // Posts a named notification to the Dock; nothing comes back.
    virtual void sendDockNotification(const std::string& name) = 0;
    virtual void beep() = 0;
};

}  // namespace platform
