/*
 * Puts a throwaway home folder into a chosen state, runs the integration calls on it, and compares
 * the report lines and the files left behind with exact expectations. The fixture points the
 * desktop app, the agent tool candidates, the password file and zsh into that home, so a test
 * decides what "exists" by creating files there. The install report has a fixed order that tests
 * index into: link, agent tool, Claude Code hooks, then Claude Desktop when its app folder is
 * present. Tables that need a clean start wipe the home for each case, while the path overrides
 * stay in force until TearDown.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MiratCore/Updates/Integration.hpp"
#include "Support/Tools.hpp"
#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
namespace I = mirat::Integration;
using Json = nlohmann::json;
using testsupport::readText;
using testsupport::writeText;

// Second report line whenever no agent tool is found. It is a notice, not a stop: the hooks line
// still follows it.
const std::string kNotFoundLine = "Claude Code CLI not found: MCP server not registered (hooks still added)";

// Shared paths and helpers for these tests. The tool path holds a space, and the tool file itself
// is not created here, so the link that install makes usually points at nothing; only the relink
// test writes the file.
class IntegrationTest : public testsupport::TempHome {
protected:
    void SetUp() override {
        // Must come first: the paths below are all built from home.
        TempHome::SetUp();
        tool = home + "/Apps/Velko Quenda.app/Contents/MacOS/velmirat";
        link = home + "/.local/bin/velmirat";
        settings = home + "/.claude/settings.json";
        desktopConfig = home + "/Library/Application Support/Claude/claude_desktop_config.json";
        // Only the path is set. A test that wants Claude Desktop handled creates this folder, and
        // the install report then gains a fourth line.
        desktopApp = home + "/Applications/Claude.app";
        // No agent tool and no shell: nothing installed on the machine is ever run. The password entry
        // names no shell, so the tool table's zsh would be asked.
        passwd = home + "/passwd";
        passwordEntry("");
        // These two candidates come after the places inside the home folder; installFakeCLI fills
        // the first of them.
        I::setPlacesForTesting(I::Places{desktopApp, {home + "/opt/claude", home + "/usr-local/claude"}, passwd});
        support::tools::setPath("zsh", home + "/no-such-zsh");
    }
    void TearDown() override {
        // The overrides live outside the fixture object, so without these resets the next test in
        // the same process would inherit them. Doing it here also covers a test that an ASSERT
        // ends early.
        I::setPlacesForTesting(std::nullopt);
        I::setFileReaderForTesting({});
        support::tools::resetPaths();
        TempHome::TearDown();
    }

    static std::string fake(const std::string& name) { return testsupport::testBinDir() + "/integration/" + name; }
    std::string passwd;
    // A password database whose entry for this user names `shell`, after another user's entry.
    void passwordEntry(const std::string& shell, bool forThisUser = true) {
        // With forThisUser false both rows carry the next user id, so a lookup for the current
        // user finds no row. With true, the first row is still someone else's and names /bin/sh,
        // which exposes a lookup that takes the first entry without comparing ids.
        const auto uid = forThisUser ? ::getuid() : ::getuid() + 1;
        writeText(passwd, "other:x:" + std::to_string(::getuid() + 1) + ":0::/nonexistent:/bin/sh\n" + "me:x:" +
                              std::to_string(uid) + ":" + std::to_string(::getgid()) + ":Me:" + home + ":" + shell + "\n");
    }
    // Links the named fake as the first candidate. create_symlink throws when the name is taken,
    // so a test that swaps fakes has to remove the old link first.
    void installFakeCLI(const std::string& name) {
        fs::create_directories(home + "/opt");
        fs::create_symlink(fake(name), home + "/opt/claude");
    }
    // Splits the fake tool's log into one string per line, without the line feeds. For "a\nb\n" it
    // takes "a" at 0 and "b" at 2, then i is 4 and the loop ends.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::string text = readText(home + "/claude-calls.log");
        for (std::size_t i = 0; i < text.size();) {
            auto nl = text.find('\n', i);
            out.push_back(text.substr(i, nl - i));
            i = nl + 1;
        }
        return out;
    }
    static Json readJson(const std::string& path) { return Json::parse(readText(path)); }
    std::string hooksLine() const { return "Claude Code: hooks added to " + settings; }
    std::string linkLine() const { return "CLI: " + link + " \u2192 " + tool; }

    // Our group for a row of the table, as it must be written.
    Json ours(std::optional<std::string> matcher, int timeout) const {
        // Json::array is spelled out because a braced list of pairs that start with a string would
        // become an object instead of a list.
        Json g = {{"hooks", Json::array({{{"type", "command"}, {"command", link + " hook"}, {"timeout", timeout}}})}};
        // A row without a matcher has no such key at all. Groups are compared whole, so a null or
        // empty matcher in the file would count as a difference.
        if (matcher) g["matcher"] = *matcher;
        return g;
    }
    // The complete set is four rows, two of them under PreToolUse. Arrays compare in order, so
    // those two must be written in this sequence; index 1 of PreToolUse is the row that the status
    // test swaps out.
    Json allOurHooks() const {
        return {{"SessionStart", Json::array({ours(std::nullopt, 5)})},
                {"UserPromptSubmit", Json::array({ours(std::nullopt, 5)})},
                {"PreToolUse", Json::array({ours("Bash|Task|Agent", 5), ours("mcp__Claude_Code_iOS_Simulator__.*", 90)})}};
    }

    // stat follows links, so a linked path gives the mode of its target. The mask drops the file
    // type and keeps the permission and special bits; when stat fails, the zeroed struct gives 0
    // beside the recorded failure.
    static unsigned modeOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    std::string tool, link, settings, desktopConfig, desktopApp;
};

// Another tool's group with a plain Bash matcher. It has to survive both install and remove, which
// shows that a group is not claimed by its event or matcher.
const Json kForeignBash = {{"matcher", "Bash"}, {"hooks", Json::array({{{"type", "command"}, {"command", "/usr/bin/guard --check"}}})}};

// The settings file in each state it can be found in; invalid or unreadable ones are left as they are.
TEST_F(IntegrationTest, InstallEditsSettingsInEveryStartingState) {
    // wantLineSuffix has two jobs: it is the reason expected at the end of the line, and a
    // non-empty one marks the case as left alone.
    struct Case {
        const char* name;
        std::optional<std::string> before;  // nothing: no file
        bool folderInstead;                 // a folder where the file is expected
        std::string wantLineSuffix;         // after the path, for a file left alone
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, false, ""},
        {"empty object", "{}", false, ""},
        {"foreign keys", R"j({"permissions":{"allow":["Read(/etc/hosts)"]},"model":"opus","env":{"A":"1"}})j", false, ""},
        {"trailing comma", "{\"model\": \"opus\",}\n", false, ": the file is not valid JSON"},
        {"not an object", "[{\"hooks\": {}}]", false, ": the file's top level is not a JSON object"},
        // Writing it back would recurse as deep as it nests.
        {"nested too deeply", "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}", false,
         ": the file is not valid JSON"},
        {"folder", std::nullopt, true, ": the file cannot be read (Is a directory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This deletes the password file too, which leaves no login shell to ask. zsh still points
        // at a missing path, so the second line stays kNotFoundLine in each case.
        fs::remove_all(home);
        fs::create_directories(home + "/.claude");
        if (c.before) writeText(settings, *c.before);
        // Creating a child makes the settings path itself a folder, and the child later proves
        // that the folder was not replaced.
        if (c.folderInstead) fs::create_directories(settings + "/inside");

        auto lines = I::install(tool);

        const bool leftAlone = !c.wantLineSuffix.empty();
        // There are three lines and none for Claude Desktop, because its app folder is not created
        // here.
        std::vector<std::string> want = {linkLine(), kNotFoundLine,
                                         leftAlone ? "Claude Code: hooks not added to " + settings + c.wantLineSuffix
                                                   : hooksLine()};
        EXPECT_EQ(lines, want);
        if (leftAlone) {
            if (c.before) {
                EXPECT_EQ(readText(settings), *c.before);
            } else {
                EXPECT_TRUE(fs::is_directory(settings + "/inside"));
            }
            // A backup belongs to an edit, so a file that is left alone must not get one.
            EXPECT_FALSE(fs::exists(settings + ".bak-velmirat"));
            continue;
        }
        // None of the edited cases starts with a hooks key, so setting that one key on the old
        // content gives the full expected result and proves that the other keys were kept.
        Json expected = c.before ? Json::parse(*c.before) : Json::object();
        expected["hooks"] = allOurHooks();
        const std::string text = readText(settings);
        EXPECT_EQ(Json::parse(text), expected);
        // Pretty-printed, sorted, slashes as they are, exactly one final line feed.
        EXPECT_EQ(text, expected.dump(2) + "\n");
        EXPECT_EQ(text.find("\\/"), std::string::npos);
        if (c.before) {
            EXPECT_EQ(readText(settings + ".bak-velmirat"), *c.before);
            // Only the owner may read the backup, since settings can carry private values such as
            // those under env.
            EXPECT_EQ(modeOf(settings + ".bak-velmirat"), 0600u);
        } else {
            EXPECT_FALSE(fs::exists(settings + ".bak-velmirat"));
        }
        // Closes the loop between writer and reader: status must recognise exactly what install
        // has just written.
        EXPECT_TRUE(I::status().claudeCodeHooks);
    }
}

// A read error other than a missing file (root cannot get one from permissions) leaves every file alone.
TEST_F(IntegrationTest, ReadErrorLeavesFilesAloneAndIsReported) {
    writeText(settings, "{\"model\":\"opus\"}");
    // The entry is already present, so remove would have something to take out if the file could
    // be read.
    writeText(desktopConfig, "{\"mcpServers\":{\"velko-mirat\":{}}}");
    fs::create_directories(desktopApp);
    // The reader fails for any path, even for files that exist. An outcome without text but with
    // an error number must not be taken for a missing file, or install would write a fresh file
    // over the user's settings.
    I::setFileReaderForTesting([](const std::string&) { return I::ReadOutcome{std::nullopt, EIO}; });

    auto lines = I::install(tool);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "Claude Code: hooks not added to " + settings + ": the file cannot be read (Input/output error)");
    EXPECT_EQ(lines[3], "Claude Desktop: MCP server not added to " + desktopConfig +
                            ": the file cannot be read (Input/output error)");

    // remove reports on the two files only: taking the link away gives no line, and neither does
    // the absence of an agent tool.
    EXPECT_EQ(I::remove(), (std::vector<std::string>{
                               "Claude Code: hooks not removed from " + settings + ": the file cannot be read (Input/output error)",
                               "Claude Desktop: MCP server not removed from " + desktopConfig +
                                   ": the file cannot be read (Input/output error)"}));
    EXPECT_EQ(readText(settings), "{\"model\":\"opus\"}");
    EXPECT_EQ(readText(desktopConfig), "{\"mcpServers\":{\"velko-mirat\":{}}}");
    EXPECT_FALSE(fs::exists(settings + ".bak-velmirat"));
    EXPECT_FALSE(fs::exists(desktopConfig + ".bak-velmirat"));
}

// Groups of ours are taken out and then appended in table order behind the foreign ones, so a
// second run ends in the same place. Stop, an event we have no row for, must come through
// untouched.
TEST_F(IntegrationTest, InstallingTwiceKeepsOneGroupPerRowAfterOtherToolsGroups) {
    const Json foreignStart = {{"hooks", Json::array({{{"type", "command"}, {"command", "/opt/other/start"}}})}};
    // An older group of ours: different folder, matcher and timeout, yet the command still runs
    // velmirat with hook. It has to be replaced, not kept beside the new rows.
    const Json stale = {{"matcher", "Bash"}, {"hooks", Json::array({{{"type", "command"}, {"command", "/old/velmirat hook"}, {"timeout", 1}}})}};
    const Json before = {{"hooks",
                          {{"PreToolUse", Json::array({stale, kForeignBash})},
                           {"SessionStart", Json::array({foreignStart})},
                           {"Stop", Json::array({foreignStart})}}},
                         {"theme", "dark"}};
    const std::string beforeText = before.dump();
    writeText(settings, beforeText);

    I::install(tool);
    // The repeat would show doubled groups, and it would also show a backup overwritten with
    // settings that already hold our hooks.
    I::install(tool);

    Json want = before;
    want["hooks"]["PreToolUse"] = Json::array({kForeignBash, ours("Bash|Task|Agent", 5), ours("mcp__Claude_Code_iOS_Simulator__.*", 90)});
    want["hooks"]["SessionStart"] = Json::array({foreignStart, ours(std::nullopt, 5)});
    want["hooks"]["UserPromptSubmit"] = Json::array({ours(std::nullopt, 5)});
    EXPECT_EQ(readJson(settings), want);
    // The backup keeps the state before the first edit.
    EXPECT_EQ(readText(settings + ".bak-velmirat"), beforeText);
}

TEST_F(IntegrationTest, RemoveTakesOnlyOursAway) {
    writeText(settings, R"({"model":"opus","hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"/usr/bin/guard --check"}]}]}})");
    writeText(desktopConfig, R"({"mcpServers":{"files":{"command":"/usr/bin/files-mcp"}},"theme":"light"})");
    fs::create_directories(desktopApp);
    I::install(tool);
    // The entry runs the link and not the tool inside the bundle, so it keeps working when the
    // link is pointed at another bundle.
    EXPECT_EQ(readJson(desktopConfig)["mcpServers"]["velko-mirat"], (Json{{"command", link}, {"args", Json::array({"mcp"})}}));

    EXPECT_EQ(I::remove(), (std::vector<std::string>{"Claude Code: hooks removed", "Claude Desktop: MCP server removed"}));
    EXPECT_EQ(readJson(settings),
              Json::parse(R"({"model":"opus","hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"/usr/bin/guard --check"}]}]}})"));
    EXPECT_EQ(readJson(desktopConfig), Json::parse(R"({"mcpServers":{"files":{"command":"/usr/bin/files-mcp"}},"theme":"light"})"));
    // symlink_status looks at the link itself. The tool does not exist in this test, so a plain
    // exists(link) would be false even if the link had been left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

    // Only our hooks: the key goes, other keys stay; the server map stays, empty.
    writeText(settings, R"({"model":"opus"})");
    writeText(desktopConfig, "{}");
    I::install(tool);
    I::remove();
    // Compared as text, so that an empty hooks object left behind would show, as would a change of
    // layout.
    EXPECT_EQ(readText(settings), "{\n  \"model\": \"opus\"\n}\n");
    EXPECT_EQ(readJson(desktopConfig), Json::parse(R"({"mcpServers":{}})"));
}

TEST_F(IntegrationTest, StatusNeedsEveryRowWithItsMatcher) {
    // Replaces the second PreToolUse group and leaves the other three rows correct, so a false
    // result can only come from that row.
    auto withFourth = [&](Json fourth) {
        Json hooks = allOurHooks();
        hooks["PreToolUse"][1] = std::move(fourth);
        return Json{{"hooks", hooks}};
    };
    // Has the right event and matcher but runs another command: a matching matcher alone does not
    // make the row ours.
    const Json otherTool = {{"matcher", "mcp__Claude_Code_iOS_Simulator__.*"},
                            {"hooks", Json::array({{{"type", "command"}, {"command", "/usr/bin/other hook"}}})}};
    struct Case {
        const char* name;
        Json settings;
        bool complete;
    };
    // Rows are checked in both directions: a missing matcher fails where the table has one, and an
    // added matcher fails where it has none.
    const std::vector<Case> cases = {
        {"all rows", Json{{"hooks", allOurHooks()}}, true},
        {"fourth row without matcher", withFourth(ours(std::nullopt, 90)), false},
        {"fourth row by another tool", withFourth(otherTool), false},
        {"matcher on a row without one", Json{{"hooks", {{"SessionStart", Json::array({ours("x", 5)})},
                                                          {"UserPromptSubmit", allOurHooks()["UserPromptSubmit"]},
                                                          {"PreToolUse", allOurHooks()["PreToolUse"]}}}}, false},
        {"hooks not an object", Json{{"hooks", Json::array()}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(settings, c.settings.dump());
        EXPECT_EQ(I::status().claudeCodeHooks, c.complete);
    }

    // The key under mcpServers is enough for a registration to count; this entry does not even
    // have a command. In the next file the name is only an array element, not a key, so it does
    // not count.
    writeText(home + "/.claude.json", R"({"mcpServers":{"velko-mirat":{"type":"stdio"}}})");
    writeText(desktopConfig, R"({"mcpServers":["velko-mirat"]})");
    fs::create_directories(home + "/.local/bin");
    fs::create_symlink(home + "/gone", link);  // a link to nothing does not count
    auto s = I::status();
    EXPECT_TRUE(s.claudeCodeMCP);
    EXPECT_FALSE(s.claudeDesktopMCP);
    EXPECT_FALSE(s.cliLinked);
    EXPECT_FALSE(s.claudeDesktopInstalled);
    EXPECT_FALSE(s.claudeCLI.has_value());
}

TEST_F(IntegrationTest, ToolLinkInEachStartingState) {
    // prepare is a plain function pointer, which only lambdas without captures convert to, so the
    // two paths are passed in as arguments.
    struct Case {
        const char* name;
        void (*prepare)(const std::string& link, const std::string& tool);
        bool linked;
    };
    // A link or file in the way is replaced, but a folder is refused, since it may hold the user's
    // own files.
    const std::vector<Case> cases = {
        {"nothing there", [](const std::string&, const std::string&) {}, true},
        {"already the tool", [](const std::string& l, const std::string& t) { fs::create_symlink(t, l); }, true},
        {"link elsewhere", [](const std::string& l, const std::string&) { fs::create_symlink("/usr/bin/true", l); }, true},
        {"regular file", [](const std::string& l, const std::string&) { writeText(l, "#!/bin/sh\n"); }, true},
        {"folder", [](const std::string& l, const std::string&) { writeText(l + "/keep", "mine"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::create_directories(home + "/.local/bin");
        c.prepare(link, tool);
        // An old time stamp on whatever is there shows whether it was made again.
        const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ::utimensat(AT_FDCWD, link.c_str(), old, AT_SYMLINK_NOFOLLOW);
        auto lines = I::install(tool);
        if (c.linked) {
            EXPECT_EQ(lines[0], linkLine());
            EXPECT_EQ(fs::read_symlink(link), tool);
            struct stat after {};
            ::lstat(link.c_str(), &after);
            // Both sides must agree: the old stamp survives only if the link was already right and
            // was left alone. In the other cases a new link carries the current time. lstat is
            // needed because the target does not exist.
            EXPECT_EQ(after.st_mtim.tv_sec == 1000000000, std::string(c.name) == "already the tool");
        } else {
            EXPECT_EQ(lines[0], "CLI link failed: " + link + " is a folder");
            EXPECT_EQ(readText(link + "/keep"), "mine");
        }
    }
}

// A settings file kept elsewhere and linked in must be edited at its real place. Replacing the
// path itself would swap the link for a regular file and leave the real file stale.
TEST_F(IntegrationTest, LinkedSettingsStayLinkedAndKeepTheirMode) {
    const std::string real = home + "/dotfiles/claude/settings.json";
    writeText(real, R"({"model":"opus"})");
    ::chmod(real.c_str(), 0600);
    fs::create_directories(home + "/.claude");
    // The target is relative to .claude, not to the working folder, so it has to be resolved from
    // where the link stands.
    fs::create_symlink("../dotfiles/claude/settings.json", settings);

    EXPECT_EQ(I::install(tool)[2], hooksLine());

    EXPECT_TRUE(fs::is_symlink(settings));
    EXPECT_EQ(fs::read_symlink(settings), "../dotfiles/claude/settings.json");
    EXPECT_EQ(readJson(real)["hooks"], allOurHooks());
    EXPECT_EQ(modeOf(real), 0600u);
    EXPECT_EQ(modeOf(settings + ".bak-velmirat"), 0600u);
    // No temporary file left beside either.
    EXPECT_EQ(std::distance(fs::directory_iterator(home + "/dotfiles/claude"), fs::directory_iterator()), 1);
}

TEST_F(IntegrationTest, RefreshOnlyCompletesHooksThatAreStillThere) {
    // One of the four rows is present, which is the sign that the user still wants the hooks.
    const Json partial = {{"hooks", {{"SessionStart", Json::array({ours(std::nullopt, 5)})}}}, {"model", "opus"}};
    struct Case {
        const char* name;
        Json before;
        bool linkExists;
        bool rewritten;
    };
    // Hooks are completed only if at least one of ours is left and the link exists. With none of
    // ours the user has taken them out, and they must not come back.
    const std::vector<Case> cases = {
        {"partial with link", partial, true, true},
        {"partial without link", partial, false, false},
        {"none of ours", Json{{"hooks", {{"PreToolUse", Json::array({kForeignBash})}}}}, true, false},
        {"complete", Json{{"hooks", allOurHooks()}}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::create_directories(home + "/.local/bin");
        // The target only has to exist, so that the link resolves.
        if (c.linkExists) fs::create_symlink("/bin/sh", link);
        const std::string before = c.before.dump();
        writeText(settings, before);
        I::refreshHooks();
        if (c.rewritten) {
            Json want = c.before;
            want["hooks"] = allOurHooks();
            EXPECT_EQ(readJson(settings), want);
        } else {
            // The input was written compactly and our writer indents, so comparing the text
            // catches even a rewrite that changes no value.
            EXPECT_EQ(readText(settings), before);
        }
    }
}

TEST_F(IntegrationTest, RelinkOnlyFromTheFormerBundleToTheHostProduct) {
    const std::string apps = home + "/Apps";
    const std::string app = apps + "/Velko Quenda.app";
    // This file is never created: after a rename the old link points at nothing, and relinking has
    // to work from the link's text alone.
    const std::string formerTool = apps + "/Velko Mirat.app/Contents/MacOS/velmirat";
    writeText(tool, "#!/bin/sh\n");
    ::chmod(tool.c_str(), 0755);
    fs::create_directories(home + "/.local/bin");
    writeText(apps + "/Other.app/Contents/MacOS/velmirat", "");

    struct Case {
        const char* name;
        std::string application;
        std::vector<std::string> allowed;
        std::string linkTo;
        unsigned toolMode;
        bool relinked;
    };
    // The last case meets every condition; the ones before it show a single condition refusing. In
    // the first, the allowed folder ends in a slash and so does not match the parent folder of the
    // application.
    const std::vector<Case> cases = {
        {"folder not allowed", app, {"/Applications", apps + "/"}, formerTool, 0755, false},
        {"another name", apps + "/Other.app", {apps}, formerTool, 0755, false},
        {"link into another bundle", app, {apps}, apps + "/Other.app/Contents/MacOS/velmirat", 0755, false},
        {"new tool not executable", app, {apps}, formerTool, 0644, false},
        {"renamed host", app, {"/Applications", apps}, formerTool, 0755, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the link and not its target, and is no error on the first round when nothing is
        // there yet.
        fs::remove(link);
        fs::create_symlink(c.linkTo, link);
        ::chmod(tool.c_str(), c.toolMode);
        EXPECT_EQ(I::relinkTool(c.application, link, c.allowed), c.relinked);
        EXPECT_EQ(fs::read_symlink(link), c.relinked ? tool : c.linkTo);
    }
}

TEST_F(IntegrationTest, RunCombinesOutputInOrder) {
    // A program that cannot be started gives status -1 and a message as its output, so a caller
    // can report it like any other failure.
    auto missing = I::run(home + "/nothing/here", {"x"});
    EXPECT_EQ(missing.status, -1);
    EXPECT_EQ(missing.output, "cannot run " + home + "/nothing/here");

    auto failed = I::run(fake("claude-failing"), {"mcp", "list"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.output, "Error: first\nsecond\nthird\n");

    // printf turns \377 into the byte 0xFF, which is never valid in UTF-8. The output must carry
    // U+FFFD in its place, the bytes EF BF BD, so that it can be used as text.
    auto bytes = I::run("/bin/sh", {"-c", "printf 'a\\377b'"});
    EXPECT_EQ(bytes.status, 0);
    // The literal is split because a b right after \xBD would be read as a further hex digit.
    EXPECT_EQ(bytes.output, "a\xEF\xBF\xBD" "b");
}

TEST_F(IntegrationTest, FindsTheAgentToolInOrderThenThroughTheShell) {
    EXPECT_FALSE(I::findClaudeCLI().has_value());  // no shell at all

    support::tools::setPath("zsh", fake("zsh"));
    // With no candidate in place, the path given by the shell is the answer.
    EXPECT_EQ(I::findClaudeCLI(), home + "/shell-path/claude");

    // A candidate on disk now wins over the shell, although the fake zsh would still answer.
    installFakeCLI("claude");
    EXPECT_EQ(I::findClaudeCLI(), home + "/opt/claude");
    // A file that is not executable is passed over; the home folder's places come first.
    writeText(home + "/.local/bin/claude", "");
    writeText(home + "/.npm-global/bin/claude", "#!/bin/sh\n");
    ::chmod((home + "/.npm-global/bin/claude").c_str(), 0755);
    EXPECT_EQ(I::findClaudeCLI(), home + "/.npm-global/bin/claude");
}

TEST_F(IntegrationTest, TheShellAskedIsTheLoginShellOfThePasswordEntry) {
    // bash as a login shell reads the home's profile, which puts the agent tool on the path.
    writeText(home + "/.bash_profile", "PATH=\"$HOME/bin:$PATH\"\n");
    writeText(home + "/bin/claude", "#!/bin/sh\n");
    ::chmod((home + "/bin/claude").c_str(), 0755);
    // Shells that cannot run commands would give a path if they were run.
    for (const char* name : {"nologin", "false"}) {
        // The scripts are executable and print a path, so a shell that was run by mistake would
        // show up as a wrong result instead of none.
        writeText(home + "/sbin/" + name, "#!/bin/sh\necho /must/not/run\n");
        ::chmod((home + "/sbin/" + name).c_str(), 0755);
    }
    support::tools::setPath("zsh", fake("zsh"));
    struct Case {
        const char* label;
        std::string shell;
        bool forThisUser;
        std::optional<std::string> found;
    };
    // An unusable or absent shell falls back to zsh, whose fake answers shell-path. nologin and
    // false give no result at all: they are a deliberate choice for the account, so zsh is not
    // asked instead.
    const Case cases[] = {
        {"bash", "/bin/bash", true, home + "/bin/claude"},
        {"absent shell", home + "/no/such/shell", true, home + "/shell-path/claude"},
        {"no shell", "", true, home + "/shell-path/claude"},
        {"no entry", "/bin/bash", false, home + "/shell-path/claude"},
        {"nologin", home + "/sbin/nologin", true, std::nullopt},
        {"false", home + "/sbin/false", true, std::nullopt},
    };
    for (const auto& c : cases) {
        passwordEntry(c.shell, c.forThisUser);
        // loginShell gives the field as it stands, even for a file that does not exist; only an
        // empty field or a missing row gives nothing.
        EXPECT_EQ(I::loginShell(), c.forThisUser && !c.shell.empty() ? std::optional(c.shell) : std::nullopt)
            << c.label;
        EXPECT_EQ(I::findClaudeCLI(), c.found) << c.label;
    }
}

TEST_F(IntegrationTest, InstallRegistersTheServerThroughTheAgentTool) {
    installFakeCLI("claude");
    EXPECT_EQ(I::install(tool), (std::vector<std::string>{linkLine(), "Claude Code: MCP server velko-mirat added (user scope)", hooksLine()}));
    // The name is removed before it is added, so an earlier registration is replaced. The outcome
    // of that first call is not reported. Everything after "--" is the command the server is
    // started with.
    EXPECT_EQ(calls(), (std::vector<std::string>{"mcp remove velko-mirat --scope user",
                                                 "mcp add --transport stdio --scope user velko-mirat -- " + link + " mcp"}));

    EXPECT_EQ(I::remove(), (std::vector<std::string>{"Claude Code: MCP server removed", "Claude Code: hooks removed"}));
    EXPECT_EQ(calls().back(), "mcp remove velko-mirat --scope user");

    // The link name has to be free before the failing fake can take it.
    fs::remove(home + "/opt/claude");
    installFakeCLI("claude-failing");
    // The output of the failed call is appended whole, with its line breaks, so one report entry
    // can span several lines.
    EXPECT_EQ(I::install(tool)[1], "Claude Code: mcp add failed: Error: first\nsecond\nthird\n");
}

}  // namespace
