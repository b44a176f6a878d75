#pragma once
// What an application left in the user's Library: matched by its bundle identifier, by an application
// group no other installed application declares, or (in three folders) by its name when no other
// installed application has that name. A more specific identifier of another installed application
// keeps what it matches. Every result lies inside the Library with no symbolic link on the way, and
// names read from the bundle only ever name one entry of a folder, so nothing outside the entry chosen
// can be offered for removal.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "MiratCore/Cleanup/Uninstall.hpp"
#include "platform/CodeSignature.hpp"

namespace mirat::Uninstall {

struct Leftover {
    std::string path;                  // home + "/Library/" + folder + "/" + entry, as collected
    std::string folder;                // the Library folder it was found in, e.g. "Preferences/ByHost"
    std::optional<std::int64_t> bytes; // measured in time; never for container folders
    bool byName = false;               // found through the bundle name of the Info.plist

    bool operator==(const Leftover&) const = default;
};

void to_json(nlohmann::json& j, const Leftover& v);
void from_json(const nlohmann::json& j, Leftover& v);

// Searched by bundle identifier, in this order.
const std::vector<std::string>& libraryFolders();
// Also searched by name.
const std::vector<std::string>& nameFolders();
// Cut from an entry name once each, in this order, before comparing it with an identifier.
const std::vector<std::string>& nameSuffixes();

// The leftovers of `app` among `all` (the installed applications, normally including `app`), sorted by
// path. With `sizes`, each leftover outside the container folders is measured under `timeLimit` seconds.
std::vector<Leftover> leftovers(const App& app, const std::vector<App>& all, bool sizes, const std::string& home,
                                double timeLimit);

// The application groups the bundle's signature declares (none until a signature reader is installed).
std::vector<std::string> appGroups(const std::string& bundlePath);
void setCodeSignature(std::shared_ptr<const platform::CodeSignature> reader);

// "CFBundleName" of the bundle's Info.plist when it is a text.
std::optional<std::string> bundleName(const std::string& bundlePath);

// The check before a leftover is listed or removed: once standardized the path lies inside
// home + "/Library/" (not that folder itself) and resolving its symbolic links gives it back unchanged.
bool isRemovableLeftover(const std::string& path, const std::string& home);

// True when a name read from a bundle can stand for one entry of a folder: not empty, no "/", not "."
// or "..". Anything else would reach outside the folder it is joined to.
bool isSingleComponent(std::string_view name);

}  // namespace mirat::Uninstall
