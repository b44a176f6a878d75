/*
 * Builds the settings model, the thumbnail cache and the tools, and publishes each as its type's
 * shared instance. The settings model comes first because the tools keep a reference to it;
 * members are destroyed in reverse, so it also goes last. startTools is a separate step for when
 * everything is installed.
 */
#include "Velko_Dock/Tools/WindowToolsSetup.hpp"

#include "Velko_Dock/Tools/DockNumbers.hpp"
#include "Velko_Dock/Tools/DockPreviews.hpp"
#include "Velko_Dock/Tools/PlacementPanel.hpp"
#include "Velko_Dock/Tools/WindowSnapping.hpp"
#include "Velko_Dock/Tools/WindowSwitcher.hpp"
#include "Velko_Dock/Tools/WindowThumbnails.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "Velko_Dock/Tools/YellowButtonWatch.hpp"

namespace velko {

namespace {

template <class T>
void install(const std::unique_ptr<T>& instance) {
    T::setShared(instance.get());
}

template <class T>
void uninstall(const std::unique_ptr<T>& instance) {
    // Clears the slot only while it still holds this instance, so one installed later by someone
    // else stays.
    if (T::sharedIfAny() == instance.get()) T::setShared(nullptr);
}

}  // namespace

WindowToolsSetup::WindowToolsSetup(ToolServices& services)
    : tools_(std::make_unique<WindowTools>(services)),
      thumbnails_(std::make_unique<WindowThumbnails>(services)),
      placementPanel_(std::make_unique<PlacementPanel>(services, *tools_)),
      snapping_(std::make_unique<WindowSnapping>(services, *tools_)),
      yellowButton_(std::make_unique<YellowButtonWatch>(services, *tools_)),
      switcher_(std::make_unique<WindowSwitcher>(services, *tools_)),
      previews_(std::make_unique<DockPreviews>(services, *tools_)),
      dockNumbers_(std::make_unique<DockNumbers>(services, *tools_)) {
    install(tools_);
    install(thumbnails_);
    install(placementPanel_);
    install(snapping_);
    install(yellowButton_);
    install(switcher_);
    install(previews_);
    install(dockNumbers_);
}

// The body runs before any member is destroyed, so a tool being torn down finds no shared pointer
// to one already gone.
WindowToolsSetup::~WindowToolsSetup() {
    uninstall(dockNumbers_);
    uninstall(previews_);
    uninstall(switcher_);
    uninstall(yellowButton_);
    uninstall(snapping_);
    uninstall(placementPanel_);
    uninstall(thumbnails_);
    uninstall(tools_);
}

void WindowToolsSetup::startTools() {
    DockPreviews::shared().start();
    WindowSnapping::shared().start();
    YellowButtonWatch::shared().start();
    DockNumbers::shared().start();
    // Pressed keys look up the shared tools, which have been started by now.
    WindowTools::shared().registerHotKeys();
}

}  // namespace velko
