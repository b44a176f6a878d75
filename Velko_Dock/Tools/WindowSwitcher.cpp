#include "Velko_Dock/Tools/WindowSwitcher.hpp"

#include <algorithm>

#include "MiratCore/Windows/ScreenGeometry.hpp"
#include "MiratCore/Windows/WindowSwitcherOrder.hpp"
#include "Velko_Dock/Qt/QtCoordinates.hpp"
#include "Velko_Dock/Tools/WindowThumbnails.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "Velko_Dock/Views/WindowCard.hpp"
#include "Velko_Dock/Views/WindowSwitcherView.hpp"
#include "platform/EventMonitor.hpp"
#include "platform/HotKeys.hpp"

namespace velko {

namespace {

// The keys that exist only while the panel is shown: ⌥Escape, ⌥←, ⌥→, ⌥↑, ⌥↓.
struct PanelKey {
    std::uint32_t id;
    std::uint32_t keyCode;
};
constexpr PanelKey panelKeys[] = {{13, 53}, {14, 123}, {15, 124}, {16, 126}, {17, 125}};

}  // namespace

const std::array<WindowSwitcher::Style, 3>& WindowSwitcher::allStyles() {
    static const std::array<Style, 3> all{Style::grid, Style::carousel, Style::list};
    return all;
}

std::string_view WindowSwitcher::rawValue(Style style) {
    switch (style) {
        case Style::grid: return "grid";
        case Style::carousel: return "carousel";
        case Style::list: return "list";
    }
    return "grid";
}

std::optional<WindowSwitcher::Style> WindowSwitcher::styleFromRawValue(std::string_view raw) {
    for (Style style : allStyles())
        if (rawValue(style) == raw) return style;
    return std::nullopt;
}

WindowSwitcher::WindowSwitcher(ToolServices& services, WindowTools& settings, QObject* parent)
    : QObject(parent), services_(services), settings_(settings) {}

WindowSwitcher::~WindowSwitcher() {
    services_.mainQueue.cancel(watch);
    // The view's cards may use the picture cache this switcher owns: the panel goes first.
    if (panel) panel->close();
    panel.reset();
}

void WindowSwitcher::setWindows(std::vector<WindowInfo> list) {
    windows_ = std::move(list);
    emit windowsChanged();
}

void WindowSwitcher::setSelection(std::int64_t index) {
    selection_ = index;
    emit selectionChanged();
}

bool WindowSwitcher::optionHeld() {
    return (services_.desktop.events.modifierFlags() & platform::modifierFlag::option) != 0;
}

WindowThumbnails& WindowSwitcher::thumbnails() {
    if (WindowThumbnails* shared = WindowThumbnails::sharedIfAny()) return *shared;
    if (!ownThumbnails_) ownThumbnails_ = std::make_unique<WindowThumbnails>(services_);
    return *ownThumbnails_;
}

void WindowSwitcher::open(bool openBackward, bool currentApplicationOnly) {
    loading = true;
    steps = 0;
    backward = openBackward;

    // Without a frontmost application the grave-accent key lists every application's windows.
    std::optional<platform::Pid> filter;
    if (currentApplicationOnly)
        if (auto front = services_.desktop.workspace.frontmostApplication()) filter = front->pid;

    std::weak_ptr<int> weak = alive_;
    WindowTools::windows(services_, filter, [this, weak](std::vector<WindowInfo> list) {
        if (weak.lock()) listArrived(std::move(list));
    });
}

void WindowSwitcher::listArrived(std::vector<WindowInfo> list) {
    if (list.size() > maxWindows) list.resize(maxWindows);
    loading = false;
    // Nothing to offer: nothing is shown or brought forward, and the former list stays.
    if (list.empty()) return;

    // The icons of applications no longer offered go; an application started again has another pid.
    std::erase_if(icons_, [&list](const auto& entry) {
        return std::none_of(list.begin(), list.end(), [&entry](const WindowInfo& w) { return w.pid == entry.first; });
    });
    const auto count = static_cast<std::int64_t>(list.size());
    setWindows(std::move(list));
    // The presses counted while loading move on from the start, wrapping around.
    setSelection(mirat::WindowSwitcherOrder::step(mirat::WindowSwitcherOrder::startIndex(count, backward), steps, count));

    if (optionHeld()) {
        showPanel();
        // Pictures at the size the cards show them, in the screen's pixels; the list shows none.
        if (const auto card = cardWidth(settings_.switcherStyle())) {
            const double ratio = panel ? pixelRatioAt(panel->frame()) : 1.0;
            const double width = std::min(thumbnailMaxWidth, *card * ratio);
            thumbnails().load(windows_, width, {}, *card * WindowCard::pictureRatio * ratio);
        }
    } else {
        // ⌥ went up before the list came: switch at once, without a panel.
        activateSelection();
    }
}

void WindowSwitcher::step(std::int64_t delta) {
    setSelection(mirat::WindowSwitcherOrder::step(selection_, delta, static_cast<std::int64_t>(windows_.size())));
}

void WindowSwitcher::stepRow(std::int64_t delta) {
    std::int64_t rowLength = 1;
    if (settings_.switcherStyle() == Style::grid)
        rowLength = mirat::WindowSwitcherOrder::columns(static_cast<std::int64_t>(windows_.size()),
                                                        WindowSwitcherView::gridMaxColumns);
    step(delta * rowLength);
}

void WindowSwitcher::activateSelection() {
    std::optional<WindowInfo> window;
    if (selection_ >= 0 && selection_ < static_cast<std::int64_t>(windows_.size()))
        window = windows_[static_cast<std::size_t>(selection_)];
    close();
    if (!window) return;

    platform::Workspace& workspace = services_.desktop.workspace;
    const platform::Pid pid = window->pid;
    const std::optional<platform::RunningApplication> application = workspace.runningApplication(pid);
    const bool running = application.has_value();
    if (running && application->hidden) workspace.unhide(pid);

    // The Accessibility writes may wait on the application: off the main thread, and the activation
    // after them, back on it. Their outcomes are not looked at.
    ToolServices& services = services_;
    services_.background.run([&services, element = window->element, minimized = window->minimized, pid, running] {
        if (element) {
            if (minimized) element->setAttributeValue(platform::ax::minimized, false);
            element->performAction(platform::ax::raiseAction);
        }
        services.desktop.accessibility.applicationElement(pid)->setAttributeValue(platform::ax::frontmost, true);
        if (running) services.mainQueue.post([&services, pid] { services.desktop.workspace.activate(pid); });
    });
}

const QImage& WindowSwitcher::appIcon(platform::Pid pid) {
    auto found = icons_.find(pid);
    if (found != icons_.end()) return found->second;
    QImage icon;
    platform::Workspace& workspace = services_.desktop.workspace;
    if (workspace.runningApplication(pid))
        if (auto image = workspace.icon(pid)) icon = WindowThumbnails::toQImage(*image);
    return icons_.emplace(pid, std::move(icon)).first->second;
}

std::optional<double> WindowSwitcher::cardWidth(Style style) {
    switch (style) {
        case Style::grid: return WindowSwitcherView::gridCardWidth;
        case Style::carousel: return WindowSwitcherView::carouselCardWidth;
        case Style::list: return std::nullopt;
    }
    return std::nullopt;
}

support::Size WindowSwitcher::panelSize(const support::Size& fitting, const support::Rect& visibleFrame, double ratio) {
    // Without a screen the visible frame is empty; the margin must not make the size negative.
    return support::Size{std::max(0.0, std::min(visibleFrame.width() - screenMargin * ratio, fitting.width * ratio)),
                         std::max(0.0, std::min(visibleFrame.height() - screenMargin * ratio, fitting.height * ratio))};
}

void WindowSwitcher::showPanel() {
    std::weak_ptr<int> weak = alive_;
    support::Scheduler& queue = services_.mainQueue;
    // A click on a window selects and switches on the next turn of the main queue: switching closes
    // the panel, which must not be torn down under the click that is still being delivered to it.
    auto pick = [this, weak, &queue](std::int64_t index) {
        queue.post([this, weak, index] {
            if (!weak.lock()) return;
            setSelection(index);
            activateSelection();
        });
    };
    auto* view = new WindowSwitcherView(*this, settings_.switcherStyle(), std::move(pick), thumbnails(),
                                        services_.desktop.workspace);
    const QSize fitting = view->sizeHint();

    platform::Screens& screens = services_.desktop.screens;
    const std::vector<platform::ScreenInfo> all = screens.screens();
    const std::vector<mirat::ScreenFrames> frames = mirat::screenFramesOf(all);
    const support::Point pointer = services_.desktop.events.pointerLocation().value_or(support::Point{0, 0});
    support::Rect visible;
    if (auto index = mirat::screenContaining(pointer, frames))
        visible = all[*index].visibleFrame;
    else if (auto main = screens.mainScreen())
        visible = main->visibleFrame;

    const support::Size size =
        panelSize(support::Size{double(fitting.width()), double(fitting.height())}, visible, pixelRatioAt(visible));
    const support::Rect frame(visible.midX() - size.width / 2, visible.midY() - size.height / 2, size.width, size.height);

    panel = std::make_unique<FloatingPanel>(frame);
    panel->setLevel(FloatingPanel::popUpMenuLevel);
    panel->setContentView(view);
    // In front, but neither key nor activating: ⌥ stays with the application the user is in.
    panel->orderFrontRegardless();

    for (const PanelKey& key : panelKeys) settings_.registerHotKey(key.id, key.keyCode, platform::hotKeyModifier::option);

    services_.mainQueue.cancel(watch);
    watch = services_.mainQueue.repeatEvery(optionWatchInterval, [this, weak] {
        if (weak.lock() && !optionHeld()) activateSelection();
    });
}

void WindowSwitcher::close() {
    services_.mainQueue.cancel(watch);
    watch = {};
    if (panel) {
        panel->close();
        panel.reset();
    }
    for (const PanelKey& key : panelKeys) settings_.unregisterHotKey(key.id);
}

}  // namespace velko
