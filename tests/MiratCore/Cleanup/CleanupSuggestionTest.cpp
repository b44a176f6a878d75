/*
 * Checks the two kinds of suggestion, cleanup and uninstall, first as records with their JSON and
 * then in the store of a temporary home. A suggestion starts as pending and is saved under the
 * pending folder. Finishing it with an answer takes it out of there, and a lookup by id finds it
 * before and after. Some tests write files into the store directly, to reach states that the
 * store's own calls would not leave behind.
 */
#include "MiratCore/Cleanup/CleanupSuggestion.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "MiratCore/Cleanup/UninstallSuggestion.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = mirat::MiratStore;
using mirat::CleanupSuggestion;
using mirat::UninstallSuggestion;
using Json = nlohmann::json;

class Suggestions : public testsupport::TempHome {};

TEST_F(Suggestions, NewRecordsAndTheirJson) {
    auto c = CleanupSuggestion::make("disk is full", {"npm-cache", "pip-cache"});
    auto c2 = CleanupSuggestion::make("again", {});
    EXPECT_NE(c.id, c2.id);
    EXPECT_EQ(c.id.size(), 36u);
    EXPECT_EQ(c.status, "pending");
    EXPECT_TRUE(c.cleaned.empty());
    EXPECT_EQ(c.freedBytes, 0);
    Json j = c;
    EXPECT_FALSE(j.contains("answeredAt"));
    EXPECT_EQ(j.get<CleanupSuggestion>().itemIDs, c.itemIDs);

    mirat::Uninstall::App app;
    app.name = "Editor";
    app.path = "/Applications/Editor.app";
    app.bytes = 123456;
    auto u = UninstallSuggestion::make("unused", app);
    EXPECT_EQ(u.appPath, app.path);
    EXPECT_EQ(u.appName, "Editor");
    EXPECT_FALSE(u.removed);
    // The size of the app is not copied: bytes starts at 0 although the app has 123456.
    EXPECT_EQ(u.bytes, 0);
    j = u;
    EXPECT_FALSE(j.contains("deleted"));
    EXPECT_FALSE(j.contains("answeredAt"));
    // Null reads as absent, like a missing key. The "removed" flag is required, so erasing it
    // makes the reading throw.
    j["deleted"] = nullptr;
    EXPECT_FALSE(j.get<UninstallSuggestion>().deleted);
    j["deleted"] = true;
    EXPECT_EQ(j.get<UninstallSuggestion>().deleted, true);
    j.erase("removed");
    EXPECT_ANY_THROW((void)j.get<UninstallSuggestion>());
}

TEST_F(Suggestions, CleanupStoreLifecycle) {
    auto older = CleanupSuggestion::make("a", {"x"}, support::Date{1000});
    auto newer = CleanupSuggestion::make("b", {"y"}, support::Date{2000});
    // Saved in the reverse order of their dates, so the oldest coming first below is due to
    // sorting and not to the order of writing.
    store::saveCleanupSuggestion(newer);
    store::saveCleanupSuggestion(older);
    // A file without freedBytes is left out.
    Json broken = CleanupSuggestion::make("c", {});
    broken.erase("freedBytes");
    // Here store is the fixture's path string. Before "::" the compiler looks for namespaces and
    // types only, so store:: still means the alias above.
    testsupport::writeText(store + "/cleanups/pending/broken.json", broken.dump());
    auto pending = store::pendingCleanupSuggestions();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].id, older.id);

    older.status = "done";
    older.cleaned = {"x"};
    older.freedBytes = 99;
    older.answeredAt = support::Date{3000};
    store::finishCleanupSuggestion(older);
    // Finishing takes the pending file away; the lookup below then has only the answered record to
    // find.
    EXPECT_FALSE(fs::exists(store + "/cleanups/pending/" + older.id + ".json"));
    EXPECT_EQ(store::cleanupSuggestion(older.id), older);
    EXPECT_EQ(store::cleanupSuggestion(newer.id), newer);
    EXPECT_FALSE(store::cleanupSuggestion("missing"));
}

TEST_F(Suggestions, UninstallStoreLifecycle) {
    mirat::Uninstall::App app;
    app.name = "Editor";
    app.path = "/Applications/Editor.app";
    auto u = UninstallSuggestion::make("unused", app, support::Date{5000});  // whole seconds, as stored
    store::saveUninstallSuggestion(u);
    ASSERT_EQ(store::pendingUninstallSuggestions().size(), 1u);
    // Between the two steps of an answer the done file wins.
    auto answered = u;
    answered.status = "done";
    answered.removed = true;
    answered.deleted = false;
    testsupport::writeText(store + "/uninstalls/done/" + u.id + ".json", *store::encoder().encode(answered));
    EXPECT_EQ(store::uninstallSuggestion(u.id), answered);
    // Finishing must also work when the done file is already there, and must still clear the
    // pending one.
    store::finishUninstallSuggestion(answered);
    EXPECT_TRUE(store::pendingUninstallSuggestions().empty());
    EXPECT_EQ(store::uninstallSuggestion(u.id), answered);
}

}  // namespace
