#pragma once
// Render mode: draws the application's views off screen into PNG files in a folder and ends.
#include <string>

namespace velko::RenderMode {

// Writes the pictures into `folder`; gives the process's exit status (not 0 when a picture could not
// be written).
int run(const std::string& folder);

}  // namespace velko::RenderMode
