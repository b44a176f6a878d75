/*
 * Turns the short name of an external command into the absolute path to run. A lookup asks the
 * table of overrides first, then the constant built-in table, and last builds a path under
 * /usr/bin from the name. The override table is shared by the whole process, and each access to it
 * here happens while the one mutex is held.
 */
#include "Support/Tools.hpp"

#include <map>
#include <mutex>

namespace support::tools {
namespace {

const std::map<std::string, std::string>& defaults() {
    static const std::map<std::string, std::string> table = {
        {"hdiutil", "/usr/bin/hdiutil"},
        {"ditto", "/usr/bin/ditto"},
        {"spctl", "/usr/sbin/spctl"},
        {"sh", "/bin/sh"},
        {"du", "/usr/bin/du"},
        {"ps", "/bin/ps"},
        {"lsof", "/usr/bin/lsof"},
        {"cp", "/bin/cp"},
        {"xcrun", "/usr/bin/xcrun"},
        // Homebrew, tried in this order: the Apple-silicon prefix, the Intel one, then the shared prefix
        // Homebrew uses on Linux.
        {"brew-opt", "/opt/homebrew/bin/brew"},
        {"brew-local", "/usr/local/bin/brew"},
        {"brew-linux", "/home/linuxbrew/.linuxbrew/bin/brew"},
        {"tmutil", "/usr/bin/tmutil"},
        {"pmset", "/usr/bin/pmset"},
        {"osascript", "/usr/bin/osascript"},
        {"system_profiler", "/usr/sbin/system_profiler"},
        {"open", "/usr/bin/open"},
        {"kill", "/bin/kill"},
        {"rm", "/bin/rm"},
        {"zsh", "/bin/zsh"},
    };
    return table;
}

// A function-local static is built on first use, so the lock exists even when a path is looked up
// during static initialization elsewhere.
std::mutex& tableMutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, std::string>& overrides() {
    static std::map<std::string, std::string> table;
    return table;
}

}  // namespace

std::string path(const std::string& name) {
    {
        // The lock covers only the overrides; the constant defaults need none. The return value is
        // copied before the lock is released, so a concurrent setPath or resetPaths cannot pull
        // the string away.
        std::lock_guard lock(tableMutex());
        auto& set = overrides();
        if (auto it = set.find(name); it != set.end()) return it->second;
    }
    const auto& table = defaults();
    if (auto it = table.find(name); it != table.end()) return it->second;
    // An unknown name is no error: path("foo") gives "/usr/bin/foo", and nothing checks that the
    // command exists.
    return "/usr/bin/" + name;
}

void setPath(const std::string& name, const std::string& absolutePath) {
    std::lock_guard lock(tableMutex());
    overrides()[name] = absolutePath;
}

void resetPaths() {
    std::lock_guard lock(tableMutex());
    overrides().clear();
}

}  // namespace support::tools
