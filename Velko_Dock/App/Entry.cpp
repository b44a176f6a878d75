/*
 * Decides what a start of the application should do from its arguments, its environment and the
 * location of its executable. The arguments are walked once from left to right into a CommandLine
 * value, whose action tells the caller what to run and whose problem text explains a refusal.
 * Environment variables are reached only through the function passed in, so the answers depend on
 * the inputs alone. Nothing here prints, exits or keeps state between calls.
 */
#include "Velko_Dock/App/Entry.hpp"

#include <array>
#include <string_view>

namespace velko::entry {

namespace {

// The options the toolkit takes out of the command line itself, with "-" or "--", and whether a value
// follows each ("-style=NAME" forms are matched by their prefix).
struct ToolkitOption {
    std::string_view name;
    bool takesValue;
};
constexpr std::array toolkitOptions{
    ToolkitOption{"platform", true},      ToolkitOption{"platformpluginpath", true},
    ToolkitOption{"platformtheme", true}, ToolkitOption{"plugin", true},
    ToolkitOption{"qwindowgeometry", true}, ToolkitOption{"geometry", true},
    ToolkitOption{"qwindowtitle", true},  ToolkitOption{"title", true},
    ToolkitOption{"qwindowicon", true},   ToolkitOption{"icon", true},
    ToolkitOption{"session", true},       ToolkitOption{"display", true},
    ToolkitOption{"name", true},          ToolkitOption{"style", true},
    ToolkitOption{"stylesheet", true},    ToolkitOption{"qmljsdebugger", true},
    ToolkitOption{"reverse", false},      ToolkitOption{"testability", false},
    ToolkitOption{"widgetcount", false},  ToolkitOption{"sync", false},
    ToolkitOption{"nograb", false},       ToolkitOption{"dograb", false},
};

// How many arguments a toolkit option at `argument` spans: 0 when it is none.
int toolkitOptionLength(std::string_view argument) {
    // A lone "-" is no option and gives 0. A bare "--" gets past this check, becomes empty once
    // its dashes are removed, matches no name and gives 0 as well.
    if (argument.size() < 2 || argument[0] != '-') return 0;
    argument.remove_prefix(argument.starts_with("--") ? 2 : 1);
    for (const ToolkitOption& option : toolkitOptions) {
        if (argument == option.name) return option.takesValue ? 2 : 1;
        // The character right after the name must be "=", because some names begin with others:
        // "platformtheme=x" also starts with "platform", but a "t" follows there, so the search
        // goes on to the right entry. The size comparison comes first so that the index stays
        // inside the text.
        if (option.takesValue && argument.starts_with(option.name) && argument.size() > option.name.size() &&
            argument[option.name.size()] == '=')
            return 1;
    }
    return 0;
}

// A variable that is set but empty counts as not set.
bool isSet(const Environment& environment, const char* name) {
    const char* value = environment(name);
    return value && value[0] != '\0';
}

}  // namespace

CommandLine readCommandLine(const std::vector<std::string>& arguments) {
    CommandLine result;
    // Returns a copy of the result as filled so far, so a folder or scene read before the mistake
    // is still in it; callers have to look at the action first.
    auto refuse = [&result](std::string problem) {
        result.action = CommandLine::Action::refuse;
        result.problem = std::move(problem);
        return result;
    };
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--render" || argument == "--scene") {
            const bool render = argument == "--render";
            if (i + 1 == arguments.size())
                return refuse(argument + (render ? " needs a folder after it" : " needs a file after it"));
            auto& slot = render ? result.renderFolder : result.sceneFile;
            // Only the first value is kept, but the index moves past the value either way;
            // otherwise a repeated option's value would be read as an argument of its own and
            // refused.
            if (!slot) slot = arguments[i + 1];
            ++i;
        } else if (argument == "--help" || argument == "-h") {
            result.action = CommandLine::Action::help;
            return result;
        } else if (argument == "--version") {
            result.action = CommandLine::Action::version;
            return result;
        } else if (argument == "--from-mirat" || argument == "--login-item") {
            // Accepted without being recorded, since falling through would end in the refusal of
            // unknown options.
            continue;
        } else if (const int length = toolkitOptionLength(argument)) {
            // The loop itself steps over one argument, so only the rest is added: "-platform xcb"
            // spans 2 and adds 1, "-style=fusion" spans 1 and adds 0. A value option at the very
            // end moves the index past the size, which simply ends the loop.
            i += static_cast<std::size_t>(length - 1);
        } else if (!argument.empty() && argument[0] == '-') {
            return refuse("unknown option " + argument);
        } else {
            return refuse("unexpected argument " + argument);
        }
    }
    // Set after the loop, so help, version or a refusal further along still decides. With both a
    // folder and a scene the action is render, and the scene file stays filled in.
    if (result.renderFolder) result.action = CommandLine::Action::render;
    return result;
}

std::string usage() {
    return "Usage: Velko_Dock [--scene FILE] [--from-mirat]\n"
           "       Velko_Dock --render DIR\n"
           "\n"
           "Window tools for the desktop: previews, the window switcher, window placement and snapping.\n"
           "\n"
           "  --render DIR   write the application's views as PNG files into DIR and exit\n"
           "  --scene FILE   run the window tools on the simulated desktop that the JSON scene FILE describes\n"
           "  --from-mirat   started by the suite's host application: no settings window after the first start\n"
           "  -h, --help     show this text and exit\n"
           "  --version      show the version and exit\n"
           "\n"
           "Without DISPLAY and WAYLAND_DISPLAY it draws off screen.\n";
}

bool drawsOffScreen(const Environment& environment) {
    return !isSet(environment, "QT_QPA_PLATFORM") && !isSet(environment, "DISPLAY") &&
           !isSet(environment, "WAYLAND_DISPLAY");
}

std::string displayFailure(const Environment& environment) {
    std::string asked;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        if (!isSet(environment, name)) continue;
        // Joins the variables that are set in the order of the list, for example "cannot open the
        // display (DISPLAY=:0, WAYLAND_DISPLAY=wayland-0)". The value cannot be null here because
        // isSet has just checked it.
        asked += (asked.empty() ? "" : ", ") + std::string(name) + "=" + environment(name);
    }
    return "cannot open the display" + (asked.empty() ? std::string() : " (" + asked + ")");
}

std::string installedPath(const std::string& executable) {
    const std::string marker = ".app/Contents/MacOS/";
    // The last occurrence is taken, so with nested bundles the innermost one is the answer. The
    // marker begins with the four characters ".app", and adding 4 keeps them in the result.
    const auto at = executable.rfind(marker);
    return at == std::string::npos ? executable : executable.substr(0, at + 4);
}

}  // namespace velko::entry
