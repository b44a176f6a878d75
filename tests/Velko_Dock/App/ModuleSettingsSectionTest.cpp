// The module's settings section: which rows show in which state, and what its controls do.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "MiratCore/Foundation/ModuleApp.hpp"
#include "Support/Clock.hpp"
#include "TestSupport.hpp"
#include "Velko_Dock/App/MainMenu.hpp"
#include "Velko_Dock/App/ModuleSettingsSection.hpp"
#include "sim/DesktopSim.hpp"
#include "sim/LoginItemSim.hpp"
#include "sim/NotificationsSim.hpp"
#include "sim/PreferencesSim.hpp"

namespace {

using velko::ModuleAppSection;
using Row = ModuleAppSection::UpdateRow;
namespace SelfUpdate = mirat::SelfUpdate;

// Checks what the settings section shows for a given state and what its controls do. The update
// row and the version text are static functions and are tried with plain values. The rest builds
// the section over a real runtime and updater, clicks the child widgets found by object name, and
// reads the labels back. An update's outcome waits in the manual queue, so the tests can look at
// the section while a check is under way and again after runPending().
TEST(UpdateRow, FollowsTheUpdatersState) {
    // Only the version reaches the row's text; the other fields just make the release complete.
    const SelfUpdate::Release release{"2.1", "45", "u", std::string(64, 'a')};
    struct Case {
        bool available, busy, checking, upToDate;
        Row row;
    };
    const Row install{"Доступна версия 2.1", false, "Установить и перезапустить", true, Row::Action::install};
    const Row installing{"Доступна версия 2.1", false, "Устанавливаю…", false, Row::Action::install};
    // A found release wins over checking and upToDate, and then busy alone disables the button.
    // Without a release busy has no effect: checking decides the button and upToDate the status
    // text, each on its own, as the last row shows with both.
    const Case cases[] = {
        {true, false, false, false, install},
        {true, false, true, true, install},
        {true, true, false, false, installing},
        {true, true, true, true, installing},
        {false, false, false, false, {"", false, "Проверить обновления", true, Row::Action::check}},
        {false, true, false, false, {"", false, "Проверить обновления", true, Row::Action::check}},
        {false, false, false, true, {"Установлена последняя версия", true, "Проверить обновления", true, Row::Action::check}},
        {false, false, true, false, {"", false, "Проверяю…", false, Row::Action::check}},
        {false, true, true, true, {"Установлена последняя версия", true, "Проверяю…", false, Row::Action::check}},
    };
    for (const Case& c : cases) {
        const auto available = c.available ? std::optional(release) : std::nullopt;
        EXPECT_EQ(ModuleAppSection::updateRow(available, c.busy, c.checking, c.upToDate), c.row)
            << c.available << c.busy << c.checking << c.upToDate;
    }
}

TEST(VersionText, ShortVersionAndBuild) {
    EXPECT_EQ(ModuleAppSection::versionText("2.1", "45"), "2.1 (45)");
    // An entry that is not set is read as "0" before it gets here, so the text keeps its form.
    EXPECT_EQ(ModuleAppSection::versionText(velko::infoText(nullptr), velko::infoText("7")), "0 (7)");
}

// Builds the runtime but never launches it, so no check, timer or import runs unless a test starts
// one.
class Section : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        // Reads failCheck and announced when a check runs, so a test can change them after the
        // runtime was built.
        ops.check = [this](const auto&, const auto&, const auto&) {
            ++checks;
            // The exception's text is what the section later shows after its own message.
            if (failCheck) throw std::runtime_error("offline");
            return announced;
        };
        // Counts the preparations, which tells a click that installs from one that checks again.
        ops.prepare = [this](const auto&, const auto&) {
            ++prepares;
            return std::string("/prepared");
        };
        ops.install = [](const auto&, const auto&, auto, auto, const auto&) {};
        // Comes after the operations are set, because they are handed over here.
        runtime = std::make_unique<velko::ModuleRuntime>(velko::ModuleRuntime::Services{
            .preferences = desktop.preferences(),
            .notifications = desktop.notifications(),
            .loginItem = desktop.loginItem(),
            .workspace = desktop.workspace(),
            .mainQueue = queue,
            .arguments = {"/opt/Velko_Dock"},
            .updates = ops,
            .bundlePath = "/Applications/Velko Dock.app",
            .terminate = [this] { ++terminated; },
            .runInBackground = [](std::function<void()> work) { work(); },
        });
        runtime->module = mirat::ModuleApp::dock();
    }

    template <class W>
    W* child(QWidget& section, const char* name) {
        W* w = section.findChild<W*>(name);
        // An EXPECT and not an ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. The name is printed to tell which widget was not found.
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // Asks whether the widget would be visible if the section were shown. The section itself is
    // never shown here, so a plain isVisible() would be false for all its children.
    bool shows(QWidget& section, const char* name) { return child<QWidget>(section, name)->isVisibleTo(&section); }

    // Sets both halves of a connection, the claim and the running host, then refreshes by hand
    // because an unlaunched runtime has no watch to notice them.
    void connectHost() {
        desktop.preferences().writeFromOtherProgram("com.ombel.VelkoMirat", "moduleConnected.dock", true);
        desktop.addApplication({.pid = 700, .name = "Velko Quenda", .bundleIdentifier = "com.ombel.VelkoMirat"});
        runtime->refreshConnection();
    }

    platform::SimDesktop desktop;
    support::ManualScheduler queue;
    velko::ModuleUpdater::Operations ops;
    std::optional<SelfUpdate::Release> announced;
    bool failCheck = false;
    int checks = 0, prepares = 0, terminated = 0;
    // Declared last, so it is destroyed first, while the desktop, the queue and the counters its
    // callbacks use still exist.
    std::unique_ptr<velko::ModuleRuntime> runtime;
};

// A connected module leaves login and icon to the host and shows the note instead, while updates
// and quitting stay its own.
TEST_F(Section, ConnectionDecidesBetweenTheNoteAndTheOwnRows) {
    ModuleAppSection section(*runtime, runtime->updater(), false);
    EXPECT_EQ(section.title(), "Программа");
    EXPECT_EQ(child<QLabel>(section, "version")->text(), ModuleAppSection::versionText());
    EXPECT_FALSE(shows(section, "connectionNote"));
    EXPECT_TRUE(shows(section, "loginSwitch"));
    EXPECT_TRUE(shows(section, "iconSwitch"));
    EXPECT_TRUE(shows(section, "iconCaption"));

    // The section already exists, so its rows have to follow the runtime's change without being
    // built again.
    connectHost();
    ASSERT_TRUE(runtime->connected());
    EXPECT_TRUE(shows(section, "connectionNote"));
    EXPECT_FALSE(shows(section, "loginSwitch"));
    EXPECT_FALSE(shows(section, "iconSwitch"));
    EXPECT_FALSE(shows(section, "iconCaption"));
    EXPECT_TRUE(shows(section, "autoSwitch"));
    EXPECT_TRUE(shows(section, "updateButton"));
    EXPECT_TRUE(shows(section, "quitButton"));

    // With true as the last argument the note and the module's own rows show together, although
    // the runtime is connected and would hide three of them.
    ModuleAppSection all(*runtime, runtime->updater(), true);
    for (const char* name : {"connectionNote", "loginSwitch", "iconSwitch", "iconCaption"}) EXPECT_TRUE(shows(all, name)) << name;
}

TEST_F(Section, SwitchesChangeTheRuntimeAndShowWhatItReadBack) {
    ModuleAppSection section(*runtime, runtime->updater(), false);
    auto* login = child<QCheckBox>(section, "loginSwitch");
    desktop.loginItem().setRegisterFails(true);
    // The click first checks the box by itself; the section then has to put it back to the status
    // the runtime read.
    login->click();
    EXPECT_FALSE(login->isChecked());  // refused: back to off
    EXPECT_EQ(desktop.loginItem().settingsOpened(), 1);
    desktop.loginItem().setRegisterFails(false);
    login->click();
    EXPECT_TRUE(login->isChecked());
    EXPECT_TRUE(runtime->launchesAtLogin());

    auto* icon = child<QCheckBox>(section, "iconSwitch");
    // On without any stored value, as a missing choice means the icon is wanted.
    EXPECT_TRUE(icon->isChecked());
    icon->click();
    EXPECT_FALSE(runtime->showIcon());
    EXPECT_EQ(desktop.preferences().standard().value("showOwnIcon"), platform::PlistValue(false));

    auto* autoCheck = child<QCheckBox>(section, "autoSwitch");
    EXPECT_TRUE(autoCheck->isChecked());
    autoCheck->click();
    EXPECT_FALSE(runtime->updater().autoCheck());
    // Turning automatic checks off only stores the choice.
    EXPECT_EQ(checks, 0);
}

TEST_F(Section, TheUpdateRowAndTheErrorFollowTheUpdater) {
    ModuleAppSection section(*runtime, runtime->updater(), false);
    auto* button = child<QPushButton>(section, "updateButton");
    EXPECT_EQ(button->text(), "Проверить обновления");
    EXPECT_FALSE(shows(section, "updateStatus"));
    EXPECT_FALSE(shows(section, "updateError"));

    failCheck = true;
    button->click();
    // The check has already thrown in the calling thread, but its outcome waits in the queue, so
    // the button still shows a running check.
    EXPECT_EQ(button->text(), "Проверяю…");
    EXPECT_FALSE(button->isEnabled());
    queue.runPending();
    EXPECT_TRUE(button->isEnabled());
    ASSERT_TRUE(shows(section, "updateError"));
    EXPECT_EQ(child<QLabel>(section, "updateError")->text(), "Не удалось проверить обновления: offline");

    failCheck = false;
    announced = SelfUpdate::Release{"2.1", "45", "u", std::string(64, 'a')};
    // The same button checks here because no release is known yet; once one is found, the next
    // click installs.
    button->click();
    EXPECT_FALSE(shows(section, "updateError"));  // cleared when the check starts
    queue.runPending();
    EXPECT_EQ(child<QLabel>(section, "updateStatus")->text(), "Доступна версия 2.1");
    EXPECT_EQ(button->text(), "Установить и перезапустить");
    button->click();
    queue.runPending();
    EXPECT_EQ(prepares, 1);
    // Terminating only counts here, so the program lives on and the row can be read in the state
    // it keeps until the process ends.
    EXPECT_EQ(terminated, 1);
    EXPECT_EQ(button->text(), "Устанавливаю…");
    EXPECT_FALSE(button->isEnabled());
}

TEST_F(Section, TheBottomRowOpensThePageAndQuits) {
    ModuleAppSection section(*runtime, runtime->updater(), false);
    std::vector<QUrl> opened;
    // Takes the place of opening the page, so the address can be compared.
    section.openPage = [&](const QUrl& url) { opened.push_back(url); };
    auto* link = child<QLabel>(section, "pageLink");
    EXPECT_TRUE(link->text().contains("Страница программы"));
    // The link's own target is just "page"; the address opened comes from the module's
    // description.
    emit link->linkActivated("page");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl(QString::fromStdString(mirat::ModuleApp::dock().page)));

    auto* quit = child<QPushButton>(section, "quitButton");
    EXPECT_EQ(quit->text(), "Выйти из Velko Dock");
    quit->click();
    EXPECT_EQ(terminated, 1);
}

}  // namespace
