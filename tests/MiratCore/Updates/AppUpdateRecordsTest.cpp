/*
 * Pins down how Source, Update and Report are written to JSON, read back, compared and hashed. The
 * tests start from one good record or text, change a single thing and expect either an exact round
 * trip or a refusal of the whole record. Absent optional fields must stay distinct from empty ones
 * in both the JSON and the comparisons.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "MiratCore/Updates/AppUpdateRecords.hpp"
#include "Support/Json.hpp"

namespace AppUpdates = mirat::AppUpdates;
using AppUpdates::Report;
using AppUpdates::Source;
using AppUpdates::Update;
using nlohmann::json;

namespace {

// Link and release are both absent, which the count of five keys below relies on.
Update sample() {
    return Update{"Pages", "/Applications/Pages.app", "13.0", "14.1", Source::appStore, std::nullopt, std::nullopt};
}

// The digest is the one part that varies, so two releases can differ in their last field alone.
mirat::SelfUpdate::Release release(std::string sha) {
    return {"2.0", "200", "https://velko.app/apps/mirat/VelkoMirat-2.0.dmg", std::move(sha)};
}

}  // namespace

TEST(UpdateSource, RawValuesAreExactAndCaseSensitive) {
    // Going to text and back must give the same value; the spellings below must give none, down to
    // a trailing space.
    for (Source s : {Source::appStore, Source::sparkle, Source::velko, Source::testFlight})
        EXPECT_EQ(AppUpdates::sourceFromRaw(AppUpdates::rawValue(s)), s);
    for (const char* text : {"AppStore", "appstore", "testflight", "Sparkle", "", "velko "})
        EXPECT_FALSE(AppUpdates::sourceFromRaw(text)) << text;
}

TEST(UpdateRecord, AbsentLinkAndReleaseLeaveExactlyFiveKeysAndRoundTrip) {
    // An absent optional must leave its key out, not write null. The five keys left are name,
    // path, installed, available and source.
    json j = sample();
    EXPECT_EQ(j.size(), 5u);
    EXPECT_EQ(j["source"], "appStore");
    EXPECT_EQ(j.get<Update>(), sample());

    Update full = sample();
    full.source = Source::velko;
    full.link = "https://velko.app";
    full.release = release(std::string(64, 'a'));
    json k = full;
    // The five required keys plus link and release.
    EXPECT_EQ(k.size(), 7u);
    EXPECT_EQ(k["release"]["sha256"], std::string(64, 'a'));
    EXPECT_EQ(support::json::decode<Update>(*support::json::encode(k)), full);
    EXPECT_EQ(full.id(), full.path);
}

TEST(UpdateRecord, DecodingFailsWholeOnABadSourceOrMissingField) {
    const json good = sample();
    // Works on a copy, so each bad record differs from the good one in a single key and a refusal
    // can have no other cause.
    auto with = [&](const char* key, json value) {
        json j = good;
        j[key] = std::move(value);
        return j;
    };
    auto without = [&](const char* key) {
        json j = good;
        j.erase(key);
        return j;
    };
    json releaseWithoutSha = release(std::string(64, 'b'));
    releaseWithoutSha.erase("sha256");
    // Link and release may be missing, but when present they must be well formed: a numeric link
    // or a release without its digest fails the update instead of being read as absent.
    const json bad[] = {
        with("source", "AppStore"), with("source", "appstore"), with("source", "mas"), with("source", 1),
        without("name"), without("path"), without("installed"), without("available"), without("source"),
        with("name", 5), with("release", releaseWithoutSha), with("link", 3),
    };
    for (const auto& j : bad) EXPECT_FALSE(support::json::tryDecode<Update>(j.dump())) << j.dump();
}

TEST(UpdateRecord, EqualityAndHashingCoverEveryField) {
    Update a = sample();
    a.release = release(std::string(64, '1'));
    Update b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Update>{}(a), std::hash<Update>{}(b));
    // The digest lies inside the optional release, so this shows that comparison reaches into
    // nested fields.
    b.release->sha256 = std::string(64, '2');
    EXPECT_NE(a, b);

    // A link that is absent and one that is empty are different updates.
    Update noLink = sample(), emptyLink = sample();
    emptyLink.link = "";
    EXPECT_NE(noLink, emptyLink);

    // Six insertions with a and noLink given twice leave four distinct updates.
    std::unordered_set<Update> set{a, b, a, noLink, emptyLink, noLink};
    EXPECT_EQ(set.size(), 4u);
}

TEST(ReportRecord, TestFlightListIsOptionalWhenReadAndKeptAbsent) {
    // The keys are in alphabetical order without spaces, the form nlohmann writes, so the encoded
    // text can be compared byte for byte. With testFlight missing here, that comparison also shows
    // the key is not added as null or as an empty list.
    const std::string text =
        R"({"checked":3,"date":"2026-12-16T04:50:53Z","failed":["B"],"notChecked":2,"tooNew":[],"updates":[]})";
    auto r = support::json::decode<Report>(text);
    EXPECT_FALSE(r.testFlight);
    EXPECT_EQ(r.checked, 3);
    EXPECT_EQ(r.date.iso8601(), "2026-12-16T04:50:53Z");
    EXPECT_EQ(*support::json::encode(json(r)), text);

    // A run's report carries the key even when nothing was unchecked.
    r.testFlight.emplace();
    json j = r;
    ASSERT_TRUE(j.contains("testFlight"));
    EXPECT_EQ(j["testFlight"], json::array());
    r.updates.push_back(sample());
    EXPECT_EQ(support::json::decode<Report>(*support::json::encode(json(r))), r);
}

TEST(ReportRecord, RequiredKeysAndIntegerCounts) {
    const json good = json::parse(
        R"({"checked":1,"date":"2026-12-16T04:50:53Z","failed":[],"notChecked":0,"tooNew":[],"updates":[],"testFlight":["X"]})");
    ASSERT_TRUE(support::json::tryDecode<Report>(good.dump()));
    for (const char* key : {"checked", "date", "failed", "notChecked", "tooNew", "updates"}) {
        json j = good;
        j.erase(key);
        EXPECT_FALSE(support::json::tryDecode<Report>(j.dump())) << key;
    }
    // A plain nlohmann conversion to int would accept 1.5 as 1 and true as 1, so decoding has to
    // check the type itself.
    for (json count : {json(1.5), json("1"), json(true)}) {
        json j = good;
        j["checked"] = count;
        EXPECT_FALSE(support::json::tryDecode<Report>(j.dump())) << count.dump();
    }
    // One incomplete update in the list fails the whole report instead of being skipped.
    json badUpdate = good;
    badUpdate["updates"] = json::array({json{{"name", "A"}}});
    EXPECT_FALSE(support::json::tryDecode<Report>(badUpdate.dump()));
}
