#pragma once
// Keeps the module up to date from its product's release feed: a check once a day while automatic
// checks are on, a check on request, and the installation of an available release, after which the
// application quits and the swap opens the new copy. Observers hear `changed` after every change of
// the published state. Everything runs on the main thread; the blocking self-update work runs in the
// background and its outcome comes back through the main queue.
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "MiratCore/Foundation/SelfUpdate.hpp"
#include "MiratCore/Foundation/AppUpdates.hpp"
#include "Support/Clock.hpp"
#include "platform/CodeSignature.hpp"
#include "platform/Preferences.hpp"

namespace velko {

class ModuleUpdater : public QObject {
    Q_OBJECT
public:
    using Release = mirat::SelfUpdate::Release;
    using Product = mirat::SelfUpdate::Product;

    // The self-update's blocking operations; each throws on failure.
    struct Operations {
        std::function<std::optional<Release>(const Product&, const std::string& version, const std::string& build)> check;
        std::function<std::string(const Release&, const Product&)> prepare;  // gives the prepared copy's path
        std::function<void(const std::string& installedPath, const std::string& preparedPath, std::int32_t pid,
                           bool reopen, const Product&)>
            install;

        // The suite's self-update: the feed read through `fetch`, copies checked with `codeSignature`
        // (which must outlive every installation).
        static Operations selfUpdate(mirat::AppUpdates::Fetch fetch, const platform::CodeSignature& codeSignature);
    };

    struct Services {
        platform::PreferenceDomain& defaults;  // the application's own user defaults
        support::Scheduler& mainQueue;         // and its clock
        Operations operations;
        // The product to check and install: the runtime's module's, read when a check or an
        // installation starts.
        std::function<Product()> product;
        std::string bundlePath;  // where the running copy is installed
        std::string version = {};  // the running copy's; empty: bundleShortVersion()
        std::string build = {};    // empty: bundleBuild()
        std::int32_t pid = 0;      // the running process; 0: this process
        // Runs blocking work off the main thread; empty: a thread of its own per piece of work.
        std::function<void(std::function<void()>)> runInBackground = {};
        // Quits the application after the swap was started; empty: quits Qt's event loop.
        std::function<void()> terminate = {};
    };

    // Keys of the application's defaults, and the day after which a check is due.
    static constexpr const char* autoCheckKey = "autoCheckUpdates";
    static constexpr const char* checkedAtKey = "updatesCheckedAt";
    static constexpr double checkInterval = 86400;

    explicit ModuleUpdater(Services services, QObject* parent = nullptr);
    ~ModuleUpdater() override;

    const std::optional<Release>& available() const { return available_; }
    bool busy() const { return busy_; }
    bool checking() const { return checking_; }
    const std::optional<std::string>& error() const { return error_; }
    bool upToDate() const { return upToDate_; }
    bool autoCheck() const { return auto_; }
    // Stores the choice under "autoCheckUpdates"; starts no check.
    void setAutoCheck(bool on);

    // Checks when automatic checks are on, no installation runs, and more than a day passed since the
    // last check started (a date in the future, or exactly a day, is not due).
    void checkIfDue();
    // Starts a check unless one is under way.
    void check();
    // Installs the available release, only from an applications folder ("/Applications/…" or
    // "~/Applications/…"); the application quits once the swap has started.
    void install();

signals:
    void changed();

private:
    struct Channel;
    static void deliver(const std::shared_ptr<Channel>& channel, std::function<void()> work);
    void background(std::function<void()> work);
    void finishInstall(const std::string& preparedPath, const Product& product);
    void failInstall(const std::string& description);

    Services services_;
    std::shared_ptr<Channel> channel_;
    std::optional<Release> available_;
    bool busy_ = false;
    bool checking_ = false;
    std::optional<std::string> error_;
    bool upToDate_ = false;
    bool auto_ = true;
};

}  // namespace velko
