/*
 * Runs the update check against scripted fetches and recorded waits, so retries, the choice of
 * source and the mapping of failures to outcomes can be asserted without a network or real delays.
 * A fake fetch hands out its prepared answers and logs each address, while a fake wait logs the
 * requested pause and decides whether the retry loop may go on. Tests pass both into the check,
 * then compare the returned outcome with the logs. Two tests use real parts instead: one cancels a
 * check running on another thread, and one follows redirects between local servers.
 */
#include "MiratCore/Foundation/LocalHttpsServer.hpp"  // first: it sets up the TLS build of the HTTP server

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "MiratCore/Foundation/URLError.hpp"
#include "MiratCore/Updates/UpdateCheck.hpp"
#include "TestSupport.hpp"

namespace AppUpdates = mirat::AppUpdates;
using AppUpdates::Candidate;
using AppUpdates::Outcome;
using AppUpdates::Source;
using namespace std::chrono_literals;

namespace updatechecktest {
namespace {

// Answers addresses from a table; addresses not in it, or answered "!", fail. Records every call.
struct FakeFetch {
    std::mutex mutex;
    // With {"!", appcast} the first call throws and the second and later ones return the appcast;
    // a lone "!" fails on each attempt.
    std::map<std::string, std::vector<std::string>> answers;  // consumed in order; the last one repeats
    std::vector<std::string> calls;

    // The returned function keeps a pointer to this object, so the FakeFetch must outlive every
    // check that uses it.
    AppUpdates::Fetch fetch() {
        return [this](const std::string& url) -> std::string {
            std::lock_guard lock(mutex);
            // Logged before the answer is looked up, so attempts that throw are counted too.
            calls.push_back(url);
            auto it = answers.find(url);
            if (it == answers.end() || it->second.empty()) throw mirat::URLError(mirat::URLError::Code::cannotConnectToHost);
            std::string body = it->second.front();
            // The last answer is left in place, which makes it repeat and keeps front() valid on
            // the next call.
            if (it->second.size() > 1) it->second.erase(it->second.begin());
            if (body == "!") throw mirat::URLError(mirat::URLError::Code::timedOut);
            return body;
        };
    }
};

// Records the waits asked for; interrupts the ones listed (1-based).
struct FakeWait {
    std::vector<std::chrono::seconds> waits;
    std::vector<std::size_t> interrupt;

    // Returning false reports the wait as interrupted. The pause is logged first, so an
    // interrupted wait still appears in waits.
    AppUpdates::Wait wait() {
        return [this](std::chrono::seconds s) {
            waits.push_back(s);
            // The size is read after the push, so the first wait has number 1.
            for (auto n : interrupt)
                if (n == waits.size()) return false;
            return true;
        };
    }
};

Candidate candidate(Source source, std::optional<std::string> feed = std::nullopt) {
    Candidate c;
    c.app.name = "Mapper";
    c.app.path = "/Applications/Mapper.app";
    c.app.bundleID = "com.example.mapper";
    c.app.version = "2.0";
    c.build = "119";
    c.source = source;
    c.feed = std::move(feed);
    return c;
}

// One item with build 120 and short version 2.1, newer than the candidate's build 119 and version
// 2.0. The outcome reports the short version.
const std::string appcast = R"(<rss><channel><item><enclosure url="https://e/x.zip" sparkle:version="120" sparkle:shortVersionString="2.1"/></item></channel></rss>)";
const AppUpdates::SystemVersion sonoma{14, 7, 0};

}  // namespace

TEST(FetchWithRetry, ThreeAttemptsWaitingThreeThenSixSeconds) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        std::vector<std::size_t> interrupt;
        // Attempts made, not waits: an interrupted second wait gives 2 calls but waits {3s, 6s},
        // and three failures also give only two waits, as none follows the last attempt.
        std::size_t calls;
        std::vector<std::chrono::seconds> waits;
        // Empty both when the attempts run out and when a wait is interrupted; the number of calls
        // tells the two apart.
        std::optional<std::string> result;
    };
    const std::vector<Case> cases = {
        {"first attempt", {"data"}, {}, 1, {}, "data"},
        {"fail, fail, succeed", {"!", "!", "data"}, {}, 3, {3s, 6s}, "data"},
        {"always failing", {"!"}, {}, 3, {3s, 6s}, std::nullopt},
        {"cancelled in the first wait", {"!", "data"}, {1}, 1, {3s}, std::nullopt},
        {"cancelled in the second wait", {"!", "!", "data"}, {2}, 2, {3s, 6s}, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeFetch f;
        f.answers["https://e/feed"] = c.answers;
        FakeWait w;
        w.interrupt = c.interrupt;
        EXPECT_EQ(AppUpdates::fetchWithRetry("https://e/feed", f.fetch(), w.wait()), c.result) << c.name;
        EXPECT_EQ(f.calls.size(), c.calls) << c.name;
        EXPECT_EQ(w.waits, c.waits) << c.name;
    }
}

TEST(FetchWithRetry, CancellingTheRunEndsAWaitingCheckAsFailed) {
    AppUpdates::Cancellation cancellation;
    std::promise<void> firstCall;
    std::atomic<int> calls{0};
    AppUpdates::Fetch failing = [&](const std::string&) -> std::string {
        // Only the first call may fulfil the promise, since a second set_value would itself throw
        // and hide an unwanted retry.
        if (calls++ == 0) firstCall.set_value();
        throw mirat::URLError(mirat::URLError::Code::cannotConnectToHost);
    };
    // The async policy forces a separate thread. A deferred task would not start until get(), and
    // the wait for the first call below would block forever.
    auto check = std::async(std::launch::async, [&] {
        return AppUpdates::checkOne(candidate(Source::sparkle, "https://e/feed"), "us", sonoma, std::nullopt, failing,
                                    cancellation.wait());
    });
    firstCall.get_future().wait();
    // The check may not have reached its wait yet. Either order gives one call, because a wait
    // begun after cancelling ends at once too.
    cancellation.cancel();
    EXPECT_EQ(check.get(), Outcome::failed("Mapper"));
    EXPECT_EQ(calls, 1);
    // Once cancelled, every later wait is interrupted at once.
    EXPECT_FALSE(cancellation.sleep(std::chrono::hours(1)));
    EXPECT_TRUE(cancellation.cancelled());
}

TEST(CheckOne, ChoosesTheSourceAndTurnsFailuresIntoOutcomes) {
    const std::string feedUrl = "https://example.com/appcast.xml";
    auto update = [](Source source, std::string installed, std::string available, std::optional<std::string> link) {
        return Outcome::update(AppUpdates::Update{"Mapper", "/Applications/Mapper.app", std::move(installed),
                                                  std::move(available), source, std::move(link), std::nullopt});
    };
    FakeWait w;

    // Appcast and suite candidates: the feed with retries, the update always from "sparkle".
    for (Source s : {Source::sparkle, Source::velko}) {
        FakeFetch f;
        f.answers[feedUrl] = {"!", appcast};
        EXPECT_EQ(AppUpdates::checkOne(candidate(s, feedUrl), "us", sonoma, std::nullopt, f.fetch(), w.wait()),
                  update(Source::sparkle, "2.0", "2.1", std::nullopt));
        FakeFetch none;
        // Without a feed address there is nothing to ask, so the result is none rather than
        // failed, and no call is made.
        EXPECT_EQ(AppUpdates::checkOne(candidate(s), "us", sonoma, std::nullopt, none.fetch(), w.wait()), Outcome::none());
        EXPECT_TRUE(none.calls.empty());
        // The table is empty, so all three attempts throw and the check ends as failed.
        EXPECT_EQ(AppUpdates::checkOne(candidate(s, feedUrl), "us", sonoma, std::nullopt, none.fetch(), w.wait()),
                  Outcome::failed("Mapper"));
        EXPECT_EQ(none.calls.size(), 3u);
    }
    // An unreadable feed is not a failure.
    FakeFetch garbage;
    garbage.answers[feedUrl] = {"<rss><channel><item>"};
    EXPECT_EQ(AppUpdates::checkOne(candidate(Source::sparkle, feedUrl), "us", sonoma, std::nullopt, garbage.fetch(), w.wait()),
              Outcome::none());

    // Store candidates: the lookup, and for iOS-kind records the store page, each with its own retries.
    const std::string lookup = AppUpdates::lookupAddress("com.example.mapper", "us");
    FakeFetch store;
    // Two failures and then the record: success on the last attempt allowed.
    store.answers[lookup] = {"!", "!", R"({"results":[{"version":"2.5","trackViewUrl":"https://apps.example/mapper"}]})"};
    EXPECT_EQ(AppUpdates::checkOne(candidate(Source::appStore), "us", sonoma, std::nullopt, store.fetch(), w.wait()),
              update(Source::appStore, "2.0", "2.5", "https://apps.example/mapper"));
    EXPECT_EQ(store.calls.size(), 3u);
    FakeFetch ios;
    // This record leads to a second request, for the page of track 42. That address has no answer,
    // so its three attempts fail and the whole check fails with them.
    ios.answers[lookup] = {R"({"results":[{"version":"9.0","kind":"software","trackId":42}]})"};
    EXPECT_EQ(AppUpdates::checkOne(candidate(Source::appStore), "us", sonoma, std::nullopt, ios.fetch(), w.wait()),
              Outcome::failed("Mapper"));
    // Must stop the test on a mismatch, because the next lines index into calls.
    ASSERT_EQ(ios.calls.size(), 4u);  // the lookup, then three attempts at the page
    EXPECT_EQ(ios.calls[1], *AppUpdates::storePageAddress("us", 42));
    EXPECT_EQ(ios.calls[3], ios.calls[1]);
    FakeFetch offline;
    EXPECT_EQ(AppUpdates::checkOne(candidate(Source::appStore), "us", sonoma, std::nullopt, offline.fetch(), w.wait()),
              Outcome::failed("Mapper"));
}

TEST(CheckOne, TestFlightAsksOnceAndIsUncheckedWithoutClientOrBundleId) {
    FakeFetch f;
    FakeWait w;
    Candidate beta = candidate(Source::testFlight);
    EXPECT_EQ(AppUpdates::checkOne(beta, "us", sonoma, std::nullopt, f.fetch(), w.wait()), Outcome::unchecked("Mapper"));

    int requests = 0;
    // Counts requests and fails each one, so a retry would show up as a second request.
    mirat::TestFlight::Client failing{"T", [&](const support::http::Request&) -> std::string {
                                          ++requests;
                                          throw mirat::URLError(mirat::URLError::Code::userAuthenticationRequired);
                                      }};
    EXPECT_EQ(AppUpdates::checkOne(beta, "us", sonoma, failing, f.fetch(), w.wait()), Outcome::failed("Mapper"));
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(w.waits.empty());

    // The client is still passed, so the unchanged request count shows that the missing bundle id
    // is noticed before it is asked.
    beta.app.bundleID.reset();
    EXPECT_EQ(AppUpdates::checkOne(beta, "us", sonoma, failing, f.fetch(), w.wait()), Outcome::unchecked("Mapper"));
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(f.calls.empty());
}

TEST(UpdateFetch, RedirectsOnlyToHttps) {
    // A plain-HTTP server that would answer, to show the redirect is refused and not merely unreachable.
    httplib::Server plain;
    plain.Get("/feed", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
    int plainPort = plain.bind_to_any_port("127.0.0.1");
    // Checked before the thread starts: returning early with a joinable std::thread would
    // terminate the program.
    ASSERT_GT(plainPort, 0);
    // listen_after_bind blocks until stop() is called, so it needs its own thread.
    std::thread plainThread([&] { plain.listen_after_bind(); });
    while (!plain.is_running()) std::this_thread::sleep_for(1ms);

    testsupport::TempDir dir;
    testsupport::LocalHttpsServer server{dir.path()};
    server.routes().Get("/feed", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    server.routes().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://127.0.0.1:" + std::to_string(plainPort) + "/feed");
    });
    server.routes().Get("/to-https", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(server.url("/feed")); });
    server.start();

    EXPECT_EQ(AppUpdates::fetch(server.url("/to-https")), "secure");
    EXPECT_THROW(AppUpdates::fetch(server.url("/to-http")), mirat::URLError);
    // The wrapper's other callers still follow both.
    support::http::Request r;
    // The same redirect refused above succeeds here, which also proves that the plain server was
    // reachable.
    r.url = server.url("/to-http");
    EXPECT_EQ(support::http::get(r).body, "plain");

    // The server has to stop first, or join() would wait forever.
    plain.stop();
    plainThread.join();
}
}  // namespace updatechecktest
