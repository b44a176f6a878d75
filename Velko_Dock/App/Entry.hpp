#pragma once
// What the entry reads from its command line, its environment and its own location.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velko::entry {

// The command line, read whole before anything starts, so that a mistake never starts the application
// (or hands over to the running copy) as if nothing had been given.
struct CommandLine {
    enum class Action {
        run,      // the application (with a scene, when one was named)
        render,   // the pictures, into renderFolder
        help,     // the options on standard output
        version,  // the version on standard output
        refuse    // `problem` on standard error, exit status 2
    };
    Action action = Action::run;
    std::optional<std::string> renderFolder;  // after the first "--render"
    std::optional<std::string> sceneFile;     // after the first "--scene"
    std::string problem;                      // "unknown option --x", "--render needs a folder after it"
};

// The first argument is the program. "--render DIR" and "--scene FILE" take the argument after them
// as it is, even when it looks like an option (a second one of either is taken too, its value
// unused); "--from-mirat" (the host's start) and "--login-item" (the autostart entry's) are read by
// the runtime; "--help", "-h" and "--version" ask for nothing else to run. The toolkit's own options
// ("-platform NAME", "-reverse", "-session ID"…) are left to it. Anything else is refused, and so is
// "--render" or "--scene" with nothing after it. The first of help, version and a refusal decides.
CommandLine readCommandLine(const std::vector<std::string>& arguments);

// The text of "--help".
std::string usage();

using Environment = std::function<const char*(const char* name)>;

// Neither DISPLAY nor WAYLAND_DISPLAY names a display and no toolkit platform was asked for
// (QT_QPA_PLATFORM): the application then draws off screen.
bool drawsOffScreen(const Environment& environment);
// The one line said when the display cannot be opened: which one was asked for.
std::string displayFailure(const Environment& environment);

// Where the running copy is installed: the application bundle around the executable when there is one
// (".../Velko Dock.app/Contents/MacOS/Velko_Dock" gives ".../Velko Dock.app"), else the executable.
std::string installedPath(const std::string& executable);

}  // namespace velko::entry
