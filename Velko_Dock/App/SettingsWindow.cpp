#include "Velko_Dock/App/SettingsWindow.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

#include <sstream>

#include "Velko_Dock/App/MainMenu.hpp"
#include "Velko_Dock/App/ModuleRuntime.hpp"
#include "Velko_Dock/App/ModuleSettingsSection.hpp"
#include "Velko_Dock/App/SettingsForm.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"

namespace velko {

namespace {
constexpr int saveDelayMilliseconds = 300;
// How often, and how many times, a window just shown is looked at for its window manager's frame.
constexpr int framedLookMilliseconds = 25;
constexpr int framedLooks = 80;

// The screen whose available area holds most of the frame; none when no screen's does.
QScreen* screenOf(const QRect& frame) {
    QScreen* best = nullptr;
    long long most = 0;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect common = screen->availableGeometry() & frame;
        const long long area = common.isEmpty() ? 0 : (long long)common.width() * common.height();
        if (area > most) {
            most = area;
            best = screen;
        }
    }
    return best;
}

// Moves [start, start + length) inside [lower, upper) as far as it fits; one that does not keeps its
// start at the lower bound.
int keptInside(int start, int length, int lower, int upper) {
    return std::max(lower, std::min(start, upper - length));
}
}  // namespace

WindowToolsWindow::WindowToolsWindow(ModuleRuntime& runtime, QObject* parent) : QObject(parent), runtime_(runtime) {
    saveTimer_.setSingleShot(true);
    saveTimer_.setInterval(saveDelayMilliseconds);
    connect(&saveTimer_, &QTimer::timeout, this, &WindowToolsWindow::saveFrame);
    framedTimer_.setInterval(framedLookMilliseconds);
    connect(&framedTimer_, &QTimer::timeout, this, &WindowToolsWindow::fitWhenFramed);
}

WindowToolsWindow::~WindowToolsWindow() {
    if (window_) {
        saveFrame();
        delete window_.data();
    }
}

WindowToolsView* WindowToolsWindow::form() const {
    return window_ ? window_->findChild<WindowToolsView*>() : nullptr;
}

std::string WindowToolsWindow::frameKey() { return std::string("NSWindow Frame ") + frameAutosaveName; }

std::string WindowToolsWindow::frameText(const QRect& frame) {
    return std::to_string(frame.x()) + " " + std::to_string(frame.y()) + " " + std::to_string(frame.width()) + " " +
           std::to_string(frame.height());
}

std::optional<QRect> WindowToolsWindow::parseFrame(const std::string& text) {
    std::istringstream in(text);
    long long x = 0, y = 0, w = 0, h = 0;
    if (!(in >> x >> y >> w >> h)) return std::nullopt;
    std::string rest;
    if (in >> rest) return std::nullopt;
    constexpr long long limit = 1 << 20;  // far beyond any desktop; keeps the arithmetic in int
    if (w <= 0 || h <= 0 || w > limit || h > limit || x < -limit || x > limit || y < -limit || y > limit)
        return std::nullopt;
    return QRect(int(x), int(y), int(w), int(h));
}

void WindowToolsWindow::show() {
    // A window already open reads the desktop's settings again: the user may have just changed one that
    // it warns of. A new one reads them as it is built.
    if (WindowToolsView* open = form()) open->refresh();
    if (!window_) {
        WindowTools& tools = WindowTools::shared();
        defaults_ = &tools.services().desktop.preferences.standard();
        auto* window = new QWidget;
        window->setObjectName("settingsWindow");
        window->setWindowTitle(QString::fromUtf8(title));
        window->setMinimumSize(minimumWidth, minimumHeight);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new SettingsSaveNote(runtime_, window));
        layout->addWidget(new WindowToolsView(tools, runtime_, false, window));
        if (QMenuBar* menu = runtime_.mainMenu()) addMainMenuShortcuts(*window, *menu);
        place(*window);
        window->installEventFilter(this);
        window_ = window;
    }
    const bool showing = !window_->isVisible();
    window_->show();
    if (showing) {
        framedLooks_ = 0;
        framedTimer_.start();
        fitWhenFramed();
    }
    if (window_->windowState() & Qt::WindowMinimized)
        window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->raise();
    window_->activateWindow();
}

QRect WindowToolsWindow::fitted(const QRect& content, const QMargins& margins, const QRect& available,
                                const QSize& minimum) {
    const int roomWidth = available.width() - margins.left() - margins.right();
    const int roomHeight = available.height() - margins.top() - margins.bottom();
    const int width = std::max(minimum.width(), std::min(content.width(), roomWidth));
    const int height = std::max(minimum.height(), std::min(content.height(), roomHeight));
    const int left = keptInside(content.x() - margins.left(), width + margins.left() + margins.right(),
                                available.x(), available.x() + available.width());
    const int top = keptInside(content.y() - margins.top(), height + margins.top() + margins.bottom(),
                               available.y(), available.y() + available.height());
    return QRect(left + margins.left(), top + margins.top(), width, height);
}

void WindowToolsWindow::place(QWidget& window) {
    const QSize minimum(minimumWidth, minimumHeight);
    // The frame remembered last time, when it still lies on a screen; else centred.
    std::optional<QRect> frame;
    if (auto text = defaults_->stringForKey(frameKey())) frame = parseFrame(*text);
    QScreen* screen = frame ? screenOf(*frame) : nullptr;
    if (!screen) {
        frame.reset();
        screen = QGuiApplication::primaryScreen();
    }
    if (!screen) {
        window.setGeometry(frame.value_or(QRect(0, 0, contentWidth, contentHeight)));
        return;
    }
    const QRect available = screen->availableGeometry();
    if (!frame) {
        // The whole window, its frame included, in the middle of the screen.
        const QRect sized = fitted(QRect(0, 0, contentWidth, contentHeight), decorations_, available, minimum);
        QRect outer = sized.marginsAdded(decorations_);
        outer.moveCenter(available.center());
        frame = outer.marginsRemoved(decorations_);
    }
    window.setGeometry(fitted(*frame, decorations_, available, minimum));
}

void WindowToolsWindow::fitWhenFramed() {
    QWindow* handle = window_ ? window_->windowHandle() : nullptr;
    if (!handle || !window_->isVisible() || ++framedLooks_ > framedLooks) {
        framedTimer_.stop();
        return;
    }
    const QMargins margins = handle->frameMargins();
    // Not framed yet; a window manager that frames nothing leaves it as placed.
    if (margins.isNull()) return;
    framedTimer_.stop();
    decorations_ = margins;
    QScreen* screen = screenOf(window_->geometry().marginsAdded(margins));
    if (!screen) screen = window_->screen();
    if (!screen) return;
    const QRect fit = fitted(window_->geometry(), margins, screen->availableGeometry(), window_->minimumSize());
    if (fit != window_->geometry()) window_->setGeometry(fit);
}

void WindowToolsWindow::saveFrame() {
    saveTimer_.stop();
    if (!window_ || !defaults_) return;
    defaults_->setString(frameKey(), frameText(window_->geometry()));
}

bool WindowToolsWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_.data()) return QObject::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
            if (window_->isVisible()) saveTimer_.start();
            break;
        case QEvent::Close: {
            // The window goes with its form; the next show builds a new one at this frame.
            saveFrame();
            QWidget* closing = window_.data();
            window_ = nullptr;
            closing->removeEventFilter(this);
            closing->deleteLater();
            break;
        }
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace velko
