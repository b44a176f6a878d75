/*
 * Lays out a header and a grid of cards from the view's own window list, and turns clicks into
 * Accessibility calls on the windows. The constructor makes a card for each entry, so windows_ and
 * cards_ share one order; closeWindow takes the entry out of both before buildGrid and
 * fitToContent lay out the rest. Clicks on a card arrive through eventFilter, its buttons through
 * callbacks that look the window up by number. Raising a window or showing all of them calls
 * finish first, while closing calls it last, once the list is empty.
 */
#include "Velko_Dock/Views/DockPreviewView.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "Velko_Dock/Tools/AXAttributes.hpp"
#include "Velko_Dock/Tools/WindowPlacer.hpp"
#include "Velko_Dock/Tools/WindowThumbnails.hpp"
#include "Velko_Dock/Views/FloatingPanel.hpp"
#include "Velko_Dock/Views/PanelBackground.hpp"
#include "Velko_Dock/Views/WindowCard.hpp"

namespace velko {

namespace {

// "Все окна" drawn as a link: no bezel, the link colour, the pointing hand.
class LinkButton final : public QPushButton {
public:
    // Takes no keyboard focus, so a click leaves the focus where it was.
    LinkButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: palette(link); }"));
    }
};

}  // namespace

DockPreviewView::DockPreviewView(std::vector<WindowInfo> windows, platform::Pid pid, std::function<void()> done,
                                 ToolServices& services, WindowThumbnails& thumbnails, QWidget* parent)
    : QWidget(parent),
      windows_(std::move(windows)),
      pid_(pid),
      done_(std::move(done)),
      services_(services),
      thumbnails_(thumbnails) {
    setAttribute(Qt::WA_TranslucentBackground);

    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(int(inset), int(inset), int(inset), int(inset));
    stack->setSpacing(int(rowGap));

    auto* header = new QWidget(content);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(int(headerInset), 0, int(headerInset), 0);
    headerRow->setSpacing(8);
    header_ = new QLabel(header);
    QFont headline = header_->font();
    headline.setPixelSize(13);
    headline.setBold(true);
    header_->setFont(headline);
    // The name comes from another application: one holding markup such as <b> is shown as written.
    header_->setTextFormat(Qt::PlainText);
    headerRow->addWidget(header_, 0, Qt::AlignVCenter);
    headerRow->addStretch(1);
    allWindows_ = new LinkButton(tr("Все окна"), header);
    headerRow->addWidget(allWindows_, 0, Qt::AlignVCenter);
    connect(allWindows_, &QAbstractButton::clicked, this, [this] { showAllWindows(); });
    stack->addWidget(header);

    grid_ = new QWidget(content);
    stack->addWidget(grid_, 0, Qt::AlignLeft);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // Always the content's own size, also when cards go.
    outer->setSizeConstraint(QLayout::SetFixedSize);
    outer->addWidget(panelBackground(content, cornerRadius));

    for (const WindowInfo& window : windows_) {
        // The callbacks keep the number, not a pointer: erasing an entry shifts the later ones in
        // windows_. A number no longer listed makes find return null, and the button then does
        // nothing.
        const platform::WindowNumber id = window.id;
        auto* card = new WindowCard(
            window, cardWidth, false, false, thumbnails_, services_.desktop.workspace, bool(window.element),
            [this, id] {
                if (const WindowInfo* w = find(id)) closeWindow(*w);
            },
            [this, id] {
                if (const WindowInfo* w = find(id)) minimizeWindow(*w);
            },
            grid_);
        // The view sees the card's events before the card does, which is how a click on it becomes
        // raiseWindow.
        card->installEventFilter(this);
        cards_.push_back(card);
    }
    buildGrid();
    fitToContent();
}

DockPreviewView::~DockPreviewView() = default;

// Zero for an empty list. buildGrid divides by this inside its loop over the cards, which does not
// run then.
int DockPreviewView::columns() const { return std::min<int>(mostColumns, int(windows_.size())); }

QString DockPreviewView::headerText() const { return header_->text(); }

WindowCard* DockPreviewView::card(platform::WindowNumber id) const {
    for (WindowCard* c : cards_)
        if (c->window().id == id) return c;
    return nullptr;
}

// The result points into windows_ and holds until that list changes, so the actions copy what they
// are given before they go on.
const WindowInfo* DockPreviewView::find(platform::WindowNumber id) const {
    for (const WindowInfo& w : windows_)
        if (w.id == id) return &w;
    return nullptr;
}

void DockPreviewView::buildGrid() {
    header_->setText(windows_.empty() ? QString() : QString::fromStdString(windows_.front().app));
    // A new layout each time: a shorter list takes fewer columns.
    delete gridLayout_;
    // A widget holds one layout at a time, so the old one has to be gone before this is made.
    // Deleting it leaves the cards alone: they are children of grid_.
    gridLayout_ = new QGridLayout(grid_);
    gridLayout_->setContentsMargins(0, 0, 0, 0);
    gridLayout_->setHorizontalSpacing(int(columnSpacing));
    gridLayout_->setVerticalSpacing(int(rowSpacing));
    const int count = columns();
    for (int c = 0; c < count; ++c) gridLayout_->setColumnMinimumWidth(c, int(columnWidth));
    // Fills row by row: with six windows count is 4, so the card at index 5 goes to row 5 / 4 = 1,
    // column 5 % 4 = 1.
    for (std::size_t i = 0; i < cards_.size(); ++i)
        gridLayout_->addWidget(cards_[i], int(i) / count, int(i) % count, Qt::AlignCenter);
    grid_->setVisible(!cards_.empty());
}

void DockPreviewView::fitToContent() {
    // Laid out now, not at the next turn of the event loop: the owner sizes its panel from it, and a
    // view drawn offscreen is never shown.
    for (QWidget* w = grid_; w && w != this; w = w->parentWidget()) {
        // Each layout between the grid and this view caches its size hint; one left out would go
        // on reporting the size from before the change.
        if (QLayout* l = w->layout()) l->invalidate();
        w->updateGeometry();
    }
    if (QLayout* l = layout()) {
        l->invalidate();
        l->activate();
    }
    adjustSize();
    // Hands every nested layout its widget's final rectangle, so the cards have their places even
    // when no show event follows.
    for (QWidget* child : findChildren<QWidget*>())
        if (QLayout* l = child->layout()) l->setGeometry(child->rect());
    auto* panel = qobject_cast<FloatingPanel*>(window());
    if (!panel || panel == static_cast<QWidget*>(this) || panel->size() == size()) return;
    // Read before the resize, which keeps the top-left corner. A panel shrinking from 300 to 200
    // high would lift its bottom edge by 100; putting the old AppKit origin back moves it down
    // again.
    const support::Rect before = panel->frame();
    panel->resize(size());
    panel->setFrameOrigin(before.origin);
}

void DockPreviewView::finish() {
    if (done_) done_();
}

void DockPreviewView::showAllWindows() {
    finish();
    platform::Workspace& workspace = services_.desktop.workspace;
    if (workspace.runningApplication(pid_)) workspace.activate(pid_);
    // The view may be gone by then; the workspace lives for the process.
    services_.mainQueue.runAfter(exposeDelay, [&workspace] { showAppExpose(workspace); });
}

void DockPreviewView::raiseWindow(const WindowInfo& target) {
    const WindowInfo window = target;  // `done` may take the list it came from
    finish();
    platform::Workspace& workspace = services_.desktop.workspace;
    const auto app = workspace.runningApplication(window.pid);
    // From here the order is unhide, un-minimise, raise, activate, so that the window can be seen
    // by the time it is raised. A window without an element still gets its application brought
    // forward.
    if (app && app->hidden) workspace.unhide(window.pid);
    if (window.element) {
        if (window.minimized) window.element->setAttributeValue(platform::ax::minimized, false);
        window.element->performAction(platform::ax::raiseAction);
    }
    services_.desktop.accessibility.applicationElement(window.pid)->setAttributeValue(platform::ax::frontmost, true);
    if (app) workspace.activate(window.pid);
}

void DockPreviewView::closeWindow(const WindowInfo& target) {
    // `target` usually refers to an entry of windows_, which the erase below removes; the copy
    // outlives it.
    const WindowInfo window = target;
    if (window.element) {
        if (auto button = axElementAttribute(window.element, platform::ax::closeButton))
            (*button)->performAction(platform::ax::pressAction);
    }
    std::erase_if(windows_, [&](const WindowInfo& w) { return w.id == window.id; });
    std::vector<WindowCard*> kept;
    for (WindowCard* c : cards_) {
        if (c->window().id == window.id) {
            // Its own button may still be on the stack: it goes once control is back in the event loop.
            c->removeEventFilter(this);
            c->hide();
            c->deleteLater();
            // A press begun on this card must not be matched with a later release once the card is
            // deleted.
            if (pressed_ == c) pressed_ = nullptr;
        } else {
            kept.push_back(c);
        }
    }
    cards_ = std::move(kept);
    buildGrid();
    fitToContent();
    // Comes last, with the list and the layout already settled when the owner hears of it.
    if (windows_.empty()) finish();
}

void DockPreviewView::minimizeWindow(const WindowInfo& target) {
    const WindowInfo window = target;
    if (window.element) window.element->setAttributeValue(platform::ax::minimized, true);
    for (WindowInfo& w : windows_) {
        if (w.id != window.id) continue;
        // The view's own entry changes without waiting for the application, so a later click on
        // the card finds it minimised and raiseWindow restores it.
        w.minimized = true;
        if (WindowCard* c = card(w.id)) c->setWindow(w);
        break;
    }
}

bool DockPreviewView::eventFilter(QObject* watched, QEvent* event) {
    auto* c = qobject_cast<WindowCard*>(watched);
    // A card already closed but not yet deleted is no longer in cards_, so its late events get no
    // click handling.
    if (!c || std::find(cards_.begin(), cards_.end(), c) == cards_.end()) return QWidget::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton) break;
            // Only remembered here; the window is raised on release. Returning true keeps the
            // press from the card itself.
            pressed_ = c;
            return true;
        }
        case QEvent::MouseButtonRelease: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton) break;
            // Qt sends the release to the widget that took the press, even with the pointer
            // elsewhere, hence the test against the card's rectangle: dragging off before letting
            // go cancels the click.
            const bool click = pressed_ == c && c->rect().contains(mouse->position().toPoint());
            pressed_ = nullptr;
            if (click) {
                if (const WindowInfo* w = find(c->window().id)) raiseWindow(*w);
            }
            return true;
        }
        default: break;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace velko
