/*
 * Tests how an App Store update is decided, from the web addresses asked for to the final Outcome.
 * Lookup text is parsed into a Lookup, a store page is scraped into a StorePage, and
 * appStoreOutcome weighs either against the installed version and the running system. The parsing
 * and decision tests are tables that need no network. The StorePageServer fixture runs the
 * remaining path over a local HTTPS server, because a Lookup marked iOSRecord is decided from a
 * fetched page. The store hosts are shared state, so a StoreHosts guard has to live as long as
 * addresses are built from it.
 */
#include "MiratCore/Foundation/LocalHttpsServer.hpp"  // first: it sets up the TLS build of the HTTP server

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "MiratCore/Updates/AppStoreSource.hpp"
#include "TestSupport.hpp"

namespace AppUpdates = mirat::AppUpdates;
using AppUpdates::Candidate;
using AppUpdates::Lookup;
using AppUpdates::Outcome;
using AppUpdates::StorePage;
using AppUpdates::SystemVersion;
using nlohmann::json;

namespace {

// A store page whose embedded data has the given subtitle and "information" value.
std::string page(const std::string& subtitle, const json& information = nullptr,
                 const std::string& scriptOpen = R"(<script type="application/json" id="serialized-server-data">)") {
    // The subtitle ends up at
    // data[0].data.shelfMapping.mostRecentVersion.items[0].primarySubtitle. The json::array calls
    // are needed because nlohmann turns a bare brace list of string-keyed pairs into an object.
    json shelf = {{"mostRecentVersion", {{"items", json::array({{{"primarySubtitle", subtitle}}})}}}};
    // Null leaves the key out altogether instead of writing a null value, which is how a page
    // without information is made.
    if (!information.is_null()) shelf["information"] = information;
    json data = {{"data", json::array({{{"data", {{"shelfMapping", shelf}}}}})}};
    // A script without the id comes first, so a scraper that took the first script element would
    // read the wrong text.
    return "<html><head><script>var x = 1;</script>" + scriptOpen + data.dump() + "</script></head></html>";
}

// An absent version passes through as an app whose installed version is unknown. The fixed name is
// the one that the tooNew and failed outcomes are expected to carry.
Candidate candidate(std::optional<std::string> version) {
    Candidate c;
    c.app.name = "Numbers";
    c.app.path = "/Applications/Numbers.app";
    c.app.bundleID = "com.apple.iWork.Numbers";
    c.app.version = std::move(version);
    return c;
}

// Link and track id are filled in here, so a test that needs one missing has to reset it. The
// minimum stays absent unless given, and iOSRecord keeps its default.
Lookup lookup(std::string version, std::optional<std::string> minimum = std::nullopt) {
    Lookup l;
    l.version = std::move(version);
    l.minimumOsVersion = std::move(minimum);
    l.trackViewUrl = "https://apps.apple.com/us/app/numbers/id409203825?mt=12";
    l.trackId = 409203825;
    return l;
}

// The running system that minimums are measured against: 14.6 is met by 14.6.1, while 15.0 is not.
const SystemVersion sonoma{14, 6, 1};

// A page fetch that must not happen.
std::string noFetch(const std::string& url) {
    // Both steps matter. A thrown error alone could be turned into a failed outcome by the code
    // under test, and a test expecting failure would then pass in spite of the fetch; the recorded
    // failure stays visible.
    ADD_FAILURE() << "unexpected fetch of " << url;
    throw std::runtime_error("no fetch");
}

// Sets the hosts for one scope and calls the setter again on the way out, also when an ASSERT
// leaves the test early. Two guards must not overlap, since the first one destroyed would replace
// the hosts the other still needs.
struct StoreHosts {
    StoreHosts(const std::string& lookup, const std::string& page) { AppUpdates::setStoreHostsForTesting(lookup, page); }
    ~StoreHosts() { AppUpdates::setStoreHostsForTesting("", ""); }
};

}  // namespace

// The expected strings also fix the parameter order: bundleId, country, entity. Encoding works on
// bytes, so the two UTF-8 bytes C3 A9 of one letter become %C3%A9, and a space becomes %20, not a
// plus sign.
TEST(StoreAddresses, LookupQueryInOrderWithValuesEncoded) {
    StoreHosts hosts("lookup.test", "pages.test");
    EXPECT_EQ(AppUpdates::lookupAddress("com.example.App", "US"),
              "https://lookup.test/lookup?bundleId=com.example.App&country=US&entity=macSoftware");
    // "&", "=", "+", "#", spaces and non-ASCII never leak into the query's structure.
    EXPECT_EQ(AppUpdates::lookupAddress("a b&entity=x+y#z", "d\xC3\xA9"),
              "https://lookup.test/lookup?bundleId=a%20b%26entity%3Dx%2By%23z&country=d%C3%A9&entity=macSoftware");
}

TEST(StoreAddresses, PageAddressLowercasesTheCountryAndRefusesOneThatIsNoPathSegment) {
    StoreHosts hosts("lookup.test", "pages.test");
    EXPECT_EQ(AppUpdates::storePageAddress("GB", 42), "https://pages.test/gb/app/id42?platform=mac");
    // These would add a path segment, start a query or fragment, climb a directory or need
    // encoding. The result is then empty, so a caller has to handle having no address.
    for (const char* country : {"g b", "../x", "us?x=1", "us#", "..", "\xC3\xA9"})
        EXPECT_FALSE(AppUpdates::storePageAddress(country, 42)) << country;
    // A zero patch number is written out, not shortened to "14.5".
    EXPECT_EQ(AppUpdates::osVersionString(14, 5, 0), "14.5.0");
}

// Whole Lookup values are compared, so a field that was wrongly filled in fails a row just as a
// missing one does.
TEST(LookupAnswer, Table) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<Lookup> expected;
    };
    // The expected iOSRecord comes from the kind "software". The second result, version 9, must
    // leave no trace because the first one is used.
    Lookup full;
    full.version = "2.1";
    full.trackViewUrl = "https://x";
    full.minimumOsVersion = "13.0";
    full.trackId = 99;
    full.iOSRecord = true;
    // Nothing but a version. It is shared by the rows whose optional fields have the wrong type or
    // range: such a field is dropped by itself and the answer stays usable.
    Lookup plain;
    plain.version = "2.1";
    // A bad version voids the answer, and so does an element that is not an object, even behind a
    // good first result. The number 18446744073709551615 is 2^64 - 1, which fits an unsigned
    // 64-bit integer but not a signed one, so that id is dropped while version 2.1 is kept. The
    // kind is compared with its letter case, so "Software" does not set iOSRecord.
    const Case cases[] = {
        {"full", R"({"results":[{"version":"2.1","trackViewUrl":"https://x","minimumOsVersion":"13.0","trackId":99,"kind":"software"},{"version":"9"}]})", full},
        {"other kinds and types", R"({"results":[{"version":"2.1","trackViewUrl":5,"minimumOsVersion":13,"trackId":"99","kind":"mac-software"}]})", plain},
        {"kind in another case", R"({"results":[{"version":"2.1","kind":"Software"}]})", plain},
        {"fractional or huge track id", R"({"results":[{"version":"2.1","trackId":1.5}]})", plain},
        {"track id beyond 64 bits", R"({"results":[{"version":"2.1","trackId":18446744073709551615}]})", plain},
        {"empty results", R"({"results":[]})", std::nullopt},
        {"no results", R"({"resultCount":0})", std::nullopt},
        {"results not an array", R"({"results":{"version":"1"}})", std::nullopt},
        {"a result that is not an object", R"({"results":[{"version":"1"},3]})", std::nullopt},
        {"version a number", R"({"results":[{"version":2.1}]})", std::nullopt},
        {"no version", R"({"results":[{"trackId":1}]})", std::nullopt},
        {"top level array", R"([{"version":"1"}])", std::nullopt},
        {"not JSON", "<html>", std::nullopt},
        {"invalid UTF-8", "{\"results\":[{\"version\":\"\xff\"}]}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(AppUpdates::parseLookup(c.body), c.expected) << c.name;
}

TEST(StorePageScrape, FindsTheEmbeddedDataAndReadsVersionAndMinimum) {
    // The text with the minimum lies inside an array inside an object inside an array, so the
    // search has to descend through both kinds of container.
    const json requires13 = json::array({json{{"title", "Compatibility"}, {"items", json::array({"Mac", "Requires macOS 13.0 or later."})}}});
    struct Case {
        const char* name;
        std::string body;
        std::optional<StorePage> expected;
    };
    // The version is the number in the subtitle, and the minimum is the number following "macOS"
    // and a single space: "macOS Sonoma" and the double space in "for macOS  14" give none. With
    // "macOS 12.1" ahead of a nested "macOS 11", array order picks 12.1. The last StorePage member
    // is true in the rows that have a minimum. The script tag is matched literally, in lower case
    // with a double-quoted id, though other attributes may stand around it. Invalid bytes void the
    // page even after the closing tag.
    const Case cases[] = {
        {"subtitle and nested minimum", page("Version 3.2.1", requires13), StorePage{"3.2.1", "13.0", true}},
        {"attributes around the id", page("Version 3", requires13, R"(<script nonce="n" id="serialized-server-data" data-x="1">)"),
         StorePage{"3", "13.0", true}},
        {"macOS without a number", page("Version 3", json::array({"macOS Sonoma", "for macOS  14"})), StorePage{"3", std::nullopt, false}},
        {"first matching text in array order", page("V 1", json::array({"macOS 12.1", json::array({"macOS 11"})})),
         StorePage{"1", "12.1", true}},
        {"no information", page("Version 3"), StorePage{"3", std::nullopt, false}},
        {"subtitle without digits", page("Version unknown", requires13), std::nullopt},
        {"id in single quotes", page("Version 3", requires13, "<script id='serialized-server-data'>"), std::nullopt},
        {"id in another case", page("Version 3", requires13, R"(<SCRIPT id="serialized-server-data">)"), std::nullopt},
        {"no closing tag", R"(<script id="serialized-server-data">{"data":[]})", std::nullopt},
        {"embedded text not JSON", R"(<script id="serialized-server-data">{oops</script>)", std::nullopt},
        {"data not an array", R"(<script id="serialized-server-data">{"data":{}}</script>)", std::nullopt},
        {"invalid UTF-8 anywhere", page("Version 3", requires13) + "\xC0\x80", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(AppUpdates::scrapeStorePage(c.body), c.expected) << c.name;
}

// Passing noFetch to each row also checks that a record not marked iOSRecord is settled without
// asking for a page.
TEST(AppStoreDecision, FromTheLookupAlone) {
    // The installed version is fixed at 2.9 in the expected Update, so this helper suits rows
    // whose candidate has 2.9 installed.
    const auto updateTo = [](std::string available, std::optional<std::string> link) {
        mirat::AppUpdates::Update u{"Numbers", "/Applications/Numbers.app", "2.9", std::move(available),
                                    AppUpdates::Source::appStore, std::move(link), std::nullopt};
        return Outcome::update(std::move(u));
    };
    const std::string link = "https://apps.apple.com/us/app/numbers/id409203825?mt=12";
    // Three variants of a newer version, differing just in the link. In each the update must still
    // be reported, with its link absent.
    Lookup httpLink = lookup("2.10");
    httpLink.trackViewUrl = "http://apps.apple.com/x";
    Lookup noLink = lookup("2.10");
    noLink.trackViewUrl.reset();
    Lookup schemeOnly = lookup("2.10");
    schemeOnly.trackViewUrl = "javascript:alert(1)";
    struct Case {
        const char* name;
        std::optional<std::string> installed;
        std::optional<Lookup> answer;
        Outcome expected;
    };
    // Versions compare number by number: 2.10 is newer than 2.9 because 10 exceeds 9, though it
    // sorts earlier as text, and 2.9.0 equals 2.9. The minimum matters after the version has
    // proved newer, so 2.10 against 2.10 with minimum 99 is none, not tooNew. A minimum without
    // digits cannot be compared and does not block.
    const Case cases[] = {
        {"unreadable lookup", "2.9", std::nullopt, Outcome::none()},
        {"numerically newer", "2.9", lookup("2.10"), updateTo("2.10", link)},
        {"older", "2.10", lookup("2.9"), Outcome::none()},
        {"same", "2.9", lookup("2.9.0"), Outcome::none()},
        {"no installed version", std::nullopt, lookup("3"), Outcome::none()},
        {"needs a newer system", "2.9", lookup("2.10", "15.0"), Outcome::tooNew("Numbers")},
        {"runs on this system", "2.9", lookup("2.10", "14.6"), updateTo("2.10", link)},
        {"not newer whatever the minimum", "2.10", lookup("2.10", "99"), Outcome::none()},
        {"minimum without digits never blocks", "2.9", lookup("2.10", "any"), updateTo("2.10", link)},
        {"plain-http link dropped", "2.9", httpLink, updateTo("2.10", std::nullopt)},
        {"other scheme dropped", "2.9", schemeOnly, updateTo("2.10", std::nullopt)},
        {"no link", "2.9", noLink, updateTo("2.10", std::nullopt)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppUpdates::appStoreOutcome(candidate(c.installed), c.answer, "US", sonoma, noFetch), c.expected) << c.name;
}

TEST(AppStoreDecision, IOSRecordWithoutTrackIdOrValidPageAddressFailsWithoutFetching) {
    Lookup l = lookup("2.10");
    l.iOSRecord = true;
    // The page address is built from the track id, so without one there is nothing to fetch and
    // the check counts as failed, not as "no update".
    l.trackId.reset();
    EXPECT_EQ(AppUpdates::appStoreOutcome(candidate("2.9"), l, "US", sonoma, noFetch), Outcome::failed("Numbers"));
    // The id is now usable, which leaves the space in the country as the one reason why no page
    // address can be built.
    l.trackId = 7;
    EXPECT_EQ(AppUpdates::appStoreOutcome(candidate("2.9"), l, "U S", sonoma, noFetch), Outcome::failed("Numbers"));
}

namespace {

// Runs appStoreOutcome with the real fetch against a local page. A test sets body, calls check,
// and may then look at target and requests.
class StorePageServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The pattern is matched against the path without its query, while target keeps both, so a
        // test can check the query as well.
        server.routes().Get(R"(/(\w+)/app/id(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            ++requests;
            target = req.target;
            // An empty body is the switch that makes the server answer 404.
            if (body.empty()) {
                res.status = 404;
                return;
            }
            res.set_content(body, "text/html");
        });
        server.start();
        // The setter takes host and port without a scheme, so the scheme's eight characters are
        // cut off the server's address. The lookup host uses the reserved "invalid" domain, which
        // does not resolve, so a stray lookup could not reach a real server.
        hosts.emplace("lookup.invalid", server.url("").substr(std::string("https://").size()));
    }

    // Installed 3.0 lies between the lookup version 1.0 and the page version 3.2.1 used below, so
    // the outcome reveals which of the two was compared.
    Outcome check(const Lookup& l, const std::optional<std::string>& installed = "3.0") {
        return AppUpdates::appStoreOutcome(candidate(installed), l, "US", sonoma, AppUpdates::fetch);
    }

    static Lookup iOS(std::string version) {
        Lookup l = lookup(std::move(version));
        l.iOSRecord = true;
        return l;
    }

    // Has to be declared before the server, which is built from its path; it is then also
    // destroyed after the server.
    testsupport::TempDir dir;
    testsupport::LocalHttpsServer server{dir.path()};
    // Optional because the guard can be made only in SetUp, once the server has an address to pass
    // on.
    std::optional<StoreHosts> hosts;
    // Atomic because the route handler runs on a server thread while the test reads the count.
    std::atomic<int> requests{0};
    std::string target;
    // Changed by the tests only between checks, when no request is being answered.
    std::string body;
};

}  // namespace

TEST_F(StorePageServer, IOSRecordIsDecidedFromThePage) {
    const json requires13 = json::array({"Requires macOS 13.0 or later"});
    body = page("Version 3.2.1", requires13);
    // The lookup's own version does not matter: the page's does, and the link stays the lookup's.
    Outcome o = check(iOS("1.0"));
    // Has to stop the test here, since std::get throws if the outcome holds something else.
    ASSERT_TRUE(std::holds_alternative<mirat::AppUpdates::Update>(o.value));
    const auto& u = std::get<mirat::AppUpdates::Update>(o.value);
    EXPECT_EQ(u.available, "3.2.1");
    EXPECT_EQ(u.installed, "3.0");
    EXPECT_EQ(u.link, lookup("1").trackViewUrl);
    EXPECT_EQ(target, "/us/app/id409203825?platform=mac");

    // The lookup's 9 would be newer than 3.2.1, but the page's 3.2.1 equals the installed version,
    // so there is no update.
    EXPECT_EQ(check(iOS("9"), "3.2.1"), Outcome::none());
    body = page("Version 3.2.1", json::array({"Requires macOS 15.0 or later"}));
    EXPECT_EQ(check(iOS("1.0")), Outcome::tooNew("Numbers"));
}

TEST_F(StorePageServer, PageWithoutMinimumIsNoneAndUnreadableOrMissingPageFails) {
    // 3.2.1 is newer than the installed 3.0, yet a page that names no numeric minimum leads to
    // none: without it nothing shows that the app runs on this Mac.
    body = page("Version 3.2.1", json::array({"Requires macOS Sonoma"}));
    EXPECT_EQ(check(iOS("1")), Outcome::none());
    // The minimum is readable here, but a subtitle without digits makes the scrape return nothing,
    // and that is a failure.
    body = page("Version three", json::array({"Requires macOS 13.0"}));
    EXPECT_EQ(check(iOS("1")), Outcome::failed("Numbers"));
    body.clear();  // 404
    EXPECT_EQ(check(iOS("1")), Outcome::failed("Numbers"));
    // Three checks make three requests: a page is not reused for the next check, and a failed one
    // is not asked for again.
    EXPECT_EQ(requests.load(), 3);
}
