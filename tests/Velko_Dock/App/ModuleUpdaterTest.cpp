// The module updater: its states against a local HTTPS feed, when a check is due, and where an
// installation may start.
#include <gtest/gtest.h>

#include "MiratCore/Foundation/LocalHttpsServer.hpp"  // first: it sets up the TLS build of the HTTP server

#include <atomic>
#include <future>
#include <thread>

#include "MiratCore/Foundation/SelfUpdate.hpp"
#include "Support/Clock.hpp"
#include "Support/Crypto.hpp"
#include "TestSupport.hpp"
#include "Velko_Dock/App/ModuleUpdater.hpp"
#include "sim/CodeSignatureSim.hpp"
#include "sim/PreferencesSim.hpp"

namespace {

using platform::PlistValue;
using velko::ModuleUpdater;
namespace SelfUpdate = mirat::SelfUpdate;

// Tries the updater at two depths: makeReal() fetches a feed over HTTPS from a server inside the
// test, while other tests replace the operations with lambdas to steer the outcome. Either way an
// action starts at once and its result comes back through the manual queue, so runPending()
// separates the state under way from the final one. The server, the allowed update host and the
// product must be set up before an updater checks. Two tests use a real thread to show what
// happens off the main one.
class Updater : public testsupport::TempHome {
protected:
    // The home folder comes first because the server is given its root, and the product comes last
    // because its feed address is asked from the started server.
    void SetUp() override {
        TempHome::SetUp();
        server = std::make_unique<testsupport::LocalHttpsServer>(root);
        // The handler reads the status and body at each request, so a test can change the feed
        // between two checks.
        server->routes().Get("/apps/dock/version.json", [this](const httplib::Request&, httplib::Response& res) {
            ++feedRequests;
            res.status = feedStatus;
            res.set_content(feedBody, "application/json");
        });
        // The bytes do not fit the checksums the tests announce, so preparing this image fails at
        // that comparison.
        server->routes().Get("/image.dmg", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("not the announced image", "application/octet-stream");
        });
        server->routes().Get("/ready", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
        server->start();
        // Stopping a server whose loop has not started yet never returns: wait until it serves.
        mirat::AppUpdates::fetch(server->url("/ready"));
        // The feed is read only from the allowed host, which therefore has to be the local
        // server's address.
        SelfUpdate::setUpdateHostForTesting("127.0.0.1");
        product = SelfUpdate::Product{"Velko Dock", "com.ombel.VelkoDock", server->url("/apps/dock/version.json"),
                                      std::nullopt};
    }
    // Undoes the set-up in reverse: the host setting outlives a single test if it is not reset,
    // and the server must be gone before its folder.
    void TearDown() override {
        SelfUpdate::setUpdateHostForTesting("");
        server.reset();
        TempHome::TearDown();
    }

    // The installed copy is version 1.0, build 5, and the announcements are measured against it:
    // 1.1 (6) is newer, 1.0 (7) is newer by its build, and 1.0 (5) is not. Background work runs in
    // the caller unless a test replaces it.
    ModuleUpdater::Services services(ModuleUpdater::Operations ops, std::string bundlePath = "/Applications/Velko Dock.app") {
        return ModuleUpdater::Services{
            .defaults = prefs.standard(),
            .mainQueue = queue,
            .operations = std::move(ops),
            .product = [this] { return product; },
            .bundlePath = std::move(bundlePath),
            .version = "1.0",
            .build = "5",
            .pid = 4242,
            .runInBackground = [](std::function<void()> work) { work(); },
            .terminate = [this] { ++terminated; },
        };
    }
    // Uses the real fetch and update steps; only the code signature is simulated.
    std::unique_ptr<ModuleUpdater> makeReal() {
        return std::make_unique<ModuleUpdater>(
            services(ModuleUpdater::Operations::selfUpdate(mirat::AppUpdates::defaultFetch, signature)));
    }
    // The values are put into the JSON text as they are, so they must not contain quotes or
    // backslashes.
    void announce(const std::string& version, const std::string& build, const std::string& sha = std::string(64, 'a')) {
        feedBody = "{\"version\":\"" + version + "\",\"build\":\"" + build + "\",\"url\":\"" + server->url("/image.dmg") +
                   "\",\"sha256\":\"" + sha + "\"}";
    }

    std::unique_ptr<testsupport::LocalHttpsServer> server;
    // Atomic because the handler counts on the server's thread while the test reads on its own.
    std::atomic<int> feedRequests{0};
    int feedStatus = 200;
    std::string feedBody;
    SelfUpdate::Product product;
    platform::SimPreferences prefs;
    platform::SimCodeSignature signature;
    support::ManualScheduler queue;
    int terminated = 0;
};

// Follows one check from idle through checking to a found release, then a second one that clears
// it again.
TEST_F(Updater, ACheckMovesThroughItsStates) {
    auto updater = makeReal();
    int changes = 0;
    QObject::connect(updater.get(), &ModuleUpdater::changed, [&] { ++changes; });
    EXPECT_FALSE(updater->checking());
    EXPECT_FALSE(updater->available());

    announce("1.1", "6");
    // Taken before the check, since the stored date is the moment it began, not when it ended.
    const support::Date started = queue.clock().now();
    updater->check();
    // The outcome comes back through the main queue; until then the check is under way.
    EXPECT_TRUE(updater->checking());
    EXPECT_EQ(prefs.standard().value("updatesCheckedAt"), PlistValue(started));
    updater->check();  // ignored while checking
    queue.runPending();
    // Two calls but one request: the second came while the first was still waiting for its result.
    EXPECT_EQ(feedRequests, 1);
    EXPECT_FALSE(updater->checking());
    ASSERT_TRUE(updater->available());
    EXPECT_EQ(updater->available()->version, "1.1");
    EXPECT_EQ(updater->available()->build, "6");
    EXPECT_FALSE(updater->upToDate());
    EXPECT_FALSE(updater->error());
    // One signal when the check starts and one when its result arrives; the ignored call sends
    // none.
    EXPECT_EQ(changes, 2);

    // Nothing newer any more: no release, up to date.
    announce("1.0", "5");
    // The result replaces the earlier release, so an offer that was withdrawn does not stay.
    updater->check();
    queue.runPending();
    EXPECT_FALSE(updater->available());
    EXPECT_TRUE(updater->upToDate());
}

// An error does not erase a release found before, and the failed attempt still sets the date, so
// automatic checks wait a day after it too.
TEST_F(Updater, AFailedCheckKeepsWhatWasFoundAndStillCounts) {
    auto updater = makeReal();
    announce("2.0", "9");
    updater->check();
    queue.runPending();
    ASSERT_TRUE(updater->available());

    // Moves the clock, so the second date differs from the first and shows that the failed check
    // wrote it.
    queue.advance(3600);
    const support::Date started = queue.clock().now();
    feedStatus = 500;
    updater->check();
    EXPECT_FALSE(updater->error());
    queue.runPending();
    ASSERT_TRUE(updater->error());
    EXPECT_EQ(*updater->error(), "Не удалось проверить обновления: " +
                                     std::string(mirat::URLError(mirat::URLError::Code::badServerResponse).what()));
    EXPECT_TRUE(updater->available());
    EXPECT_FALSE(updater->checking());
    EXPECT_EQ(prefs.standard().value("updatesCheckedAt"), PlistValue(started));

    // A feed from another host is not read; the error says the response could not be read.
    feedStatus = 200;
    // The server still answers normally; only the allowed host no longer matches the feed's
    // address.
    SelfUpdate::setUpdateHostForTesting("updates.example");
    updater->check();
    EXPECT_FALSE(updater->error());  // cleared when the check starts
    queue.runPending();
    ASSERT_TRUE(updater->error());
    EXPECT_EQ(*updater->error(), "Не удалось проверить обновления: " +
                                     std::string(mirat::URLError(mirat::URLError::Code::cannotParseResponse).what()));
}

// The last check is given either as seconds before now or as a raw value, which allows types other
// than a date. With neither, no check was ever stored.
struct DueCase {
    const char* name;
    bool autoCheck;
    std::optional<PlistValue> checkedAt;  // relative seconds are turned into dates below
    std::optional<double> secondsAgo;
    bool due;
};

class CheckIfDue : public ::testing::TestWithParam<DueCase> {};

// Needs no server: the operation only counts, and the stored values alone decide whether it is
// called.
TEST_P(CheckIfDue, ChecksOnlyWhenMoreThanADayPassed) {
    const DueCase& c = GetParam();
    platform::SimPreferences prefs;
    support::ManualScheduler queue;
    int checks = 0;
    ModuleUpdater::Operations ops;
    ops.check = [&](const auto&, const auto&, const auto&) {
        ++checks;
        return std::optional<SelfUpdate::Release>{};
    };
    prefs.standard().setBool("autoCheckUpdates", c.autoCheck);
    // Subtracting a negative number gives a date ahead of the clock, which is how the future case
    // is made.
    if (c.secondsAgo) prefs.standard().setValue("updatesCheckedAt", PlistValue(queue.clock().now() - *c.secondsAgo));
    if (c.checkedAt) prefs.standard().setValue("updatesCheckedAt", *c.checkedAt);
    ModuleUpdater updater({.defaults = prefs.standard(),
                           .mainQueue = queue,
                           .operations = ops,
                           .product = [] { return SelfUpdate::Product{}; },
                           .bundlePath = "",
                           .runInBackground = [](std::function<void()> w) { w(); }});
    updater.checkIfDue();
    queue.runPending();
    EXPECT_EQ(checks, c.due ? 1 : 0);
}

// The limit is strict: 86400 s is not due and 86401 s is. A future date gives a negative age, so
// it is not due. A text or a number is no date and counts as never checked.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckIfDue,
    ::testing::Values(DueCase{"NeverChecked", true, std::nullopt, std::nullopt, true},
                      DueCase{"NeverCheckedButOff", false, std::nullopt, std::nullopt, false},
                      DueCase{"ExactlyADayAgo", true, std::nullopt, 86400.0, false},
                      DueCase{"ADayAndASecondAgo", true, std::nullopt, 86401.0, true},
                      DueCase{"ADayAndASecondAgoButOff", false, std::nullopt, 86401.0, false},
                      DueCase{"AnHourAgo", true, std::nullopt, 3600.0, false},
                      DueCase{"InTheFuture", true, std::nullopt, -100000.0, false},
                      DueCase{"NotADate", true, PlistValue("2020-01-01T00:00:00Z"), std::nullopt, true},
                      DueCase{"ANumber", true, PlistValue(0.0), std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The text "NO" is not read as a refusal; only a stored boolean false turns the checks off.
TEST_F(Updater, AutomaticChecksAreOnUnlessABooleanSaysOtherwise) {
    EXPECT_TRUE(makeReal()->autoCheck());
    prefs.standard().setString("autoCheckUpdates", "NO");
    EXPECT_TRUE(makeReal()->autoCheck());
    prefs.standard().setBool("autoCheckUpdates", false);
    auto updater = makeReal();
    EXPECT_FALSE(updater->autoCheck());
    updater->setAutoCheck(true);
    EXPECT_EQ(prefs.standard().value("autoCheckUpdates"), PlistValue(true));
    EXPECT_EQ(feedRequests, 0);  // choosing starts no check
}

// An automatic check stays away from a running installation, but one the user asks for is still
// accepted.
TEST_F(Updater, NoDueCheckWhileAnInstallationRuns) {
    ModuleUpdater::Operations ops;
    int checks = 0;
    ops.check = [&](const auto&, const auto&, const auto&) {
        ++checks;
        return std::optional<SelfUpdate::Release>(SelfUpdate::Release{"2.0", "9", "u", std::string(64, 'a')});
    };
    auto svc = services(ops);
    // Once held, background work never comes back: the installation stays under way.
    bool hold = false;
    // Reads hold through a reference, so the first check runs normally and later work is dropped
    // once the flag is set.
    svc.runInBackground = [&](std::function<void()> work) {
        if (!hold) work();
    };
    ModuleUpdater updater(std::move(svc));
    updater.check();
    queue.runPending();
    ASSERT_TRUE(updater.available());
    hold = true;
    updater.install();
    EXPECT_TRUE(updater.busy());
    // Two days make a check due by date, so only the running installation keeps checkIfDue() from
    // starting one.
    queue.advance(2 * 86400);
    updater.checkIfDue();
    EXPECT_FALSE(updater.checking());
    // The button still checks.
    updater.check();
    EXPECT_TRUE(updater.checking());
    // The second check is under way but its work was held back, so the operation ran only the
    // first time.
    EXPECT_EQ(checks, 1);
}

// The "~" is needed because the table is built before any test has its temporary home folder.
struct PathCase {
    const char* name;
    std::string path;  // "~" stands for the home folder
    bool allowed;
};

class InstallFrom : public Updater, public ::testing::WithParamInterface<PathCase> {};

// The folder is judged when install() is called. A refusal sets the error at once and keeps the
// release; an allowed path goes on to prepare, install and terminate.
TEST_P(InstallFrom, OnlyAnApplicationsFolderMayBeUpdated) {
    const PathCase& c = GetParam();
    std::string path = c.path;
    if (path.starts_with("~")) path = home + path.substr(1);

    // Records every argument of the install operation, so the test can see what was passed on from
    // the services and from the preparation.
    struct Installed {
        std::string installed, prepared;
        std::int32_t pid;
        bool reopen;
        std::string product;
    };
    std::vector<Installed> installs;
    std::vector<std::string> prepared;
    ModuleUpdater::Operations ops;
    ops.check = [](const auto&, const auto&, const auto&) {
        return std::optional<SelfUpdate::Release>(SelfUpdate::Release{"2.0", "9", "u", std::string(64, 'a')});
    };
    ops.prepare = [&](const SelfUpdate::Release& r, const SelfUpdate::Product& p) {
        prepared.push_back(r.version + " " + p.name);
        return std::string("/work/new/Velko Dock.app");
    };
    ops.install = [&](const std::string& i, const std::string& p, std::int32_t pid, bool reopen,
                      const SelfUpdate::Product& product) { installs.push_back({i, p, pid, reopen, product.name}); };
    ModuleUpdater updater(services(ops, path));
    updater.check();
    queue.runPending();
    // install() does nothing without a release, so the folder rule is only reached after this.
    ASSERT_TRUE(updater.available());

    updater.install();
    if (c.allowed) {
        EXPECT_TRUE(updater.busy());
        queue.runPending();
        EXPECT_EQ(prepared, std::vector<std::string>{"2.0 Velko Dock"});
        ASSERT_EQ(installs.size(), 1u);
        // The running bundle's own path is the one to be replaced.
        EXPECT_EQ(installs[0].installed, path);
        EXPECT_EQ(installs[0].prepared, "/work/new/Velko Dock.app");
        // The process id comes from the services; together with the reopen flag it is passed on
        // for the swap that follows quitting.
        EXPECT_EQ(installs[0].pid, 4242);
        EXPECT_TRUE(installs[0].reopen);
        EXPECT_EQ(installs[0].product, "Velko Dock");
        EXPECT_EQ(terminated, 1);
        // Success does not clear the busy state, which is what keeps the second install() below
        // from doing anything.
        EXPECT_TRUE(updater.busy());  // until the process ends
        EXPECT_FALSE(updater.error());
        updater.install();  // ignored while busy
        queue.runPending();
        EXPECT_EQ(installs.size(), 1u);
    } else {
        EXPECT_FALSE(updater.busy());
        ASSERT_TRUE(updater.error());
        EXPECT_EQ(*updater.error(),
                  "Эта копия запущена не из папки «Программы»: обновить можно только установленную.");
        // Shows that the refusal left no work behind: even after running the queue nothing was
        // prepared.
        queue.runPending();
        EXPECT_TRUE(prepared.empty());
        EXPECT_EQ(terminated, 0);
        EXPECT_TRUE(updater.available());
    }
}

// Whole folder names are compared, so /ApplicationsOld and ~/Applications2 are refused although
// they begin alike, and a relative path is refused too. Subfolders are accepted.
INSTANTIATE_TEST_SUITE_P(
    Paths, InstallFrom,
    ::testing::Values(PathCase{"Applications", "/Applications/Velko Dock.app", true},
                      PathCase{"HomeApplicationsSubfolder", "~/Applications/Tools/Velko Dock.app", true},
                      PathCase{"DiskImage", "/Volumes/Velko Dock/Velko Dock.app", false},
                      PathCase{"Downloads", "~/Downloads/Velko Dock.app", false},
                      PathCase{"SimilarFolder", "/ApplicationsOld/Velko Dock.app", false},
                      PathCase{"HomeSimilarFolder", "~/Applications2/Velko Dock.app", false},
                      PathCase{"RelativePath", "Applications/Velko Dock.app", false}),
    [](const auto& info) { return std::string(info.param.name); });

// No check has found anything, so this is neither a start nor an error.
TEST_F(Updater, InstallingWithoutAReleaseDoesNothing) {
    auto updater = makeReal();
    updater->install();
    EXPECT_FALSE(updater->busy());
    EXPECT_FALSE(updater->error());
}

// A failed preparation ends the busy state but keeps the release, so the button can offer the
// installation again.
TEST_F(Updater, APreparationThatFailsLetsTheUserTryAgain) {
    auto updater = makeReal();
    announce("1.1", "6", std::string(64, 'b'));  // not the served image's checksum
    updater->check();
    queue.runPending();
    ASSERT_TRUE(updater->available());

    updater->install();
    // The preparation has already failed in the calling thread, but the updater learns of it only
    // when the queue runs.
    EXPECT_TRUE(updater->busy());
    queue.runPending();
    EXPECT_FALSE(updater->busy());
    ASSERT_TRUE(updater->error());
    EXPECT_EQ(*updater->error(), "Обновление не установлено: SHA-256 does not match version.json");
    EXPECT_TRUE(updater->available());
    EXPECT_EQ(terminated, 0);
}

// The preparation succeeds and the failure comes one step later. The program must then keep
// running, because nothing will replace and reopen it.
TEST_F(Updater, AnInstallThatCannotStartIsReported) {
    ModuleUpdater::Operations ops;
    ops.check = [](const auto&, const auto&, const auto&) {
        return std::optional<SelfUpdate::Release>(SelfUpdate::Release{"2.0", "9", "u", std::string(64, 'a')});
    };
    ops.prepare = [](const auto&, const auto&) { return std::string("/prepared"); };
    ops.install = [](const auto&, const auto&, auto, auto, const auto&) {
        throw SelfUpdate::Failure("/Applications is not writable");
    };
    ModuleUpdater updater(services(ops));
    updater.check();
    queue.runPending();
    updater.install();
    queue.runPending();
    EXPECT_FALSE(updater.busy());
    EXPECT_EQ(updater.error(), std::optional<std::string>("Обновление не установлено: /Applications is not writable"));
    EXPECT_EQ(terminated, 0);
}

// The updater is destroyed while its check waits on another thread. Finishing that work must
// neither touch the destroyed object nor leave a result to be delivered.
TEST_F(Updater, WorkThatEndsAfterTheUpdaterIsGoneIsDropped) {
    std::promise<void> release;
    // Shared because the operation is stored in a std::function, which needs a copyable callable,
    // and a plain future can only be moved.
    auto released = release.get_future().share();
    ModuleUpdater::Operations ops;
    ops.check = [released](const auto&, const auto&, const auto&) {
        released.wait();
        return std::optional<SelfUpdate::Release>{};
    };
    std::thread worker;
    auto svc = services(ops);
    svc.runInBackground = [&](std::function<void()> work) { worker = std::thread(std::move(work)); };
    auto updater = std::make_unique<ModuleUpdater>(std::move(svc));
    updater->check();
    // The promise is still unfulfilled, so the check cannot have ended before the updater is gone.
    updater.reset();
    release.set_value();
    // Joining first makes sure that the work has ended before the queue is counted.
    worker.join();
    EXPECT_EQ(queue.runPending(), 0u);
}

// With a real worker, the result has to cross to the main queue before the updater's state may
// change.
TEST_F(Updater, ACheckOnAnotherThreadReportsOnTheMainQueue) {
    auto svc = services(ModuleUpdater::Operations::selfUpdate(mirat::AppUpdates::defaultFetch, signature));
    std::thread worker;
    svc.runInBackground = [&](std::function<void()> work) { worker = std::thread(std::move(work)); };
    ModuleUpdater updater(std::move(svc));
    announce("1.0", "7");
    updater.check();
    // After the join the fetch is over and its result is waiting, so the state read next does not
    // depend on timing.
    worker.join();
    EXPECT_TRUE(updater.checking());  // nothing changes off the main thread
    // Exactly one task carries the whole outcome, both the release and the end of checking.
    EXPECT_EQ(queue.runPending(), 1u);
    EXPECT_FALSE(updater.checking());
    ASSERT_TRUE(updater.available());
    // The version equals the installed 1.0, so build 7 against 5 alone makes it an update.
    EXPECT_EQ(updater.available()->build, "7");
}

}  // namespace
