#pragma once
// The content of the switcher panel: the offered windows as a grid or a carousel of window cards, or
// as a list of rows, the selected one highlighted and scrolled into the middle when the selection
// moves. A click on a window hands its index to `pick`. Right to left every layout is mirrored: the
// first window at the right edge, which is the one shown first when the windows do not all fit.
//
// Built two ways: observing a switcher (it redraws on every change of the switcher's windows or
// selection), or standalone from a list of windows and a selection, to be drawn offscreen.
#include <QImage>
#include <QSize>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "Velko_Dock/Tools/WindowListing.hpp"
#include "Velko_Dock/Tools/WindowSwitcher.hpp"
#include "platform/Workspace.hpp"

class QAbstractAnimation;
class QPropertyAnimation;
class QScrollArea;
class QScrollBar;

namespace velko {

class WindowThumbnails;

class WindowSwitcherView : public QWidget {
    Q_OBJECT
public:
    using Pick = std::function<void(std::int64_t index)>;

    static constexpr double cornerRadius = 16;
    static constexpr double padding = 12;
    // Grid: fixed columns with gaps, at most 6 columns and 640 points high.
    static constexpr double gridCardWidth = 180;
    static constexpr double gridColumnWidth = 192;
    static constexpr double gridSpacing = 6;
    static constexpr std::int64_t gridMaxColumns = 6;
    static constexpr double gridCellWidth = 198;
    static constexpr double gridCellHeight = 150;
    static constexpr double gridMaxHeight = 640;
    // Carousel: one row of wide cards, at most 1100 points wide.
    static constexpr double carouselCardWidth = 300;
    static constexpr double carouselSpacing = 8;
    static constexpr double carouselCellWidth = 320;
    static constexpr double carouselMaxWidth = 1100;
    static constexpr double carouselHeight = 240;
    // List: rows of icon, title and application name.
    static constexpr double listWidth = 560;
    static constexpr double listRowPitch = 36;
    static constexpr double listMaxHeight = 560;
    static constexpr double listSpacing = 2;
    static constexpr double listIconSize = 24;
    static constexpr double listRowCornerRadius = 6;
    // How long the scroll to a new selection takes.
    static constexpr int scrollMilliseconds = 100;

    // Observes the switcher; `style` stays for the life of the view.
    WindowSwitcherView(WindowSwitcher& switcher, WindowSwitcher::Style style, Pick pick, WindowThumbnails& thumbnails,
                       platform::Workspace& workspace, QWidget* parent = nullptr);
    // Fixed windows and selection, for drawing without a switcher.
    WindowSwitcherView(std::vector<WindowInfo> windows, std::int64_t selection, WindowSwitcher::Style style,
                       WindowThumbnails& thumbnails, platform::Workspace& workspace, QWidget* parent = nullptr);
    ~WindowSwitcherView() override;

    WindowSwitcher::Style style() const { return style_; }
    const std::vector<WindowInfo>& windows() const { return windows_; }
    std::int64_t selection() const { return selection_; }

    // The scroll view's frame for `count` windows, and the whole view's size (the frame plus the
    // padding on every side).
    static QSize frameSize(WindowSwitcher::Style style, std::size_t count);
    static QSize fittingSize(WindowSwitcher::Style style, std::size_t count);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The view laid out at its fitting size and drawn into an image (offscreen; nothing is shown).
    QImage render();

    // Looking inside: the scroll view, the item of each index (a window card, or a list row), and the
    // scroll started by the latest change of the selection (none before the first change).
    QScrollArea* scrollArea() const { return scroll_; }
    QWidget* item(std::int64_t index) const;
    QAbstractAnimation* scrollAnimation() const;
    std::optional<QPoint> scrollTarget() const { return scrollTarget_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    WindowSwitcherView(WindowSwitcher* switcher, std::vector<WindowInfo> windows, std::int64_t selection,
                       WindowSwitcher::Style style, Pick pick, WindowThumbnails& thumbnails,
                       platform::Workspace& workspace, QWidget* parent);
    void build();
    void buildItems();
    void showSelection();
    void scrollToSelection();
    QImage appIcon(platform::Pid pid);

    WindowSwitcher* switcher_;
    WindowSwitcher::Style style_;
    Pick pick_;
    WindowThumbnails& thumbnails_;
    platform::Workspace& workspace_;
    std::vector<WindowInfo> windows_;
    std::int64_t selection_ = 0;

    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    std::vector<QWidget*> items_;
    std::map<platform::Pid, QImage> icons_;  // the applications' icons, read once per pid
    QPropertyAnimation* horizontalScroll_ = nullptr;
    QPropertyAnimation* verticalScroll_ = nullptr;
    std::optional<QPoint> scrollTarget_;
};

}  // namespace velko
