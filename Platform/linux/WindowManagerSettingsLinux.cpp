#include "linux/WindowManagerSettingsLinux.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

#include "Support/Files.hpp"
#include "Support/Paths.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"

namespace platform {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// KConfig's spellings of a Boolean; nothing for another value.
std::optional<bool> kconfigBool(const std::string& value) {
    const std::string v = lower(trimmed(value));
    if (v == "true" || v == "1" || v == "on" || v == "yes") return true;
    if (v == "false" || v == "0" || v == "off" || v == "no") return false;
    return std::nullopt;
}

}  // namespace

LinuxWindowManagerSettings::Sources LinuxWindowManagerSettings::Sources::fromEnvironment() {
    Sources s;
    if (const char* desktop = std::getenv("XDG_CURRENT_DESKTOP")) s.currentDesktop = desktop;
    s.configFolder = support::paths::configFolder();
    s.homeFolder = support::paths::homeFolder();
    return s;
}

LinuxWindowManagerSettings::LinuxWindowManagerSettings(Sources sources) : sources_(std::move(sources)) {}

LinuxWindowManagerSettings::DesktopKind LinuxWindowManagerSettings::desktopKind(const std::string& currentDesktop) {
    std::stringstream names(currentDesktop);
    for (std::string name; std::getline(names, name, ':');) {
        name = lower(trimmed(name));
        if (name == "gnome" || name == "gnome-classic") return DesktopKind::gnome;
        if (name == "gnome-flashback") return DesktopKind::flashback;
        if (name == "mate") return DesktopKind::mate;
        if (name == "x-cinnamon" || name == "cinnamon") return DesktopKind::cinnamon;
        if (name == "fluxbox") return DesktopKind::fluxbox;
        if (name == "kde") return DesktopKind::kde;
        if (name == "xfce") return DesktopKind::xfce;
    }
    return DesktopKind::other;
}

std::optional<LinuxWindowManagerSettings::DesktopKind> LinuxWindowManagerSettings::windowManagerKind(
    const std::string& name) {
    const std::string n = lower(trimmed(name));
    if (n.empty()) return std::nullopt;
    auto has = [&](const char* part) { return n.find(part) != std::string::npos; };
    // marco names itself "Metacity (Marco)", muffin "Mutter (Muffin)".
    if (has("marco")) return DesktopKind::mate;
    if (has("muffin")) return DesktopKind::cinnamon;
    if (has("metacity")) return DesktopKind::flashback;
    if (has("xfwm")) return DesktopKind::xfce;
    if (has("mutter") || has("gnome shell")) return DesktopKind::gnome;
    if (has("kwin")) return DesktopKind::kde;
    if (has("fluxbox")) return DesktopKind::fluxbox;
    return DesktopKind::other;
}

bool LinuxWindowManagerSettings::kwinEdgeTiling(const std::string& kwinrc) {
    bool tiling = true, maximize = true;
    bool inWindows = false;
    std::stringstream lines(kwinrc);
    for (std::string line; std::getline(lines, line);) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inWindows = line == "[Windows]";
            continue;
        }
        if (!inWindows) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = trimmed(line.substr(0, equals));
        // Flags such as "[$i]" (immutable) follow the key.
        if (const auto flags = key.find('['); flags != std::string::npos) key = trimmed(key.substr(0, flags));
        const auto value = kconfigBool(line.substr(equals + 1));
        if (!value) continue;  // KWin falls back to its default as well
        if (key == "ElectricBorderTiling") tiling = *value;
        if (key == "ElectricBorderMaximize") maximize = *value;
    }
    return tiling || maximize;
}

bool LinuxWindowManagerSettings::fluxboxWarps(const std::optional<std::string>& init) {
    bool warps = true;
    if (!init) return warps;
    std::stringstream lines(*init);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || lower(trimmed(line.substr(0, colon))) != "session.screen0.workspacewarping")
            continue;
        // fluxbox reads a Boolean as true when it begins with "true", whatever the case.
        warps = lower(trimmed(line.substr(colon + 1))).rfind("true", 0) == 0;
    }
    return warps;
}

EdgeTiling LinuxWindowManagerSettings::edgeTilingEnabled() {
    // A Boolean setting read by a tool: only a clear "false" is off.
    auto toolSays = [&](const char* tool, const std::vector<std::string>& args) {
        const auto result = support::spawn::run(support::tools::path(tool), args, sources_.timeLimit);
        return !(result.ok() && trimmed(result.stdoutText) == "false");
    };
    auto gsettings = [&](const char* schema, const char* key) { return toolSays("gsettings", {"get", schema, key}); };
    const std::string wmName = sources_.windowManagerName ? sources_.windowManagerName() : std::string();
    switch (windowManagerKind(wmName).value_or(desktopKind(sources_.currentDesktop))) {
        case DesktopKind::gnome:
            return {gsettings("org.gnome.mutter", "edge-tiling"), TilingDesktop::gnome};
        case DesktopKind::flashback:
            return {gsettings("org.gnome.metacity", "edge-tiling"), TilingDesktop::flashback};
        case DesktopKind::mate:
            // Top tiling works only while allow-tiling is on: that one key decides.
            return {gsettings("org.mate.Marco.general", "allow-tiling"), TilingDesktop::mate};
        case DesktopKind::cinnamon:
            return {gsettings("org.cinnamon.muffin", "edge-tiling"), TilingDesktop::cinnamon};
        case DesktopKind::xfce: {
            EdgeTiling tiling{toolSays("xfconf-query", {"-c", "xfwm4", "-p", "/general/tile_on_move"}), TilingDesktop::xfce};
            tiling.wrapsWindows = toolSays("xfconf-query", {"-c", "xfwm4", "-p", "/general/wrap_windows"});
            return tiling;
        }
        case DesktopKind::kde:
            return {kwinEdgeTiling(support::files::readFile(support::files::join(sources_.configFolder, "kwinrc"))
                                       .value_or(std::string())),
                    TilingDesktop::kde};
        case DesktopKind::fluxbox: {
            EdgeTiling tiling{false, TilingDesktop::fluxbox};
            tiling.wrapsWindows =
                fluxboxWarps(support::files::readFile(support::files::join(sources_.homeFolder, ".fluxbox/init")));
            return tiling;
        }
        case DesktopKind::other:
            return {};
    }
    return {};
}

}  // namespace platform
