#pragma once
// Ties the module application to the suite's host application: the launch sequence, the one-time
// import of the settings the host kept for this module, the host's connection with its 5 s watch,
// the module's own menu-bar icon with its small menu, the login item, the daily update checks, and
// opening the settings window. Observers hear `changed` after every change of `connected`,
// `showIcon`, `loginItem` and `settingsSaveFailure`.
//
// It knows nothing of windows, the Dock or hot keys: the entry hands it the module, the symbol of its
// icon, how to open the settings, whether another icon stands in for its own, and how to start the
// module's work. All services come in by reference; everything runs on the main thread.
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MiratCore/Foundation/ModuleApp.hpp"
#include "Support/Clock.hpp"
#include "Velko_Dock/App/ModuleUpdater.hpp"
#include "platform/DistributedNotifications.hpp"
#include "platform/LoginItem.hpp"
#include "platform/Preferences.hpp"
#include "platform/Workspace.hpp"

class QMenu;
class QMenuBar;
class QSystemTrayIcon;

namespace velko {

class ModuleRuntime : public QObject {
    Q_OBJECT
public:
    struct Services {
        platform::Preferences& preferences;
        platform::DistributedNotifications& notifications;
        platform::LoginItem& loginItem;
        platform::Workspace& workspace;
        support::Scheduler& mainQueue;  // timers, and the clock of the update checks
        std::vector<std::string> arguments;  // the command line, the program first
        ModuleUpdater::Operations updates;   // the self-update the updater uses
        std::string bundlePath;              // where the running copy is installed
        // Quits the application; empty: quits Qt's event loop.
        std::function<void()> terminate = {};
        // Runs the updater's blocking work; empty: a thread of its own per piece of work.
        std::function<void(std::function<void()>)> runInBackground = {};
    };

    // Fixed names the runtime shares with the host.
    static constexpr const char* modulesChangedNotification = "com.ombel.VelkoMirat.modules.changed";
    static constexpr const char* fromHostArgument = "--from-mirat";
    static constexpr const char* iconAutosaveName = "VelkoModuleIcon";
    static constexpr double connectionWatchInterval = 5;
    static constexpr double updateCheckInterval = 21600;
    // Keys of the application's defaults.
    static constexpr const char* showIconKey = "showOwnIcon";
    static constexpr const char* importedKey = "importedFromMirat";
    static constexpr const char* launchedBeforeKey = "launchedBefore";

    explicit ModuleRuntime(Services services, QObject* parent = nullptr);
    ~ModuleRuntime() override;

    // Set by the entry before the launch; setting them has no other effect.
    mirat::ModuleApp module = mirat::ModuleApp::bar();
    std::string symbol = "square.grid.2x2";
    std::function<void()> showSettings = [] {};
    std::function<void()> start = [] {};
    std::function<bool()> hasOtherIcon = [] { return false; };

    // The launch sequence; runs once, when the event loop has started.
    void launch();
    // The application was opened again while it runs: the settings come forward.
    void reopen();
    // The status menu's "Настройки…".
    void openSettings();
    // Re-reads the host's claim and whether the host runs; updates the icon; starts or stops the watch.
    void refreshConnection();
    // Shows or removes the own menu-bar icon: shown exactly while showIcon, not connected and no
    // other icon.
    void updateStatusItem();
    // The icon's menu: "Настройки…", a separator, "Выйти из <product name>".
    std::unique_ptr<QMenu> statusMenu();
    // Registers or unregisters the login item, then reads its status back.
    void setLaunchAtLogin(bool on);
    // Ends the application.
    void terminate();

    bool connected() const { return connected_; }
    bool showIcon() const { return showIcon_; }
    // Stores the choice under "showOwnIcon" and applies the icon rule.
    void setShowIcon(bool on);
    platform::LoginItemStatus loginItem() const { return loginItem_; }
    bool launchesAtLogin() const { return loginItem_ == platform::LoginItemStatus::enabled; }
    // Why the application's settings were last not saved ("<file>: <reason>"); nothing while they are.
    const std::optional<std::string>& settingsSaveFailure() const { return saveFailure_; }

    ModuleUpdater& updater() { return *updater_; }
    // The own menu-bar icon while it is shown.
    QSystemTrayIcon* icon() const { return icon_.get(); }
    // Whether the connection watch runs.
    bool isWatching() const { return static_cast<bool>(watch_); }
    // The main menu, from the launch on.
    QMenuBar* mainMenu() const { return mainMenu_.get(); }

signals:
    void changed();

private:
    void importHostSettings();
    void stopWatch();

    Services services_;
    std::unique_ptr<ModuleUpdater> updater_;
    std::unique_ptr<QMenuBar> mainMenu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::unique_ptr<QMenu> iconMenu_;
    support::TaskId watch_;
    support::TaskId updateTimer_;
    platform::ObserverToken modulesObserver_;
    bool launched_ = false;
    bool connected_ = false;
    bool showIcon_ = true;
    platform::LoginItemStatus loginItem_ = platform::LoginItemStatus::notRegistered;
    std::optional<std::string> saveFailure_;
};

}  // namespace velko
