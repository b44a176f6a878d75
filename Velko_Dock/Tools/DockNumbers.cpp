/*
 * Turns modifier-key changes into a panel of badges over the Dock. flagsChanged reduces the flags
 * to show or hide, update waits out the delay and has the Dock read in the background, and
 * showBadges builds the panel back on the main queue. A shared Pending record links these stages,
 * so a key change during the wait or the read can call the show off. Queued work also holds a weak
 * reference to alive_ and checks it on the main queue before touching the controller.
 */
#include "Velko_Dock/Tools/DockNumbers.hpp"

#include <cmath>

#include "Velko_Dock/Qt/QtScreens.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"

namespace velko {

DockNumbers::DockNumbers(ToolServices& services, WindowTools& settings) : services_(services), settings_(settings) {}

DockNumbers::~DockNumbers() {
    if (monitor_) services_.desktop.events.removeMonitor(*monitor_);
    cancelPending();
    closePanel();
}

bool DockNumbers::isShowPending() const { return pending_ && !pending_->cancelled && !pending_->finished; }

void DockNumbers::start() {
    if (monitor_) services_.desktop.events.removeMonitor(*monitor_);
    monitor_.reset();
    closePanel();
    if (!settings_.dockNumbers() || !settings_.dockNumbersAvailable()) {
        // Switched off: badges still on their way would stay with no monitor left to take them away.
        cancelPending();
        return;
    }
    std::weak_ptr<int> weak = alive_;
    monitor_ = services_.desktop.events.addGlobalMonitor(platform::eventMask(platform::EventType::flagsChanged),
                                                         [this, weak](const platform::InputEvent& event) {
                                                             if (weak.lock()) flagsChanged(event.modifierFlags);
                                                         });
}

// The mask drops the low, device-dependent bits: 0xC0121 becomes 0xC0000 and shows, while Shift's
// 0x20000 makes it 0xE0000 and hides.
void DockNumbers::flagsChanged(std::uint64_t modifierFlags) {
    // Caps Lock, Shift, Command, Function or the keypad flag with ⌃⌥ is another combination.
    update((modifierFlags & modifierMask) == controlOption);
}

// A show still in its delay is taken off the queue and counts as finished at once. One whose Dock
// read has begun can't be stopped, so it is only marked, and its result is dropped on arrival.
void DockNumbers::cancelPending() {
    if (!pending_) return;
    pending_->cancelled = true;
    if (pending_->sleep) {
        services_.mainQueue.cancel(pending_->sleep);
        pending_->sleep = {};
        pending_->finished = true;
    }
}

void DockNumbers::update(bool show) {
    // Each change starts over: a second call with true restarts the delay, and badges already on
    // screen stay until showBadges replaces them.
    cancelPending();
    if (!show) {
        closePanel();
        return;
    }
    auto task = std::make_shared<Pending>();
    pending_ = task;
    std::weak_ptr<int> weak = alive_;
    task->sleep = services_.mainQueue.runAfter(showDelay, [this, weak, task] {
        // The timer has fired, so its id is cleared; a later cancelPending then only sets the
        // flag.
        task->sleep = {};
        if (!weak.lock() || task->cancelled) {
            task->finished = true;
            return;
        }
        // The Dock is read once per press, in the background.
        ToolServices& services = services_;
        services.background.run([&services, weak, task, this] {
            std::vector<DockItems::Item> items =
                DockItems::read(services.desktop.workspace, services.desktop.accessibility);
            services.mainQueue.post([weak, task, this, items = std::move(items)] {
                if (!weak.lock()) return;
                task->finished = true;
                if (task->cancelled) return;
                showBadges(mirat::DockLayout::numbered(items, [](const DockItems::Item& item) { return item.isApp; }));
            });
        });
    });
}

std::optional<DockNumbers::BadgeLayout> DockNumbers::badgeLayout(const std::vector<NumberedItem>& pairs,
                                                                 mirat::ScreenList screens) {
    std::vector<support::Rect> screenFrames;
    for (const mirat::ScreenFrames& screen : screens) screenFrames.push_back(mirat::toTopLeftRect(screen.frame, screens));
    std::vector<const NumberedItem*> kept;
    for (const NumberedItem& pair : pairs) {
        // An icon that reaches over a screen's border gets no badge.
        for (const support::Rect& screen : screenFrames) {
            if (screen.contains(pair.item.frame)) {
                kept.push_back(&pair);
                // One screen is enough; going on would keep an icon twice when two screens cover
                // the same area.
                break;
            }
        }
    }
    if (kept.empty()) return std::nullopt;
    // The union starts from the null rectangle, as a zero one would stretch the bounds to the
    // origin.
    support::Rect bounds = support::Rect::null();
    for (const NumberedItem* pair : kept) bounds = bounds.unionWith(pair->item.frame.standardized());
    BadgeLayout layout{bounds, {}};
    for (const NumberedItem* pair : kept) {
        const support::Rect& frame = pair->item.frame;
        // Positions are relative to the bounds. With bounds starting at (500, 1000), an icon at
        // (560, 1000) that is 60 wide gets its badge centre at (90, 10).
        layout.badges.push_back(DockBadge{
            pair->number, support::Point{frame.midX() - bounds.minX(), frame.minY() - bounds.minY() + badgeOffset}});
    }
    return layout;
}

void DockNumbers::showBadges(const std::vector<NumberedItem>& pairs) {
    closePanel();
    const auto frames = mirat::screenFramesOf(services_.desktop.screens.screens());
    const auto layout = badgeLayout(pairs, frames);
    if (!layout) return;

    panelFrame_ = mirat::toAppKitRect(layout->bounds, frames);
    // A plain panel, not the floating one: it never takes focus and every click goes through to the Dock.
    auto panel = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                                        Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
    panel->setAttribute(Qt::WA_TranslucentBackground);
    panel->setAttribute(Qt::WA_TransparentForMouseEvents);
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    // The unique_ptr owns the widget, so closing must not delete it too. The badge view is its
    // child and goes with it, which is why closePanel clears that pointer.
    panel->setAttribute(Qt::WA_DeleteOnClose, false);
    panel->setLayoutDirection(Qt::LeftToRight);
    const QRectF geometry = appKitToQt(panelFrame_);
    panel->setGeometry(QRect(int(std::lround(geometry.x())), int(std::lround(geometry.y())),
                             int(std::lround(geometry.width())), int(std::lround(geometry.height()))));
    badges_ = new DockBadgeView(layout->badges, layout->bounds.size, panel.get());
    badges_->move(0, 0);
    prepareNativeWindow(*panel);
    panel->show();
    panel->raise();
    panel_ = std::move(panel);
}

void DockNumbers::closePanel() {
    if (!panel_) return;
    panel_->close();
    panel_.reset();
    badges_ = nullptr;
}

}  // namespace velko
