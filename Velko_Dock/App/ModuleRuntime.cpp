/*
 * Runs the application's life from construction to quitting: stored settings, the connection to
 * the host application, the tray icon, the login item and update checks. The constructor reads the
 * stored state and wires up the updater; launch() then builds the menu, starts the module and sets
 * up the repeating work. Changes to the icon setting or the connection go through
 * updateStatusItem(), which compares the wanted state with the present one. Notifications may come
 * from other threads, so their handlers move to the main queue before touching members or emitting
 * changed().
 */
#include "Velko_Dock/App/ModuleRuntime.hpp"

#include <QCoreApplication>
#include <QCursor>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>

#include <algorithm>

#include "Velko_Dock/App/MainMenu.hpp"
#include "Velko_Dock/App/ModuleKit.hpp"

namespace velko {

ModuleRuntime::ModuleRuntime(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
    ModuleUpdater::Services updates{
        .defaults = services_.preferences.standard(),
        .mainQueue = services_.mainQueue,
        .operations = services_.updates,
        .product = [this] { return module.product; },
        .bundlePath = services_.bundlePath,
        .runInBackground = services_.runInBackground,
        .terminate = [this] { terminate(); },
    };
    updater_ = std::make_unique<ModuleUpdater>(std::move(updates));
    auto& defaults = services_.preferences.standard();
    // A missing value, or one that is not a boolean, leaves the icon setting at its initial value.
    if (auto stored = defaults.value(showIconKey))
        if (auto b = stored->boolValue()) showIcon_ = *b;
    loginItem_ = services_.loginItem.status();

    // Settings the user changes but that cannot be stored are said in the settings window.
    saveFailure_ = defaults.saveFailure();
    services_.preferences.observeSaveFailures(
        [this, standard = defaults.name()](const std::string& domain, const std::optional<std::string>& failure) {
            // Failures are reported for other preference domains too; only the standard one
            // concerns these settings.
            if (domain != standard) return;
            auto apply = [this, failure] {
                saveFailure_ = failure;
                emit changed();
            };
            // The member and the signal belong to the main thread, so a report from elsewhere is
            // posted there. The failure text is captured by value because the report's own
            // reference may be gone by then.
            if (services_.mainQueue.isMainThread())
                apply();
            else
                services_.mainQueue.post(apply);
        });
}

// The observers and timers hold a pointer to this object, so they are detached before its members
// are destroyed.
ModuleRuntime::~ModuleRuntime() {
    services_.preferences.observeSaveFailures({});
    services_.mainQueue.cancel(watch_);
    services_.mainQueue.cancel(updateTimer_);
    if (modulesObserver_) services_.notifications.removeObserver(modulesObserver_);
}

void ModuleRuntime::launch() {
    // A second call does nothing; otherwise the observer and the update timer would be registered
    // twice.
    if (launched_) return;
    launched_ = true;

    mainMenu_ = velko::mainMenu(QString::fromStdString(module.name()), [this] { terminate(); });
    // Comes before start(), so the module begins with the imported settings already in the
    // standard preferences.
    importHostSettings();
    refreshConnection();
    modulesObserver_ = services_.notifications.addObserver(modulesChangedNotification, [this](const std::string&) {
        if (services_.mainQueue.isMainThread())
            refreshConnection();
        else
            services_.mainQueue.post([this] { refreshConnection(); });
    });
    start();
    updateStatusItem();
    updater_->checkIfDue();
    updateTimer_ = services_.mainQueue.repeatEvery(updateCheckInterval, [this] { updater_->checkIfDue(); });

    const bool loginLaunch = services_.loginItem.launchedAsLoginItem(services_.arguments);
    auto& defaults = services_.preferences.standard();
    // Read before the flag is written on the next line; the other way round, the first start could
    // not be told from later ones.
    const bool launchedBefore = defaults.boolForKey(launchedBeforeKey);
    defaults.setBool(launchedBeforeKey, true);
    const auto& args = services_.arguments;
    const bool fromHost = std::find(args.begin(), args.end(), fromHostArgument) != args.end();
    // The first start shows the settings however it came about. Later ones stay quiet when the
    // login item or the host started the application, and show the settings when neither did.
    if (launchedBefore && (loginLaunch || fromHost)) return;
    showSettings();
}

void ModuleRuntime::importHostSettings() {
    auto& defaults = services_.preferences.standard();
    if (defaults.boolForKey(importedKey)) return;
    // Marked first: the import is tried once, whatever happens next.
    defaults.setBool(importedKey, true);
    platform::PreferenceDomain* host = services_.preferences.domain(std::string(mirat::hostBundleID));
    if (!host) return;
    host->synchronize();
    auto keys = host->keys();
    // No host domain or no readable keys ends the import, and the mark set above keeps it from
    // being tried at the next start.
    if (!keys) return;
    for (const std::string& key : *keys) {
        // Only keys the module claims are copied, and a copied value replaces one already stored
        // under the same key.
        if (!module.ownsKey(key)) continue;
        if (auto value = host->value(key)) defaults.setValue(key, *value);
    }
}

void ModuleRuntime::reopen() { showSettings(); }

void ModuleRuntime::openSettings() { showSettings(); }

// Connected means two things at once: the host's preferences say so, and the host is running. The
// stored claim alone is not enough, since it can outlast the host's process. With a claim of true
// and no host running, the result is not connected.
void ModuleRuntime::refreshConnection() {
    bool claimed = false;
    if (platform::PreferenceDomain* host = services_.preferences.domain(std::string(mirat::hostBundleID))) {
        host->synchronize();
        if (auto value = host->value(module.connectedKey()))
            if (auto b = value->boolValue()) claimed = *b;
    }
    bool running = false;
    for (const auto& app : services_.workspace.runningApplications())
        if (app.bundleIdentifier == std::string(mirat::hostBundleID)) running = true;
    connected_ = claimed && running;
    emit changed();
    updateStatusItem();
    // The watch follows the claim and not the connection, so a host that quits or comes back is
    // noticed at the next tick. An existing watch is kept, because each tick passes through here
    // again.
    if (claimed) {
        if (!watch_)
            watch_ = services_.mainQueue.repeatEvery(connectionWatchInterval, [this] { refreshConnection(); });
    } else {
        stopWatch();
    }
}

void ModuleRuntime::stopWatch() {
    services_.mainQueue.cancel(watch_);
    // Cleared so that a later claim sees no watch and starts a new one.
    watch_ = {};
}

void ModuleRuntime::updateStatusItem() {
    // The module's own icon is wanted only while the setting is on, the host is not connected and
    // no other icon stands in for it.
    const bool want = showIcon_ && !connected_ && !hasOtherIcon();
    if (icon_ && !want) {
        icon_->hide();
        // The icon goes before its menu, because it holds only a pointer to the menu and does not
        // own it.
        icon_.reset();
        iconMenu_.reset();
        return;
    }
    // Already in the wanted state, so repeated calls neither rebuild the icon nor make it flicker.
    if (icon_ || !want) return;
    icon_ = std::make_unique<QSystemTrayIcon>();
    icon_->setObjectName(iconAutosaveName);
    icon_->setIcon(symbolIcon(QString::fromStdString(symbol)));
    icon_->setToolTip(QString::fromStdString(module.name()));
    iconMenu_ = statusMenu();
    icon_->setContextMenu(iconMenu_.get());
    // A status item opens its menu on a click; tray hosts that only report the click get the same.
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(), [this](QSystemTrayIcon::ActivationReason r) {
        // Only a plain click opens the menu here; other kinds of activation are ignored.
        if (r == QSystemTrayIcon::Trigger && iconMenu_) iconMenu_->popup(QCursor::pos());
    });
    icon_->show();
}

std::unique_ptr<QMenu> ModuleRuntime::statusMenu() {
    auto menu = std::make_unique<QMenu>();
    QAction* settings = menu->addAction(localized("Настройки…"));
    QObject::connect(settings, &QAction::triggered, this, [this] { openSettings(); });
    menu->addSeparator();
    QAction* quit = menu->addAction(localized("Выйти из ") + QString::fromStdString(module.name()));
    QObject::connect(quit, &QAction::triggered, this, [this] { terminate(); });
    return menu;
}

void ModuleRuntime::setShowIcon(bool on) {
    // The member changes before the signal, so listeners that read the setting back see the new
    // value.
    showIcon_ = on;
    services_.preferences.standard().setBool(showIconKey, on);
    emit changed();
    updateStatusItem();
}

void ModuleRuntime::setLaunchAtLogin(bool on) {
    auto& item = services_.loginItem;
    if (on) {
        // When registration does not succeed, the system's own login item settings are opened so
        // the user can allow it there.
        if (!item.registerItem()) item.openSystemSettingsLoginItems();
    } else {
        item.unregisterItem();
    }
    // The status is read back instead of being assumed from the switch, so a failed change shows
    // as it really is.
    loginItem_ = item.status();
    emit changed();
}

// The common way out for the main menu, the tray menu and the updater. A supplied handler replaces
// Qt's quit entirely.
void ModuleRuntime::terminate() {
    if (services_.terminate)
        services_.terminate();
    else
        QCoreApplication::quit();
}

}  // namespace velko
