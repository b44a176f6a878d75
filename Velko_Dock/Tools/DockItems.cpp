/*
 * Finds the running Dock process, walks its Accessibility tree down to the icon list and turns
 * each entry with a position and a size into an Item. Those blocking requests belong off the main
 * thread, so pressNumbered reads in the background and goes back to the main queue to press. Panel
 * placement makes no such requests: it combines an item frame read earlier with the current
 * screens and the Dock's orientation preference.
 */
#include "Velko_Dock/Tools/DockItems.hpp"

#include "MiratCore/Windows/ScreenGeometry.hpp"
#include "Velko_Dock/Tools/AXAttributes.hpp"
#include "Velko_Dock/Tools/ToolServices.hpp"

namespace velko::DockItems {

namespace {

constexpr double panelGap = 6;

}  // namespace

std::vector<Item> read(platform::Workspace& workspace, platform::Accessibility& accessibility) {
    std::optional<platform::Pid> dockPid;
    for (const platform::RunningApplication& app : workspace.runningApplications()) {
        if (app.bundleIdentifier == dockBundleIdentifier) {
            dockPid = app.pid;
            break;
        }
    }
    if (!dockPid) return {};
    platform::AXElementRef dock = accessibility.applicationElement(*dockPid);
    if (!dock) return {};
    dock->setMessagingTimeout(messagingTimeout);

    auto children = axElementsAttribute(dock, platform::ax::children);
    if (!children || children->empty()) return {};
    platform::AXElementRef list;
    for (const platform::AXElementRef& child : *children) {
        // The comparison is between optionals, so a child whose role can't be read compares
        // unequal and is passed over.
        if (axStringAttribute(child, platform::ax::role) == std::optional<std::string>(platform::ax::listRole)) {
            list = child;
            break;
        }
    }
    if (!list) return {};
    auto entries = axElementsAttribute(list, platform::ax::children);
    if (!entries) return {};

    std::vector<Item> items;
    for (const platform::AXElementRef& entry : *entries) {
        auto position = axValueAttribute(entry, platform::ax::position);
        // An entry without a position or size is left out; the others keep their order, which the
        // numbering relies on.
        if (!position) continue;
        auto size = axValueAttribute(entry, platform::ax::size);
        if (!size) continue;
        Item item;
        item.element = entry;
        item.frame = support::Rect(position->pointValue().value_or(support::Point{}),
                                   size->sizeValue().value_or(support::Size{}));
        auto subrole = axStringAttribute(entry, platform::ax::subrole);
        item.title = axStringAttribute(entry, platform::ax::title).value_or("");
        item.isApp = subrole && *subrole == platform::ax::applicationDockItemSubrole;
        if (auto url = axAttribute<platform::AXUrl>(entry, platform::ax::url)) item.url = url->url;
        items.push_back(std::move(item));
    }
    return items;
}

mirat::DockLayout::Edge orientation(platform::Preferences& preferences) {
    platform::PreferenceDomain* dock = preferences.domain(dockBundleIdentifier);
    if (!dock) return mirat::DockLayout::Edge::bottom;
    // The user may move the Dock at any time.
    dock->synchronize();
    auto text = dock->stringForKey("orientation");
    if (!text) return mirat::DockLayout::Edge::bottom;
    return mirat::DockLayout::edgeFromRawValue(*text).value_or(mirat::DockLayout::Edge::bottom);
}

support::Point panelOrigin(platform::Screens& screens, platform::Preferences& preferences,
                           const support::Size& panelSize, const support::Rect& itemFrame) {
    const auto list = screens.screens();
    const auto frames = mirat::screenFramesOf(list);
    const support::Rect anchor = mirat::toAppKitRect(itemFrame, frames);
    // Frames are top-left here, so the probe lies 20 points above the item's centre. On a screen
    // 1080 high, an item at y 1060 with height 60 has its centre at 1090, below the screen, while
    // the probe at 1070 still finds it.
    const support::Point probe{itemFrame.midX(), itemFrame.midY() - 20};
    // With no screen under the probe the main screen is used, and without one this empty rectangle
    // goes on to the layout.
    support::Rect visible(0, 0, 0, 0);
    if (auto index = mirat::screenContaining(probe, frames))
        visible = list[*index].visibleFrame;
    else if (auto main = screens.mainScreen())
        visible = main->visibleFrame;
    return mirat::DockLayout::panelOrigin(orientation(preferences), panelSize, anchor, visible, panelGap);
}

void pressNumbered(ToolServices& services, int number, std::function<void()> done) {
    // The job keeps a reference to services, which must therefore outlive both the background read
    // and the main-queue step.
    services.background.run([&services, number, done = std::move(done)]() mutable {
        std::vector<Item> items = read(services.desktop.workspace, services.desktop.accessibility);
        services.mainQueue.post([items = std::move(items), number, done = std::move(done)] {
            const auto numbered = mirat::DockLayout::numbered(items, [](const Item& item) { return item.isApp; });
            for (const auto& pair : numbered) {
                // Numbers count application items only, so a folder between two applications takes
                // none. A number without a pair presses nothing.
                if (pair.number != number) continue;
                if (pair.item.element) pair.item.element->performAction(platform::ax::pressAction);
                break;
            }
            if (done) done();
        });
    });
}

}  // namespace velko::DockItems
