/*
 * Starts the program at login through a desktop entry in an autostart folder, and the entry file
 * is the only record of that state. registerItem builds the command line with execField and writes
 * the entry, status parses the file again and compares its command with this program, and
 * unregisterItem deletes it. All three find the file through entryPath, so they agree as long as
 * the application id and folder are the same. The command carries a marker argument, by which
 * launchedAsLoginItem later recognises such a start.
 */
#include "linux/LoginItemLinux.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "Support/Files.hpp"
#include "Support/Paths.hpp"

namespace platform {

namespace {

// One of these in an argument makes execField put the whole argument in double quotes. The percent
// sign is absent because it is doubled whether quoted or not.
constexpr const char* reservedCharacters = " \t\n\"'\\><~|&;$*?#()`";

bool hasControlCharacter(const std::string& s) {
    // Unsigned, so that bytes of UTF-8 text from 0x80 up do not turn negative and pass for control
    // characters.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// The escapes of a desktop entry's string values.
std::string escapeValue(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    // Readers trim blanks around a value, so a leading space would be lost; written as \s it
    // survives. Only the first needs this, because the trim stops there.
    if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
    return out;
}

std::string unescapeValue(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is; an unknown
        // escape such as \q below also keeps both characters.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        switch (c) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default: out += '\\'; out += c; break;
        }
    }
    return out;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The keys of the [Desktop Entry] group, values unescaped.
std::vector<std::pair<std::string, std::string>> desktopEntry(const std::string& text) {
    // A list rather than a map: repeated keys stay in file order, and it is the caller who decides
    // which one counts.
    std::vector<std::pair<std::string, std::string>> entries;
    std::istringstream in(text);
    std::string line;
    bool inGroup = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        if (t[0] == '[') {
            inGroup = t == "[Desktop Entry]";
            continue;
        }
        if (!inGroup) continue;
        // The first equals sign splits the line, so a value may contain more of them. The value is
        // trimmed before it is unescaped, which keeps a leading space written as \s.
        const auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        entries.emplace_back(trim(t.substr(0, eq)), unescapeValue(trim(t.substr(eq + 1))));
    }
    return entries;
}

}  // namespace

// An empty program stands for the running executable and an empty folder for the default autostart
// folder.
LinuxLoginItem::LinuxLoginItem(std::string applicationId, std::string displayName, std::string program,
                               std::string autostartFolder)
    : applicationId_(std::move(applicationId)),
      displayName_(std::move(displayName)),
      program_(program.empty() ? currentExecutable() : std::move(program)),
      folder_(autostartFolder.empty() ? defaultAutostartFolder() : std::move(autostartFolder)) {}

std::string LinuxLoginItem::defaultAutostartFolder() {
    return support::paths::configFolder() + "/autostart";
}

std::string LinuxLoginItem::currentExecutable() {
    char buffer[4096];
    // readlink adds no terminating null, so the string is built from the returned length. A
    // failure gives an empty path, which status and registerItem both refuse.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string LinuxLoginItem::entryPath() const {
    // The identifier names a file of its own in the folder; anything that could leave it is replaced.
    std::string name = applicationId_;
    for (char& c : name)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20) c = '_';
    if (name.empty() || name == "." || name == "..") name = "application";
    return support::files::join(folder_, name + ".desktop");
}

// Builds the Exec value in two layers: quoting for the command line first, then the escapes of the
// entry file. The argument a$b becomes "a\$b" in quotes, and the second layer doubles its
// backslash to "a\\$b". An empty argument or a control character fails the whole command.
std::optional<std::string> LinuxLoginItem::execField(const std::vector<std::string>& arguments) {
    std::string field;
    for (const auto& argument : arguments) {
        // A control character cannot be carried through an entry's command line.
        if (argument.empty() || hasControlCharacter(argument)) return std::nullopt;
        std::string quoted;
        const bool needsQuotes = argument.find_first_of(reservedCharacters) != std::string::npos;
        for (char c : argument) {
            // A single percent sign would start a field code in an Exec line, so a literal one is
            // written twice.
            if (c == '%') {
                quoted += "%%";
                continue;
            }
            if (needsQuotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
            quoted += c;
        }
        if (needsQuotes) quoted = "\"" + quoted + "\"";
        if (!field.empty()) field += ' ';
        field += quoted;
    }
    return escapeValue(field);
}

std::optional<std::vector<std::string>> LinuxLoginItem::parseExecField(const std::string& escaped) {
    const std::string field = unescapeValue(escaped);
    std::vector<std::string> arguments;
    std::string current;
    // Tracks whether an argument has begun separately from its text, so that a pair of empty
    // quotes still yields an empty argument.
    bool inArgument = false;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (c == ' ' || c == '\t') {
            if (inArgument) arguments.push_back(current), current.clear(), inArgument = false;
            continue;
        }
        inArgument = true;
        // Quotes may open in the middle of an argument and do not end it: a"b c"d is the single
        // argument ab cd. A quote that is never closed makes the whole line invalid.
        if (c == '"') {
            bool closed = false;
            for (++i; i < field.size(); ++i) {
                const char q = field[i];
                if (q == '"') {
                    closed = true;
                    break;
                }
                // Within quotes a backslash is dropped only before these four characters; before
                // anything else it stays as text.
                if (q == '\\' && i + 1 < field.size() &&
                    (field[i + 1] == '"' || field[i + 1] == '`' || field[i + 1] == '$' || field[i + 1] == '\\')) {
                    current += field[++i];
                    continue;
                }
                if (q == '%' && i + 1 < field.size() && field[i + 1] == '%') ++i;
                current += q;
            }
            if (!closed) return std::nullopt;
            continue;
        }
        if (c == '%' && i + 1 < field.size() && field[i + 1] == '%') ++i;
        current += c;
    }
    if (inArgument) arguments.push_back(current);
    return arguments;
}

LoginItemStatus LinuxLoginItem::status() {
    if (program_.empty() || program_[0] != '/') return LoginItemStatus::notFound;
    auto text = support::files::readFile(entryPath());
    if (!text) return LoginItemStatus::notRegistered;
    bool hidden = false, enabled = true;
    std::optional<std::vector<std::string>> command;
    // When a key is repeated the last one wins. A final Exec that cannot be parsed leaves no
    // command, and the entry then counts as not registered.
    for (const auto& [key, value] : desktopEntry(*text)) {
        if (key == "Hidden") hidden = value == "true";
        if (key == "X-GNOME-Autostart-enabled") enabled = value != "false";
        if (key == "Exec") command = parseExecField(value);
    }
    // An entry the user switched off, or one that starts another copy of the program, is not ours.
    if (hidden || !enabled || !command || command->empty() || command->front() != program_)
        return LoginItemStatus::notRegistered;
    return LoginItemStatus::enabled;
}

bool LinuxLoginItem::registerItem() {
    // Without an absolute path there is nothing dependable to compare or start, and status reports
    // notFound under the same condition.
    if (program_.empty() || program_[0] != '/') return false;
    auto exec = execField({program_, loginMarker});
    if (!exec) return false;
    std::string name = displayName_.empty() ? applicationId_ : displayName_;
    // A line break in the name would begin a new line of the entry, which could be read as another
    // key, so the application id is used instead.
    if (hasControlCharacter(name)) name = applicationId_;
    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=" + escapeValue(name) + "\n"
                              "Exec=" + *exec + "\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n";
    // The entry is written whole, so registering again also replaces one the user had hidden or
    // disabled and switches it back on.
    return support::files::writeAtomically(entryPath(), entry);
}

bool LinuxLoginItem::unregisterItem() {
    const std::string path = entryPath();
    if (std::remove(path.c_str()) == 0) return true;
    // A file that is already gone counts as success, so unregistering twice is fine. errno must be
    // read before any other call can change it.
    return errno == ENOENT;
}

void LinuxLoginItem::openSystemSettingsLoginItems() {}

bool LinuxLoginItem::launchedAsLoginItem(const std::vector<std::string>& arguments) {
    // Starts at 1 because the first argument is by convention the program's own name; an empty
    // list simply gives false.
    for (std::size_t i = 1; i < arguments.size(); ++i)
        if (arguments[i] == loginMarker) return true;
    return false;
}

}  // namespace platform
