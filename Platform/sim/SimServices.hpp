#pragma once
// The services of the simulated desktop, each over the shared state; SimDesktop owns one of each.
#include <memory>

#include "platform/Desktop.hpp"

namespace platform {

struct SimState;

std::unique_ptr<WindowServer> makeSimWindowServer(const std::shared_ptr<SimState>& state);
std::unique_ptr<Accessibility> makeSimAccessibilityService(const std::shared_ptr<SimState>& state);
std::unique_ptr<Workspace> makeSimWorkspace(const std::shared_ptr<SimState>& state);
std::unique_ptr<Screens> makeSimScreens(const std::shared_ptr<SimState>& state);
std::unique_ptr<EventMonitor> makeSimEventMonitor(const std::shared_ptr<SimState>& state);
std::unique_ptr<HotKeys> makeSimHotKeys(const std::shared_ptr<SimState>& state);
std::unique_ptr<ScreenCapture> makeSimScreenCapture(const std::shared_ptr<SimState>& state);
// Edge tiling as the simulated system keeps it in its preferences (see SimDesktop::windowManager).
std::unique_ptr<WindowManagerSettings> makeSimWindowManagerSettings(Preferences& preferences);

}  // namespace platform
