#pragma once
// The one window class behind the floating panels of the window tools (Dock previews, switcher,
// placement panel): a frameless tool window that may always become the key window, so that keyboard
// input reaches it without the application being activated, and that hands the cancel action (Escape)
// to `onEscape`. Before it first shows, the desktop may mark its window (PanelDesktop). It never closes itself; its owner closes it and makes a new one for the next showing.
#include <QWidget>

#include <functional>

#include "Support/Geometry.hpp"

namespace velko {

class FloatingPanel : public QWidget {
    Q_OBJECT
public:
    // Window levels the owners use.
    static constexpr int statusLevel = 25;
    static constexpr int popUpMenuLevel = 101;

    // contentRect in AppKit coordinates (bottom-left origin, y upward). The panel is not opaque, has a
    // clear background and a shadow, and is not deleted when closed.
    explicit FloatingPanel(const support::Rect& contentRect, QWidget* parent = nullptr);

    // What Escape does while the panel is key; nothing when absent.
    std::function<void()> onEscape;

    bool canBecomeKeyWindow() const { return true; }

    void setLevel(int level);
    int level() const { return level_; }

    // Puts the content in, sized to the panel; the panel owns it.
    void setContentView(QWidget* content);
    QWidget* contentView() const { return content_; }

    // The panel's frame in AppKit coordinates, and moving it there.
    support::Rect frame() const;
    void setFrameOrigin(support::Point appKitOrigin);

    // Shows the panel in front without taking the keyboard focus or activating the application.
    void orderFrontRegardless();
    // Shows the panel in front as the key window.
    void makeKeyAndOrderFront();

    // The cancel action: runs onEscape once when set; never closes the panel and never passes it on.
    void cancelOperation();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // `activating`: shown as the key window; otherwise over the windows of the application that stays
    // active.
    void prepareFirstShow(bool activating);
    int level_ = 0;
    bool prepared_ = false;
    // Where the owner put it, in Qt's pixels. A window manager that places a new window by rules of
    // its own whatever position the window asks for (awesome's stock configuration puts it where it
    // overlaps no other window) is asked again, a few times at most, when the panel shows elsewhere: it
    // honours a move of a window it manages.
    QPoint wanted_;
    static constexpr int maxAsks = 3;
    int asked_ = 0;
    void moveTo(QPoint position);
    bool moving_ = false;
    QWidget* content_ = nullptr;
};

}  // namespace velko
