#include "Velko_Dock/App/SettingsWindow.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include <sstream>

#include "Velko_Dock/App/MainMenu.hpp"
#include "Velko_Dock/App/ModuleRuntime.hpp"
#include "Velko_Dock/App/ModuleSettingsSection.hpp"
#include "Velko_Dock/App/SettingsForm.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"

namespace velko {

namespace {
constexpr int saveDelayMilliseconds = 300;
}

WindowToolsWindow::WindowToolsWindow(ModuleRuntime& runtime, QObject* parent) : QObject(parent), runtime_(runtime) {
    saveTimer_.setSingleShot(true);
    saveTimer_.setInterval(saveDelayMilliseconds);
    connect(&saveTimer_, &QTimer::timeout, this, &WindowToolsWindow::saveFrame);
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
    window_->show();
    if (window_->windowState() & Qt::WindowMinimized)
        window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->raise();
    window_->activateWindow();
}

void WindowToolsWindow::place(QWidget& window) {
    // The frame remembered last time, when it still lies on a screen; else centred.
    std::optional<QRect> frame;
    if (auto text = defaults_->stringForKey(frameKey())) frame = parseFrame(*text);
    if (frame) {
        frame->setWidth(std::max(frame->width(), minimumWidth));
        frame->setHeight(std::max(frame->height(), minimumHeight));
        bool onScreen = false;
        for (QScreen* screen : QGuiApplication::screens())
            if (screen->availableGeometry().intersects(*frame)) onScreen = true;
        if (!onScreen) frame.reset();
    }
    if (!frame) {
        frame = QRect(0, 0, contentWidth, contentHeight);
        if (QScreen* screen = QGuiApplication::primaryScreen()) frame->moveCenter(screen->availableGeometry().center());
    }
    window.setGeometry(*frame);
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
