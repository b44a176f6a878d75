/*
 * Drives a preview from pointer movement to panel and away again. mouseMoved filters by distance
 * and time, lookUpItem finds the icon in the background, hover decides, showLater waits and lists
 * the windows, and showPanel puts the cards up. From then on watchTick, on a repeating timer,
 * decides when the panel goes. State changes happen on the main queue, where steps that use the
 * controller first check alive_; pendingShow_ and generation_ let a later event void work already
 * under way.
 */
#include "Velko_Dock/Tools/DockPreviews.hpp"

#include <QUrl>

#include <algorithm>
#include <cmath>

#include "MiratCore/Windows/DockLayout.hpp"
#include "MiratCore/Windows/ScreenGeometry.hpp"
#include "Support/Paths.hpp"
#include "Velko_Dock/Qt/QtCoordinates.hpp"
#include "Velko_Dock/Tools/WindowThumbnails.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "Velko_Dock/Views/DockPreviewView.hpp"
#include "Velko_Dock/Views/WindowCard.hpp"
#include "Velko_Dock/Views/FloatingPanel.hpp"

namespace velko {

DockPreviews::DockPreviews(ToolServices& services, WindowTools& settings) : services_(services), settings_(settings) {}

// Jobs still queued hold only weak references to alive_, so once the object is gone they return
// without touching it.
DockPreviews::~DockPreviews() {
    for (platform::MonitorToken token : monitors_) services_.desktop.events.removeMonitor(token);
    if (watch_) services_.mainQueue.cancel(watch_);
    cancelPendingShow();
    if (panel_) panel_->close();
}

DockPreviewView* DockPreviews::view() const {
    return panel_ ? qobject_cast<DockPreviewView*>(panel_->contentView()) : nullptr;
}

bool DockPreviews::isShowPending() const {
    return pendingShow_ && !pendingShow_->cancelled && !pendingShow_->finished;
}

std::optional<std::string> DockPreviews::standardizedLocation(const std::string& urlOrPath) {
    std::string path;
    if (urlOrPath.rfind("/", 0) == 0) {
        path = urlOrPath;
    } else {
        const QUrl url(QString::fromStdString(urlOrPath), QUrl::StrictMode);
        if (!url.isValid() || !url.isLocalFile()) return std::nullopt;
        // A file on another host is not the bundle of a running application here.
        if (!url.host().isEmpty() && url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
            return std::nullopt;
        path = url.path(QUrl::FullyDecoded).toStdString();
        if (path.rfind("/", 0) != 0) return std::nullopt;
    }
    return support::paths::standardize(path);
}

// Everything is taken down before the settings are looked at, so a call after previews are
// switched off leaves neither monitor nor panel. The asking_ flag is left alone, because a lookup
// still running will clear it.
void DockPreviews::start() {
    for (platform::MonitorToken token : monitors_) services_.desktop.events.removeMonitor(token);
    monitors_.clear();
    ++generation_;
    cancelPendingShow();
    hoveredURL_.reset();
    hide();
    if (!settings_.previews() || !settings_.previewsAvailable()) return;

    std::weak_ptr<int> weak = alive_;
    platform::EventMonitor& events = services_.desktop.events;
    if (auto token = events.addGlobalMonitor(platform::eventMask(platform::EventType::mouseMoved),
                                             [this, weak](const platform::InputEvent&) {
                                                 if (weak.lock()) mouseMoved();
                                             }))
        monitors_.push_back(*token);
    // Presses on our own panel never reach a global monitor; any other press ends the preview.
    if (auto token = events.addGlobalMonitor(platform::eventMask(platform::EventType::leftMouseDown),
                                             [this, weak](const platform::InputEvent&) {
                                                 if (weak.lock()) dismiss();
                                             }))
        monitors_.push_back(*token);
}

void DockPreviews::mouseMoved() {
    const auto pointer = services_.desktop.events.pointerLocation();
    if (!pointer) return;
    const auto frames = mirat::screenFramesOf(services_.desktop.screens.screens());
    const auto index = mirat::screenContaining(*pointer, frames);
    if (!index) return;
    const support::Rect screen = mirat::toTopLeftRect(frames[*index].frame, frames);
    const mirat::DockLayout::Edge edge = DockItems::orientation(services_.desktop.preferences);

    if (mirat::DockLayout::nearDock(edge, *pointer, screen, dockMargin)) {
        // Moves that come during a lookup or within its spacing are dropped, not queued; a later
        // move asks again with a fresh location.
        if (asking_) return;
        const support::Date now = services_.mainQueue.clock().now();
        if (lastAsked_ && !(now - *lastAsked_ > lookupSpacing)) return;
        asking_ = true;
        lastAsked_ = now;
        std::weak_ptr<int> weak = alive_;
        const support::Point location = *pointer;
        services_.mainQueue.post([this, weak, location] {
            if (weak.lock()) lookUpItem(location);
        });
        return;
    }
    // Away from the Dock: nothing new shows; a panel on screen is left to the watch.
    cancelPendingShow();
    hoveredURL_.reset();
}

void DockPreviews::lookUpItem(support::Point location) {
    ToolServices& services = services_;
    std::weak_ptr<int> weak = alive_;
    const std::uint64_t generation = generation_;
    services.background.run([&services, weak, this, location, generation] {
        std::optional<DockItems::Item> found;
        for (DockItems::Item& item : DockItems::read(services.desktop.workspace, services.desktop.accessibility)) {
            if (item.frame.contains(location)) {
                found = std::move(item);
                break;
            }
        }
        services.mainQueue.post([weak, this, generation, found = std::move(found)] {
            if (!weak.lock()) return;
            // Cleared before the generation check: otherwise a restart during a read would leave
            // the flag set and block further lookups.
            asking_ = false;
            // A restart (previews turned off, say) while the Dock was read: the answer is for a pointer
            // no longer watched.
            if (generation == generation_) hover(found);
        });
    });
}

void DockPreviews::hover(const std::optional<DockItems::Item>& item) {
    if (!item || !item->isApp || !item->url) {
        cancelPendingShow();
        hoveredURL_.reset();
        return;
    }
    // The pointer can send many moves over one icon; without this return each lookup would cancel
    // the pending show and begin the delay again.
    if (hoveredURL_ == item->url) return;
    hoveredURL_ = item->url;
    cancelPendingShow();

    std::optional<platform::Pid> pid;
    // If the location can't be standardized, pid stays empty and the item counts as not running.
    // With several instances of one bundle, the first in the list is used.
    if (const auto wanted = standardizedLocation(*item->url)) {
        for (const platform::RunningApplication& app : services_.desktop.workspace.runningApplications()) {
            if (app.bundlePath && standardizedLocation(*app.bundlePath) == wanted) {
                pid = app.pid;
                break;
            }
        }
    }
    if (!pid) {
        // An icon of an application that is not running: nothing to preview. hoveredURL stays, so
        // further moves over the same icon do nothing.
        if (panel_) dismiss();
        return;
    }
    // With a panel already up, the next icon waits 0.08 seconds instead of the delay from the
    // settings; the old panel stays until showPanel replaces it.
    const double delay = panel_ ? switchDelay : settings_.previewDelay();
    showLater(delay, *pid, item->frame);
}

void DockPreviews::showLater(double delay, platform::Pid pid, const support::Rect& itemFrame) {
    auto task = std::make_shared<PendingShow>();
    pendingShow_ = task;
    // The delay is waited in whole nanoseconds; the settings model keeps it countable.
    const double seconds = std::floor(WindowTools::sanitizedPreviewDelay(delay) * 1e9) / 1e9;
    std::weak_ptr<int> weak = alive_;
    task->sleep = services_.mainQueue.runAfter(seconds, [this, weak, task, pid, itemFrame] {
        // Once the timer has fired, cancelPendingShow can only set the flag, so it is tested here
        // and again when the window list arrives.
        task->sleep = {};
        if (!weak.lock() || task->cancelled) {
            task->finished = true;
            return;
        }
        WindowTools::windows(services_, pid, [this, weak, task, pid, itemFrame](std::vector<WindowInfo> list) {
            if (!weak.lock()) return;
            task->finished = true;
            if (task->cancelled) return;
            showPanel(list, pid, itemFrame);
            // Pictures of every listed window, also those beyond the twelfth card; the cards follow the cache.
            if (WindowThumbnails* thumbnails = WindowThumbnails::sharedIfAny()) {
                // At the size the cards show them, in the screen's pixels.
                const double ratio = panel_ ? pixelRatioAt(panel_->frame()) : 1.0;
                // The width is card width times pixel ratio, capped at 640: a card 200 wide at
                // ratio 2 would ask for 400, one 400 wide for 640. The ratio falls back to 1 when
                // an empty list left no panel.
                thumbnails->load(list, std::min(pictureWidth, DockPreviewView::cardWidth * ratio), {},
                                 DockPreviewView::cardWidth * WindowCard::pictureRatio * ratio);
            }
        });
    });
}

void DockPreviews::cancelPendingShow() {
    if (!pendingShow_) return;
    pendingShow_->cancelled = true;
    if (pendingShow_->sleep) {
        // A cancelled sleep ends the task at once.
        services_.mainQueue.cancel(pendingShow_->sleep);
        pendingShow_->sleep = {};
        pendingShow_->finished = true;
    }
}

void DockPreviews::showPanel(const std::vector<WindowInfo>& windows, platform::Pid pid,
                             const support::Rect& itemFrame) {
    hide();  // panels are never reused
    if (windows.empty()) return;
    const std::vector<WindowInfo> shown(windows.begin(),
                                        windows.begin() + std::ptrdiff_t(std::min(windows.size(), mostCards)));

    std::weak_ptr<int> weak = alive_;
    auto* view = new DockPreviewView(
        shown, pid,
        [this, weak] {
            if (weak.lock()) dismiss();
        },
        services_, WindowThumbnails::shared());
    // The view's size in device pixels, as the screen of the Dock item shows it.
    const auto frames = mirat::screenFramesOf(services_.desktop.screens.screens());
    const double ratio = pixelRatioAt(mirat::toAppKitRect(itemFrame, frames));
    // The view has to exist before the panel, since its size goes into the panel's origin. A view
    // of 400 by 200 at ratio 2 makes a panel of 800 by 400.
    const support::Size size{view->width() * ratio, view->height() * ratio};

    auto panel = std::make_unique<FloatingPanel>(support::Rect(
        DockItems::panelOrigin(services_.desktop.screens, services_.desktop.preferences, size, itemFrame), size));
    panel->setLevel(panelLevel);
    panel->setContentView(view);
    panel->orderFrontRegardless();

    panel_ = std::move(panel);
    shownPid_ = pid;
    anchor_ = mirat::toAppKitRect(itemFrame, frames);
    outsideSince_.reset();

    if (watch_) services_.mainQueue.cancel(watch_);
    watch_ = services_.mainQueue.repeatEvery(watchPeriod, [this, weak] {
        if (weak.lock()) watchTick();
    });
}

// The hovered item and a pending show are left alone, so showPanel can swap panels without the
// same icon counting as new; dismiss clears them too.
void DockPreviews::hide() {
    if (watch_) {
        services_.mainQueue.cancel(watch_);
        watch_ = {};
    }
    if (panel_) {
        // The panel goes from the screen now; the object a moment later, as this may run inside one of
        // its own buttons.
        std::shared_ptr<FloatingPanel> closing(panel_.release());
        closing->close();
        // The job does nothing; its capture keeps the panel alive, so deletion waits until the
        // queue has run and dropped it.
        services_.mainQueue.post([closing] {});
    }
    shownPid_.reset();
}

void DockPreviews::dismiss() {
    cancelPendingShow();
    hoveredURL_.reset();
    hide();
}

void DockPreviews::watchTick() {
    if (!panel_) return;
    const auto pointer = services_.desktop.events.pointerLocation();
    if (!pointer) return;
    const auto frames = mirat::screenFramesOf(services_.desktop.screens.screens());
    // The pointer comes in top-left coordinates and the panel in AppKit's, so it is converted as a
    // rectangle of no size. On a main screen 1080 high, y 1000 becomes 80.
    const support::Point m = mirat::toAppKitRect(support::Rect(*pointer, support::Size{0, 0}), frames).origin;
    const support::Rect frame = panel_->frame();

    if (frame.grownBy(panelTolerance).contains(m) || anchor_.grownBy(iconTolerance).contains(m)) {
        outsideSince_.reset();
        return;
    }
    // The corridor between icon and panel neither starts nor ends an excursion.
    if (frame.unionWith(anchor_).contains(m)) return;
    // An excursion that passes through the corridor keeps its start: outside at 0, in between at
    // 0.24 and outside again at 0.36 dismisses at that tick.
    const support::Date now = services_.mainQueue.clock().now();
    if (!outsideSince_) {
        outsideSince_ = now;
        return;
    }
    // With ticks 0.12 seconds apart and the first one only noting the time, the panel goes at the
    // third tick after it, at about 0.36.
    if (now - *outsideSince_ > leaveDelay) dismiss();
}

}  // namespace velko
