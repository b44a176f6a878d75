#pragma once
// The window switcher (⌥Tab): offers the windows of all applications, or of the frontmost one, and
// brings the chosen one forward when ⌥ is released. The hot-key dispatcher opens it, steps it and
// closes it; the switcher view draws its `windows()` and `selection()` and is told of every change.
//
// Its life: idle → loading (the window list is being read; presses are only counted in `steps`) →
// shown (the panel is up, ⌥Escape and ⌥ with the arrows are registered, ⌥ is watched every 0.03 s) →
// idle again on the release of ⌥, a click on a window, or ⌥Escape. When ⌥ is released before the
// list arrives, the selected window is brought forward at once without a panel.
#include <QImage>
#include <QObject>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Support/Clock.hpp"
#include "Velko_Dock/Tools/ToolServices.hpp"
#include "Velko_Dock/Tools/WindowListing.hpp"
#include "Velko_Dock/Views/FloatingPanel.hpp"

namespace velko {

class WindowTools;
class WindowThumbnails;

class WindowSwitcher : public QObject, public SharedInstance<WindowSwitcher> {
    Q_OBJECT
public:
    // The layout of the switcher panel, stored as its raw value.
    enum class Style { grid, carousel, list };
    static const std::array<Style, 3>& allStyles();
    static std::string_view rawValue(Style style);
    // Exactly "grid", "carousel" or "list"; anything else gives nothing.
    static std::optional<Style> styleFromRawValue(std::string_view raw);

    // The most windows offered; a longer list is cut in its order.
    static constexpr std::size_t maxWindows = 40;
    // How often ⌥ is looked at while the panel is shown, and the widest picture asked of a window
    // (device pixels).
    static constexpr double optionWatchInterval = 0.03;
    static constexpr double thumbnailMaxWidth = 640;
    // The panel keeps this much of the screen's visible frame free.
    static constexpr double screenMargin = 40;

    WindowSwitcher(ToolServices& services, WindowTools& settings, QObject* parent = nullptr);
    ~WindowSwitcher() override;
    WindowSwitcher(const WindowSwitcher&) = delete;
    WindowSwitcher& operator=(const WindowSwitcher&) = delete;

    // Starts an opening and returns at once: sets `loading`, `steps` = 0 and `backward`, then reads
    // the windows of every regular application (or of the frontmost one) in the background. When they
    // arrive the panel is shown while ⌥ is held, else the selection is brought forward at once.
    virtual void open(bool backward, bool currentApplicationOnly);
    // Moves the selection by delta, wrapping around.
    virtual void step(std::int64_t delta);
    // Moves the selection by delta rows of the current layout (the style set now, not the one shown).
    virtual void stepRow(std::int64_t delta);
    // Closes the switcher and brings the selected window forward: unhides its application, restores
    // the window when minimized, raises it, and makes its application frontmost and active.
    virtual void activateSelection();
    // Shows the panel for the current windows on the screen under the pointer.
    virtual void showPanel();
    // Hides the switcher without switching; `windows`, `selection`, `loading` and `steps` stay.
    virtual void close();

    // The windows offered, in list order, and the index of the selected one. The render mode may set
    // them to draw the view with sample windows. Every set tells observers, also of an equal value.
    const std::vector<WindowInfo>& windows() const { return windows_; }
    void setWindows(std::vector<WindowInfo> windows);
    std::int64_t selection() const { return selection_; }
    void setSelection(std::int64_t selection);

    std::unique_ptr<FloatingPanel> panel;  // present while the switcher is shown
    support::TaskId watch;                 // the ⌥ watch while shown
    bool loading = false;
    std::int64_t steps = 0;  // presses counted while loading: +1 forward, −1 backward
    bool backward = false;   // the latest opening went backward

    // The panel's size for the view's fitting size (Qt's pixels) on a screen with that visible frame
    // (device pixels, `ratio` of them to one of Qt's): the fitting size, kept 40 points inside the
    // visible frame on each axis, never below zero (no screen). In device pixels.
    static support::Size panelSize(const support::Size& fitting, const support::Rect& visibleFrame, double ratio = 1);
    // The width of a window's picture in the style's cards (points); nothing for the list, which shows
    // no pictures.
    static std::optional<double> cardWidth(Style style);

    // The icon of the application with the pid (null when it has none), read once and kept while it
    // has windows offered: reading it from the desktop at each opening cost more than drawing it.
    const QImage& appIcon(platform::Pid pid);

signals:
    void windowsChanged();
    void selectionChanged();

protected:
    ToolServices& services_;
    WindowTools& settings_;

private:
    void listArrived(std::vector<WindowInfo> list);
    bool optionHeld();
    WindowThumbnails& thumbnails();

    std::vector<WindowInfo> windows_;
    std::int64_t selection_ = 0;
    std::map<platform::Pid, QImage> icons_;
    // Used only when the application installed no shared picture cache.
    std::unique_ptr<WindowThumbnails> ownThumbnails_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velko

template <>
struct std::hash<velko::WindowSwitcher::Style> {
    std::size_t operator()(velko::WindowSwitcher::Style style) const noexcept {
        return std::hash<std::string_view>()(velko::WindowSwitcher::rawValue(style));
    }
};
