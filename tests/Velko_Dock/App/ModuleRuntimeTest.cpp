// The module runtime on the simulated desktop with a manual clock: the launch sequence and when it
// opens the settings, the one-time import, the host connection and its watch, the icon rule, the
// login item and the daily update checks.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>

#include <memory>
#include <string>
#include <vector>

#include "MiratCore/Foundation/ModuleApp.hpp"
#include "Support/Clock.hpp"
#include "TestSupport.hpp"
#include "Velko_Dock/App/ModuleRuntime.hpp"
#include "linux/LoginItemLinux.hpp"
#include "sim/DesktopSim.hpp"
#include "sim/LoginItemSim.hpp"
#include "sim/NotificationsSim.hpp"
#include "sim/PreferencesSim.hpp"

namespace {

using platform::PlistValue;
using velko::ModuleRuntime;

// Drives a real ModuleRuntime over a simulated desktop, where the host is a preference domain plus
// a running application that the tests add and remove. The runtime reads the host's claim and its
// presence, and from them decides on the connection, the watch and the tray icon. Time moves only
// when a test advances the queue, so the watch and the update timer fire at exact moments.
// Runtimes made in the same test share the preferences, which is how a later launch is played.
constexpr const char* kHost = "com.ombel.VelkoMirat";
constexpr platform::Pid kHostPid = 700;

// Holds the world around the runtime. Tests write the stored state first, then call make(), and
// read the outcome from the counters, the preferences and the runtime itself.
class Runtime : public testsupport::TempHome {
protected:
    // The update operations must be filled before make() hands them over. The check records the
    // product's name and finds no release, so launching never leads to an installation.
    void SetUp() override {
        TempHome::SetUp();
        ops.check = [this](const velko::ModuleUpdater::Product& product, const std::string&, const std::string&) {
            checkedProducts.push_back(product.name);
            return std::optional<velko::ModuleUpdater::Release>{};
        };
        ops.prepare = [](const velko::ModuleUpdater::Release&, const velko::ModuleUpdater::Product&) { return std::string(); };
        ops.install = [](const std::string&, const std::string&, std::int32_t, bool, const velko::ModuleUpdater::Product&) {};
    }

    // Builds a runtime without launching it. Calling it again stands for another start of the
    // program, since the preferences and the queue stay the same. Without a login item of its own,
    // a test gets the desktop's simulated one.
    std::unique_ptr<ModuleRuntime> make(std::vector<std::string> arguments = {"/opt/Velko_Dock"},
                                         platform::LoginItem* loginItem = nullptr) {
        // Background work runs at once in the caller, so the update operation has already been
        // called when the step that started it returns. Terminating only counts, which lets a test
        // go on after quitting.
        auto runtime = std::make_unique<ModuleRuntime>(ModuleRuntime::Services{
            .preferences = desktop.preferences(),
            .notifications = desktop.notifications(),
            .loginItem = loginItem ? *loginItem : desktop.loginItem(),
            .workspace = desktop.workspace(),
            .mainQueue = queue,
            .arguments = std::move(arguments),
            .updates = ops,
            .bundlePath = "/Applications/Velko Dock.app",
            .terminate = [this] { ++terminated; },
            .runInBackground = [](std::function<void()> work) { work(); },
        });
        runtime->module = mirat::ModuleApp::dock();
        runtime->symbol = "dock.rectangle";
        runtime->showSettings = [this] { ++settingsShown; };
        return runtime;
    }

    platform::PreferenceDomain& defaults() { return desktop.preferences().standard(); }
    // Writes into the host's domain as another program would, so the runtime meets the value from
    // outside and not through its own defaults.
    void hostWrites(const std::string& key, const PlistValue& value) {
        desktop.preferences().writeFromOtherProgram(kHost, key, value);
    }
    // Running is only half of a connection: the host must also hold a true moduleConnected.dock.
    void startHost() {
        desktop.addApplication({.pid = kHostPid, .name = "Velko Quenda", .bundleIdentifier = std::string(kHost)});
    }

    platform::SimDesktop desktop;
    // Serves as both the main queue and the clock.
    support::ManualScheduler queue;
    velko::ModuleUpdater::Operations ops;
    std::vector<std::string> checkedProducts;
    int settingsShown = 0;
    int terminated = 0;
};

TEST_F(Runtime, LaunchRunsItsStepsInOrder) {
    // A claim and a running host make the runtime connected from its first look, and toolsSwitcher
    // gives the import something to copy.
    hostWrites("moduleConnected.dock", true);
    hostWrites("toolsSwitcher", true);
    startHost();
    auto runtime = make();

    struct AtStart {
        bool menu, imported, connected, observing, icon, checked, launchedBefore;
    };
    // Stays empty if the start hook is never called, which the assertion after launch() catches.
    std::optional<AtStart> atStart;
    // The state is copied inside the hook because launch() goes on afterwards and would change
    // what the test reads.
    runtime->start = [&] {
        atStart = AtStart{runtime->mainMenu() != nullptr,
                          defaults().value("toolsSwitcher") == PlistValue(true),
                          runtime->connected(),
                          desktop.notifications().observerCount() == 1,
                          runtime->icon() != nullptr,
                          defaults().value("updatesCheckedAt").has_value(),
                          defaults().value("launchedBefore").has_value()};
    };
    bool updateCheckedBeforeSettings = false, launchedBeforeMarked = false;
    // Replaces the hook set by make(), so it has to count the opening itself as well as note what
    // was done before it.
    runtime->showSettings = [&] {
        ++settingsShown;
        // This can be seen here without running the queue, because the check operation runs in the
        // calling thread.
        updateCheckedBeforeSettings = !checkedProducts.empty();
        launchedBeforeMarked = defaults().boolForKey("launchedBefore");
    };

    runtime->launch();
    ASSERT_TRUE(atStart);
    // Menu, import, connection and observation come before the tools start; the icon, the update
    // check and the launch mark after.
    EXPECT_TRUE(atStart->menu);
    EXPECT_TRUE(atStart->imported);
    EXPECT_TRUE(atStart->connected);
    EXPECT_TRUE(atStart->observing);
    EXPECT_FALSE(atStart->icon);
    EXPECT_FALSE(atStart->checked);
    EXPECT_FALSE(atStart->launchedBefore);
    EXPECT_TRUE(updateCheckedBeforeSettings);
    EXPECT_TRUE(launchedBeforeMarked);
    EXPECT_EQ(settingsShown, 1);
    EXPECT_EQ(checkedProducts, std::vector<std::string>{"Velko Dock"});

    // The main menu is the Dock module's.
    ASSERT_EQ(runtime->mainMenu()->actions().size(), 3);
    EXPECT_EQ(runtime->mainMenu()->actions()[0]->menu()->title(), "Velko Dock");

    // A second call does nothing.
    runtime->launch();
    EXPECT_EQ(settingsShown, 1);
    // A second observer would make each notification from the host refresh the runtime twice.
    EXPECT_EQ(desktop.notifications().observerCount(), 1u);
}

// One way of being started. A login launch is reported by the login item and a host launch by a
// command-line argument, so the two are set separately.
struct SettingsCase {
    const char* name;
    bool launchedBefore;
    bool loginLaunch;
    std::vector<std::string> arguments;
    bool shows;
};

class SettingsRule : public Runtime, public ::testing::WithParamInterface<SettingsCase> {};

// A first launch shows the settings however it was started; later ones stay quiet only for login
// or the host. For LaterLaunchAtLogin both flags are true and the count stays 0, while
// FirstLaunchAtLogin differs only in the missing mark and gives 1.
TEST_P(SettingsRule, OpensTheSettingsUnlessLaunchedBeforeAndStartedAtLoginOrByTheHost) {
    const SettingsCase& c = GetParam();
    // A first launch is played by leaving the key out, not by storing false.
    if (c.launchedBefore) defaults().setBool("launchedBefore", true);
    desktop.loginItem().setLaunchedAsLoginItem(c.loginLaunch);
    auto runtime = make(c.arguments);
    runtime->launch();
    EXPECT_EQ(settingsShown, c.shows ? 1 : 0);
    // The mark is set in every case, including those that open no window.
    EXPECT_TRUE(defaults().boolForKey("launchedBefore"));
}

// The argument has to match as a whole: "--from-mirat=1" only begins like the host's argument, so
// it counts as a start by hand and the window opens.
INSTANTIATE_TEST_SUITE_P(
    Launches, SettingsRule,
    ::testing::Values(SettingsCase{"FirstLaunchAtLogin", false, true, {"/opt/Velko_Dock"}, true},
                      SettingsCase{"FirstLaunchByHost", false, false, {"/opt/Velko_Dock", "--from-mirat"}, true},
                      SettingsCase{"LaterLaunchAtLogin", true, true, {"/opt/Velko_Dock"}, false},
                      SettingsCase{"LaterLaunchByHost", true, false, {"/opt/Velko_Dock", "--from-mirat"}, false},
                      SettingsCase{"LaterLaunchWithLongerArgument", true, false, {"/opt/Velko_Dock", "--from-mirat=1"}, true},
                      SettingsCase{"LaterLaunchByHand", true, false, {"/opt/Velko_Dock"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Takes the command line from the autostart entry that was really written, so the marker the entry
// carries and the one the runtime looks for cannot drift apart unnoticed.
TEST_F(Runtime, TheAutostartEntrysMarkerMakesALoginLaunch) {
    // Without this mark both starts would count as first launches and show the window.
    defaults().setBool("launchedBefore", true);
    platform::LinuxLoginItem item("com.ombel.VelkoDock", "Velko Dock", "/opt/Velko_Dock", root + "/autostart");
    ASSERT_TRUE(item.registerItem());
    auto entry = testsupport::readText(item.entryPath());
    // Skips the 5 characters of "Exec=" to reach the command itself.
    auto exec = entry.substr(entry.find("Exec=") + 5);
    // The field ends at the line break; whatever follows belongs to the entry's other lines.
    auto command = platform::LinuxLoginItem::parseExecField(exec.substr(0, exec.find('\n')));
    ASSERT_TRUE(command);

    // Started by the session with the entry's own command line: no window.
    make(*command, &item)->launch();
    EXPECT_EQ(settingsShown, 0);
    // Started by hand: the window.
    make({"/opt/Velko_Dock"}, &item)->launch();
    EXPECT_EQ(settingsShown, 1);
}

// The copied keys begin with lower-case "tools". "Tools" differs in case, and the menu bar and
// connection keys have other beginnings, so they stay with the host. Keys the module already has
// are overwritten only when the host holds the same key.
TEST_F(Runtime, ImportsOnlyThisModulesKeysOnce) {
    hostWrites("toolsSwitcher", true);
    hostWrites("toolsDockPreviewDelay", 0.7);
    hostWrites("toolsSwitcherStyle", "list");
    hostWrites("toolsCounter", 3);
    hostWrites("menuBarSections", true);
    hostWrites("Tools", true);
    hostWrites("moduleConnected.dock", false);
    defaults().setBool("toolsSwitcher", false);  // replaced by the host's value
    defaults().setString("ownKey", "kept");

    make()->launch();
    auto& mine = defaults();
    EXPECT_EQ(mine.value("toolsSwitcher"), PlistValue(true));
    EXPECT_EQ(mine.value("toolsDockPreviewDelay"), PlistValue(0.7));
    EXPECT_EQ(mine.value("toolsSwitcherStyle"), PlistValue("list"));
    EXPECT_EQ(mine.value("toolsCounter"), PlistValue(3));
    // The number has to stay an integer on its way over, not merely compare equal to 3.
    EXPECT_TRUE(mine.value("toolsCounter")->is<std::int64_t>());
    EXPECT_FALSE(mine.value("menuBarSections"));
    EXPECT_FALSE(mine.value("Tools"));
    EXPECT_FALSE(mine.value("moduleConnected.dock"));
    EXPECT_EQ(mine.value("ownKey"), PlistValue("kept"));
    // This mark, and not the presence of imported keys, is what stops later launches from
    // importing.
    EXPECT_EQ(mine.value("importedFromMirat"), PlistValue(true));

    // Later launches import nothing, whatever the host holds now.
    hostWrites("toolsSwitcher", false);
    hostWrites("toolsSnapping", true);
    make()->launch();
    // The first import stands: the host's new false does not replace it, and the newly written
    // toolsSnapping does not arrive.
    EXPECT_EQ(mine.value("toolsSwitcher"), PlistValue(true));
    EXPECT_FALSE(mine.value("toolsSnapping"));
}

// The mark is set even when the host's keys could not be read, so the one attempt is used up. The
// second launch finds the domain readable again and still copies nothing.
TEST_F(Runtime, AnUnreadableHostDomainIsNotImportedLaterEither) {
    hostWrites("toolsSwitcher", true);
    desktop.preferences().setKeysUnreadable(kHost, true);
    make()->launch();
    EXPECT_FALSE(defaults().value("toolsSwitcher"));
    EXPECT_TRUE(defaults().boolForKey("importedFromMirat"));

    desktop.preferences().setKeysUnreadable(kHost, false);
    make()->launch();
    EXPECT_FALSE(defaults().value("toolsSwitcher"));
}

// Being claimed keeps the watch going, while being connected also needs the running host. The test
// moves through both separately: host gone but still claimed, host back, claim withdrawn, claim
// made again.
TEST_F(Runtime, TheWatchFollowsTheHostWhileItClaimsTheModule) {
    hostWrites("moduleConnected.dock", true);
    startHost();
    auto runtime = make();
    int changes = 0;
    // Counts every change signal; it is set to zero below before the exact counts matter.
    QObject::connect(runtime.get(), &ModuleRuntime::changed, [&] { ++changes; });
    runtime->launch();
    EXPECT_TRUE(runtime->connected());
    EXPECT_EQ(runtime->icon(), nullptr);
    EXPECT_TRUE(runtime->isWatching());
    // Only a lower bound, so the number of refreshes during a launch is left open.
    EXPECT_GE(changes, 1);

    // The host quits: within 5 s the module is on its own and shows its icon.
    desktop.terminateApplication(kHostPid);
    // The watch looks every 5 s. At 4.9 s the old answer still stands, and the further 0.1 s
    // brings the refresh that notices the missing host.
    queue.advance(4.9);
    EXPECT_TRUE(runtime->connected());
    queue.advance(0.1);
    EXPECT_FALSE(runtime->connected());
    ASSERT_NE(runtime->icon(), nullptr);
    EXPECT_TRUE(runtime->isWatching());  // still claimed

    // The host runs again: the icon goes at the next watch.
    startHost();
    changes = 0;
    queue.advance(5);
    EXPECT_TRUE(runtime->connected());
    EXPECT_EQ(runtime->icon(), nullptr);
    EXPECT_EQ(changes, 1);
    queue.advance(5);
    EXPECT_EQ(changes, 2);  // told on every refresh, also without a change

    // The host lets go and says so: the watch stops at once.
    hostWrites("moduleConnected.dock", false);
    // The notification causes a refresh at once, so the clock does not have to move.
    desktop.notifications().post(ModuleRuntime::modulesChangedNotification);
    EXPECT_FALSE(runtime->connected());
    EXPECT_FALSE(runtime->isWatching());
    EXPECT_NE(runtime->icon(), nullptr);
    EXPECT_EQ(queue.scheduledCount(), 1u);  // only the update timer is left

    // A claim again, seen through the notification, starts one watch.
    hostWrites("moduleConnected.dock", true);
    desktop.notifications().post(ModuleRuntime::modulesChangedNotification);
    desktop.notifications().post(ModuleRuntime::modulesChangedNotification);
    EXPECT_TRUE(runtime->isWatching());
    // The update timer and one watch make 2. The second notification must not add another watch,
    // or each further message from the host would leave one more timer running.
    EXPECT_EQ(queue.scheduledCount(), 2u);
}

TEST_F(Runtime, AClaimThatIsNotABooleanIsNoClaim) {
    // The text "true" is not converted: only a stored boolean counts, even though the host is
    // running.
    hostWrites("moduleConnected.dock", "true");
    startHost();
    auto runtime = make();
    runtime->launch();
    EXPECT_FALSE(runtime->connected());
    EXPECT_FALSE(runtime->isWatching());
    EXPECT_NE(runtime->icon(), nullptr);

    // A claim without a running host: not connected, but watched.
    hostWrites("moduleConnected.dock", true);
    desktop.terminateApplication(kHostPid);
    // Refreshes by hand, because neither the changed value nor the ended host has been announced.
    runtime->refreshConnection();
    EXPECT_FALSE(runtime->connected());
    EXPECT_TRUE(runtime->isWatching());
}

// One row of the icon's truth table. otherAsked is how often the hasOtherIcon hook may be called,
// which fixes the order of the conditions as well as the result.
struct IconCase {
    bool showIcon, connected, otherIcon;
    bool shown;
    int otherAsked;
};

class IconRule : public Runtime, public ::testing::WithParamInterface<IconCase> {};

// The hook is asked last. With the icon unwanted or the host connected the answer is already no
// and the count stays 0; wanted and alone, it is asked once and its answer decides.
TEST_P(IconRule, ShownOnlyWhenWantedNotConnectedAndNoOtherIcon) {
    const IconCase& c = GetParam();
    defaults().setBool("showOwnIcon", c.showIcon);
    if (c.connected) {
        hostWrites("moduleConnected.dock", true);
        startHost();
    }
    auto runtime = make();
    int asked = 0;
    // Set before the refresh, since the icon is decided within it.
    runtime->hasOtherIcon = [&] {
        ++asked;
        return c.otherIcon;
    };
    // A refresh alone settles connection and icon; no launch is needed, so nothing else calls the
    // hook.
    runtime->refreshConnection();
    EXPECT_EQ(runtime->connected(), c.connected);
    EXPECT_EQ(runtime->icon() != nullptr, c.shown);
    EXPECT_EQ(asked, c.otherAsked);
}

// Only the first row shows the icon: wanted, alone and no other icon. The second differs just in
// the other icon, which is asked about once and hides this one.
INSTANTIATE_TEST_SUITE_P(Table, IconRule,
                         ::testing::Values(IconCase{true, false, false, true, 1}, IconCase{true, false, true, false, 1},
                                           IconCase{true, true, false, false, 0}, IconCase{true, true, true, false, 0},
                                           IconCase{false, false, false, false, 0},
                                           IconCase{false, true, true, false, 0}),
                         [](const auto& info) {
                             const IconCase& c = info.param;
                             return std::string(c.showIcon ? "Wanted" : "NotWanted") +
                                    (c.connected ? "Connected" : "Alone") + (c.otherIcon ? "OtherIcon" : "NoOtherIcon");
                         });

// The menu's items are wired to the runtime's hooks: settings goes to showSettings and quitting to
// the terminate service, each seen through its counter.
TEST_F(Runtime, TheIconCarriesTheModulesMenu) {
    auto runtime = make();
    runtime->refreshConnection();
    QSystemTrayIcon* icon = runtime->icon();
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->objectName(), "VelkoModuleIcon");
    EXPECT_EQ(icon->toolTip(), "Velko Dock");
    EXPECT_FALSE(icon->icon().isNull());
    ASSERT_NE(icon->contextMenu(), nullptr);
    auto items = icon->contextMenu()->actions();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0]->text(), "Настройки…");
    EXPECT_TRUE(items[0]->shortcut().isEmpty());
    EXPECT_TRUE(items[1]->isSeparator());
    EXPECT_EQ(items[2]->text(), "Выйти из Velko Dock");
    items[0]->trigger();
    EXPECT_EQ(settingsShown, 1);
    items[2]->trigger();
    EXPECT_EQ(terminated, 1);

    // A refresh that still wants the icon keeps the same one.
    runtime->refreshConnection();
    // Compares the pointer, so an icon that was removed and built again would not pass.
    EXPECT_EQ(runtime->icon(), icon);
}

// The choice takes effect at once, without a separate refresh, and is stored as a boolean for
// later launches.
TEST_F(Runtime, TurningTheIconOffAndOnStoresTheChoice) {
    auto runtime = make();
    runtime->refreshConnection();
    ASSERT_NE(runtime->icon(), nullptr);
    runtime->setShowIcon(false);
    EXPECT_EQ(runtime->icon(), nullptr);
    EXPECT_EQ(defaults().value("showOwnIcon"), PlistValue(false));
    runtime->setShowIcon(true);
    ASSERT_NE(runtime->icon(), nullptr);
    EXPECT_EQ(runtime->icon()->objectName(), "VelkoModuleIcon");
    EXPECT_EQ(defaults().value("showOwnIcon"), PlistValue(true));

    // A stored text is not a choice: the icon is wanted.
    defaults().setString("showOwnIcon", "NO");
    // A new runtime reads the stored value; being text, it falls back to the default, which is on.
    EXPECT_TRUE(make()->showIcon());
}

// The switch's state comes from the login item after each attempt, not from what was asked for. A
// refusal, a pending approval and a failed removal therefore each show what the system holds.
TEST_F(Runtime, TheLoginItemShowsTheStatusReadBack) {
    auto& item = desktop.loginItem();
    auto runtime = make();
    EXPECT_FALSE(runtime->launchesAtLogin());

    runtime->setLaunchAtLogin(true);
    EXPECT_TRUE(runtime->launchesAtLogin());
    EXPECT_EQ(item.settingsOpened(), 0);

    runtime->setLaunchAtLogin(false);
    EXPECT_EQ(runtime->loginItem(), platform::LoginItemStatus::notRegistered);

    // A refused registration opens the login-item settings and stays off.
    item.setRegisterFails(true);
    runtime->setLaunchAtLogin(true);
    // Only a registration that failed sends the user to the system's settings.
    EXPECT_EQ(item.settingsOpened(), 1);
    EXPECT_FALSE(runtime->launchesAtLogin());

    // One that waits for the user's approval shows as off.
    item.setRegisterFails(false);
    item.setNeedsApproval(true);
    runtime->setLaunchAtLogin(true);
    EXPECT_EQ(runtime->loginItem(), platform::LoginItemStatus::requiresApproval);
    EXPECT_FALSE(runtime->launchesAtLogin());

    // A failed unregistration is ignored; the status is read back.
    item.setStatus(platform::LoginItemStatus::enabled);
    item.setUnregisterFails(true);
    runtime->setLaunchAtLogin(false);
    EXPECT_EQ(runtime->loginItem(), platform::LoginItemStatus::enabled);
    // Still the one opening from the refused registration: neither waiting for approval nor the
    // failed removal added another.
    EXPECT_EQ(item.settingsOpened(), 1);
}

// Launching shows the settings once as a first launch; reopening shows them again, whatever
// launch() already did.
TEST_F(Runtime, ReopeningShowsTheSettings) {
    auto runtime = make();
    runtime->launch();
    EXPECT_EQ(settingsShown, 1);
    runtime->reopen();
    EXPECT_EQ(settingsShown, 2);
}

TEST_F(Runtime, ChecksForUpdatesAtLaunchAndThenWhenADayHasPassed) {
    auto runtime = make();
    runtime->launch();
    EXPECT_EQ(checkedProducts.size(), 1u);
    // The six-hour timer asks four times within the day: exactly a day is not due yet.
    queue.advance(4 * 21600);
    EXPECT_EQ(checkedProducts.size(), 1u);
    queue.advance(21600);
    EXPECT_EQ(checkedProducts.size(), 2u);

    // With automatic checks off neither the timer nor a launch checks.
    runtime->updater().setAutoCheck(false);
    // Ten more ticks are 60 hours, well beyond a day, so only the switched-off setting can hold
    // the check back.
    queue.advance(10 * 21600);
    // A new runtime reads the same stored setting, so its launch does not check either.
    make()->launch();
    EXPECT_EQ(checkedProducts.size(), 2u);
}

}  // namespace
