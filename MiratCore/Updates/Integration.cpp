/*
 * Connects the command-line tool with Claude Code and Claude Desktop, and undoes or repairs that.
 * The tool is reached through one link in the home folder, and hooks and server entries name the
 * link rather than the tool, so only the link changes when the application moves. Changes to JSON
 * files go through editJSON, which rereads the file, applies a callback and writes the result
 * back. Status queries use a lenient reader whose result is never written. Overrides for tests are
 * shared state behind one mutex.
 */
#include "MiratCore/Updates/Integration.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include <unicode/unistr.h>

#include "MiratCore/Foundation/Rename.hpp"
#include "MiratCore/Foundation/SelfUpdate.hpp"
#include "Support/Files.hpp"
#include "Support/Paths.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"

namespace mirat::Integration {
namespace {

namespace fs = std::filesystem;

// Deeper files are refused like invalid ones: writing them back would recurse that deep.
constexpr std::size_t kMaxDepth = 512;

// Function-local statics are built on first use, so the order of static initialization across
// files doesn't matter. The two overrides below may be touched only with this mutex held.
std::mutex& settingsMutex() {
    static std::mutex m;
    return m;
}
std::optional<Places>& placesOverride() {
    static std::optional<Places> p;
    return p;
}
FileReader& readerOverride() {
    static FileReader r;
    return r;
}

// Adds a slash only where it is needed: "/home/u" gives "/home/u/.claude.json", and "/" gives
// "/.claude.json".
std::string underHome(std::string_view relative) {
    std::string home = support::paths::homeFolder();
    if (home.empty() || home.back() != '/') home += '/';
    return home + std::string(relative);
}

std::string parentOf(const std::string& path) { return fs::path(path).parent_path().string(); }

// Gives either the bytes with error 0, or no bytes with the errno value; editJSON needs that value
// to tell a missing file from an unreadable one.
ReadOutcome readFromDisk(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {std::nullopt, errno};
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Saved first, since close may change errno.
            int error = errno;
            ::close(fd);
            return {std::nullopt, error};
        }
    }
    ::close(fd);
    return {std::move(bytes), 0};
}

ReadOutcome readAgentFile(const std::string& path) {
    FileReader reader;
    {
        std::lock_guard lock(settingsMutex());
        // Copied under the lock and called outside it, so a reader may call back into functions
        // that take the same mutex.
        reader = readerOverride();
    }
    return reader ? reader(path) : readFromDisk(path);
}

// The text as JSON, or nothing when it is not JSON or nested deeper than we write back.
std::optional<Json> parseJSON(const std::string& text) {
    // A separate flag is needed because a callback that returns false only drops that part: the
    // parser would otherwise hand back a value with pieces missing as if it were complete.
    bool tooDeep = false;
    Json::parser_callback_t watchDepth = [&tooDeep](int depth, Json::parse_event_t, Json&) {
        if (static_cast<std::size_t>(depth) > kMaxDepth) tooDeep = true;
        return !tooDeep;
    };
    // The last argument turns exceptions off; bad syntax then gives a discarded value.
    Json value = Json::parse(text, watchDepth, false);
    if (tooDeep || value.is_discarded()) return std::nullopt;
    return value;
}

// A file's object, or an empty one when it is missing, unreadable or not an object.
Json readObjectOrEmpty(const std::string& path) {
    auto read = readAgentFile(path);
    // Fit for questions only. Building a write on this result would replace an unreadable file
    // with an almost empty one, which is why editJSON reads for itself.
    if (!read.bytes) return Json::object();
    auto parsed = parseJSON(*read.bytes);
    if (!parsed || !parsed->is_object()) return Json::object();
    return std::move(*parsed);
}

// An empty array passes too.
bool isObjectArray(const Json& value) {
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_object(); });
}

// The pointer leads into object, so the caller must keep that object alive while using it. Null
// stands both for a missing key and for a value that is not an object.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// An event's groups; anything but an array of objects counts as none.
Json groupsOf(const Json& hooks, std::string_view event) {
    const Json* groups = member(hooks, event);
    return groups && isObjectArray(*groups) ? *groups : Json::array();
}

Json hooksOf(const Json& settings) {
    const Json* hooks = member(settings, "hooks");
    return hooks && hooks->is_object() ? *hooks : Json::object();
}

std::optional<std::string> matcherOf(const Json& group) {
    const Json* m = member(group, "matcher");
    if (m && m->is_string()) return m->get<std::string>();
    return std::nullopt;
}

// Each row of hookTable needs a group of ours under its event with the same matcher, where no
// matcher equals only no matcher. The timeout and the full command text are not compared.
bool hooksComplete(const Json& hooks) {
    for (const auto& row : hookTable) {
        std::optional<std::string> wanted;
        if (row.matcher) wanted = std::string(*row.matcher);
        Json groups = groupsOf(hooks, row.event);
        bool found = std::any_of(groups.begin(), groups.end(),
                                 [&](const Json& g) { return isOurGroup(g) && matcherOf(g) == wanted; });
        if (!found) return false;
    }
    return true;
}

// Looks through all events in the file, including those hookTable doesn't list.
bool hasAnyOurGroup(const Json& hooks) {
    if (!hooks.is_object()) return false;
    for (const auto& [event, groups] : hooks.items()) {
        if (!isObjectArray(groups)) continue;
        if (std::any_of(groups.begin(), groups.end(), [](const Json& g) { return isOurGroup(g); })) return true;
    }
    return false;
}

bool registersServer(const std::string& path) {
    const Json object = readObjectOrEmpty(path);
    const Json* servers = member(object, "mcpServers");
    return servers && servers->is_object() && servers->contains(mcpServerName);
}

// Follows links, so a link whose target is gone counts as missing.
bool existsFollowed(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool isExecutableFile(const std::string& path) {
    struct stat st;
    // The file type is tested as well because folders usually pass X_OK too.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Reads one step of a link; a missing path or an ordinary file gives none.
std::optional<std::string> linkDestination(const std::string& path) {
    std::error_code ec;
    auto dest = fs::read_symlink(path, ec);
    if (ec) return std::nullopt;
    return dest.string();
}

// The file a chain of symbolic links ends at, so a linked dotfile is replaced where it really lives and
// stays a link. A dangling link gives the missing file it names.
std::string finalTarget(const std::string& path) {
    std::string current = path;
    // The limit ends a circle of links.
    for (int hop = 0; hop < 40; ++hop) {
        auto dest = linkDestination(current);
        if (!dest) break;
        // A relative destination counts from the link's own folder: "/home/u/.claude.json"
        // pointing to "dotfiles/c.json" gives "/home/u/dotfiles/c.json".
        current = (!dest->empty() && dest->front() == '/') ? *dest : (fs::path(current).parent_path() / *dest).string();
    }
    return current;
}

// The copy of the file as it was before our first edit; an existing one is never replaced.
void writeBackupOnce(const std::string& path, const std::string& bytes) {
    // O_EXCL makes the test for an existing copy and its creation one step, so a second edit can't
    // overwrite the first backup.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // The umask may have taken bits from the mode given to open; this sets it exactly.
    bool ok = ::fchmod(fd, 0600) == 0;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (ok && left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // close comes first in the expression so that it runs even after a failed write.
    ok = ::close(fd) == 0 && ok;
    // A cut-off copy would stand in for the real one for good.
    if (!ok) ::unlink(path.c_str());
}

// Whatever is at the link path goes, if it is a link or a file in a folder we may change.
std::optional<std::string> clearLinkPath(const std::string& link) {
    // lstat looks at the link itself, so a link to a folder can be cleared while a real folder is
    // refused. Nothing at the path counts as cleared.
    struct stat st;
    if (::lstat(link.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return link + " is a folder";
    if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)) return link + " is neither a file nor a link";
    std::string folder = parentOf(link);
    if (!support::paths::isSafeToModify(folder))
        return folder + " is outside the home folder or reached through a symbolic link";
    ::unlink(link.c_str());
    return std::nullopt;
}

std::string linkTool(const std::string& toolPath) {
    const std::string link = toolLink();
    std::error_code ec;
    fs::create_directories(parentOf(link), ec);
    if (ec) return "CLI link failed: " + ec.message();
    // A link that already points to this tool is left alone. If the old entry could not be
    // removed, symlink fails because the path exists, and that error is reported.
    if (linkDestination(link) != toolPath) {
        if (auto refusal = clearLinkPath(link)) return "CLI link failed: " + *refusal;
        if (::symlink(toolPath.c_str(), link.c_str()) != 0) return "CLI link failed: " + std::string(std::strerror(errno));
    }
    return "CLI: " + link + " \u2192 " + toolPath;
}

void dropOurHooks(Json& settings) {
    auto it = settings.find("hooks");
    if (it == settings.end() || !it->is_object()) return;
    Json kept = Json::object();
    for (const auto& [event, groups] : it->items()) {
        if (!isObjectArray(groups)) continue;
        Json left = Json::array();
        for (const auto& g : groups)
            if (!isOurGroup(g)) left.push_back(g);
        // An event left without groups disappears, and so does "hooks" once no event is left:
        // {"A": [ours], "B": [ours, other]} becomes {"B": [other]}.
        if (!left.empty()) kept[event] = std::move(left);
    }
    if (kept.empty())
        settings.erase(it);
    else
        *it = std::move(kept);
}

Json& objectMember(Json& object, const std::string& key) {
    // Indexing adds a missing key as null, which the next line turns into an object.
    Json& value = object[key];
    if (!value.is_object()) value = Json::object();
    return value;
}

}  // namespace

std::string toolLink() { return underHome(".local/bin/velmirat"); }
std::string claudeSettingsPath() { return underHome(".claude/settings.json"); }
std::string claudeUserFilePath() { return underHome(".claude.json"); }
std::string claudeDesktopConfigPath() {
    return underHome("Library/Application Support/Claude/claude_desktop_config.json");
}
std::string hookCommand() { return toolLink() + " hook"; }

Places places() {
    std::lock_guard lock(settingsMutex());
    return placesOverride().value_or(Places{});
}

// An empty optional brings the default places back.
void setPlacesForTesting(std::optional<Places> places) {
    std::lock_guard lock(settingsMutex());
    placesOverride() = std::move(places);
}

// An empty function brings reading from disk back.
void setFileReaderForTesting(FileReader reader) {
    std::lock_guard lock(settingsMutex());
    readerOverride() = std::move(reader);
}

// Ownership is recognised by hookMarker anywhere in a hook's command, so a group written with
// another path before the marker is still found.
bool isOurGroup(const Json& group) {
    const Json* hooks = member(group, "hooks");
    if (!hooks || !isObjectArray(*hooks)) return false;
    return std::any_of(hooks->begin(), hooks->end(), [](const Json& hook) {
        const Json* command = member(hook, "command");
        return command && command->is_string() &&
               command->get_ref<const std::string&>().find(hookMarker) != std::string::npos;
    });
}

// Takes our old groups out, then appends one fresh group per row behind the user's own. With a
// command that contains hookMarker, merging again gives the same result.
Json mergeHooks(const Json& hooks, const std::string& command) {
    Json merged = hooks.is_object() ? hooks : Json::object();
    // An event may have several rows. Clearing is a pass of its own because clearing and adding
    // row by row would make the second row of an event remove the group just added for the first.
    std::set<std::string_view> cleared;
    for (const auto& row : hookTable) {
        if (!cleared.insert(row.event).second) continue;
        Json kept = Json::array();
        for (const auto& g : groupsOf(merged, row.event))
            if (!isOurGroup(g)) kept.push_back(g);
        // Leaves an array under every event of the table, which push_back in the next loop relies
        // on.
        merged[std::string(row.event)] = std::move(kept);
    }
    for (const auto& row : hookTable) {
        Json hook = Json::object();
        hook["type"] = "command";
        hook["command"] = command;
        hook["timeout"] = row.timeout;
        Json group = Json::object();
        group["hooks"] = Json::array();
        group["hooks"].push_back(std::move(hook));
        if (row.matcher) group["matcher"] = std::string(*row.matcher);
        merged[std::string(row.event)].push_back(std::move(group));
    }
    return merged;
}

// Nothing is written over the file until reading, parsing, the callback and the dump have all
// succeeded, so a failure in any of these leaves it as it was. The message is filled only on
// failure.
EditResult editJSON(const std::string& file, const std::function<void(Json& object)>& edit) {
    Json object = Json::object();
    std::optional<unsigned> mode;
    auto read = readAgentFile(file);
    if (read.bytes) {
        auto parsed = parseJSON(*read.bytes);
        if (!parsed) return {false, "the file is not valid JSON"};
        if (!parsed->is_object()) return {false, "the file's top level is not a JSON object"};
        object = std::move(*parsed);
        // Saves the bytes as read, before the callback can change anything.
        writeBackupOnce(file + std::string(backupSuffix), *read.bytes);
        struct stat st;
        // Keeps the permissions of the file behind any link; for a new file mode stays empty.
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    } else if (read.error != ENOENT) {
        // Only a missing file starts empty: anything else we cannot read would be replaced by our keys alone.
        return {false, "the file cannot be read (" + std::string(std::strerror(read.error)) + ")"};
    }

    std::string text;
    try {
        edit(object);
        // Strict handling throws on text that is not valid UTF-8 instead of replacing characters
        // in the user's settings.
        text = object.dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return {false, std::string("the new content cannot be written: ") + e.what()};
    }
    text += '\n';
    const std::string target = finalTarget(file);
    support::files::createDirectories(parentOf(target));
    if (!support::files::writeAtomically(target, text, mode)) return {false, "the file cannot be written"};
    return {true, {}};
}

// Changes no files, but findClaudeCLI may start a login shell, so a call can take a while.
Status status() {
    Status s;
    s.claudeCodeHooks = hooksComplete(hooksOf(readObjectOrEmpty(claudeSettingsPath())));
    s.claudeCodeMCP = registersServer(claudeUserFilePath());
    s.claudeDesktopMCP = registersServer(claudeDesktopConfigPath());
    s.cliLinked = existsFollowed(toolLink());
    s.claudeDesktopInstalled = existsFollowed(places().claudeDesktopApp);
    s.claudeCLI = findClaudeCLI();
    return s;
}

// Every step adds its own line and a failure doesn't stop the later steps. The link comes first
// because the server entries and hooks name it.
std::vector<std::string> install(const std::string& toolPath) {
    std::vector<std::string> lines;
    lines.push_back(linkTool(toolPath));

    const std::string server(mcpServerName);
    if (auto cli = findClaudeCLI()) {
        // Clears an earlier registration before adding. Its result is ignored, since there may be
        // nothing to remove.
        run(*cli, {"mcp", "remove", server, "--scope", "user"});
        auto added = run(*cli, {"mcp", "add", "--transport", "stdio", "--scope", "user", server, "--", toolLink(), "mcp"});
        lines.push_back(added.status == 0 ? "Claude Code: MCP server velko-mirat added (user scope)"
                                          : "Claude Code: mcp add failed: " + added.output);
    } else {
        lines.push_back("Claude Code CLI not found: MCP server not registered (hooks still added)");
    }

    const std::string settings = claudeSettingsPath();
    const std::string command = hookCommand();
    auto hooks = editJSON(settings, [&](Json& object) {
        // Other keys of the settings stay as they are; a "hooks" value that is not an object is
        // replaced.
        object["hooks"] = mergeHooks(hooksOf(object), command);
    });
    lines.push_back(hooks.ok ? "Claude Code: hooks added to " + settings
                             : "Claude Code: hooks not added to " + settings + ": " + hooks.message);

    // Without this test editJSON would create a configuration file for an application that isn't
    // there.
    if (existsFollowed(places().claudeDesktopApp)) {
        const std::string config = claudeDesktopConfigPath();
        const std::string link = toolLink();
        auto desktop = editJSON(config, [&](Json& object) {
            Json entry = Json::object();
            entry["command"] = link;
            entry["args"] = Json::array({"mcp"});
            objectMember(object, "mcpServers")[server] = std::move(entry);
        });
        lines.push_back(desktop.ok ? std::string("Claude Desktop: MCP server added (restart Claude to load it)")
                                   : "Claude Desktop: MCP server not added to " + config + ": " + desktop.message);
    }
    return lines;
}

std::vector<std::string> remove() {
    std::vector<std::string> lines;
    const std::string server(mcpServerName);
    if (auto cli = findClaudeCLI()) {
        run(*cli, {"mcp", "remove", server, "--scope", "user"});
        lines.push_back("Claude Code: MCP server removed");
    }

    const std::string settings = claudeSettingsPath();
    // editJSON creates a missing file, so removal must not call it for one that doesn't exist.
    if (existsFollowed(settings)) {
        auto edited = editJSON(settings, dropOurHooks);
        lines.push_back(edited.ok ? std::string("Claude Code: hooks removed")
                                  : "Claude Code: hooks not removed from " + settings + ": " + edited.message);
    }

    const std::string config = claudeDesktopConfigPath();
    if (existsFollowed(config)) {
        auto edited = editJSON(config, [&](Json& object) { objectMember(object, "mcpServers").erase(server); });
        lines.push_back(edited.ok ? std::string("Claude Desktop: MCP server removed")
                                  : "Claude Desktop: MCP server not removed from " + config + ": " + edited.message);
    }

    // Comes after the hooks have been edited, since they call the tool through this link. A
    // refusal leaves the path alone and adds no line.
    clearLinkPath(toolLink());
    return lines;
}

// Adds what is missing, for instance after hookTable has gained a row, and leaves the file alone
// when the hooks are complete or the link leads nowhere.
void refreshHooks() {
    const std::string settings = claudeSettingsPath();
    const Json hooks = hooksOf(readObjectOrEmpty(settings));
    // Without any of our groups the user took the hooks out: leave it so.
    if (!hasAnyOurGroup(hooks) || hooksComplete(hooks) || !existsFollowed(toolLink())) return;
    const std::string command = hookCommand();
    editJSON(settings, [&](Json& object) {
        auto it = object.find("hooks");
        // Asked again because editJSON has read the file anew, and the hooks may have been taken
        // out since the first look.
        if (it != object.end() && hasAnyOurGroup(*it)) *it = mergeHooks(*it, command);
    });
}

// Points an existing link from the tool in the formerly named bundle to the one in
// applicationPath. All checks come before unlink, so a refused call leaves the old link in place.
bool relinkTool(const std::string& applicationPath, const std::string& linkPath,
                const std::vector<std::string>& allowedFolders, const FileManager& fileManager) {
    std::string app = applicationPath;
    while (app.size() > 1 && app.back() == '/') app.pop_back();
    const std::string newTool = app + "/Contents/MacOS/velmirat";

    auto slash = app.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string name = app.substr(slash + 1);
    // "/Applications/X.app/" is split into "/Applications" and "X.app", while "/X.app" has the
    // folder "/". The folder must equal an allowed one exactly; subfolders don't count.
    const std::string folder = slash == 0 ? "/" : app.substr(0, slash);
    if (name != SelfUpdate::Product::host().name + ".app") return false;
    if (std::find(allowedFolders.begin(), allowedFolders.end(), folder) == allowedFolders.end()) return false;

    // The leading slash makes the bundle name match as a whole path component, not as the end of a
    // longer name.
    const std::string formerTool = "/" + std::string(Rename::oldBundleName) + "/Contents/MacOS/velmirat";
    auto dest = linkDestination(linkPath);
    // An ordinary file, or a link that leads anywhere else, is not ours to replace.
    if (!dest || !dest->ends_with(formerTool)) return false;

    if (!fileManager.exists(newTool) || !isExecutableFile(newTool)) return false;

    if (!support::paths::isSafeToModify(parentOf(linkPath))) return false;
    if (::unlink(linkPath.c_str()) != 0) return false;
    return ::symlink(newTool.c_str(), linkPath.c_str()) == 0;
}

// Status 0 means a normal exit with success. A program ended by signal 9 gives 9, and one that
// never started gives -1, so callers need only compare with 0.
RunResult run(const std::string& programPath, const std::vector<std::string>& arguments) {
    support::spawn::Options options;
    // Error output joins the text, so a failure line from install can show what the program
    // complained about.
    options.mergeErrors = true;
    auto result = support::spawn::runUnlimited(programPath, arguments, options);
    if (!result.started) return {-1, "cannot run " + programPath};
    RunResult out;
    out.status = result.signal != 0 ? result.signal : result.exitCode;
    // The round trip through UTF-16 replaces malformed bytes with U+FFFD, so the output is valid
    // UTF-8.
    icu::UnicodeString::fromUTF8(icu::StringPiece(result.stdoutText.data(),
                                                  static_cast<std::int32_t>(result.stdoutText.size())))
        .toUTF8String(out.output);
    return out;
}

std::optional<std::string> loginShell() {
    const std::string database = places().passwordDatabase;
    const uid_t uid = ::getuid();
    passwd entry{};
    passwd* found = nullptr;
    // Holds the strings that entry points to, so the shell is copied out before this goes away.
    std::vector<char> buffer(16384);
    if (database.empty()) {
        if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0) found = nullptr;
    } else if (FILE* file = std::fopen(database.c_str(), "re")) {
        while (::fgetpwent_r(file, &entry, buffer.data(), buffer.size(), &found) == 0)
            if (found->pw_uid == uid) break;
        // The scan may stop without a match, so the entry is accepted only if it belongs to this
        // user.
        if (found && found->pw_uid != uid) found = nullptr;
        std::fclose(file);
    }
    if (!found || !found->pw_shell || !*found->pw_shell) return std::nullopt;
    return std::string(found->pw_shell);
}

// Tries fixed places in order first, which needs no new process, and asks a shell only when none
// holds an executable file.
std::optional<std::string> findClaudeCLI() {
    std::vector<std::string> candidates = {underHome(".local/bin/claude"), underHome(".claude/local/claude"),
                                           underHome(".npm-global/bin/claude")};
    for (const auto& p : places().systemClaudeCandidates) candidates.push_back(p);
    for (const auto& c : candidates)
        if (isExecutableFile(c)) return c;

    // A login shell, so the user's own path applies: the user's own where it is there.
    RunResult found;
    const auto shell = loginShell();
    if (shell && isExecutableFile(*shell)) {
        const std::string name = fs::path(*shell).filename().string();
        // These shells refuse logins and can't answer the question.
        if (name == "nologin" || name == "false") return std::nullopt;
        found = run(*shell, {"-l", "-c", "command -v claude"});
    } else {
        found = run(support::tools::path("zsh"), {"-lc", "command -v claude"});
    }
    if (found.status != 0) return std::nullopt;
    const char* space = " \t\n\r\v\f";
    auto first = found.output.find_first_not_of(space);
    if (first == std::string::npos) return std::nullopt;
    // "/opt/bin/claude\n" has its first and last visible characters at 0 and 14, so 15 characters
    // are kept.
    std::string path = found.output.substr(first, found.output.find_last_not_of(space) - first + 1);
    // For an alias or a function "command -v" prints a definition or a bare name, which can't be
    // run as a path.
    if (path.front() != '/') return std::nullopt;
    return path;
}

}  // namespace mirat::Integration
