#pragma once
#include <optional>
#include <string>

#include "Support/FolderMove.hpp"

namespace support::paths {

// The user's home folder: $HOME when set and not empty, else the password database's entry.
std::string homeFolder();

// The per-user base folders of the XDG Base Directory rules: the variable when it holds an absolute
// path (a relative or empty value is ignored), else its default below the home folder. Nothing is moved
// or made here.
std::string configFolder();              // $XDG_CONFIG_HOME, else ~/.config
std::string applicationSupportFolder();  // $XDG_DATA_HOME, else ~/.local/share
std::string cachesFolder();              // $XDG_CACHE_HOME, else ~/.cache

// A path whose first component is "$XDG_CONFIG_HOME", "$XDG_DATA_HOME" or "$XDG_CACHE_HOME", with that
// component replaced by the base folder it names (so tables can name where other programs keep their
// data on Linux); any other path unchanged.
std::string expandBaseFolder(const std::string& path);

// The suite's own folders. Older builds kept them in ~/Library the way a Mac does; the first call for
// one in a process moves that copy into the new place when the new place holds nothing and leaves a
// link to it at the old place (see Support/FolderMove.hpp: locks, other file systems, the line on
// standard error), and answers the folder to use for this run. None of them makes the folder.
// configFolder() + "/VelkoMirat". ~/Library/Preferences holds other programs' files too, so only the
// suite's own ("com.ombel.…" property lists and lock files) move from there, looked for again in every
// process; `combine` reads one found there again (an older build wrote it after the move) into the new
// place's copy.
std::string preferencesFolder(const folders::Combine& combine = {});
// applicationSupportFolder() + "/" + name, from ~/Library/Application Support/<name>.
std::string applicationSupportFolder(const std::string& name);
// cachesFolder() + "/" + name, from ~/Library/Caches/<name>.
std::string cachesFolder(const std::string& name);
// The container an app group shares with its programs: applicationSupportFolder() + "/" + group, from
// ~/Library/Group Containers/<group>.
std::string appGroupContainer(const std::string& group);

// Standardizes a path the way the platform does: a leading "~" becomes the home folder, "." and empty
// components are removed, ".." removes the component before it, and a trailing "/" is dropped.
// Symbolic links are not resolved.
std::string standardize(const std::string& path);

// The check every destructive step makes first: after standardizing, the path lies strictly inside the
// home folder and no component from the home folder down to the path itself is a symbolic link.
bool isSafeToModify(const std::string& path);
// The same check against another folder than the home folder, for a step on the suite's own files in a
// base folder the user chose, which may lie outside the home folder or be reached through a link
// (pass it with its links resolved): the path lies strictly inside `base`, and no component below
// `base` down to the path itself is a symbolic link.
bool isSafeToModifyInside(const std::string& path, const std::string& base);

// The path with every symbolic link in it resolved, as far as the path exists: a missing tail is
// appended as it is. The path is standardized first; nothing when a link cannot be followed (a loop).
std::optional<std::string> resolvingLinks(const std::string& path);

// True when the path is already standard (standardize gives it back unchanged) and resolving links
// gives it back too: no "..", no doubled slash and no symbolic link anywhere on the way to it.
bool isPlainPath(const std::string& path);

}  // namespace support::paths
