#pragma once
// The application's one settings window: the window tools' settings form with the module's own
// section at its end. `show` builds the window on first use (540 × 680, never smaller than 440 × 420,
// at the frame it had last time, else centred) and brings it forward on every call, reading the desktop's
// own settings that the form warns of again; closing it
// releases it, and the next `show` builds a new one. The frame is remembered in the application's
// defaults under the autosave name whenever it changes. The window, its title bar included, is fitted
// into the screen's available area as it opens (a small screen, a remembered frame off screen): once
// more when the window manager has put its frame around it, whose size is known only then.
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include <optional>
#include <string>

namespace platform {
class PreferenceDomain;
}

namespace velko {

class ModuleRuntime;
class WindowTools;
class WindowToolsView;

class WindowToolsWindow : public QObject {
    Q_OBJECT
public:
    static constexpr const char* title = "Velko Dock";
    static constexpr const char* frameAutosaveName = "VelkoDockWindow";
    static constexpr int contentWidth = 540;
    static constexpr int contentHeight = 680;
    static constexpr int minimumWidth = 440;
    static constexpr int minimumHeight = 420;

    // The form uses the shared window-tools settings, which must be installed before the first `show`.
    explicit WindowToolsWindow(ModuleRuntime& runtime, QObject* parent = nullptr);
    ~WindowToolsWindow() override;

    // Opens the window, or brings the open one to the front; never a second window.
    void show();
    // The window while it is open; null before the first opening and after it closed.
    QWidget* window() const { return window_; }
    WindowToolsView* form() const;

    // The defaults key of the remembered frame, and its text: the content's "x y width height".
    static std::string frameKey();
    static std::string frameText(const QRect& frame);
    // The frame a text gives; nothing when it is not four whole numbers with a positive size.
    static std::optional<QRect> parseFrame(const std::string& text);
    // The content's frame that keeps the whole window, the window manager's frame around it (`margins`)
    // included, inside `available`: no larger than fits there, no smaller than `minimum`, moved in as far
    // as it fits. A window that cannot fit keeps its top-left corner, where its title bar starts, inside.
    static QRect fitted(const QRect& content, const QMargins& margins, const QRect& available, const QSize& minimum);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place(QWidget& window);
    // Fits the open window once its window manager's frame is known (at once where it is already).
    void fitWhenFramed();
    void saveFrame();

    ModuleRuntime& runtime_;
    QPointer<QWidget> window_;
    platform::PreferenceDomain* defaults_ = nullptr;  // where the frame is remembered
    QTimer saveTimer_;  // gathers the moves and resizes of a drag into one write
    QTimer framedTimer_;  // looks for the window manager's frame a short while after the window shows
    int framedLooks_ = 0;
    // The window manager's frame around the last window shown; none before one was.
    QMargins decorations_;
};

}  // namespace velko
