#pragma once
// The links between the suite's command-line tool `velmirat` and the AI agent tools of the current
// user: the tool link on the user's path, Claude Code's hooks and MCP registration, and the Claude
// Desktop app's MCP entry. Callers show the report lines to the user, so nothing here throws.
//
// The agent tools' files belong to those tools: an edit reads, changes and atomically replaces the whole
// file, keeps a one-time backup, keeps a linked file linked and its permission bits, and leaves a file
// it cannot read or understand exactly as it was (the report says so).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "MiratCore/Foundation/FileManager.hpp"

namespace mirat::Integration {

using Json = nlohmann::json;

inline constexpr std::string_view mcpServerName = "velko-mirat";
inline constexpr std::string_view backupSuffix = ".bak-velmirat";
// A hook entry whose command contains this text is ours.
inline constexpr std::string_view hookMarker = "velmirat hook";

struct HookRow {
    std::string_view event;
    std::optional<std::string_view> matcher;
    int timeout;
};

// The hooks we add, in the order they are written.
inline constexpr std::array<HookRow, 4> hookTable{{
    {"SessionStart", std::nullopt, 5},
    {"UserPromptSubmit", std::nullopt, 5},
    {"PreToolUse", "Bash|Task|Agent", 5},
    {"PreToolUse", "mcp__Claude_Code_iOS_Simulator__.*", 90},
}};

// Fixed paths below the current home folder.
std::string toolLink();               // ~/.local/bin/velmirat
std::string claudeSettingsPath();     // ~/.claude/settings.json
std::string claudeUserFilePath();     // ~/.claude.json
std::string claudeDesktopConfigPath();  // ~/Library/Application Support/Claude/claude_desktop_config.json
// The tool link's path followed by " hook".
std::string hookCommand();

// Places outside the home folder that are looked at; tests point them into their temporary folder.
struct Places {
    std::string claudeDesktopApp = "/Applications/Claude.app";
    // Looked at after the candidates in the home folder, in this order.
    std::vector<std::string> systemClaudeCandidates = {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"};
    // A file in the password database's format whose entry for this user names the login shell; empty:
    // the system's database.
    std::string passwordDatabase;
};
Places places();
// Nothing restores the defaults.
void setPlacesForTesting(std::optional<Places> places);

// Reading an agent tool's file: its bytes, or the errno of the failure (ENOENT for a missing file).
struct ReadOutcome {
    std::optional<std::string> bytes;
    int error = 0;
};
using FileReader = std::function<ReadOutcome(const std::string& path)>;
// Lets tests inject read errors that root cannot get from permissions; an empty function restores the
// real reader.
void setFileReaderForTesting(FileReader reader);

struct Status {
    bool cliLinked = false;          // something exists at the tool link (the link followed)
    bool claudeCodeMCP = false;      // ~/.claude.json registers "velko-mirat"
    bool claudeCodeHooks = false;    // every row of the hook table is in Claude Code's settings
    bool claudeDesktopInstalled = false;
    bool claudeDesktopMCP = false;   // the Claude Desktop configuration registers "velko-mirat"
    std::optional<std::string> claudeCLI;

    bool claudeCodeReady() const { return claudeCodeMCP && claudeCodeHooks; }
    bool operator==(const Status&) const = default;
};

Status status();

// Links the tool at `toolPath`, registers the MCP server with Claude Code and (when installed) Claude
// Desktop and adds the hooks. Lines: tool link, Claude Code MCP, hooks, then Claude Desktop if any.
std::vector<std::string> install(const std::string& toolPath);

// Takes away everything install added; the tool link goes last and gets no line.
std::vector<std::string> remove();

// Rewrites our hooks when some of them are there but not all; hooks the user removed stay removed.
void refreshHooks();

// Points the tool link at the renamed application's tool, when the application is the host product's
// bundle directly inside one of the allowed folders and the link still points into the bundle under
// its former name. True when the link was made again.
bool relinkTool(const std::string& applicationPath, const std::string& linkPath,
                const std::vector<std::string>& allowedFolders,
                const FileManager& fileManager = FileManager::standard());

struct RunResult {
    std::int32_t status = -1;  // exit status; the signal's number when one ended it; -1 when not started
    std::string output;        // standard output and error in the order written, as UTF-8
};
// Runs the program and waits for it however long it takes.
RunResult run(const std::string& programPath, const std::vector<std::string>& arguments);

// The Claude Code command-line tool: known places first, then the user's login shell (`-l -c`), so the
// user's own path applies. The shell is the password database's entry for this user, or the tool
// table's zsh when the entry names none or a program that is not there; a shell that cannot run
// commands ("nologin", "false") finds nothing.
std::optional<std::string> findClaudeCLI();
// The login shell the password database names for this user; nothing without an entry or a shell.
std::optional<std::string> loginShell();

// How an edit went: `ok` once the file was written; otherwise it was left as it was and `message` says why.
struct EditResult {
    bool ok = false;
    std::string message;
};
// Reads the file as a JSON object (a missing file is an empty one), applies the edit and writes it back
// pretty-printed with sorted keys and a final line feed. The first edit of an existing file leaves a
// copy of it at path + ".bak-velmirat" (0600), never replaced later.
EditResult editJSON(const std::string& file, const std::function<void(Json& object)>& edit);

// `hooks` with our groups of the table's events replaced by one fresh group per table row, appended
// after the other tools' groups.
Json mergeHooks(const Json& hooks, const std::string& hookCommand);
bool isOurGroup(const Json& group);

}  // namespace mirat::Integration
