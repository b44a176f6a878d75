#pragma once
// What the entry reads from its command line and its own location.
#include <optional>
#include <string>
#include <vector>

namespace velko::entry {

// The folder after the first "--render", when an argument follows it; otherwise the application
// starts normally.
std::optional<std::string> renderFolder(const std::vector<std::string>& arguments);

// The scene file after the first "--scene": the window services then come from the simulated desktop
// that the scene describes.
std::optional<std::string> sceneFile(const std::vector<std::string>& arguments);

// Where the running copy is installed: the application bundle around the executable when there is one
// (".../Velko Dock.app/Contents/MacOS/Velko_Dock" gives ".../Velko Dock.app"), else the executable.
std::string installedPath(const std::string& executable);

}  // namespace velko::entry
