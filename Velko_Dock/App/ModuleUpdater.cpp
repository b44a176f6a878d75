/*
 * Runs the blocking check and preparation in the background, and changes the published state only
 * on the main queue. check() and install() each set their flag first, which refuses a second run,
 * then copy what the work needs, start it through background() and get the outcome back through
 * deliver(). A successful preparation goes on to finishInstall(), which starts the swap and quits;
 * failures are caught as exceptions and end as text in `error_`. The shared channel outlives the
 * updater for as long as some work still holds it.
 */
#include "Velko_Dock/App/ModuleUpdater.hpp"

#include <unistd.h>

#include <QCoreApplication>

#include <limits>
#include <mutex>
#include <thread>

#include "Support/Paths.hpp"
#include "Velko_Dock/App/MainMenu.hpp"
#include "Velko_Dock/App/ModuleKit.hpp"

namespace velko {

// The way back from background work to the main queue. The updater cuts it when it goes, so work that
// finishes later neither reaches a scheduler that may be gone nor touches the updater.
struct ModuleUpdater::Channel {
    // Guards `queue`, which the destructor clears on one thread while deliver() may be reading it
    // on another.
    std::mutex mutex;
    // Null means that the updater is gone and outcomes are to be dropped.
    support::Scheduler* queue = nullptr;
};

namespace {

// Rethrows the stored exception to get at its message. An exception_ptr is what carries a failure
// from the background thread to the main queue; anything not derived from std::exception has no
// message to offer.
std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string withDescription(const char* text, const std::string& description) {
    return (localized(text) + QString::fromStdString(description)).toStdString();
}

}  // namespace

ModuleUpdater::Operations ModuleUpdater::Operations::selfUpdate(mirat::AppUpdates::Fetch fetch,
                                                                const platform::CodeSignature& codeSignature) {
    Operations ops;
    ops.check = [fetch = std::move(fetch)](const Product& product, const std::string& version, const std::string& build) {
        return mirat::SelfUpdate::check(product, version, build, fetch);
    };
    ops.prepare = [&codeSignature](const Release& release, const Product& product) {
        // The empty callback discards the step reports; observers see an installation only as
        // `busy`.
        return mirat::SelfUpdate::prepare(release, product, [](mirat::SelfUpdate::Step) {}, codeSignature);
    };
    ops.install = [](const std::string& installedPath, const std::string& preparedPath, std::int32_t pid, bool reopen,
                     const Product& product) {
        mirat::SelfUpdate::install(installedPath, preparedPath, pid, reopen, product);
    };
    return ops;
}

ModuleUpdater::ModuleUpdater(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)), channel_(std::make_shared<Channel>()) {
    channel_->queue = &services_.mainQueue;
    if (services_.version.empty()) services_.version = bundleShortVersion();
    if (services_.build.empty()) services_.build = bundleBuild();
    if (services_.pid == 0) services_.pid = static_cast<std::int32_t>(::getpid());
    // A missing value, or one that is not a boolean, leaves automatic checks on.
    if (auto stored = services_.defaults.value(autoCheckKey))
        if (auto b = stored->boolValue()) auto_ = *b;
}

ModuleUpdater::~ModuleUpdater() {
    // Waits for a deliver() that is just posting. Work posted before this point finds the null
    // queue when its turn comes and does nothing.
    std::lock_guard lock(channel_->mutex);
    channel_->queue = nullptr;
}

void ModuleUpdater::setAutoCheck(bool on) {
    auto_ = on;
    services_.defaults.setBool(autoCheckKey, on);
    emit changed();
}

void ModuleUpdater::deliver(const std::shared_ptr<Channel>& channel, std::function<void()> work) {
    // Called from the background, where the updater may be gone: only the channel is touched here, and
    // the work runs on the main queue only while the updater lives.
    std::lock_guard lock(channel->mutex);
    // The lock is held across the test and the post, so the updater cannot cut the channel between
    // them.
    if (!channel->queue) return;
    channel->queue->post([channel, work = std::move(work)] {
        {
            // Tested again because the updater may have gone between posting and running. The lock
            // is released before `work` runs: the mutex is not recursive, and a listener to
            // `changed` may start another check that leads back to deliver().
            std::lock_guard inner(channel->mutex);
            if (!channel->queue) return;
        }
        work();
    });
}

void ModuleUpdater::background(std::function<void()> work) {
    if (services_.runInBackground)
        services_.runInBackground(std::move(work));
    else
        std::thread(std::move(work)).detach();
}

void ModuleUpdater::checkIfDue() {
    if (!auto_ || busy_) return;
    // Never checked, or not a date: the distant past.
    support::Date last{-std::numeric_limits<double>::max() / 2};
    if (auto stored = services_.defaults.value(checkedAtKey))
        if (auto date = stored->get<support::Date>()) last = *date;
    // With a last check at 1000, a time of 87400 gives exactly 86400 and is not due, while 87401
    // is. Without a stored date the difference is huge but still finite, because the starting
    // value is only half the largest double.
    if (services_.mainQueue.clock().now() - last > checkInterval) check();
}

void ModuleUpdater::check() {
    if (checking_) return;
    checking_ = true;
    error_.reset();
    // Recorded before the outcome is known, so a failed check also waits a day.
    services_.defaults.setValue(checkedAtKey, platform::PlistValue(services_.mainQueue.clock().now()));
    emit changed();

    // The product is asked for here, on the main thread, and copied into the work along with the
    // operation, version and build. The background part therefore reads no member; `this` is
    // merely passed on to the delivered lambda.
    const Product product = services_.product();
    background([this, channel = channel_, op = services_.operations.check, product, version = services_.version,
                build = services_.build] {
        std::optional<Release> release;
        std::exception_ptr failure;
        try {
            release = op(product, version, build);
        } catch (...) {
            failure = std::current_exception();
        }
        // A failure sets only the error, so an already known release or an earlier "up to date"
        // survives it. A success replaces both: no release clears `available_` and sets
        // `upToDate_`.
        deliver(channel, [this, release, failure] {
            if (failure) {
                error_ = withDescription("Не удалось проверить обновления: ", describe(failure));
            } else {
                available_ = release;
                upToDate_ = !release.has_value();
            }
            checking_ = false;
            emit changed();
        });
    });
}

void ModuleUpdater::install() {
    if (!available_ || busy_) return;
    const std::string& path = services_.bundlePath;
    const std::string homeApplications = support::paths::homeFolder() + "/Applications/";
    // The trailing slashes make these folder prefixes: "/Applications/X.app" passes,
    // "/ApplicationsOld/X.app" does not. The refusal comes before `busy_` is set, so there is
    // nothing to undo.
    if (!path.starts_with("/Applications/") && !path.starts_with(homeApplications)) {
        error_ = localized("Эта копия запущена не из папки «Программы»: обновить можно только установленную.").toStdString();
        emit changed();
        return;
    }
    busy_ = true;
    error_.reset();
    emit changed();

    const Product product = services_.product();
    // The release is copied, since a check finishing in the meantime may replace `available_`.
    background([this, channel = channel_, op = services_.operations.prepare, release = *available_, product] {
        std::string prepared;
        std::exception_ptr failure;
        try {
            prepared = op(release, product);
        } catch (...) {
            failure = std::current_exception();
        }
        deliver(channel, [this, prepared, product, failure] {
            if (failure)
                failInstall(describe(failure));
            else
                finishInstall(prepared, product);
        });
    });
}

// Runs on the main queue once the copy is prepared. If starting the swap throws, the early return
// skips quitting and the present copy keeps running.
void ModuleUpdater::finishInstall(const std::string& preparedPath, const Product& product) {
    try {
        services_.operations.install(services_.bundlePath, preparedPath, services_.pid, true, product);
    } catch (...) {
        failInstall(describe(std::current_exception()));
        return;
    }
    // busy stays true until the process ends.
    if (services_.terminate)
        services_.terminate();
    else
        QCoreApplication::quit();
}

// `available_` is left alone, so clearing `busy_` lets the user try the same release again.
void ModuleUpdater::failInstall(const std::string& description) {
    error_ = withDescription("Обновление не установлено: ", description);
    busy_ = false;
    emit changed();
}

}  // namespace velko
