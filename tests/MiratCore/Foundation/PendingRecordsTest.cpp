/*
 * Follows records from a pending folder to a done folder: saving writes one JSON file named after
 * the record's id, listing reads the pending files oldest first, and finishing gives up the
 * pending file only once the answer is stored. Quit suggestions and scan requests have calls of
 * their own, while a second record type goes through the general calls, which take a record
 * family. Looking up a suggestion tries the done folder and then the pending one; a scan result
 * comes from the done folder alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "MiratCore/Foundation/PendingRecords.hpp"
#include "TestSupport.hpp"

namespace fs = std::filesystem;
namespace ms = mirat::MiratStore;
using mirat::QuitSuggestion;
using support::Date;

namespace {

// A record of another subsystem travels through the same operations: an id, a date, and its own fields.
struct OtherSuggestion {
    // Becomes the file name, so the record with id "a" is stored as a.json.
    std::string id;
    // Decides the record's place in a listing.
    Date created;
    std::string what;
    bool operator==(const OtherSuggestion&) const = default;
};
void to_json(nlohmann::json& j, const OtherSuggestion& s) { j = {{"id", s.id}, {"created", s.created}, {"what", s.what}}; }
void from_json(const nlohmann::json& j, OtherSuggestion& s) {
    support::json::required(j, "id", s.id);
    support::json::required(j, "created", s.created);
    support::json::required(j, "what", s.what);
}

// The text must be a valid date, because the parsed optional is dereferenced unchecked.
Date at(const char* iso) { return *Date::parseIso8601(iso); }

// Only the creation date varies between calls. Each result gets an id of its own, so several can
// be pending side by side, and the one item has no bundle id, which lets a test check that the key
// is left out.
QuitSuggestion suggestion(const char* created) {
    QuitSuggestion::Item item{"Xcode", "/Applications/Xcode.app", std::nullopt, 412, 83.5, 4'000'000'000ULL};
    return QuitSuggestion::make("ai", "memory is short", {item}, at(created));
}

class PendingRecords : public testsupport::TempHome {};

}  // namespace

TEST_F(PendingRecords, NewQuitSuggestionIsPendingWithAnUpperCaseUuidAndWritesNoAbsentKeys) {
    QuitSuggestion s = suggestion("2026-01-02T10:00:00Z");
    ASSERT_EQ(s.id.size(), 36u);
    for (std::size_t i = 0; i < s.id.size(); ++i) {
        char c = s.id[i];
        // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 13, 18 and 23.
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        EXPECT_TRUE(hyphen ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) << s.id;
    }
    EXPECT_EQ(s.status, "pending");
    EXPECT_TRUE(s.quit.empty() && s.kept.empty());
    EXPECT_FALSE(s.answeredAt);

    ms::saveQuitSuggestion(s);
    std::string text = testsupport::readText(ms::suggestionsPendingFolder() + "/" + s.id + ".json");
    // An unset optional must leave no key behind, not a null.
    EXPECT_EQ(text.find("answeredAt"), std::string::npos) << text;
    EXPECT_EQ(text.find("bundleID"), std::string::npos) << text;
    EXPECT_NE(text.find("\"created\":\"2026-01-02T10:00:00Z\""), std::string::npos) << text;
    // The count is above 2147483647, so a signed 32-bit field could not carry it.
    EXPECT_NE(text.find("\"memoryBytes\":4000000000"), std::string::npos) << text;
    EXPECT_EQ(ms::suggestionsPendingFolder(), store + "/suggestions/pending");
    EXPECT_EQ(ms::suggestionsDoneFolder(), store + "/suggestions/done");
}

TEST_F(PendingRecords, ListingKeepsDecodableJsonFilesOldestFirst) {
    EXPECT_TRUE(ms::pendingQuitSuggestions().empty());
    EXPECT_FALSE(fs::exists(store)) << "listing must create nothing";

    QuitSuggestion ten = suggestion("2026-01-02T10:00:00Z");
    QuitSuggestion nine = suggestion("2026-01-02T09:00:00Z");
    QuitSuggestion eleven = suggestion("2026-01-02T11:00:00Z");
    // Saved out of date order, so the sorted listing cannot simply echo the order of saving.
    for (const auto& s : {ten, nine, eleven}) ms::saveQuitSuggestion(s);

    const std::string folder = ms::suggestionsPendingFolder();
    // The stray files below get this valid record's text. Were either of them read, the id of ten
    // would be listed twice.
    std::string good = testsupport::readText(folder + "/" + ten.id + ".json");
    testsupport::writeText(folder + "/other.txt", good);   // another extension
    testsupport::writeText(folder + "/caps.JSON", good);   // extension in capitals
    testsupport::writeText(folder + "/damaged.json", "{\"id\":");
    // The file name is not compared with the id inside.
    QuitSuggestion renamed = suggestion("2026-01-02T08:00:00Z");
    testsupport::writeText(folder + "/not-its-id.json", *ms::encoder().encode(renamed));
    // A record answered already but still pending (a crash between the steps) is listed too.
    QuitSuggestion answered = suggestion("2026-01-02T12:00:00Z");
    // The folder decides what is pending; the status inside the record does not.
    answered.status = "done";
    ms::saveQuitSuggestion(answered);

    auto listed = ms::pendingQuitSuggestions();
    std::vector<std::string> ids;
    for (const auto& s : listed) ids.push_back(s.id);
    // The order follows the creation hours 8, 9, 10, 11 and 12. The damaged file is dropped
    // without spoiling the rest.
    EXPECT_EQ(ids, (std::vector<std::string>{renamed.id, nine.id, ten.id, eleven.id, answered.id}));
    EXPECT_EQ(listed[1], nine);
}

TEST_F(PendingRecords, AnswerMovesTheRecordAndLookupPrefersTheDoneForm) {
    QuitSuggestion s = suggestion("2026-01-02T10:00:00Z");
    ms::saveQuitSuggestion(s);
    // With no done file yet, the lookup returns the pending form.
    EXPECT_EQ(ms::quitSuggestion(s.id), s);

    QuitSuggestion answer = s;
    answer.status = "quit";
    answer.quit = {"/Applications/Xcode.app"};
    answer.answeredAt = at("2026-01-02T10:05:00Z");
    ms::finishQuitSuggestion(answer);

    EXPECT_TRUE(ms::pendingQuitSuggestions().empty());
    EXPECT_FALSE(fs::exists(ms::suggestionsPendingFolder() + "/" + s.id + ".json"));
    // The answer differs from the saved record in three fields, so equality proves that the done
    // form was returned.
    EXPECT_EQ(ms::quitSuggestion(s.id), answer);

    // A done file that does not decode falls back to the pending one.
    QuitSuggestion other = suggestion("2026-01-03T10:00:00Z");
    ms::saveQuitSuggestion(other);
    testsupport::writeText(ms::suggestionsDoneFolder() + "/" + other.id + ".json", "not json");
    EXPECT_EQ(ms::quitSuggestion(other.id), other);
    EXPECT_FALSE(ms::quitSuggestion("no-such-id"));

    // Answering a record that was never pending still stores the answer.
    QuitSuggestion never = suggestion("2026-01-04T10:00:00Z");
    ms::finishQuitSuggestion(never);
    EXPECT_EQ(ms::quitSuggestion(never.id), never);
}

TEST_F(PendingRecords, AnAnswerThatCannotBeWrittenKeepsThePendingRecord) {
    QuitSuggestion s = suggestion("2026-01-02T10:00:00Z");
    ms::saveQuitSuggestion(s);

    // The done folder's place is taken by a plain file, so the answer cannot be stored.
    testsupport::writeText(ms::suggestionsDoneFolder(), "in the way");
    QuitSuggestion answer = s;
    answer.status = "kept";
    ms::finishQuitSuggestion(answer);
    // The pending record is unchanged, status included, so the question can still be answered
    // later.
    EXPECT_EQ(ms::pendingQuitSuggestions(), std::vector<QuitSuggestion>{s});
    // The general call reports the failure as false.
    EXPECT_FALSE(ms::finish(ms::quitSuggestions, answer));

    // An answer that cannot be encoded is not stored either.
    fs::remove(ms::suggestionsDoneFolder());
    // NaN cannot be written as JSON.
    answer.items[0].cpuPercent = std::nan("");
    EXPECT_FALSE(ms::finish(ms::quitSuggestions, answer));
    EXPECT_EQ(ms::pendingQuitSuggestions(), std::vector<QuitSuggestion>{s});

    // Same for a scan result.
    ms::ScanRequest request = ms::ScanRequest::make(std::nullopt, "/Users/x/Projects");
    ms::saveScanRequest(request);
    testsupport::writeText(store + "/scans/done", "in the way");
    ms::finishScanRequest(request.id, "{}");
    EXPECT_EQ(ms::pendingScanRequests().size(), 1u);
}

TEST_F(PendingRecords, IdsThatAreNotOneFileNameNameNoRecord) {
    // The length of 10 is needed: without it the text would end at the NUL and become the usable
    // id "nul". The last id is too long for a file name once ".json" is added.
    for (std::string id : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                           std::string("../escape"), std::string("nul\0inside", 10), std::string(300, 'x')}) {
        QuitSuggestion s = suggestion("2026-01-02T10:00:00Z");
        s.id = id;
        ms::saveQuitSuggestion(s);
        ms::finishQuitSuggestion(s);
        EXPECT_FALSE(ms::quitSuggestion(id));
        ms::finishScanRequest(id, "{}");
        EXPECT_FALSE(ms::scanResult(id));
    }
    EXPECT_FALSE(fs::exists(store)) << "nothing may be written for such ids";
    // 250 characters plus the five of ".json" make 255, the usual limit for one file name.
    EXPECT_TRUE(ms::isUsableId(std::string(250, 'x')));
}

TEST_F(PendingRecords, ScanResultsAreKeptAsOpaqueText) {
    auto request = ms::ScanRequest::make("/Volumes/Data", std::nullopt, at("2026-01-02T10:00:00Z"));
    ms::saveScanRequest(request);
    std::string pending = testsupport::readText(store + "/scans/pending/" + request.id + ".json");
    // The exact text pins three rules: keys are sorted, slashes are escaped, and the absent second
    // path has no key.
    EXPECT_EQ(pending, "{\"created\":\"2026-01-02T10:00:00Z\",\"id\":\"" + request.id +
                           "\",\"volumePath\":\"\\/Volumes\\/Data\"}");
    EXPECT_EQ(ms::pendingScanRequests(), std::vector<ms::ScanRequest>{request});

    ms::finishScanRequest(request.id, "{\"total\":1}");
    // The result is stored just as it was handed over.
    EXPECT_EQ(testsupport::readText(store + "/scans/done/" + request.id + ".json"), "{\"total\":1}");
    EXPECT_EQ(ms::scanResult(request.id), "{\"total\":1}");
    EXPECT_TRUE(ms::pendingScanRequests().empty());

    // The pending folder is not consulted, and invalid UTF-8 is replaced.
    auto open = ms::ScanRequest::make(std::nullopt, std::nullopt);
    ms::saveScanRequest(open);
    // The request exists but is still pending, so there is no result.
    EXPECT_FALSE(ms::scanResult(open.id));
    // The literal is split because a hex escape takes in all the hex digits that follow, and "b"
    // is one.
    testsupport::writeText(store + "/scans/done/bad.json", "a\xff" "b");
    // The byte FF cannot occur in UTF-8, so it reads as U+FFFD, the three bytes EF BF BD.
    EXPECT_EQ(ms::scanResult("bad"), "a\xEF\xBF\xBD" "b");
}

TEST_F(PendingRecords, OtherFamiliesUseTheSameOperations) {
    OtherSuggestion later{"b", at("2026-01-02T11:00:00Z"), "uninstall"};
    OtherSuggestion earlier{"a", at("2026-01-02T09:00:00Z"), "clean"};
    // The later record is saved first, so the listing has to sort by date.
    ms::savePending(ms::cleanupSuggestions, later);
    ms::savePending(ms::cleanupSuggestions, earlier);
    EXPECT_TRUE(fs::exists(store + "/cleanups/pending/a.json"));
    // The record type is named here because the arguments do not carry it.
    EXPECT_EQ(ms::listPending<OtherSuggestion>(ms::cleanupSuggestions),
              (std::vector<OtherSuggestion>{earlier, later}));
    // Each family has its own folders, so cleanup records do not show up among the uninstall ones.
    EXPECT_TRUE(ms::listPending<OtherSuggestion>(ms::uninstallSuggestions).empty());

    OtherSuggestion answered = earlier;
    answered.what = "cleaned";
    EXPECT_TRUE(ms::finish(ms::cleanupSuggestions, answered));
    EXPECT_TRUE(fs::exists(store + "/cleanups/done/a.json"));
    EXPECT_EQ(ms::lookup<OtherSuggestion>(ms::cleanupSuggestions, "a"), answered);
    // Only "a" was answered; "b" is still found in the pending folder.
    EXPECT_EQ(ms::lookup<OtherSuggestion>(ms::cleanupSuggestions, "b"), later);
}
