// The login item as an XDG autostart entry, and the simulated one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "TestSupport.hpp"
#include "linux/LoginItemLinux.hpp"
#include "sim/LoginItemSim.hpp"

namespace {

using namespace platform;
namespace fs = std::filesystem;

// Runs each test in a temporary home with XDG_CONFIG_HOME unset, so the autostart folder falls
// back to .config under that home. The environment belongs to the whole process, so TearDown puts
// back what SetUp found.
class LinuxLoginItemTest : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        // Copied into a string at once, since the pointer getenv returns may not outlive the
        // unsetenv below.
        if (const char* c = std::getenv("XDG_CONFIG_HOME")) hadConfig_ = true, oldConfig_ = c;
        ::unsetenv("XDG_CONFIG_HOME");
    }
    void TearDown() override {
        if (hadConfig_)
            ::setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        TempHome::TearDown();
    }
    std::string autostart() const { return home + "/.config/autostart"; }

private:
    // Tells a variable that was unset from one set to an empty string, which oldConfig_ alone
    // could not.
    bool hadConfig_ = false;
    std::string oldConfig_;
};

TEST_F(LinuxLoginItemTest, RegisteringWritesAnEntryThatStartsThisProgramWithTheMarker) {
    // Two layers of escaping apply to this path. Quoting puts a backslash before a double quote,
    // dollar sign, backquote or backslash, then the desktop file's string escaping doubles each
    // backslash. So the single backslash before bin becomes two and then four in the file, while
    // the percent sign is just doubled.
    const std::string program = root + "/Velko Apps/Velko \"Dock\" $HOME 100% `x`\\bin";
    LinuxLoginItem item("com.ombel.VelkoDock", "Velko Dock", program);
    EXPECT_EQ(item.entryPath(), autostart() + "/com.ombel.VelkoDock.desktop");
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);

    ASSERT_TRUE(item.registerItem());
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    const std::string text = testsupport::readText(item.entryPath());
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
    EXPECT_NE(text.find("Name=Velko Dock\n"), std::string::npos);
    // Every character the launcher would read specially is quoted or escaped.
    EXPECT_NE(text.find("Exec=\"" + root +
                        "/Velko Apps/Velko \\\\\"Dock\\\\\" \\\\$HOME 100%% \\\\`x\\\\`\\\\\\\\bin\" --login-item\n"),
              std::string::npos)
        << text;

    // The user switched the entry off in the session's settings.
    testsupport::writeText(item.entryPath(), text + "Hidden=true\n");
    // The file is still there, so the status has to come from its content, read anew on each call.
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    // An entry that starts another copy of the program is not this one's.
    LinuxLoginItem other("com.ombel.VelkoDock", "Velko Dock", "/opt/elsewhere/Velko_Dock");
    // Both items have the same id and so the same entry path. Registering again first is meant to
    // let the differing program, not the Hidden line, decide the next check.
    ASSERT_TRUE(item.registerItem());
    EXPECT_EQ(other.status(), LoginItemStatus::notRegistered);

    EXPECT_TRUE(item.unregisterItem());
    EXPECT_FALSE(fs::exists(item.entryPath()));
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    EXPECT_TRUE(item.unregisterItem());  // nothing to remove is no failure
}

TEST_F(LinuxLoginItemTest, CommandLinesSurviveQuotingAndParsing) {
    // The last argument of the fifth case is a backslash followed by the letter t, not a tab;
    // undoing the escapes in the wrong order would turn it into one.
    const std::vector<std::vector<std::string>> cases{
        {"/usr/bin/velko", "--login-item"},
        {"/opt/Velko Dock/velko", "--login-item"},
        {"/a/\"q\"/b", "x y"},
        {"/a/$b/`c`", "50%"},
        {"/back\\slash", "tab\\t"},
        {"/ünïcödé/Док", "--login-item"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        auto field = LinuxLoginItem::execField(args);
        ASSERT_TRUE(field);
        EXPECT_EQ(LinuxLoginItem::parseExecField(*field), args);
    }
    // A newline or an empty argument gives no field at all, rather than one that reads back
    // differently.
    EXPECT_FALSE(LinuxLoginItem::execField({"/bin/with\nnewline"}));
    EXPECT_FALSE(LinuxLoginItem::execField({"/bin/x", ""}));
    EXPECT_FALSE(LinuxLoginItem::parseExecField("\"unterminated"));

    // The refusal of execField has to reach the caller as a failed registration.
    LinuxLoginItem control("id", "Velko", "/bin/with\nnewline");
    EXPECT_FALSE(control.registerItem());
}

TEST_F(LinuxLoginItemTest, OnlyTheExactMarkerMarksALoginLaunch) {
    LinuxLoginItem item("com.ombel.VelkoDock", "Velko Dock", "/usr/bin/velko");
    EXPECT_TRUE(item.launchedAsLoginItem({"/usr/bin/velko", "--login-item"}));
    // The marker counts at any position after the program name, not just the first.
    EXPECT_TRUE(item.launchedAsLoginItem({"/usr/bin/velko", "--from-mirat", "--login-item"}));
    EXPECT_FALSE(item.launchedAsLoginItem({"/usr/bin/velko"}));
    EXPECT_FALSE(item.launchedAsLoginItem({"--login-item"}));  // the program's own name
    EXPECT_FALSE(item.launchedAsLoginItem({"/usr/bin/velko", "--login-item=1"}));
    EXPECT_FALSE(item.launchedAsLoginItem({"/usr/bin/velko", "x--login-item"}));
}

TEST_F(LinuxLoginItemTest, AutostartFolderFollowsXdgConfigHome) {
    EXPECT_EQ(LinuxLoginItem::defaultAutostartFolder(), autostart());
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    EXPECT_EQ(LinuxLoginItem::defaultAutostartFolder(), root + "/config/autostart");
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, and the home
    // folder is used.
    EXPECT_EQ(LinuxLoginItem::defaultAutostartFolder(), autostart());

    LinuxLoginItem unknown("id", "Velko", "relative/program");
    EXPECT_EQ(unknown.status(), LoginItemStatus::notFound);
    EXPECT_FALSE(unknown.registerItem());
    // Each slash of the id becomes an underscore, so "../../x" stays one file name inside the
    // given folder.
    LinuxLoginItem escaping("../../x", "Velko", "/usr/bin/velko", root + "/auto");
    EXPECT_EQ(escaping.entryPath(), root + "/auto/.._.._x.desktop");
}

TEST(SimLoginItemTest, RegistrationCanFailOrNeedApproval) {
    SimLoginItem item;
    item.setRegisterFails(true);
    EXPECT_FALSE(item.registerItem());
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    item.setRegisterFails(false);
    item.setNeedsApproval(true);
    // Registering succeeds while approval is still pending, so a caller has to read the status to
    // know whether the item is enabled.
    EXPECT_TRUE(item.registerItem());
    EXPECT_EQ(item.status(), LoginItemStatus::requiresApproval);
    item.openSystemSettingsLoginItems();
    EXPECT_EQ(item.settingsOpened(), 1);
    EXPECT_TRUE(item.unregisterItem());
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
}

}  // namespace
