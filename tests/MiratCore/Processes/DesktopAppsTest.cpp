// Desktop applications: the application ids of control groups, desktop entries in fixture data
// folders, and the folders the environment names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "MiratCore/Processes/DesktopApps.hpp"
#include "TestSupport.hpp"

using namespace mirat;

namespace {

// Ends in a slash so that a unit name can follow directly; one case below cuts the slash off to
// test the bare slice.
const std::string app = "/user.slice/user-1000.slice/user@1000.service/app.slice/";

// Only the text of the path is examined, with no desktop entries needed. Subgroups such as worker
// are passed over until a unit is found.
TEST(DesktopApps, ApplicationIdOfTheInnermostUnit) {
    // The name is split at its plain dashes first and \x2d is decoded afterwards, or
    // google\x2dchrome would break in two. So app-gnome-google\x2dchrome-91.scope gives launcher
    // gnome, id google-chrome and random part 91. With only two parts the first is the id, which
    // is why app-gnome-4242.scope yields gnome. A snap joins package and application with an
    // underscore, and its hooks are no applications. A decoded id that holds slashes or starts
    // with a dot is refused, since ids lead to file names.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {app + "app-gnome-org.gnome.Evince-4242.scope", "org.gnome.Evince"},
        {app + "app-org.gnome.Evince-12345.scope", "org.gnome.Evince"},  // no launcher
        {app + "app-KDE-org.kde.okular@12345.service", "org.kde.okular"},
        {app + "app-org.kde.amarok.service", "org.kde.amarok"},
        {app + "app-flatpak-org.mozilla.firefox-1234.scope", "org.mozilla.firefox"},
        {app + "app-flatpak-org.telegram.desktop@12345.service", "org.telegram.desktop"},
        // Dashes inside the id are escaped; the parts are split at the others.
        {app + "app-gnome-org.gnome.Text\\x2dEditor-77.scope", "org.gnome.Text-Editor"},
        {app + "app-gnome-google\\x2dchrome-91.scope", "google-chrome"},
        {app + "app-org.gnome.Text\\x2dEditor-77.scope", "org.gnome.Text-Editor"},  // no launcher
        {app + "app-gnome-org.gnome.Evince-4242.scope/worker", "org.gnome.Evince"},  // a subgroup of its own
        {app + "snap.firefox.firefox-1b2c3d4e-aaaa-bbbb-cccc-123456789abc.scope", "firefox_firefox"},
        {app + "snap.spotify\\x2dclient.spotify-0f0e0d0c-1111-2222-3333-444455556666.scope", "spotify-client_spotify"},
        {"/system.slice/snap.lxd.daemon.service", "lxd_daemon"},
        // Not applications.
        {app + "snap.firefox.hook.configure-1b2c3d4e-aaaa-bbbb-cccc-123456789abc.scope", std::nullopt},
        {app + "app-gnome-org.gnome.Evolution\\x2dalarm\\x2dnotify@autostart.service", std::nullopt},
        {app + "app-org.gnome.Evolution\\x2dalarm\\x2dnotify@autostart.service", std::nullopt},
        {app + "app-dbus\\x2d:1.2\\x2dorg.freedesktop.portal.Desktop@0.service", std::nullopt},
        {app + "app-dbus\\x2d:1.2\\x2dorg.gnome.OnlineAccounts.slice/dbus-:1.2-org.gnome.OnlineAccounts@0.service",
         std::nullopt},
        {"/user.slice/user-1000.slice/user@1000.service/session.slice/xdg-desktop-portal.service", std::nullopt},
        {"/user.slice/user-1000.slice/user@1000.service/session.slice/org.gnome.Shell@x11.service", std::nullopt},
        {"/user.slice/user-1000.slice/user@1000.service/init.scope", std::nullopt},
        {"/user.slice/user-1000.slice/session-2.scope", std::nullopt},
        {app + "vte-spawn-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.scope", std::nullopt},
        {"/system.slice/docker-4f1c.scope", std::nullopt},
        {app + "app-gnome-4242.scope", "gnome"},
        {app + "app-4242.scope", std::nullopt},  // a scope without its random part
        {app + "app-gnome-..\\x2f..\\x2fetc\\x2fpasswd-1.scope", std::nullopt},
        {app + "app-gnome-.hidden-1.scope", std::nullopt},
        {app.substr(0, app.size() - 1), std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [group, expected] : cases) {
        SCOPED_TRACE(group);
        EXPECT_EQ(DesktopApps::applicationId(group), expected);
    }
}

TEST(DesktopApps, EntryText) {
    using T = DesktopApps::EntryText;
    // Only keys in the Desktop Entry group count, wherever it stands in the file, and the first
    // plain Name wins over later ones, even over one in a repeated group. Translated names are
    // passed over. The parser sees Text\sEditor\\1 and turns \s into a space and the double
    // backslash into one; blanks around the equals sign and at the line's end go, and so does the
    // carriage return.
    const std::pair<std::string, T> cases[] = {
        {"[Desktop Entry]\nType=Application\nName[ru]=Файрфокс\nName=Firefox Web Browser\nName=Second\n",
         T{"Firefox Web Browser", false}},
        {"# comment\n\n[Desktop Entry]\r\nName = Text\\sEditor\\\\1 \r\nHidden=true\r\n", T{"Text Editor\\1", true}},
        {"[Desktop Entry]\nHidden=false\n[Desktop Action new]\nName=New Window\n", T{std::nullopt, false}},
        {"[Desktop Action new]\nName=New Window\n[Desktop Entry]\nName=Late\n", T{"Late", false}},
        {"[Desktop Entry]\nName=First\n[Desktop Entry]\nName=Again\n", T{"First", false}},
        {"Name=Outside\n", T{std::nullopt, false}},
        {"", T{}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(DesktopApps::parse(text), expected);
    }
}

class DesktopEntries : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        user = root + "/user";
        system = root + "/system";
        // The order is the precedence: the user's folder is searched before the system's.
        DesktopApps::setDataFolders(std::vector<std::string>{user, system});
    }
    void TearDown() override {
        // Lifts the override, so later tests do not look into this test's folders.
        DesktopApps::setDataFolders(std::nullopt);
        TempHome::TearDown();
    }
    // Returns the path because that is what find() is expected to answer. The file may contain a
    // subfolder, as in kde4/okular.desktop.
    std::string entry(const std::string& folder, const std::string& file, const std::string& body) {
        const std::string path = folder + "/applications/" + file;
        testsupport::writeText(path, "[Desktop Entry]\nType=Application\n" + body);
        return path;
    }
    std::string user, system;
};

TEST_F(DesktopEntries, FirstFolderWinsAndSubfoldersFormTheId) {
    // The entries are written before the first lookup, because answers are kept until refresh().
    entry(system, "org.gnome.Evince.desktop", "Name=Document Viewer\n");
    const auto own = entry(user, "org.gnome.Evince.desktop", "Name=My Viewer\n");
    const auto okular = entry(system, "kde4/okular.desktop", "Name=Okular\n");
    // The id itself ends in .desktop, so only the last suffix of the file name may be removed.
    const auto telegram = entry(system, "org.telegram.desktop.desktop", "Name=Telegram\n");
    entry(user, "gone.desktop", "Hidden=true\n");
    entry(system, "gone.desktop", "Name=Gone\n");

    EXPECT_EQ(DesktopApps::find("org.gnome.Evince"), own);
    EXPECT_EQ(DesktopApps::find("kde4-okular"), okular);
    EXPECT_EQ(DesktopApps::find("org.telegram.desktop"), telegram);
    EXPECT_EQ(DesktopApps::find("gone"), std::nullopt);  // deleted by the user's own entry
    EXPECT_EQ(DesktopApps::find("missing"), std::nullopt);
    // An id with slashes would lead to a file that does exist, so the refusal comes from the id
    // and not from a missing entry.
    EXPECT_EQ(DesktopApps::find("../system/applications/org.gnome.Evince"), std::nullopt);
    // With its dashes read as slashes, the id below would name
    // applications/kde4/../../outside.desktop, which is this very file. Without it the lookup
    // would fail for the wrong reason.
    testsupport::writeText(system + "/outside.desktop", "[Desktop Entry]\nName=Outside\n");
    EXPECT_EQ(DesktopApps::find("kde4-..-..-outside"), std::nullopt);  // dashes never climb out either

    // The reverse of find(): the subfolder becomes part of the id again, and a path outside the
    // data folders has none.
    EXPECT_EQ(DesktopApps::identifier(own), "org.gnome.Evince");
    EXPECT_EQ(DesktopApps::identifier(okular), "kde4-okular");
    EXPECT_EQ(DesktopApps::identifier(telegram), "org.telegram.desktop");
    EXPECT_EQ(DesktopApps::identifier(root + "/elsewhere/applications/x.desktop"), std::nullopt);
    EXPECT_EQ(DesktopApps::name(own), "My Viewer");
    EXPECT_EQ(DesktopApps::name(root + "/none.desktop"), std::nullopt);
}

// Both the lookup by control group and the name read from a file are remembered, and refresh()
// lets go of them together.
TEST_F(DesktopEntries, AnswersHoldForOneTableReadAndFollowTheFilesAfter) {
    const auto shared = entry(system, "org.mozilla.firefox.desktop", "Name=Firefox\n");
    const std::string group = app + "app-flatpak-org.mozilla.firefox-1234.scope";
    // These first calls fill the memory that the next steps test.
    EXPECT_EQ(DesktopApps::ofControlGroup(group), shared);
    EXPECT_EQ(DesktopApps::name(shared), "Firefox");

    // Until the next table read the answers stand.
    const auto own = entry(user, "org.mozilla.firefox.desktop", "Name=Nightly\n");
    testsupport::writeText(shared, "[Desktop Entry]\nName=Firefox Web Browser\n");
    // A better entry now exists and the old file has changed, yet neither may show before
    // refresh().
    EXPECT_EQ(DesktopApps::ofControlGroup(group), shared);
    EXPECT_EQ(DesktopApps::name(shared), "Firefox");

    DesktopApps::refresh();
    EXPECT_EQ(DesktopApps::ofControlGroup(group), own);
    EXPECT_EQ(DesktopApps::name(shared), "Firefox Web Browser");  // the changed file is read again

    std::filesystem::remove(own);
    DesktopApps::refresh();
    // With the user's entry deleted, the lookup falls back to the system's.
    EXPECT_EQ(DesktopApps::ofControlGroup(group), shared);
    // An entry for this id does exist, so it is the autostart unit that is refused.
    EXPECT_EQ(DesktopApps::ofControlGroup(app + "app-gnome-org.mozilla.firefox@autostart.service"), std::nullopt);
}

// Sets or clears an environment variable for the life of the object.
class Env {
public:
    Env(const char* name, const char* value) : name_(name) {
        // Copied at once, because setting the variable may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        // A null value removes the variable, which is not the same as setting it to an empty
        // string.
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~Env() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    // A copy would restore the old value a second time, perhaps in the middle of another test
    // step.
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

private:
    // Only the pointer is kept, so the name has to outlive the object; the string literals used
    // below do.
    const char* name_;
    // Empty when the variable was not set before, in which case the destructor removes it again.
    std::optional<std::string> old_;
};

TEST_F(DesktopEntries, FoldersFromTheEnvironment) {
    // Drops the override from SetUp so that the folders come from the environment.
    DesktopApps::setDataFolders(std::nullopt);
    const std::vector<std::string> extras{"/var/lib/flatpak/exports/share", "/var/lib/snapd/desktop"};
    {
        // Each block has its own variables, restored at its closing brace before the next block
        // begins.
        Env dataHome("XDG_DATA_HOME", nullptr), dataDirs("XDG_DATA_DIRS", nullptr);
        EXPECT_EQ(DesktopApps::dataFolders(),
                  (std::vector<std::string>{home + "/.local/share", "/usr/local/share", "/usr/share",
                                            home + "/.local/share/flatpak/exports/share", extras[0], extras[1]}));
    }
    {
        Env dataHome("XDG_DATA_HOME", (root + "/data/").c_str());
        // The relative item and the empty one between the two colons are dropped, and trailing
        // slashes are cut. The user's flatpak folder is named here and would also be derived from
        // the data home, so it appears once, at its earlier place. The snapd folder likewise keeps
        // its place in the list, and only the flatpak system folder is still added at the end.
        Env dataDirs("XDG_DATA_DIRS", ("relative/share:" + root + "/data/flatpak/exports/share:/opt/share/::" +
                                       "/var/lib/snapd/desktop")
                                          .c_str());
        EXPECT_EQ(DesktopApps::dataFolders(),
                  (std::vector<std::string>{root + "/data", root + "/data/flatpak/exports/share", "/opt/share",
                                            "/var/lib/snapd/desktop", extras[0]}));
    }
    {
        // With nothing absolute in either variable, both fall back to their defaults as if they
        // were unset.
        Env dataHome("XDG_DATA_HOME", "relative"), dataDirs("XDG_DATA_DIRS", "also/relative");
        EXPECT_EQ(DesktopApps::dataFolders().front(), home + "/.local/share");
        EXPECT_EQ(DesktopApps::dataFolders()[1], "/usr/local/share");
    }
}

}  // namespace
