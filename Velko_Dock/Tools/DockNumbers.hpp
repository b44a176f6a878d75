#pragma once
// Dock numbers: while ⌃⌥ alone is held, badges 1 to 9 on the Dock's first nine application icons show
// which application ⌃⌥ + digit opens. The controller watches the modifier keys through a global
// monitor, waits a moment, reads the Dock (off the main thread) and puts all badges in one panel over
// the Dock that lets every click through. Main thread only.
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "MiratCore/Windows/DockLayout.hpp"
#include "MiratCore/Windows/ScreenGeometry.hpp"
#include "Support/Clock.hpp"
#include "Velko_Dock/Tools/DockItems.hpp"
#include "Velko_Dock/Tools/ToolServices.hpp"
#include "Velko_Dock/Views/DockBadgeView.hpp"
#include "platform/EventMonitor.hpp"

namespace velko {

class WindowTools;

class DockNumbers : public SharedInstance<DockNumbers> {
public:
    using NumberedItem = mirat::DockLayout::Numbered<DockItems::Item>;

    static constexpr std::uint64_t modifierMask = 0xFFFF0000;  // the device-independent flags
    static constexpr std::uint64_t controlOption = 0xC0000;    // exactly ⌃⌥, nothing else
    static constexpr double showDelay = 0.35;
    static constexpr double badgeOffset = 10;  // from the icon's top edge to the badge's centre
    static constexpr int panelLevel = 25;

    DockNumbers(ToolServices& services, WindowTools& settings);
    virtual ~DockNumbers();
    DockNumbers(const DockNumbers&) = delete;
    DockNumbers& operator=(const DockNumbers&) = delete;

    // Removes the monitor and the badges; installs the monitor again when the Dock-numbers setting is on.
    virtual void start();

    // Handler of the monitor: badges exactly while the masked flags are ⌃⌥.
    void flagsChanged(std::uint64_t modifierFlags);
    // Cancels a pending show; hides the badges, or shows them after the delay.
    void update(bool show);
    // Replaces the badge panel by one for the pairs whose icons lie wholly on a screen.
    void showBadges(const std::vector<NumberedItem>& pairs);

    // Where the badges go: the pairs whose item frame (top-left) lies entirely inside one screen, the
    // rectangle enclosing their frames (top-left), and each badge on a canvas of that rectangle.
    // Nothing when no pair is kept.
    struct BadgeLayout {
        support::Rect bounds;
        std::vector<DockBadge> badges;
    };
    static std::optional<BadgeLayout> badgeLayout(const std::vector<NumberedItem>& pairs, mirat::ScreenList screens);

    // --- State, as tests see it ---
    bool hasMonitor() const { return monitor_.has_value(); }
    QWidget* panel() const { return panel_.get(); }
    DockBadgeView* badgeView() const { return badges_; }
    // The panel's frame in AppKit coordinates.
    const support::Rect& panelFrame() const { return panelFrame_; }
    bool isShowPending() const;

protected:
    ToolServices& services_;
    WindowTools& settings_;

private:
    struct Pending {
        bool cancelled = false;
        bool finished = false;
        support::TaskId sleep;
    };
    void cancelPending();
    void closePanel();

    std::optional<platform::MonitorToken> monitor_;
    std::unique_ptr<QWidget> panel_;
    DockBadgeView* badges_ = nullptr;
    support::Rect panelFrame_{0, 0, 0, 0};
    std::shared_ptr<Pending> pending_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velko
