#pragma once
// The one-time rename of the host application's bundle from its former name to its current one, handed
// to a script that runs after the application quit, and the re-pointing of the command-line tool link.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MiratCore/Foundation/FileManager.hpp"

namespace mirat::Rename {

inline constexpr std::string_view oldName = "Velko Mirat";
inline constexpr std::string_view oldBundleName = "Velko Mirat.app";
// The host product's name followed by ".app".
const std::string& newBundleName();

// $1 old bundle path, $2 new bundle path, $3 pid to wait for, $4 the command-line tool link.
extern const std::string_view script;

// The new bundle path when the running bundle is "Velko Mirat.app" directly inside one of the allowed
// folders, that folder is writable and nothing is at the new path yet; otherwise nothing.
std::optional<std::string> newPath(const std::string& bundlePath, const std::vector<std::string>& allowedFolders,
                                   const FileManager& fileManager = FileManager::standard());

// The arguments of "/bin/sh" for the rename; with reopen off the script's `open "$app"` becomes `true`.
std::vector<std::string> arguments(const std::string& oldPath, const std::string& newPath, std::int32_t pid,
                                   const std::string& linkPath, bool reopen);

// Starts the rename script and returns at once with its pid. Throws support::Error when the shell
// cannot start.
std::int32_t run(const std::string& oldPath, const std::string& newPath, std::int32_t pid, const std::string& linkPath,
         bool reopen);

}  // namespace mirat::Rename
