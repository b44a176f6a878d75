#pragma once
// The absolute paths of the external commands the system runs, in one table that tests can point at
// fake tools. Looking up a name that was never set gives the platform's own path from the defaults.
#include <string>

namespace support::tools {

// e.g. path("du") == "/usr/bin/du" unless overridden.
std::string path(const std::string& name);
void setPath(const std::string& name, const std::string& absolutePath);
void resetPaths();

}  // namespace support::tools
