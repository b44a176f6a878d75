#pragma once
// What the desktop makes of the tools' floating panels, as the backend in use tells: whether the
// desktop shows through a window's transparent pixels (a compositing manager draws them; without one
// they come out black), and what a panel's window needs before it is first shown (on X11: to stay out
// of task bars and pagers, and the screen's own colormap, so that screenshots read it with the rest). The application installs both at start-up; the defaults suit the
// simulated desktop and drawing off screen.
#include <cstdint>
#include <functional>
#include <optional>

#include "Support/Geometry.hpp"

namespace velko::panelDesktop {

struct Hooks {
    std::function<bool()> translucent;                          // null: always
    std::function<void(std::uint64_t window)> beforeFirstShow;  // null: nothing
    // What a panel shown without activating the application needs, besides, before it is first shown, so
    // that the desktop shows it above the windows of the application that stays active (on X11: a kind of
    // window no window manager hides with an inactive application, as KWin does its utility windows).
    std::function<void(std::uint64_t window)> beforeFirstShowInactive;  // null: nothing
    // Where a shown panel's window has its own pixels, in top-left global device pixels, as the display
    // has it (a window manager that draws a border around the window may tell it the border's corner).
    std::function<std::optional<support::Point>(std::uint64_t window)> originOnScreen;  // null: as Qt has it
};

// Main thread; replaces what was installed (a test puts the defaults back with `install({})`).
void install(Hooks hooks);
bool translucent();
void beforeFirstShow(std::uint64_t window);
void beforeFirstShowInactive(std::uint64_t window);
std::optional<support::Point> originOnScreen(std::uint64_t window);

}  // namespace velko::panelDesktop
