#pragma once
// Render mode: draws the application's main views off screen, with fixed sample windows on a
// simulated desktop (nothing of the real desktop or the user's defaults is read or changed), in the
// light appearance at 1×, into PNG files in a folder, in this order:
//   dock-window.png             the settings form with every conditional row, 540 × 1300
//   dock-placement.png          the placement panel
//   dock-switcher-grid.png      the switcher over the eight sample windows, the second selected,
//   dock-switcher-carousel.png  once per style
//   dock-switcher-list.png
//   dock-preview.png            the Dock preview of the first three sample windows
// Each picture is the view with 2 points of window background above and below it.

#include <string>
#include <vector>

#include "Velko_Dock/Tools/WindowListing.hpp"

class QWidget;

namespace velko::RenderMode {

// The picture files, in the order they are written.
const std::vector<std::string>& fileNames();

// The eight sample windows of process `pid`: "Window 1" … "Window 8" of "Velko Dock", numbers 900001
// to 900008, 800 × 500 at the origin, on screen, the third minimized, without Accessibility elements.
std::vector<WindowInfo> sampleWindows(platform::Pid pid);

// Draws `view` at its size hint (or at its fixed size, when it has one) into `folder`/`name`, replacing
// a file of that name. False, with a line on standard error saying which picture and why, when no file
// was written.
bool renderToPNG(QWidget& view, const std::string& name, const std::string& folder);

// Writes the pictures into `folder` (which must exist) and gives the process's exit status: 0 when all
// six were written, 1 when any was not (each one is named on standard error; the others are still
// written). Works with the application object that exists, or makes one on Qt's offscreen platform.
int run(const std::string& folder);

}  // namespace velko::RenderMode
