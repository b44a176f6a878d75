#pragma once
// The simulated desktop: screens, Spaces, running applications with their windows, the Dock's items,
// the pointer and modifier keys, the permissions, global hot keys and event monitors, all in memory.
// Tests build and drive it; the application can run on it from a JSON scene file when no desktop
// backend exists. Every service of platform::Desktop works on it, including their failures.
//
// How it behaves, where a real desktop leaves room:
//  - A window is on screen when it is not minimized, its application is not hidden and the active
//    Space is among its Spaces. An application's Accessibility windows ("AXWindows") are its windows
//    on the active Space, minimized ones included, front to back.
//  - The window server withholds window titles while screen capture is not allowed, as the real one
//    does; windows with a negative layer count as desktop elements.
//  - Accessibility calls never wait: an application whose answer delay is longer than the messaging
//    time-out of the element asked (6 s unless set; elements read through another element inherit
//    its time-out) fails the call with cannotComplete at once.
//  - A window's title bar is its top 28 points; its close, minimize and zoom buttons are 14-point
//    squares 6 points below its top edge, 8, 28 and 48 points from its left edge. The Dock's items
//    lie above all windows.
//  - Events, hot-key presses and notifications are delivered on the thread that injects them (tests
//    inject them on their main thread, where the real backends deliver).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/Desktop.hpp"

namespace platform {

struct SimState;
class SimPreferences;
class SimLoginItem;
class SimNotifications;

struct SimScreen {
    std::string id{};
    support::Rect frame{};         // AppKit coordinates
    support::Rect visibleFrame{};  // AppKit coordinates
    double scale = 1;
};

struct SimApplication {
    Pid pid = 0;
    std::optional<std::string> name{};
    std::optional<std::string> bundleIdentifier{};
    std::optional<std::string> bundlePath{};
    ActivationPolicy activationPolicy = ActivationPolicy::regular;
    bool hidden = false;
    double answerDelay = 0;   // seconds it takes to answer an Accessibility call
    bool accessible = true;   // answers Accessibility calls at all
    std::optional<std::uint32_t> iconColor{};  // ARGB; no icon without one
};

struct SimWindow {
    WindowNumber number = 0;  // 0: the desktop picks one
    Pid pid = 0;
    std::string title{};
    support::Rect frame{};  // top-left global coordinates
    std::int64_t layer = 0;
    bool minimized = false;
    std::vector<SpaceId> spaces{};  // empty: the Space active when the window is added
    std::string subrole = "AXStandardWindow";
    bool accessible = true;   // listed among its application's Accessibility windows
    bool movable = true;      // a refused position write fails and changes nothing
    bool resizable = true;    // a refused size write fails and changes nothing
    support::Size minSize{0, 0};
    support::Size maxSize{1e9, 1e9};
    // The application moves the window by this much each time it resizes it (as some do to keep
    // another edge in place).
    support::Point resizeShift{0, 0};
    bool closable = true;      // has a close button
    bool refusesClose = false; // its close button is pressed, but the window stays
    bool shareable = true;     // offered to screen capture
    std::uint32_t color = 0xFF8E8E93;  // what its pictures show
};

struct SimDockItem {
    std::string title{};
    std::string subrole = "AXApplicationDockItem";
    std::optional<std::string> url{};
    support::Rect frame{};  // top-left global coordinates
};

// One write of a window attribute through Accessibility, in the order they came.
struct SimWrite {
    Pid pid = 0;
    WindowNumber window = 0;
    std::string attribute{};
    AXAttributeValue value{};
    bool applied = false;
};

class SimDesktop {
public:
    SimDesktop();
    ~SimDesktop();
    SimDesktop(const SimDesktop&) = delete;
    SimDesktop& operator=(const SimDesktop&) = delete;

    // Builds the desktop a scene describes (see loadScene). Throws support::Error when the file cannot
    // be read, is no regular file (a device, a FIFO), is larger than maxSceneFileBytes, or does not
    // describe a desktop.
    static std::unique_ptr<SimDesktop> fromSceneFile(const std::string& path);
    // Far above any desktop a scene describes (a few kilobytes), and far below what the machine holds.
    static constexpr long long maxSceneFileBytes = 4LL << 20;
    // Adds what the scene describes:
    //  { "screens": [{"id", "frame": [x,y,w,h], "visibleFrame": [x,y,w,h], "scale"}],  (AppKit)
    //    "mainScreen": index, "activeSpace": n, "trusted": bool, "screenCaptureAllowed": bool,
    //    "applications": [{"pid", "name", "bundleIdentifier", "bundlePath",
    //                      "activationPolicy": "regular"|"accessory"|"prohibited", "hidden",
    //                      "answerDelay", "accessible", "iconColor": "#rrggbb",
    //                      "windows": [{"number", "title", "frame": [x,y,w,h] (top-left), "layer",
    //                                   "minimized", "spaces": [n], "subrole", "accessible",
    //                                   "movable", "resizable", "closable", "color": "#rrggbb"}]}],
    //    "windowOrder": [numbers, front to back], "frontmost": pid,
    //    "dock": {"pid", "items": [{"title", "subrole", "url", "frame": [x,y,w,h]}]},
    //    "pointer": [x, y], "preferences": {domain: {key: JSON value}} }
    // Every member is optional. Throws support::Error on a member of the wrong kind.
    void loadScene(const nlohmann::json& scene);

    // The services, to hand down.
    Desktop desktop();
    WindowServer& windowServer();
    Accessibility& accessibility();
    Workspace& workspace();
    Screens& screens();
    EventMonitor& events();
    HotKeys& hotKeys();
    ScreenCapture& screenCapture();
    SimPreferences& preferences();
    SimNotifications& notifications();
    SimLoginItem& loginItem();
    // Edge tiling is on unless the preference domain "com.apple.WindowManager" holds false under
    // "EnableTilingByEdgeDrag"; a domain that cannot be opened, a missing key or a value of another
    // type count as on.
    WindowManagerSettings& windowManager();

    // --- Building ---
    void addScreen(const SimScreen& screen);
    void removeScreens();
    void setMainScreen(std::optional<std::size_t> index);
    void addApplication(const SimApplication& app);
    // The application quits: it and its windows are gone.
    void terminateApplication(Pid pid);
    // Adds the window behind all others; gives its number.
    WindowNumber addWindow(const SimWindow& window);
    // Puts windows in this order, front to back; windows not named keep their order behind them.
    void orderWindows(const std::vector<WindowNumber>& frontToBack);
    void setDockItems(const std::vector<SimDockItem>& items, Pid dockPid = 90);
    void setActiveSpace(SpaceId space);
    void setFrontmost(std::optional<Pid> pid);
    void setApplicationHidden(Pid pid, bool hidden);
    void setAnswerDelay(Pid pid, double seconds);

    // --- Permissions and refusals ---
    void setTrusted(bool trusted);
    void setTrustGrantedOnRequest(bool granted);
    void setScreenCaptureAllowed(bool allowed);
    void setScreenCaptureGrantedOnRequest(bool granted);
    void setMonitorsRefused(bool refused);
    void setWindowListAvailable(bool available);
    void setShareableContentAvailable(bool available);
    void setCaptureFails(WindowNumber window, bool fails);
    // Another program holds the combination: registering it is refused.
    void holdHotKey(std::uint32_t keyCode, std::uint32_t modifiers);

    // --- Driving ---
    void movePointer(std::optional<support::Point> location);
    void setModifierFlags(std::uint64_t flags);
    // Delivers an event at the pointer with the current modifiers to the monitors that want it, unless
    // it goes to this application itself, which global monitors never see. A left press or release
    // holds or lets go of the left button in either case.
    void postEvent(EventType type, bool toOwnApplication = false);
    // A key-down of the key with the code (53 Escape), to the monitors that want key-downs.
    void postKeyDown(std::uint16_t keyCode);
    // The buttons held, as pressedMouseButtons answers (nothing: they cannot be read).
    void setPressedMouseButtons(std::optional<std::uint64_t> buttons);
    // Presses a registered hot key: its handler gets the press on this thread. False when no
    // registration of this application has the combination.
    bool pressHotKey(std::uint32_t keyCode, std::uint32_t modifiers);
    // Hands the handler a raw press event (for example one whose identifier cannot be read).
    int deliverHotKeyEvent(const HotKeyEvent& event);
    // This application becomes active.
    void activateOwnApplication();

    // --- Looking ---
    std::optional<SimWindow> window(WindowNumber number) const;
    std::vector<WindowNumber> windowOrder() const;
    std::optional<SimApplication> application(Pid pid) const;
    std::optional<Pid> frontmost() const;
    std::vector<SimWrite> writes() const;
    void clearWrites();
    // Actions performed, as "raise window 7", "press close button of window 7", "press dock item
    // Safari", "activate 501", "unhide 501", in order.
    std::vector<std::string> actions() const;
    std::vector<std::string> dockNotifications() const;
    int beeps() const;
    std::size_t monitorCount() const;
    std::size_t registeredHotKeyCount() const;
    bool isHotKeyRegistered(std::uint32_t keyCode, std::uint32_t modifiers) const;
    int trustRequests() const;
    int screenCaptureRequests() const;
    int shareableContentRequests() const;
    int captureCount() const;

private:
    std::shared_ptr<SimState> state_;
    struct Services;
    std::unique_ptr<Services> services_;
};

}  // namespace platform
