#pragma once
// The settings model of the window tools: the user's switches for each tool and the Dock preview
// delay (user defaults, keys "tools…"), the two permission flags, and the global hot keys with their
// dispatcher. Also the namespace of the window-list operations (defined in WindowListing.cpp).
//
// How the window tools are put together (follow this in every tool):
//  - Each tool is a controller class used on the main thread. Its constructor takes what it needs by
//    reference: the ToolServices bundle (desktop services, main queue and clock, background runner,
//    hot-key handler) and this settings model; it reads no global and never the wall clock.
//  - Each controller derives from SharedInstance<Self>, so the rest of the application reaches it as
//    `Self::shared()`. The application owns one instance of each and installs it at start-up
//    (WindowToolsSetup); a test installs its own with `Self::Scope scope(instance)`. Other tools are
//    reached through their `shared()` (or `sharedIfAny()` where a tool may be absent), never stored.
//  - Entry points that other tools call are virtual, so that a test can install a recorder.
//  - Timed work goes through `services.mainQueue` (runAfter, repeatEvery, cancel; TaskId fields);
//    blocking platform calls run in `services.background` and post their result to the main queue.
#include <QObject>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "MiratCore/Windows/WindowZone.hpp"
#include "Velko_Dock/Tools/ToolServices.hpp"
#include "Velko_Dock/Tools/WindowListing.hpp"
#include "Velko_Dock/Tools/WindowSwitcher.hpp"
#include "platform/HotKeys.hpp"

namespace velko {

class WindowTools : public QObject, public SharedInstance<WindowTools> {
    Q_OBJECT
public:
    // User-defaults keys.
    static constexpr const char* previewsKey = "toolsDockPreviews";
    static constexpr const char* previewDelayKey = "toolsDockPreviewDelay";
    static constexpr const char* switcherKey = "toolsSwitcher";
    static constexpr const char* switcherStyleKey = "toolsSwitcherStyle";
    static constexpr const char* placementPanelKey = "toolsPlacementPanel";
    static constexpr const char* arrowKeysKey = "toolsArrowKeys";
    static constexpr const char* snappingKey = "toolsSnapping";
    static constexpr const char* yellowButtonKey = "toolsYellowButton";
    static constexpr const char* dockNumbersKey = "toolsDockNumbers";
    static constexpr double defaultPreviewDelay = 0.35;

    // The signature of every hot key of the window tools.
    static constexpr std::uint32_t hotKeySignature = platform::fourCharCode("VMTS");

    // The ⌃⌥ placement keys: hot-key id, key code, zone.
    struct ArrowKey {
        std::uint32_t id;
        std::uint32_t keyCode;
        mirat::WindowZone zone;
    };
    static const std::array<ArrowKey, 6>& arrowKeyTable();

    // Reads the settings from the standard user defaults and the permissions from the system, and
    // observes this application becoming active to read the permissions again.
    explicit WindowTools(ToolServices& services, QObject* parent = nullptr);
    ~WindowTools() override;

    ToolServices& services() { return services_; }

    // --- Settings. Each setter stores the value (observers are told), writes it to the user defaults
    // and then brings the tools in line, also when the value did not change. ---
    bool previews() const { return previews_; }
    void setPreviews(bool on);
    double previewDelay() const { return previewDelay_; }
    void setPreviewDelay(double seconds);
    bool switcher() const { return switcher_; }
    void setSwitcher(bool on);
    WindowSwitcher::Style switcherStyle() const { return switcherStyle_; }
    void setSwitcherStyle(WindowSwitcher::Style style);
    bool placementPanel() const { return placementPanel_; }
    void setPlacementPanel(bool on);
    bool arrowKeys() const { return arrowKeys_; }
    void setArrowKeys(bool on);
    bool snapping() const { return snapping_; }
    void setSnapping(bool on);
    bool yellowButton() const { return yellowButton_; }
    void setYellowButton(bool on);
    bool dockNumbers() const { return dockNumbers_; }
    void setDockNumbers(bool on);

    // Whether the desktop has what a tool needs: the Dock for its previews and numbers, title-bar
    // buttons for the yellow-button watch. An unavailable tool keeps its stored setting but stays off,
    // its hot keys not grabbed.
    bool previewsAvailable() const { return services_.desktop.features.dock; }
    bool dockNumbersAvailable() const { return services_.desktop.features.dock; }
    bool yellowButtonAvailable() const { return services_.desktop.features.titleBarButtons; }

    // A preview delay that can be waited: finite, not negative and small enough to count in
    // nanoseconds. Anything else (as another program's settings may hold) gives the default.
    static double sanitizedPreviewDelay(double seconds);

    // --- Permissions ---
    bool trusted() const { return trusted_; }
    bool screenAllowed() const { return screenAllowed_; }
    // Reads both flags again; observers are told even when nothing changed.
    void refreshPermissions();
    // Asks the system for Accessibility trust (it shows its prompt), then polls.
    void requestAccessibility();
    // Reads both flags once a second until both are granted, at most 60 times. `done` (optional) runs
    // when the poll ends.
    void pollPermissions(std::function<void()> done = {});

    // --- Hot keys (main thread) ---
    // Registers one hot key unless the id is registered already (even with other keys).
    void registerHotKey(std::uint32_t id, std::uint32_t keyCode, std::uint32_t modifiers);
    void unregisterHotKey(std::uint32_t id);
    // Ids 10–12, 20, 21–26 and 31–39 registered exactly while their settings are on (31–39 only while
    // the Dock numbers are available); 13–17 left alone. The switcher's 10–12 go as one: none of them is
    // registered while another program holds one of their combinations.
    void registerHotKeys();
    bool isHotKeyRegistered(std::uint32_t id) const { return refs_.count(id) != 0; }
    std::set<std::uint32_t> registeredHotKeys() const;

    // The dispatcher: what a pressed hot key does. Returns at once.
    void hotKeyPressed(std::uint32_t id);

    // --- Window listing (WindowListing.cpp) ---
    // The windows of the regular applications (or of the one with `pid`), front to back; built in the
    // background and handed to `done` on the main queue.
    static void windows(ToolServices& services, std::optional<platform::Pid> pid,
                        std::function<void(std::vector<WindowInfo>)> done);
    // The applications `windows` lists, in the system's order.
    static std::vector<ApplicationEntry> applicationEntries(platform::Workspace& workspace,
                                                            std::optional<platform::Pid> pid);
    // Blocks: the applications' Accessibility windows are read in parallel (the caller and `helpers`),
    // then merged with the window server's lists.
    static std::vector<WindowInfo> windowList(const platform::Desktop& desktop,
                                              const std::vector<ApplicationEntry>& applications,
                                              Background& helpers);
    // Blocks up to 0.25 s per call on the application.
    static std::vector<WindowInfo> axWindows(platform::Accessibility& accessibility, platform::Pid pid,
                                             const std::string& name);
    static std::optional<WindowInfo> windowInfo(const platform::AXElementRef& element, platform::Pid pid,
                                                const std::string& name);

signals:
    // Any setting or permission flag was set.
    void changed();

private:
    void pollPass(int pass, std::shared_ptr<std::function<void()>> done);
    void setHotKey(bool on, std::uint32_t id, std::uint32_t keyCode, std::uint32_t modifiers);
    // Ids 10–12, all or none of them.
    void registerSwitcherKeys(bool on);

    ToolServices& services_;
    bool previews_ = false;
    double previewDelay_ = defaultPreviewDelay;
    bool switcher_ = false;
    WindowSwitcher::Style switcherStyle_ = WindowSwitcher::Style::grid;
    bool placementPanel_ = false;
    bool arrowKeys_ = false;
    bool snapping_ = false;
    bool yellowButton_ = false;
    bool dockNumbers_ = false;
    bool trusted_ = false;
    bool screenAllowed_ = false;
    platform::ObserverToken activation_;
    std::map<std::uint32_t, platform::HotKeyRef> refs_;
    std::set<std::uint64_t> polls_;  // pending one-second waits of running polls
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velko
