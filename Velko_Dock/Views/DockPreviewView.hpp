#pragma once
// The content of the Dock preview panel: the application's name with a "Все окна" link over a grid of
// window cards, one per window. A click on a card brings that window forward; the card's buttons close
// or minimise the window in place. The view keeps its own list of windows, so closing and minimising
// change the panel at once; it tells its owner the panel is finished through `done`.
//
// It needs no panel around it: the render mode builds one from sample windows and draws it offscreen.
#include <QWidget>

#include <functional>
#include <vector>

#include "Velko_Dock/Tools/ToolServices.hpp"
#include "Velko_Dock/Tools/WindowListing.hpp"

class QAbstractButton;
class QGridLayout;
class QLabel;

namespace velko {

class WindowCard;
class WindowThumbnails;

class DockPreviewView : public QWidget {
    Q_OBJECT
public:
    static constexpr int mostColumns = 4;
    static constexpr double cardWidth = 200;
    static constexpr double columnWidth = 212;
    static constexpr double columnSpacing = 4;
    static constexpr double rowSpacing = 4;
    static constexpr double inset = 8;        // around the whole content
    static constexpr double rowGap = 6;       // between the header and the grid
    static constexpr double headerInset = 6;  // left and right of the header
    static constexpr double cornerRadius = 12;
    // App Exposé follows the activation after this long, once the application is in front.
    static constexpr double exposeDelay = 0.25;

    // `windows` in the order their cards are shown; the header names the application of the first.
    // `done` (may be empty) is called when the panel has served its purpose.
    DockPreviewView(std::vector<WindowInfo> windows, platform::Pid pid, std::function<void()> done,
                    ToolServices& services, WindowThumbnails& thumbnails, QWidget* parent = nullptr);
    ~DockPreviewView() override;

    const std::vector<WindowInfo>& windows() const { return windows_; }
    platform::Pid pid() const { return pid_; }
    // Columns of the grid now: as many as there are windows, at most four.
    int columns() const;
    QString headerText() const;
    QAbstractButton* allWindowsButton() const { return allWindows_; }
    // The cards in list order.
    const std::vector<WindowCard*>& cards() const { return cards_; }
    WindowCard* card(platform::WindowNumber id) const;

    // --- Actions ---
    // The panel goes, the application comes forward, and a quarter of a second later the Dock shows
    // all its windows.
    void showAllWindows();
    // The panel goes; the window is brought forward (un-minimised first) and its application
    // activated, unhidden when it was hidden.
    void raiseWindow(const WindowInfo& window);
    // Presses the window's close button and takes its card away either way; the panel goes with the
    // last card.
    void closeWindow(const WindowInfo& window);
    // Minimises the window; its card shows it minimised and the panel stays.
    void minimizeWindow(const WindowInfo& window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void finish();
    void buildGrid();
    // Takes the size the content needs, and keeps a panel around it fitted, its bottom-left corner in place.
    void fitToContent();
    const WindowInfo* find(platform::WindowNumber id) const;

    std::vector<WindowInfo> windows_;
    platform::Pid pid_;
    std::function<void()> done_;
    ToolServices& services_;
    WindowThumbnails& thumbnails_;

    QLabel* header_ = nullptr;
    QAbstractButton* allWindows_ = nullptr;
    QWidget* grid_ = nullptr;
    QGridLayout* gridLayout_ = nullptr;
    std::vector<WindowCard*> cards_;
    QObject* pressed_ = nullptr;  // the card a left press began on
};

}  // namespace velko
