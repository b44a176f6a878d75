#include "Velko_Dock/Views/FloatingPanel.hpp"

#include <QKeyEvent>
#include <QMoveEvent>

#include <utility>

#include "Velko_Dock/Qt/QtCoordinates.hpp"
#include "Velko_Dock/Views/PanelDesktop.hpp"

namespace velko {

namespace {

bool isCancel(const QKeyEvent* key) {
    return key->key() == Qt::Key_Escape &&
           (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

}  // namespace

FloatingPanel::FloatingPanel(const support::Rect& contentRect, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setFocusPolicy(Qt::StrongFocus);
    setGeometry(wholePixels(appKitToQt(contentRect)));
    wanted_ = pos();
}

void FloatingPanel::setLevel(int level) {
    level_ = level;
    // Any level above normal windows floats over them.
    setWindowFlag(Qt::WindowStaysOnTopHint, level > 0);
}

void FloatingPanel::setContentView(QWidget* content) {
    if (content_ == content) return;
    delete content_;
    content_ = content;
    if (content_) {
        content_->setParent(this);
        content_->setGeometry(rect());
        content_->show();
    }
}

void FloatingPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (content_) content_->setGeometry(rect());
}

support::Rect FloatingPanel::frame() const { return qtToAppKit(QRectF(geometry())); }

void FloatingPanel::setFrameOrigin(support::Point appKitOrigin) {
    // The size stays as it is in Qt's pixels: its device size is what the screen there makes of it.
    const support::Size size = frame().size;
    wanted_ = wholePixels(appKitToQt(support::Rect(appKitOrigin, size))).topLeft();
    moveTo(wanted_);
}

void FloatingPanel::moveTo(QPoint position) {
    // Qt tells of its own move at once, before the window manager has acted on it.
    const bool outer = std::exchange(moving_, true);
    move(position);
    moving_ = outer;
}

void FloatingPanel::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    if (moving_ || !isVisible() || asked_ >= maxAsks) return;
    // Where the panel shows, which may differ from where the window manager told Qt it is: awesome
    // tells the corner of the border it draws around the window, and puts that corner where a move asks.
    QPoint shown = pos();
    if (auto origin = panelDesktop::originOnScreen(static_cast<std::uint64_t>(winId()))) {
        const support::Rect told = qtToTopLeft(QRectF(geometry()));
        shown = wholePixels(topLeftToQt(support::Rect(*origin, told.size))).topLeft();
    }
    if (shown == wanted_) return;
    ++asked_;
    moveTo(pos() + (wanted_ - shown));
}

void FloatingPanel::prepareFirstShow(bool activating) {
    if (prepared_) return;
    prepared_ = true;
    // winId() makes the native window, still unmapped: the desktop's marks go on before it shows.
    panelDesktop::beforeFirstShow(static_cast<std::uint64_t>(winId()));
    prepareNativeWindow(*this);
    if (!activating) panelDesktop::beforeFirstShowInactive(static_cast<std::uint64_t>(winId()));
}

void FloatingPanel::orderFrontRegardless() {
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    // Window managers that focus every new window (fluxbox) leave one alone that takes no input.
    if (!prepared_) setWindowFlag(Qt::WindowDoesNotAcceptFocus, true);
    prepareFirstShow(false);
    show();
    raise();
}

void FloatingPanel::makeKeyAndOrderFront() {
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    prepareFirstShow(true);
    show();
    raise();
    activateWindow();
    setFocus(Qt::ActiveWindowFocusReason);
}

void FloatingPanel::cancelOperation() {
    if (onEscape) onEscape();
}

void FloatingPanel::keyPressEvent(QKeyEvent* event) {
    if (isCancel(event)) {
        cancelOperation();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool FloatingPanel::event(QEvent* event) {
    // Escape belongs to the panel even when a shortcut of the application claims the key.
    if (event->type() == QEvent::ShortcutOverride && isCancel(static_cast<QKeyEvent*>(event))) {
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

}  // namespace velko
