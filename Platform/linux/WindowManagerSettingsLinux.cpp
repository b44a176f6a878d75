/*
 * Decides whether the desktop in use tiles a window dragged to a screen edge, and whether such a
 * drag takes the window to the next workspace. edgeTilingEnabled first settles which desktop this
 * is, by the window manager's own name and failing that by the environment, then either runs a
 * settings tool or loads a configuration file and hands its text to the matching static reader.
 * Those readers work on text alone and keep no state. Nothing is cached, so a changed setting
 * shows at the next call. A source that can't be read leads to the desktop's default, not to an
 * error.
 */
#include "linux/WindowManagerSettingsLinux.hpp"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "Support/Files.hpp"
#include "Support/Paths.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"

namespace platform {

namespace {

// Works byte by byte; the unsigned char parameter matters, as std::tolower is undefined for the
// negative values a plain char can hold.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Text of blanks alone gives an empty string. Past that check the second search can't fail, since
// at least one other character exists.
std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// KConfig's spellings of a Boolean; nothing for another value.
std::optional<bool> kconfigBool(const std::string& value) {
    // " On " becomes "on" and reads as true, while "2" gives nothing, which the caller must tell
    // apart from false so as to keep its default.
    const std::string v = lower(trimmed(value));
    if (v == "true" || v == "1" || v == "on" || v == "yes") return true;
    if (v == "false" || v == "0" || v == "off" || v == "no") return false;
    return std::nullopt;
}

// The text of the first of the files that can be read.
std::optional<std::string> firstReadable(const std::vector<std::string>& paths) {
    // The order of the paths is their precedence. Files are not merged: the first readable one
    // ends the search even if it lacks the setting sought.
    for (const std::string& path : paths)
        if (auto text = support::files::readFile(path)) return text;
    return std::nullopt;
}

// An XML text walked with expat (namespaces off, so that openbox's default namespace leaves the names as
// they are written): each start tag with its attributes, and the text inside the innermost open element.
class XmlWalk {
public:
    // Either callback may be left unset and is then skipped.
    std::function<void(const std::string& name, const std::vector<std::pair<std::string, std::string>>& attributes)> start;
    // Can be called several times for one element, since expat may hand over its text in pieces; a
    // receiver has to append.
    std::function<void(const std::string& element, const std::string& text)> text;

    // False when the text is not well-formed.
    bool walk(const std::string& xml) {
        // The deleter frees the parser on every way out. A null encoding lets expat take it from
        // the document itself.
        std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr), &XML_ParserFree);
        if (!parser) return false;
        // The callbacks are static, as expat is a C library, and find their object again through
        // this pointer.
        XML_SetUserData(parser.get(), this);
        XML_SetElementHandler(parser.get(), &XmlWalk::onStart, &XmlWalk::onEnd);
        XML_SetCharacterDataHandler(parser.get(), &XmlWalk::onText);
        // A configuration file is small: more than XML_Parse takes at once is no configuration.
        if (xml.size() > (1u << 24)) return false;
        // The final 1 marks the text as complete, so an element left open counts as an error. The
        // size limit above makes the cast to int lossless. Callbacks have already run for whatever
        // came before an error, so a caller must check the result before it uses what it
        // collected.
        return XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
    }

private:
    static void XMLCALL onStart(void* user, const XML_Char* name, const XML_Char** attrs) {
        auto* self = static_cast<XmlWalk*>(user);
        // Pushed before the check for a callback, so that the stack stays in step with onEnd when
        // only text is wanted.
        self->open_.push_back(name);
        if (!self->start) return;
        std::vector<std::pair<std::string, std::string>> attributes;
        // expat passes names and values alternately and ends the array with a null pointer, hence
        // the step of two.
        for (int i = 0; attrs[i] && attrs[i + 1]; i += 2) attributes.emplace_back(attrs[i], attrs[i + 1]);
        self->start(name, attributes);
    }
    static void XMLCALL onEnd(void* user, const XML_Char*) {
        auto* self = static_cast<XmlWalk*>(user);
        if (!self->open_.empty()) self->open_.pop_back();
    }
    static void XMLCALL onText(void* user, const XML_Char* s, int len) {
        auto* self = static_cast<XmlWalk*>(user);
        // The characters are not null-terminated, so the length has to be passed on. Text that
        // follows a closed child is credited to the parent again.
        if (self->text && !self->open_.empty()) self->text(self->open_.back(), std::string(s, std::size_t(len)));
    }
    // Names of the open elements, innermost last. A failed walk can leave some behind, so each
    // reader makes its own XmlWalk.
    std::vector<std::string> open_;
};

// A number as openbox and jwm read one: its leading digits, 0 without any.
long leadingNumber(const std::string& text) { return std::strtol(trimmed(text).c_str(), nullptr, 10); }

// The value assigned to `name` by the last Lua line that assigns it (`name = value`, comments left out).
std::optional<std::string> luaAssignment(const std::string& lua, const std::string& name) {
    std::optional<std::string> value;
    std::stringstream lines(lua);
    for (std::string line; std::getline(lines, line);) {
        // Cut before the search, so that an assignment that is commented out doesn't count.
        if (const auto comment = line.find("--"); comment != std::string::npos) line.resize(comment);
        const auto at = line.find(name);
        if (at == std::string::npos) continue;
        // The whole name, not the end of a longer one.
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(line[at - 1])) || line[at - 1] == '_' || line[at - 1] == '.'))
            continue;
        std::string rest = trimmed(line.substr(at + name.size()));
        // An equals sign must come right after the name, blanks aside. This rejects a comparison
        // with "==" and also a longer name: after "edge_enabled" in "edge_enabled2 = true" the
        // rest starts with "2".
        if (rest.empty() || rest[0] != '=' || (rest.size() > 1 && rest[1] == '=')) continue;
        rest = trimmed(rest.substr(1));
        // "false; x = 1" yields "false". Without a delimiter the position is npos and substr takes
        // the whole rest.
        const auto end = rest.find_first_of(" \t;,)");
        value = rest.substr(0, end);
    }
    return value;
}

}  // namespace

LinuxWindowManagerSettings::Sources LinuxWindowManagerSettings::Sources::fromEnvironment() {
    // The two callbacks, windowManagerName and openboxConfigFile, stay unset here; the caller
    // supplies them if it can ask the display.
    Sources s;
    if (const char* desktop = std::getenv("XDG_CURRENT_DESKTOP")) s.currentDesktop = desktop;
    s.configFolder = support::paths::configFolder();
    s.homeFolder = support::paths::homeFolder();
    // Only absolute entries count, as for every XDG variable.
    if (const char* dirs = std::getenv("XDG_CONFIG_DIRS"); dirs && *dirs) {
        // Collected apart from the default: "etc:/opt/xdg" leaves just "/opt/xdg", and a list
        // without one absolute entry leaves /etc/xdg in place.
        std::vector<std::string> listed;
        std::stringstream entries(dirs);
        for (std::string dir; std::getline(entries, dir, ':');)
            if (!dir.empty() && dir[0] == '/') listed.push_back(dir);
        if (!listed.empty()) s.configDirs = listed;
    }
    return s;
}

LinuxWindowManagerSettings::LinuxWindowManagerSettings(Sources sources) : sources_(std::move(sources)) {}

LinuxWindowManagerSettings::DesktopKind LinuxWindowManagerSettings::desktopKind(const std::string& currentDesktop) {
    std::stringstream names(currentDesktop);
    // Unknown names are passed over, so "ubuntu:GNOME" gives gnome. openbox, jwm and awesome are
    // not recognised here, only by windowManagerKind.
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
    // Nothing and `other` differ for edgeTilingEnabled: nothing makes it turn to the environment,
    // `other` settles the matter.
    if (n.empty()) return std::nullopt;
    // Names are matched by part, so the order of the tests counts: marco has to come before
    // metacity and muffin before mutter, because their full names contain both.
    auto has = [&](const char* part) { return n.find(part) != std::string::npos; };
    // marco names itself "Metacity (Marco)", muffin "Mutter (Muffin)".
    if (has("marco")) return DesktopKind::mate;
    if (has("muffin")) return DesktopKind::cinnamon;
    if (has("metacity")) return DesktopKind::flashback;
    if (has("xfwm")) return DesktopKind::xfce;
    if (has("mutter") || has("gnome shell")) return DesktopKind::gnome;
    if (has("kwin")) return DesktopKind::kde;
    if (has("fluxbox")) return DesktopKind::fluxbox;
    if (has("openbox")) return DesktopKind::openbox;
    // Compared whole, unlike the rest, so a longer name that merely contains these three letters
    // falls through.
    if (n == "jwm") return DesktopKind::jwm;
    if (has("awesome")) return DesktopKind::awesome;
    return DesktopKind::other;
}

bool LinuxWindowManagerSettings::kwinEdgeTiling(const std::string& kwinrc) {
    // Both start on, so an empty text, a missing group or a missing key leaves them on.
    bool tiling = true, maximize = true;
    bool inWindows = false;
    std::stringstream lines(kwinrc);
    for (std::string line; std::getline(lines, line);) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Set anew at each heading, so keys of other groups are ignored; a nested heading such
            // as "[Windows][Sub]" doesn't match either.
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
        // A later line for the same key overrides an earlier one.
        if (key == "ElectricBorderTiling") tiling = *value;
        if (key == "ElectricBorderMaximize") maximize = *value;
    }
    // Off takes both: "ElectricBorderTiling=false" alone still gives true through the top edge.
    return tiling || maximize;
}

bool LinuxWindowManagerSettings::fluxboxWarps(const std::optional<std::string>& init) {
    bool warps = true;
    if (!init) return warps;
    std::stringstream lines(*init);
    for (std::string line; std::getline(lines, line);) {
        // The first colon parts key from value, and the key is compared without regard to case.
        // The last matching line wins: "session.screen0.workspaceWarping: True" gives true, and a
        // later one with "1" turns that into false.
        const auto colon = line.find(':');
        if (colon == std::string::npos || lower(trimmed(line.substr(0, colon))) != "session.screen0.workspacewarping")
            continue;
        // fluxbox reads a Boolean as true when it begins with "true", whatever the case.
        warps = lower(trimmed(line.substr(colon + 1))).rfind("true", 0) == 0;
    }
    return warps;
}

bool LinuxWindowManagerSettings::openboxWarps(const std::optional<std::string>& rc) {
    // openbox's own default, also for a file it cannot read.
    if (!rc) return true;
    // Stays unset when the element is missing or holds no text, which means the default and not 0.
    std::optional<std::string> value;
    XmlWalk walk;
    // Pieces are joined before any number is read: "4" and "00" must become 400, not two values.
    walk.text = [&](const std::string& element, const std::string& text) {
        if (element == "screenEdgeWarpTime") value = value.value_or(std::string()) + text;
    };
    // A malformed file counts as unread, even when the element was already collected before the
    // error.
    if (!walk.walk(*rc) || !value) return true;
    // "400" gives true. "0" gives false, as does text without leading digits, which reads as 0.
    return leadingNumber(*value) != 0;
}

bool LinuxWindowManagerSettings::jwmWarps(const std::optional<std::string>& config) {
    if (!config) return true;
    // Unset is kept apart from 0, since a missing delay means on and a delay of 0 means off. When
    // several are given, the last one counts.
    std::optional<long> delay;
    XmlWalk walk;
    walk.start = [&](const std::string& name, const std::vector<std::pair<std::string, std::string>>& attributes) {
        if (name != "MoveMode") return;
        for (const auto& [key, value] : attributes)
            if (key == "delay") delay = leadingNumber(value);
    };
    if (!walk.walk(*config)) return true;
    return delay.value_or(1000) != 0;
}

EdgeTiling LinuxWindowManagerSettings::awesomeEdges(const std::optional<std::string>& rc) {
    EdgeTiling edges{true, TilingDesktop::awesome};
    if (!rc) return edges;
    // On unless set false, as awful.mouse.snap reads it; the move to the next tag off unless set true.
    edges.enabled = luaAssignment(*rc, "awful.mouse.snap.edge_enabled") != "false";
    // Either of the two names is enough to turn this on.
    edges.wrapsWindows = luaAssignment(*rc, "awful.mouse.snap.drag_to_tag_enabled") == "true" ||
                         luaAssignment(*rc, "awful.mouse.drag_to_tag.enabled") == "true";
    return edges;
}

EdgeTiling LinuxWindowManagerSettings::edgeTilingEnabled() {
    // A Boolean setting read by a tool: only a clear "false" is off.
    auto toolSays = [&](const char* tool, const std::vector<std::string>& args) {
        // Each call starts a process and waits for it, up to the time limit.
        const auto result = support::spawn::run(support::tools::path(tool), args, sources_.timeLimit);
        // Trimming is needed because the tools end their output with a newline: "false\n" has to
        // match. A failed run is on, whatever it printed.
        return !(result.ok() && trimmed(result.stdoutText) == "false");
    };
    auto gsettings = [&](const char* schema, const char* key) { return toolSays("gsettings", {"get", schema, key}); };
    // Calling an empty std::function throws, so an unset callback is turned into an empty name,
    // which selects the environment.
    const std::string wmName = sources_.windowManagerName ? sources_.windowManagerName() : std::string();
    // The environment counts only when the name is empty. An unknown window manager stays `other`
    // even if XDG_CURRENT_DESKTOP says GNOME.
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
            // Two runs in a row, each with its own limit: with the default of 2000 ms an
            // unresponsive tool can hold the caller for about 4 seconds.
            EdgeTiling tiling{toolSays("xfconf-query", {"-c", "xfwm4", "-p", "/general/tile_on_move"}), TilingDesktop::xfce};
            tiling.wrapsWindows = toolSays("xfconf-query", {"-c", "xfwm4", "-p", "/general/wrap_windows"});
            return tiling;
        }
        case DesktopKind::kde:
            // A missing kwinrc becomes empty text, which kwinEdgeTiling answers with its defaults,
            // so the result is on.
            return {kwinEdgeTiling(support::files::readFile(support::files::join(sources_.configFolder, "kwinrc"))
                                       .value_or(std::string())),
                    TilingDesktop::kde};
        case DesktopKind::fluxbox: {
            // `enabled` is false whatever the file says; the file decides only the move to the
            // next workspace.
            EdgeTiling tiling{false, TilingDesktop::fluxbox};
            tiling.wrapsWindows =
                fluxboxWarps(support::files::readFile(support::files::join(sources_.homeFolder, ".fluxbox/init")));
            return tiling;
        }
        case DesktopKind::openbox: {
            std::vector<std::string> paths;
            // The callback may be unset or return nothing. A named file goes first but doesn't
            // exclude the others: if it can't be read, the usual places are tried.
            if (sources_.openboxConfigFile)
                if (auto named = sources_.openboxConfigFile()) paths.push_back(*named);
            paths.push_back(support::files::join(sources_.configFolder, "openbox/rc.xml"));
            for (const std::string& dir : sources_.configDirs) paths.push_back(support::files::join(dir, "openbox/rc.xml"));
            EdgeTiling tiling{false, TilingDesktop::openbox};
            tiling.wrapsWindows = openboxWarps(firstReadable(paths));
            return tiling;
        }
        case DesktopKind::jwm: {
            EdgeTiling tiling{false, TilingDesktop::jwm};
            // With configFolder at ~/.config the first two paths are the same file; the second
            // matters when XDG_CONFIG_HOME points elsewhere.
            tiling.wrapsWindows = jwmWarps(firstReadable(
                {support::files::join(sources_.configFolder, "jwm/jwmrc"),
                 support::files::join(sources_.homeFolder, ".config/jwm/jwmrc"),
                 support::files::join(sources_.homeFolder, ".jwmrc"), sources_.jwmSystemConfig}));
            return tiling;
        }
        case DesktopKind::awesome: {
            // The user's own file comes before the system folders, which keep their order from
            // XDG_CONFIG_DIRS.
            std::vector<std::string> paths{support::files::join(sources_.configFolder, "awesome/rc.lua")};
            for (const std::string& dir : sources_.configDirs) paths.push_back(support::files::join(dir, "awesome/rc.lua"));
            return awesomeEdges(firstReadable(paths));
        }
        case DesktopKind::other:
            return {};
    }
    // No enumerator gets here, as each has a case that returns; this covers a value outside the
    // enumeration.
    return {};
}

}  // namespace platform
