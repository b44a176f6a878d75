#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MiratCore/Foundation/BundleFixtures.hpp"
#include "MiratCore/Updates/UpdateCandidates.hpp"
#include "TestSupport.hpp"

namespace AppUpdates = mirat::AppUpdates;
using AppUpdates::Candidate;
using AppUpdates::Source;
using mirat::Uninstall::App;
using testsupport::PlistFormat;

namespace {

App app(const std::string& folder, const std::string& name, std::optional<std::string> bundleID) {
    App a;
    a.name = name;
    a.path = folder + "/" + name + ".app";
    a.bundleID = std::move(bundleID);
    a.version = "1.0";
    return a;
}

void receipt(const App& a, const std::string& bytes = "store receipt") {
    testsupport::writeText(a.path + "/Contents/_MASReceipt/receipt", bytes);
}

Candidate expected(const App& a, Source source, std::optional<std::string> build, std::optional<std::string> feed = {}) {
    return Candidate{a, std::move(build), source, std::move(feed)};
}

}  // namespace

TEST(UpdateCandidates, ReceiptFirstThenHttpsFeedInInputOrder) {
    testsupport::TempDir dir;
    const std::string apps = dir.path() + "/Applications";
    const std::string feed = "https://example.com/appcast.xml";
    std::vector<App> listed;
    std::vector<Candidate> want;

    // Store receipt and bundle id, but no readable Info.plist: a store candidate without build.
    App store = app(apps, "Store", "com.example.store");
    receipt(store);
    listed.push_back(store);
    want.push_back(expected(store, Source::appStore, std::nullopt));

    // A sandbox receipt makes it TestFlight; the https feed is ignored once there is a receipt.
    App beta = app(apps, "Beta", "com.example.beta");
    testsupport::writeBundle(beta.path, {{"CFBundleVersion", "42"}, {"SUFeedURL", feed}});
    receipt(beta, std::string("\x30\x82\0\0", 4) + "ProductionSandbox" + std::string("\0\x01", 2));
    listed.push_back(beta);
    want.push_back(expected(beta, Source::testFlight, "42"));

    // A receipt without bundle id falls through to the feed (binary property list).
    App feedOnly = app(apps, "FeedOnly", std::nullopt);
    testsupport::writeBundle(feedOnly.path, {{"CFBundleVersion", "7"}, {"SUFeedURL", feed}}, PlistFormat::binary);
    receipt(feedOnly);
    listed.push_back(feedOnly);
    want.push_back(expected(feedOnly, Source::sparkle, "7", feed));

    // ... but not to a feed over http, nor to one whose scheme is not written exactly "https".
    App httpFeed = app(apps, "HttpFeed", std::nullopt);
    testsupport::writeBundle(httpFeed.path, {{"SUFeedURL", "http://example.com/appcast.xml"}});
    receipt(httpFeed);
    listed.push_back(httpFeed);
    App upperScheme = app(apps, "UpperScheme", "com.example.upper");
    testsupport::writeBundle(upperScheme.path, {{"SUFeedURL", "HTTPS://example.com/appcast.xml"}});
    listed.push_back(upperScheme);
    App notUrl = app(apps, "NotUrl", "com.example.noturl");
    testsupport::writeBundle(notUrl.path, {{"SUFeedURL", "appcast.xml"}});
    listed.push_back(notUrl);

    // Values of other types count as missing: a number or a dictionary as feed, a number as build.
    App numberFeed = app(apps, "NumberFeed", "com.example.n");
    plist_t d = plist_new_dict();
    plist_dict_set_item(d, "SUFeedURL", plist_new_uint(443));
    testsupport::writeBundlePlist(numberFeed.path, d);
    listed.push_back(numberFeed);
    App dictFeed = app(apps, "DictFeed", "com.example.d");
    d = plist_new_dict();
    plist_t inner = plist_new_dict();
    plist_dict_set_item(inner, "url", plist_new_string(feed.c_str()));
    plist_dict_set_item(d, "SUFeedURL", inner);
    testsupport::writeBundlePlist(dictFeed.path, d, PlistFormat::binary);
    listed.push_back(dictFeed);
    App numberBuild = app(apps, "NumberBuild", "com.example.nb");
    d = plist_new_dict();
    plist_dict_set_item(d, "CFBundleVersion", plist_new_uint(120));
    plist_dict_set_item(d, "SUFeedURL", plist_new_string(feed.c_str()));
    testsupport::writeBundlePlist(numberBuild.path, d);
    listed.push_back(numberBuild);
    want.push_back(expected(numberBuild, Source::sparkle, std::nullopt, feed));

    // A link where the receipt would be counts by what it points at: a broken one is no receipt, so
    // the https feed is used; one to a receipt is a receipt.
    App brokenLink = app(apps, "BrokenLink", "com.example.broken");
    testsupport::writeBundle(brokenLink.path, {{"CFBundleVersion", "3"}, {"SUFeedURL", feed}});
    std::filesystem::create_directories(brokenLink.path + "/Contents/_MASReceipt");
    std::filesystem::create_symlink("receipt.gone", brokenLink.path + "/Contents/_MASReceipt/receipt");
    listed.push_back(brokenLink);
    want.push_back(expected(brokenLink, Source::sparkle, "3", feed));
    App linked = app(apps, "Linked", "com.example.linked");
    testsupport::writeBundle(linked.path, {{"SUFeedURL", feed}});
    testsupport::writeText(linked.path + "/Contents/_MASReceipt/receipt.real", "store receipt");
    std::filesystem::create_symlink("receipt.real", linked.path + "/Contents/_MASReceipt/receipt");
    listed.push_back(linked);
    want.push_back(expected(linked, Source::appStore, std::nullopt));

    // Neither receipt nor Info.plist.
    listed.push_back(app(apps, "Bare", "com.example.bare"));

    // The same application twice gives two candidates, where it stands.
    listed.push_back(store);
    want.push_back(expected(store, Source::appStore, std::nullopt));

    EXPECT_EQ(AppUpdates::candidates(listed), want);
    EXPECT_TRUE(AppUpdates::candidates({}).empty());
}
