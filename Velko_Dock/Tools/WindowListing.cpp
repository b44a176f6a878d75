// The window lists of the window tools: each application's Accessibility windows, read in parallel,
// merged with the window server's lists in its front-to-back order.
#include "Velko_Dock/Tools/WindowListing.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "Velko_Dock/Tools/AXAttributes.hpp"
#include "Velko_Dock/Tools/ToolServices.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"

namespace velko {

namespace {

constexpr double applicationTimeout = 0.25;
constexpr double focusedWindowTimeout = 0.5;
// The bounds are inclusive: 100 by 60 is still listed. Windows known only from the window server
// must meet the larger pair below, as they have no subrole to be judged by.
constexpr double minimumAxWidth = 100, minimumAxHeight = 60;
constexpr double minimumOtherSpaceWidth = 200, minimumOtherSpaceHeight = 150;

// A list the server cannot give counts as empty, so the callers need no failure path.
std::vector<platform::WindowDescription> listOrEmpty(platform::WindowServer& server, bool onScreenOnly) {
    platform::WindowListOptions options;
    options.onScreenOnly = onScreenOnly;
    options.excludeDesktopElements = true;
    return server.windowList(options).value_or(std::vector<platform::WindowDescription>{});
}

}  // namespace

// A window may belong to several Spaces and is elsewhere only if the active one is not among them:
// with Spaces 3 and 5, it is on another Space while 7 is active, but not while 5 is. A window with
// no known Space counts as not elsewhere.
bool isOnOtherSpace(platform::WindowServer& windowServer, platform::WindowNumber window) {
    const std::vector<platform::SpaceId> spaces = windowServer.spacesForWindow(window);
    if (spaces.empty()) return false;
    const platform::SpaceId active = windowServer.activeSpace();
    return std::find(spaces.begin(), spaces.end(), active) == spaces.end();
}

// Both paths answer through the main queue, so done does not run inside this call even when there
// is no frontmost application. A null window stands for no application, no focused window or a
// failed query alike. The services are captured by reference and must outlive the background work.
void focusedWindow(ToolServices& services, std::function<void(platform::AXElementRef)> done) {
    auto front = services.desktop.workspace.frontmostApplication();
    if (!front) {
        services.mainQueue.post([done = std::move(done)] {
            if (done) done(nullptr);
        });
        return;
    }
    const platform::Pid pid = front->pid;
    services.background.run([&services, pid, done = std::move(done)]() mutable {
        platform::AXElementRef app = services.desktop.accessibility.applicationElement(pid);
        platform::AXElementRef window;
        if (app) {
            // Set before the query, to bound the wait for an application that does not respond.
            app->setMessagingTimeout(focusedWindowTimeout);
            window = axElementAttribute(app, platform::ax::focusedWindow).value_or(nullptr);
        }
        services.mainQueue.post([done = std::move(done), window] {
            if (done) done(window);
        });
    });
}

std::vector<ApplicationEntry> WindowTools::applicationEntries(platform::Workspace& workspace,
                                                              std::optional<platform::Pid> pid) {
    std::vector<ApplicationEntry> entries;
    for (const platform::RunningApplication& app : workspace.runningApplications()) {
        if (app.activationPolicy != platform::ActivationPolicy::regular) continue;
        if (pid && app.pid != *pid) continue;
        entries.push_back({app.pid, app.localizedName.value_or("?")});
    }
    return entries;
}

void WindowTools::windows(ToolServices& services, std::optional<platform::Pid> pid,
                          std::function<void(std::vector<WindowInfo>)> done) {
    // The workspace is read on the calling thread; only the plain pid and name entries travel to
    // the background.
    std::vector<ApplicationEntry> entries = applicationEntries(services.desktop.workspace, pid);
    services.background.run([&services, entries = std::move(entries), done = std::move(done)]() mutable {
        // This work already occupies one of the runner's threads and passes the same runner on for
        // helpers. That works because forEachIndex lets the calling thread take indices itself.
        std::vector<WindowInfo> list = windowList(services.desktop, entries, services.background);
        services.mainQueue.post([done = std::move(done), list = std::move(list)]() mutable {
            if (done) done(std::move(list));
        });
    });
}

// The window server's lists decide which windows appear and in what order; Accessibility supplies
// the details. A window that only Accessibility reports is therefore left out, and so is one whose
// owner is not in applications.
std::vector<WindowInfo> WindowTools::windowList(const platform::Desktop& desktop,
                                                const std::vector<ApplicationEntry>& applications,
                                                Background& helpers) {
    std::unordered_map<platform::Pid, std::string> names;
    for (const ApplicationEntry& entry : applications) names.emplace(entry.pid, entry.name);

    // Each application may take up to its time-out to answer; they are asked side by side.
    std::mutex lock;
    std::unordered_map<platform::WindowNumber, WindowInfo> accessible;
    forEachIndex(helpers, applications.size(), [&](std::size_t i) {
        // Queried outside the lock, so that a slow application does not hold up the others; only
        // the merge into the shared map is guarded. The captured locals stay valid because
        // forEachIndex returns after the last index has run.
        std::vector<WindowInfo> found = axWindows(desktop.accessibility, applications[i].pid, applications[i].name);
        std::lock_guard guard(lock);
        for (WindowInfo& info : found) accessible.insert_or_assign(info.id, std::move(info));
    });

    const std::vector<platform::WindowDescription> onScreen = listOrEmpty(desktop.windowServer, true);
    const std::vector<platform::WindowDescription> all = listOrEmpty(desktop.windowServer, false);

    std::unordered_set<platform::WindowNumber> onScreenNumbers;
    for (const auto& d : onScreen)
        if (d.number) onScreenNumbers.insert(*d.number);
    // The pointers refer into onScreen and all, which must stay unchanged while they are used.
    // On-screen windows come first, then the rest: 12, 7 on screen and 7, 12, 30 in all give 12,
    // 7, 30.
    std::vector<const platform::WindowDescription*> candidates;
    for (const auto& d : onScreen) candidates.push_back(&d);
    for (const auto& d : all)
        if (d.number && !onScreenNumbers.count(*d.number)) candidates.push_back(&d);

    std::vector<WindowInfo> result;
    std::unordered_set<platform::WindowNumber> listed;
    for (const platform::WindowDescription* d : candidates) {
        // Menus, panels, the Dock and other layers are never listed.
        if (!d->layer || *d->layer != 0) continue;
        if (!d->number) continue;
        const platform::WindowNumber number = *d->number;
        if (!d->ownerPid) continue;
        auto name = names.find(*d->ownerPid);
        if (name == names.end()) continue;
        // The same number twice in the server's list is still one window.
        if (listed.count(number)) continue;
        const bool visible = d->onScreen.value_or(false);

        if (auto it = accessible.find(number); it != accessible.end()) {
            WindowInfo info = it->second;
            // windowInfo() sets onScreen to true without asking; the server's flag replaces it
            // here, so a minimized window can be listed as off screen.
            info.onScreen = visible;
            result.push_back(std::move(info));
            listed.insert(number);
            continue;
        }
        // An on-screen window without an Accessibility entry was rejected by windowInfo() or its
        // application gave no answer; it is not listed from the server's data.
        if (visible) continue;
        // Off screen and not given by Accessibility: a window of another Space, when it looks like one.
        if (!d->name || d->name->empty()) continue;
        if (!d->bounds || !d->bounds->width || !d->bounds->height) continue;
        const double width = *d->bounds->width, height = *d->bounds->height;
        if (!(width >= minimumOtherSpaceWidth) || !(height >= minimumOtherSpaceHeight)) continue;
        // Asks the window server again for this window, so it comes after the checks that need
        // only the description. It also keeps out off-screen windows that belong to the active
        // Space.
        if (!isOnOtherSpace(desktop.windowServer, number)) continue;
        // Built from the server's description alone, so element is not set: code that acts on the
        // window must allow for that. A missing x or y becomes 0.
        WindowInfo info;
        info.id = number;
        info.pid = *d->ownerPid;
        info.app = name->second;
        info.title = *d->name;
        info.frame = support::Rect(d->bounds->x.value_or(0), d->bounds->y.value_or(0), width, height);
        info.minimized = false;
        info.onScreen = false;
        result.push_back(std::move(info));
        listed.insert(number);
    }
    return result;
}

std::vector<WindowInfo> WindowTools::axWindows(platform::Accessibility& accessibility, platform::Pid pid,
                                               const std::string& name) {
    platform::AXElementRef app = accessibility.applicationElement(pid);
    if (!app) return {};
    app->setMessagingTimeout(applicationTimeout);
    auto elements = axElementsAttribute(app, platform::ax::windows);
    // An application that fails or times out contributes no windows; the others are still listed.
    if (!elements) return {};
    std::vector<WindowInfo> list;
    for (const platform::AXElementRef& element : *elements)
        if (auto info = windowInfo(element, pid, name)) list.push_back(std::move(*info));
    return list;
}

std::optional<WindowInfo> WindowTools::windowInfo(const platform::AXElementRef& element, platform::Pid pid,
                                                  const std::string& name) {
    if (!element) return std::nullopt;
    auto number = element->windowNumber();
    // The number is the key for matching with the server's lists, so an element without one, or
    // with 0, cannot be used.
    if (!number.ok() || *number.value == 0) return std::nullopt;
    auto frame = axFrame(element);
    if (!frame) return std::nullopt;
    // A width or height that is not a number fails these comparisons too.
    if (!(frame->size.width >= minimumAxWidth) || !(frame->size.height >= minimumAxHeight)) return std::nullopt;
    auto subrole = axStringAttribute(element, platform::ax::subrole);
    if (!subrole || (*subrole != platform::ax::standardWindowSubrole && *subrole != platform::ax::dialogSubrole))
        return std::nullopt;
    // A missing or unreadable attribute counts as not minimized, while a missing frame or subrole
    // rejects the window.
    const bool minimized = axNumberAttribute(element, platform::ax::minimized).value_or(0) != 0;
    std::string title = axStringAttribute(element, platform::ax::title).value_or("");
    // An untitled window shows its application's name, so the title is empty only if that name is.
    if (title.empty()) title = name;

    WindowInfo info;
    info.id = *number.value;
    info.pid = pid;
    info.app = name;
    info.title = std::move(title);
    info.frame = *frame;
    info.minimized = minimized;
    info.onScreen = true;
    info.element = element;
    return info;
}

}  // namespace velko
