/*
 * Works out the per-user folders of the suite and checks paths before they are changed. The base
 * folders come from the XDG variables or the home folder; the named ones pair an old place under
 * Library with a new one and return what the folders helpers answer. The path checks first
 * standardize the text alone, then ask the file system about links. No result is cached here, so
 * changes to the environment show in later calls.
 */
#include "Support/Paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>


namespace support::paths {

std::string homeFolder() {
    if (const char* h = std::getenv("HOME"); h && *h) return standardize(h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return standardize(pw->pw_dir);
    // Last resort when neither source names a home; isSafeToModify refuses to work with it.
    return "/";
}

namespace {

std::string xdgFolder(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value && value[0] == '/') return standardize(value);
    return homeFolder() + "/" + fallback;
}

std::string inLibrary(const std::string& relative) { return homeFolder() + "/Library/" + relative; }

}  // namespace

std::string configFolder() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }
std::string applicationSupportFolder() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }
std::string cachesFolder() { return xdgFolder("XDG_CACHE_HOME", ".cache"); }

std::string expandBaseFolder(const std::string& path) {
    struct Base {
        std::string_view name;
        // This pointer type selects the overloads without parameters where the names are also used
        // for the named folders.
        std::string (*folder)();
    };
    static const Base bases[] = {{"$XDG_CONFIG_HOME", &configFolder},
                                 {"$XDG_DATA_HOME", &applicationSupportFolder},
                                 {"$XDG_CACHE_HOME", &cachesFolder}};
    for (const auto& base : bases) {
        // The name must be followed by a slash or the end, so "$XDG_DATA_HOME/x" is expanded and
        // "$XDG_DATA_HOMES" is not.
        if (path.compare(0, base.name.size(), base.name) == 0 &&
            (path.size() == base.name.size() || path[base.name.size()] == '/'))
            return base.folder() + path.substr(base.name.size());
    }
    return path;
}

std::string preferencesFolder(const folders::Combine& combine) {
    // The suite's domains and their lock files, among whatever else other programs keep there.
    static constexpr std::string_view vendor = "com.ombel.";
    const auto ours = [](std::string_view name) {
        const auto endsWith = [name](std::string_view end) {
            // The length test runs first and keeps the subtraction from wrapping. It also demands
            // something between prefix and ending: with a prefix of 10 characters and ".plist" of
            // 6, a name needs at least 17.
            return name.size() > vendor.size() + end.size() && name.substr(name.size() - end.size()) == end;
        };
        return name.substr(0, vendor.size()) == vendor && (endsWith(".plist") || endsWith(".lock"));
    };
    return folders::settleFiles(inLibrary("Preferences"), configFolder() + "/VelkoMirat", ours, combine);
}

std::string applicationSupportFolder(const std::string& name) {
    return folders::settle(inLibrary("Application Support/" + name), applicationSupportFolder() + "/" + name);
}

std::string cachesFolder(const std::string& name) {
    return folders::settle(inLibrary("Caches/" + name), cachesFolder() + "/" + name);
}

std::string appGroupContainer(const std::string& group) {
    return folders::settle(inLibrary("Group Containers/" + group), applicationSupportFolder() + "/" + group);
}

std::string standardize(const std::string& input) {
    std::string path = input;
    // Only "~" alone or before a slash is expanded; "~name" stays an ordinary component.
    if (!path.empty() && path[0] == '~' && (path.size() == 1 || path[1] == '/')) {
        // Reads HOME directly because homeFolder itself calls standardize.
        const char* h = std::getenv("HOME");
        std::string home = (h && *h) ? h : "/";
        path = home + path.substr(1);
    }
    bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            // An absolute path cannot climb above the root, so "/a/../.." gives "/". A relative
            // one keeps what it cannot cancel: "a/../../b" gives "../b".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    if (out.empty()) return absolute ? std::string("/") : std::string(".");
    return out;
}

bool isSafeToModify(const std::string& path) {
    const std::string home = homeFolder();
    // With "/" as home every absolute path but the root would count as inside, so that case is
    // refused.
    return home != "/" && isSafeToModifyInside(path, home);
}

bool isSafeToModifyInside(const std::string& path, const std::string& base) {
    const std::string p = standardize(path);
    const std::string top = standardize(base);
    // The closing slash keeps "/base2" from passing as inside "/base".
    const std::string prefix = top == "/" ? top : top + "/";
    // The size test also rejects the base itself.
    if (p.size() <= prefix.size() || p.compare(0, prefix.size(), prefix) != 0) return false;
    // Walk from the base down; a link anywhere could lead the step outside.
    std::string cur = top == "/" ? "" : top;
    size_t i = prefix.size();
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        cur += '/';
        cur.append(p, i, j - i);
        struct stat st;
        // lstat looks at the link and not its target. A missing component passes, so a path yet to
        // be made can be checked.
        if (::lstat(cur.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
        i = j + 1;
    }
    return true;
}

// Shortens head from the right until realpath accepts it, collecting the cut names in tail. If
// /a/link leads to /b and holds no "new", then /a/link/new/file gives /b/new/file.
std::optional<std::string> resolvingLinks(const std::string& path) {
    const std::string p = standardize(path);
    if (p.empty() || p[0] != '/') return std::nullopt;
    // The longest existing head is resolved by the system; the missing rest cannot hold a link.
    std::string head = p;
    std::string tail;
    for (;;) {
        char resolved[PATH_MAX];
        if (::realpath(head.c_str(), resolved)) {
            std::string out = resolved;
            if (!tail.empty()) out += (out == "/" ? "" : "/") + tail;
            return out;
        }
        // Only a missing component justifies a shorter head; a link loop or a denied folder ends
        // the search with nothing.
        if (errno != ENOENT) return std::nullopt;
        // A dangling link at the head is a link all the same: it is not a missing tail.
        struct stat st;
        if (::lstat(head.c_str(), &st) == 0) return std::nullopt;
        if (head == "/") return std::nullopt;
        const size_t slash = head.rfind('/');
        const std::string name = head.substr(slash + 1);
        // Names are cut from the right, so each goes in front of those already collected.
        tail = tail.empty() ? name : name + "/" + tail;
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
}

// A relative path is never plain, since resolvingLinks gives nothing for it. A path whose tail
// does not exist can be.
bool isPlainPath(const std::string& path) {
    if (path.empty() || standardize(path) != path) return false;
    const auto resolved = resolvingLinks(path);
    return resolved && *resolved == path;
}

}  // namespace support::paths
