#pragma once
// The operations on other applications' windows that every window tool shares: setting a window's
// frame, placing a window into one of the window zones, reading the system's own edge-tiling setting
// and asking the Dock for App Exposé. They keep no state.
#include <functional>
#include <optional>

#include "MiratCore/Windows/WindowZone.hpp"
#include "Support/Geometry.hpp"
#include "Velko_Dock/Tools/ToolServices.hpp"
#include "platform/Accessibility.hpp"
#include "platform/Preferences.hpp"
#include "platform/Screens.hpp"
#include "platform/WindowManagerSettings.hpp"
#include "platform/Workspace.hpp"

namespace velko {

// The frame a window takes in a zone of `visible` (top-left coordinates): the zone's edges rounded each to
// the nearest pixel, the size taken from them, so that zones that meet share their edge to the pixel (the
// halves of 1,055 rows are 528 and 527 rows) and none reaches past the visible frame (a half of an odd
// height, both rounded up, would reach a row over a panel). `center` keeps the window's size.
support::Rect zoneFrame(mirat::WindowZone zone, const support::Rect& visible, const support::Size& windowSize);

// Writes the position, then the size, then the position once more (top-left global coordinates): an
// application that moves the window while resizing it still ends at the origin asked for. The writes'
// outcomes are not looked at; a window that refuses stays where its application puts it.
void setWindowFrame(const platform::AXElementRef& window, const support::Rect& frame);
// The same, each write made only while `wanted` still says so (a placement that the user has overtaken
// by pressing again stops where it is). With the visible frame the frame was computed in, a window that
// took another size than asked (its minimum size exceeds the zone) is kept inside that visible frame on
// the zone's edges: the last position write follows the size read after the size write.
void setWindowFrame(const platform::AXElementRef& window, const support::Rect& frame,
                    const std::function<bool()>& wanted, const std::optional<support::Rect>& visible = std::nullopt);

// Moves and resizes the window into the zone of `visible` (a visible frame in top-left coordinates) at the
// window's size as it is read then; nothing when its position or size cannot be read. Runs on a
// background thread: a window that cannot take the size holds the writes up to its messaging time-out,
// which the main thread must not wait out.
void placeInVisibleFrame(Background& background, const platform::AXElementRef& window, mirat::WindowZone zone,
                         const support::Rect& visible, std::function<bool()> wanted = {});

// Moves and resizes the window into the zone of a screen's visible frame: the given screen, else the
// one under the window's centre, else the main screen. Nothing changes when the window's position or
// size cannot be read or there is no screen.
void placeWindow(const platform::AXElementRef& window, mirat::WindowZone zone, platform::Screens& screens,
                 const std::optional<platform::ScreenInfo>& screen = std::nullopt);

// Whether the desktop's own edge tiling is on as well, as its window manager keeps it, and which
// desktop's setting that is; every failure to read the setting counts as on. May block (a settings
// tool is asked): off the main thread.
platform::EdgeTiling systemEdgeTilingEnabled(platform::WindowManagerSettings& windowManager);

// The Dock shows every window of the frontmost application.
void showAppExpose(platform::Workspace& workspace);

}  // namespace velko
