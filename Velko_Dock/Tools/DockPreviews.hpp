#pragma once
// Dock previews: while the pointer rests on the Dock icon of a running application, a floating panel
// beside the icon shows a card for each of its windows. The controller watches the pointer through
// global monitors, asks the Dock (off the main thread) which item is under it, waits the preview
// delay, lists the application's windows, shows the panel and has the pictures loaded, and takes the
// panel away once the pointer has left the panel and the icon for long enough. Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/Clock.hpp"
#include "Support/Geometry.hpp"
#include "Velko_Dock/Tools/DockItems.hpp"
#include "Velko_Dock/Tools/ToolServices.hpp"
#include "Velko_Dock/Tools/WindowListing.hpp"
#include "platform/EventMonitor.hpp"

namespace velko {

class WindowTools;
class FloatingPanel;
class DockPreviewView;

class DockPreviews : public SharedInstance<DockPreviews> {
public:
    static constexpr double dockMargin = 130;     // how near the Dock's edge a lookup starts
    static constexpr double lookupSpacing = 0.1;  // between the starts of two Dock lookups (strictly more)
    static constexpr double switchDelay = 0.08;   // a new preview while one is shown
    static constexpr std::size_t mostCards = 12;
    static constexpr double pictureWidth = 640;
    static constexpr int panelLevel = 25;
    static constexpr double watchPeriod = 0.12;
    static constexpr double panelTolerance = 10;
    static constexpr double iconTolerance = 4;
    static constexpr double leaveDelay = 0.35;  // outside strictly longer than this, the panel goes

    DockPreviews(ToolServices& services, WindowTools& settings);
    virtual ~DockPreviews();
    DockPreviews(const DockPreviews&) = delete;
    DockPreviews& operator=(const DockPreviews&) = delete;

    // Removes the monitors, cancels a pending preview and hides the panel; installs the monitors again when
    // the previews setting is on.
    virtual void start();

    // Handler of the pointer monitor: near the Dock's edge a lookup starts (one at a time, spaced), away
    // from it a pending preview is dropped.
    void mouseMoved();
    // Reads the Dock in the background and hovers the first item whose frame holds the location (top-left).
    void lookUpItem(support::Point location);
    // Decides whether a preview is to be shown, kept or dropped for the item under the pointer.
    void hover(const std::optional<DockItems::Item>& item);
    // Waits, lists the application's windows, shows the panel and loads the pictures, unless cancelled
    // before the panel is up. Starts the pending show; returns at once.
    void showLater(double delay, platform::Pid pid, const support::Rect& itemFrame);
    // Replaces the panel by one with the first twelve windows beside the item (top-left frame), and
    // starts the pointer watch. No panel for an empty list.
    void showPanel(const std::vector<WindowInfo>& windows, platform::Pid pid, const support::Rect& itemFrame);
    // Stops the watch and closes the panel.
    void hide();
    // Cancels the pending show, forgets the hovered item and hides.
    void dismiss();
    // One step of the pointer watch.
    void watchTick();

    // --- State, as the rest of the application and tests see it ---
    const std::vector<platform::MonitorToken>& monitors() const { return monitors_; }
    FloatingPanel* panel() const { return panel_.get(); }
    DockPreviewView* view() const;
    const std::optional<std::string>& hoveredURL() const { return hoveredURL_; }
    bool isShowPending() const;
    bool isAsking() const { return asking_; }
    bool isWatching() const { return bool(watch_); }
    std::optional<platform::Pid> shownPid() const { return shownPid_; }
    const support::Rect& anchor() const { return anchor_; }
    const std::optional<support::Date>& outsideSince() const { return outsideSince_; }

    // A Dock item's location and an application's bundle compared as files: "file:///A%20B.app/" is
    // "/A B.app". Nothing for a location that is not a local file.
    static std::optional<std::string> standardizedLocation(const std::string& urlOrPath);

protected:
    ToolServices& services_;
    WindowTools& settings_;

private:
    struct PendingShow {
        bool cancelled = false;
        bool finished = false;
        support::TaskId sleep;
    };
    void cancelPendingShow();

    std::vector<platform::MonitorToken> monitors_;
    std::unique_ptr<FloatingPanel> panel_;
    support::TaskId watch_;
    support::Rect anchor_{0, 0, 0, 0};  // AppKit coordinates
    std::optional<std::string> hoveredURL_;
    std::shared_ptr<PendingShow> pendingShow_;
    bool asking_ = false;
    std::optional<support::Date> lastAsked_;  // none: the distant past
    std::optional<platform::Pid> shownPid_;
    std::optional<support::Date> outsideSince_;
    std::uint64_t generation_ = 0;  // counts starts; a Dock answer from before the last one is dropped
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velko
