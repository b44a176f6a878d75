#pragma once
#include <optional>
#include <string>

namespace support::paths {

// The user's home folder: $HOME when set and not empty, else the password database's entry.
std::string homeFolder();
// ~/Library/Application Support, the per-user application-data folder the system's paths are written in.
std::string applicationSupportFolder();
// ~/Library/Preferences.
std::string preferencesFolder();

// Standardizes a path the way the platform does: a leading "~" becomes the home folder, "." and empty
// components are removed, ".." removes the component before it, and a trailing "/" is dropped.
// Symbolic links are not resolved.
std::string standardize(const std::string& path);

// The check every destructive step makes first: after standardizing, the path lies strictly inside the
// home folder and no component from the home folder down to the path itself is a symbolic link.
bool isSafeToModify(const std::string& path);

// The path with every symbolic link in it resolved, as far as the path exists: a missing tail is
// appended as it is. The path is standardized first; nothing when a link cannot be followed (a loop).
std::optional<std::string> resolvingLinks(const std::string& path);

// True when the path is already standard (standardize gives it back unchanged) and resolving links
// gives it back too: no "..", no doubled slash and no symbolic link anywhere on the way to it.
bool isPlainPath(const std::string& path);

}  // namespace support::paths
