/*
 * Tests a complete update check: applications are sorted by source, asked about at most four at a
 * time, and gathered with the host application into one sorted Report. One test runs the sources
 * together, with a local HTTPS server for feeds and lookups and a fake request function for App
 * Store Connect. The others pass in small Fetch functions that record, block or return fixed text.
 * Store hosts and the ICU default locale are shared state, changed through guards that undo the
 * change at the end of their scope.
 */
#include "MiratCore/Foundation/LocalHttpsServer.hpp"  // first: it sets up the TLS build of the HTTP server

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MiratCore/Foundation/BundleFixtures.hpp"
#include "MiratCore/Foundation/SelfUpdate.hpp"
#include "MiratCore/Foundation/URLError.hpp"
#include "MiratCore/Updates/CheckRun.hpp"
#include "TestSupport.hpp"

namespace AppUpdates = mirat::AppUpdates;
namespace SelfUpdate = mirat::SelfUpdate;
using AppUpdates::Report;
using AppUpdates::Source;
using AppUpdates::Update;
using mirat::Uninstall::App;
using nlohmann::json;

namespace checkruntest {
namespace {

const AppUpdates::SystemVersion sonoma{14, 7, 0};
// The address under which the check asks for the host's own release; the tests use it to recognise
// or redirect that request.
const std::string hostFeed = SelfUpdate::Product::host().feed;

// Only describes an application, with its path made from folder and name. Nothing is written to
// disk, so each test adds the bundle files that decide the source.
App app(const std::string& folder, const std::string& name, std::optional<std::string> bundleID,
        std::optional<std::string> version) {
    App a;
    a.name = name;
    a.path = folder + "/" + name + ".app";
    a.bundleID = std::move(bundleID);
    a.version = std::move(version);
    return a;
}

// Produces a feed the self-update accepts: the download is on the update host and the digest has
// the 64 hex digits of a SHA-256.
std::string release(const std::string& version, const std::string& build) {
    return json{{"version", version},
                {"build", build},
                {"url", "https://" + SelfUpdate::updateHost() + "/apps/mirat/Velko.dmg"},
                {"sha256", std::string(64, 'a')}}
        .dump();
}

// Returns at once, so any pause the check asks for takes no time in a test.
AppUpdates::Wait noWait = [](std::chrono::seconds) { return true; };

std::vector<std::string> names(const std::vector<Update>& updates) {
    std::vector<std::string> out;
    for (const auto& u : updates) out.push_back(u.name);
    return out;
}

// One host serves both as lookup and as page host. As the setting is shared, two of these must not
// be alive at once.
struct StoreHosts {
    explicit StoreHosts(const std::string& host) { AppUpdates::setStoreHostsForTesting(host, host); }
    ~StoreHosts() { AppUpdates::setStoreHostsForTesting("", ""); }
};

// Switches ICU's default locale, which applies to the whole process, for one scope.
struct DefaultLocale {
    // The old locale is copied in the initializer, before the body replaces it, so the destructor
    // has the right one to restore.
    explicit DefaultLocale(const char* name) : saved(icu::Locale::getDefault()) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(name), status);
    }
    ~DefaultLocale() {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(saved, status);
    }
    icu::Locale saved;
};

}  // namespace

TEST(CheckRun, OneApplicationPerSourceAndTheHost) {
    testsupport::TempDir dir;
    testsupport::LocalHttpsServer server{dir.path()};
    // Build 121 against the host's 120 below, with the version unchanged at 1.0. The expected
    // release is parsed from this same text.
    std::string hostAnswer = release("1.0", "121");
    server.routes().Get("/lookup", [](const httplib::Request& req, httplib::Response& res) {
        // Just the Store application is known to this lookup; another bundle id gets an empty
        // result list.
        if (req.get_param_value("bundleId") == "com.example.store")
            res.set_content(R"({"results":[{"version":"3.0","trackViewUrl":"https://apps.example/store"}]})", "application/json");
        else
            res.set_content(R"({"results":[]})", "application/json");
    });
    server.routes().Get("/appcast.xml", [](const httplib::Request&, httplib::Response& res) {
        // The build stands only in the enclosure: 120, one above the 119 written into Mapper's
        // bundle.
        res.set_content(R"(<rss><channel><item><sparkle:releaseNotesLink>https://example.com/notes</sparkle:releaseNotesLink>)"
                        R"(<enclosure sparkle:version="120" sparkle:shortVersionString="2.1"/></item></channel></rss>)",
                        "application/xml");
    });
    server.routes().Get("/apps/mirat/version.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(hostAnswer, "application/json");
    });
    server.start();
    // The port is whatever follows the last colon of the server's address. It is joined to the
    // loopback host because the setter takes no scheme.
    StoreHosts hosts("127.0.0.1:" + server.url("").substr(server.url("").rfind(':') + 1));

    const std::string apps = dir.path() + "/Applications";
    App store = app(apps, "Store", "com.example.store", "2.0");
    // A receipt without the text "ProductionSandbox" marks an App Store installation.
    testsupport::writeText(store.path + "/Contents/_MASReceipt/receipt", "receipt");
    App mapper = app(apps, "Mapper", "com.example.mapper", "2.0");
    // The feed address in the bundle makes this a Sparkle application, and its build 119 is what
    // the feed's build is compared with.
    testsupport::writeBundle(mapper.path, {{"CFBundleVersion", "119"}, {"SUFeedURL", server.url("/appcast.xml")}});
    App tester = app(apps, "Tester", "com.example.tester", "2.0");
    testsupport::writeBundle(tester.path, {{"CFBundleVersion", "41"}});
    // The sandbox text makes this a TestFlight installation. It is surrounded by other characters
    // because it has to be found anywhere in the receipt.
    testsupport::writeText(tester.path + "/Contents/_MASReceipt/receipt", "..ProductionSandbox..");
    // Also a TestFlight receipt, but the fake answers below list no such application, so nothing
    // can be compared. Its name is "beta", which is what the report shows.
    App unlisted = app(apps, "beta", "com.example.unlisted", "1.0");
    testsupport::writeText(unlisted.path + "/Contents/_MASReceipt/receipt", "ProductionSandbox");
    // Neither receipt nor feed, so there is no source to ask and it is counted as not checked.
    App bare = app(apps, "Bare", "com.example.bare", "1.0");
    testsupport::writeBundle(bare.path, {{"CFBundleVersion", "1"}});

    // App Store Connect answers from a fake request: only the tester is listed, with beta 2.0 (42).
    std::atomic<int> apiRequests{0};
    mirat::TestFlight::Client client{"TOKEN", [&](const support::http::Request& r) -> std::string {
                                         ++apiRequests;
                                         // The first request finds the application's id by its
                                         // bundle id. An empty data list means it is not listed,
                                         // and the builds are then not asked for.
                                         if (r.url.find("/v1/apps?") != std::string::npos) {
                                             if (r.url.find("com.example.tester") == std::string::npos) return R"({"data":[]})";
                                             return R"({"data":[{"id":"77","attributes":{"bundleId":"com.example.tester"}}]})";
                                         }
                                         // The build holds just the number 42. Its marketing
                                         // version 2.0 and its testing state are separate records
                                         // under "included", found by matching type and id: p1 for
                                         // the version and d1 for the state.
                                         json answer = {
                                             {"data", json::array({{{"type", "builds"}, {"id", "b1"}, {"attributes", {{"version", "42"}}},
                                                                    {"relationships",
                                                                     {{"preReleaseVersion", {{"data", {{"type", "preReleaseVersions"}, {"id", "p1"}}}}},
                                                                      {"buildBetaDetail", {{"data", {{"type", "buildBetaDetails"}, {"id", "d1"}}}}}}}}})},
                                             {"included", json::array({{{"type", "preReleaseVersions"}, {"id", "p1"}, {"attributes", {{"version", "2.0"}}}},
                                                                       {{"type", "buildBetaDetails"}, {"id", "d1"},
                                                                        {"attributes", {{"externalBuildState", "IN_BETA_TESTING"}}}}})}};
                                         return answer.dump();
                                     }};
    // Captured by reference, so changing it later sends the same fetch to a missing page.
    std::string hostPath = "/apps/mirat/version.json";
    AppUpdates::Fetch fetch = [&](const std::string& url) {
        // Only the host's address is redirected. The other addresses already lead to the local
        // server, so they pass through the real fetch unchanged.
        return AppUpdates::fetch(url == hostFeed ? server.url(hostPath) : url);
    };
    const AppUpdates::Host host{"1.0", "120", "/opt/Velko Quenda.app"};

    Report report = AppUpdates::check({store, mapper, tester, unlisted, bare}, host, "us", sonoma, client, fetch, noWait);
    // The expected order is by name, not by the order passed in. Tester's two versions are both
    // 2.0, so the texts carry the builds 41 and 42 to tell them apart. The host is listed with 1.0
    // on both sides because build 121 is newer than 120.
    const std::vector<Update> expected = {
        {"Mapper", mapper.path, "2.0", "2.1", Source::sparkle, "https://example.com/notes", std::nullopt},
        {"Store", store.path, "2.0", "3.0", Source::appStore, "https://apps.example/store", std::nullopt},
        {"Tester", tester.path, "2.0 (41)", "2.0 (42)", Source::testFlight, mirat::TestFlight::betaLink("77"), std::nullopt},
        {"Velko Quenda", "/opt/Velko Quenda.app", "1.0", "1.0", Source::velko, std::string(AppUpdates::homepage),
         SelfUpdate::parseRelease(hostAnswer)},
    };
    EXPECT_EQ(report.updates, expected);
    EXPECT_EQ(report.checked, 4);  // four candidates, one unchecked, and the host
    // This one is Bare. The unlisted beta appears in neither count: five applications and the host
    // make six, split into four checked, one not checked and one named in testFlight.
    EXPECT_EQ(report.notChecked, 1);
    EXPECT_TRUE(report.failed.empty());
    EXPECT_TRUE(report.tooNew.empty());
    EXPECT_EQ(report.testFlight, std::vector<std::string>{"beta"});
    EXPECT_EQ(apiRequests, 3);  // tester: app and builds; unlisted: app only

    // The host's feed out of reach: named as failed and still counted.
    hostPath = "/missing";
    report = AppUpdates::check({bare}, host, "us", sonoma, std::nullopt, fetch, noWait);
    EXPECT_TRUE(report.updates.empty());
    EXPECT_EQ(report.failed, std::vector<std::string>{"Velko Quenda"});
    EXPECT_EQ(report.checked, 1);
    EXPECT_EQ(report.notChecked, 1);
}

TEST(CheckRun, HostComparesBuildBeforeVersion) {
    struct Case {
        std::string build, version, feedBuild, feedVersion;
        bool update;
    };
    // Either number being newer is enough. Build 120 to 121 is an update even though the version
    // goes from 2.0 to 1.0, and version 1.0 to 1.1 is one even though the build goes from 122 to
    // 121. Equal or older on both sides is none.
    const std::vector<Case> cases = {
        {"120", "1.0", "121", "1.0", true},
        {"120", "1.0", "120", "1.1", true},
        {"120", "2.0", "121", "1.0", true},
        {"121", "1.0", "121", "1.0", false},
        {"122", "1.0", "121", "1.1", true},
        {"121", "1.1", "120", "1.0", false},
    };
    for (const auto& c : cases) {
        AppUpdates::Fetch fetch = [&](const std::string& url) {
            EXPECT_EQ(url, hostFeed);
            return release(c.feedVersion, c.feedBuild);
        };
        // With no applications in the list, the single checked entry is the host.
        Report r = AppUpdates::check({}, AppUpdates::Host{c.version, c.build, "/opt/V.app"}, "us", sonoma, std::nullopt, fetch, noWait);
        EXPECT_EQ(r.updates.size(), c.update ? 1u : 0u) << c.build << " " << c.version;
        EXPECT_EQ(r.checked, 1);
        EXPECT_TRUE(r.failed.empty());
    }
    // The report's date is read after the per-app checks and before the host's feed.
    const support::Date when = support::Date::now();
    bool dated = false;
    AppUpdates::Fetch afterDate = [&](const std::string&) {
        // Fails if the host's feed is fetched before the clock function below has run.
        EXPECT_TRUE(dated);
        return release("1.0", "1");
    };
    // The last argument replaces the clock, so the test sees when the date is taken and can
    // compare it exactly.
    Report datedReport = AppUpdates::check({}, AppUpdates::Host{"1.0", "1", "/opt/V.app"}, "us", sonoma, std::nullopt,
                                           afterDate, noWait, [&] {
                                               dated = true;
                                               return when;
                                           });
    EXPECT_EQ(datedReport.date, when);
    // A feed the self-update rejects fails the host like an unreachable one.
    AppUpdates::Fetch bad = [](const std::string&) { return std::string(R"({"version":"9.0","build":"999"})"); };
    Report r = AppUpdates::check({}, AppUpdates::Host{"1.0", "1", "/opt/V.app"}, "us", sonoma, std::nullopt, bad, noWait);
    EXPECT_EQ(r.failed, std::vector<std::string>{"Velko Quenda"});
}

TEST(CheckRun, NothingToCheck) {
    int calls = 0;
    AppUpdates::Fetch fetch = [&](const std::string&) -> std::string {
        ++calls;
        return "";
    };
    // Neither applications nor a host: the counts stay at zero and nothing is fetched, yet the
    // testFlight list is present and empty, because a run always sets it.
    Report r = AppUpdates::check({}, std::nullopt, "us", sonoma, std::nullopt, fetch, noWait);
    EXPECT_EQ(r.checked, 0);
    EXPECT_EQ(r.notChecked, 0);
    EXPECT_TRUE(r.updates.empty() && r.failed.empty() && r.tooNew.empty());
    ASSERT_TRUE(r.testFlight);
    EXPECT_TRUE(r.testFlight->empty());
    EXPECT_EQ(calls, 0);
}

TEST(CheckRun, AtMostFourChecksAtOnceStartedInListOrder) {
    testsupport::TempDir dir;
    std::vector<App> apps;
    for (int i = 0; i < 10; ++i) {
        App a = app(dir.path(), "App" + std::to_string(i), "com.example." + std::to_string(i), "1.0");
        // Every application gets its own feed address ending in its list position, so the recorded
        // addresses show the order in which checks start.
        testsupport::writeBundle(a.path, {{"CFBundleVersion", "1"}, {"SUFeedURL", "https://feeds.example/" + std::to_string(i)}});
        apps.push_back(a);
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> started;
    // All three are guarded by the mutex. The value released counts permits: the test adds them
    // and each blocked fetch uses up one.
    int inFlight = 0, most = 0, released = 0;
    AppUpdates::Fetch fetch = [&](const std::string& url) -> std::string {
        std::unique_lock lock(mutex);
        started.push_back(url);
        most = std::max(most, ++inFlight);
        // One condition variable serves both the test and the blocked fetches, so notify_all is
        // needed; waking a single thread could pick one whose condition is still false.
        changed.notify_all();
        // Waiting gives up the mutex, which lets further fetches enter and be counted while this
        // one stays in flight.
        changed.wait(lock, [&] { return released > 0; });
        --released;
        --inFlight;
        // A feed without items gives no update, but the application still counts as checked.
        return "<rss/>";
    };
    Report report;
    // Needs a thread of its own, because check does not return until the fetches have been
    // released by the test.
    std::thread run([&] { report = AppUpdates::check(apps, std::nullopt, "us", sonoma, std::nullopt, fetch, noWait); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return started.size() == 4; });
        std::vector<std::string> first(started.begin(), started.end());
        // The first four run on different threads and may record themselves in any order, so they
        // are compared as a sorted list.
        std::sort(first.begin(), first.end());
        EXPECT_EQ(first, (std::vector<std::string>{"https://feeds.example/0", "https://feeds.example/1", "https://feeds.example/2",
                                                   "https://feeds.example/3"}));
        // Freeing one slot at a time starts exactly the next application of the list.
        for (std::size_t next = 4; next < apps.size(); ++next) {
            // One permit lets one fetch return, and its slot goes to the next application: with
            // next at 4, the fifth recorded start must be feed 4.
            ++released;
            changed.notify_all();
            changed.wait(lock, [&] { return started.size() == next + 1; });
            EXPECT_EQ(started.back(), "https://feeds.example/" + std::to_string(next));
        }
        // The last four fetches are still blocked and need a permit each, or the join below would
        // wait forever.
        released += 4;
        changed.notify_all();
    }
    // Comes after the block that holds the lock, since the fetches need the mutex to wake up and
    // finish.
    run.join();
    EXPECT_EQ(most, 4);
    EXPECT_EQ(report.checked, 10);
}

TEST(CheckRun, SortsUpdatesWithoutLetterCaseAndNamesByCodePoints) {
    auto update = [](const char* name) { return Update{name, std::string("/A/") + name, "1", "2", Source::sparkle, {}, {}}; };
    // The order of a report must not follow the user's locale, so three different defaults have to
    // give the same result.
    for (const char* locale : {"en_US", "en_US_POSIX", "de_DE"}) {
        // Made anew on each pass, so the saved locale is back before the next one is set.
        DefaultLocale scoped(locale);
        Report r;
        // "Alpha" is given before "alpha" and "beta" before "Beta", and the expected order keeps
        // both pairs that way: names differing only in case count as equal and stay in input
        // order. "Émile" has to land among the letters, before "Zed".
        r.updates = {update("beta"), update("Alpha"), update("alpha"), update("Beta"), update("Émile"), update("Zed")};
        // "Édith" written decomposed sorts by its composed form, after every ASCII letter.
        r.failed = {"beta", "E\u0301dith", "Alpha", "alpha", "Beta", "Zed"};
        // Copied before sorting, so the three lists start out in the same unsorted order and each
        // must be sorted by itself.
        r.tooNew = r.failed;
        r.testFlight = r.failed;
        AppUpdates::sortReport(r);
        EXPECT_EQ(names(r.updates), (std::vector<std::string>{"Alpha", "alpha", "beta", "Beta", "Émile", "Zed"})) << locale;
        // Capitals come before small letters in code point order, hence "Zed" before "alpha".
        // Compared as written, the decomposed name would begin with a plain E and fall between
        // "Beta" and "Zed"; its composed first letter is U+00C9, which puts it last. The name
        // itself keeps its decomposed spelling.
        const std::vector<std::string> byCodePoints = {"Alpha", "Beta", "Zed", "alpha", "beta", "E\u0301dith"};
        EXPECT_EQ(r.failed, byCodePoints) << locale;
        EXPECT_EQ(r.tooNew, byCodePoints) << locale;
        EXPECT_EQ(r.testFlight, byCodePoints) << locale;
    }
}
}  // namespace checkruntest
