/*
 * Exercises the JSON store inside a temporary home: where its folder comes from, what bytes a
 * record turns into, and which files read back as nothing. A small record with a text, a number, a
 * date and an optional note goes out through writeJSON or the encoder and returns through readJSON
 * or the decoder, by way of the two conversion functions defined beside it. The store folder is
 * looked up once and then remembered, so a test that changes the environment variable has to reset
 * that memory before the change shows.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "TestSupport.hpp"

namespace store = mirat::MiratStore;
using support::Date;
using testsupport::readText;
using testsupport::writeText;

namespace {

struct Sample {
    std::string name;
    double value = 0;
    Date when;
    std::optional<std::string> note;
    // The comparison includes the note, so an absent note and an empty one make unequal records.
    bool operator==(const Sample&) const = default;
};

void to_json(nlohmann::json& j, const Sample& s) {
    j = {{"name", s.name}, {"value", s.value}, {"when", s.when}};
    // An absent note leaves no key in the object, which the exact text expected from writeJSON
    // relies on.
    support::json::putOptional(j, "note", s.note);
}

void from_json(const nlohmann::json& j, Sample& s) {
    support::json::required(j, "name", s.name);
    support::json::required(j, "value", s.value);
    support::json::required(j, "when", s.when);
    // A missing key and an explicit null both leave the note absent; neither makes the record
    // unreadable.
    support::json::optional(j, "note", s.note);
}

class StoreFolder : public testsupport::TempHome {};

}  // namespace

TEST_F(StoreFolder, FollowsTheEnvironmentOnceAndFallsBackWhenEmpty) {
    EXPECT_EQ(store::folder(), store);
    // Computed once: a later change of the environment has no effect.
    ::setenv("VELMIRAT_STORE_DIR", (root + "/elsewhere").c_str(), 1);
    EXPECT_EQ(store::folder(), store);

    store::resetFolderForTesting();
    ::setenv("VELMIRAT_STORE_DIR", "", 1);
    EXPECT_EQ(store::folder(), home + "/.local/share/VelkoMirat");
    // Looking the folder up does not make it.
    EXPECT_FALSE(std::filesystem::exists(store::folder()));

    store::resetFolderForTesting();
    ::setenv("VELMIRAT_STORE_DIR", "rel/store", 1);
    // A relative value is used as it stands, without being joined to the home folder.
    EXPECT_EQ(store::folder(), "rel/store");
    EXPECT_EQ(store::path("status.json"), "rel/store/status.json");
}

TEST_F(StoreFolder, WritesCompactSortedWholeSecondRecordsIntoNewFolders) {
    std::string file = store::path("deep/er/sample.json");
    // The date lies three quarters of a second past 12:00:00. The fraction is lost on writing, so
    // 1740830400.75 comes back as 1740830400.
    Sample s{"a/b", 1.5, Date{1740830400.75}, std::nullopt};
    store::writeJSON(s, file);
    EXPECT_EQ(readText(file), R"({"name":"a\/b","value":1.5,"when":"2025-03-01T12:00:00Z"})");
    auto back = store::readJSON<Sample>(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, "a/b");
    EXPECT_EQ(back->when, Date{1740830400});
    EXPECT_FALSE(back->note);
    // No temporary file is left beside the record.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(store::path("deep/er"))) (void)e, ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(StoreFolder, UnencodableValuesAndUnwritableFoldersKeepTheOldFile) {
    std::string file = store::path("sample.json");
    store::writeJSON(Sample{"good", 1, Date{0}, "n"}, file);
    std::string before = readText(file);
    // JSON has no form for NaN, so this record cannot be encoded and the bytes of the good one
    // stay.
    store::writeJSON(Sample{"bad", std::nan(""), Date{0}, std::nullopt}, file);
    EXPECT_EQ(readText(file), before);

    // The store folder's path is taken by a plain file: nothing is written and nothing is thrown.
    writeText(root + "/plain", "x");
    store::writeJSON(Sample{"x", 1, Date{0}, std::nullopt}, root + "/plain/sample.json");
    EXPECT_EQ(readText(root + "/plain"), "x");
}

TEST_F(StoreFolder, DecodingRules) {
    struct Case {
        const char* text;
        bool decodes;
        std::optional<std::string> note;
    } cases[] = {
        {R"({"name":"n","value":2,"when":"2025-03-01T12:00:00Z"})", true, std::nullopt},
        {R"({"name":"n","value":2,"when":"2025-03-01T12:00:00Z","note":null})", true, std::nullopt},
        {R"({"name":"n","value":2,"when":"2025-03-01T12:00:00Z","note":"x","extra":[1]})", true, "x"},
        {R"({"name":"n","when":"2025-03-01T12:00:00Z"})", false, std::nullopt},               // required missing
        {R"({"name":"n","value":"2","when":"2025-03-01T12:00:00Z"})", false, std::nullopt},   // wrong type
        {R"({"name":"n","value":2,"when":"yesterday"})", false, std::nullopt},                 // not a date
        {"not json", false, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string file = store::path("case.json");
        writeText(file, c.text);
        auto got = store::readJSON<Sample>(file);
        // A mismatch stops the test here, because the note may only be compared once the outcome
        // is known to be right.
        ASSERT_EQ(got.has_value(), c.decodes) << c.text;
        if (got) {
            EXPECT_EQ(got->note, c.note) << c.text;
        }
        // A reader never changes the file it could not read.
        EXPECT_EQ(readText(file), c.text);
    }
    EXPECT_FALSE(store::readJSON<Sample>(store::path("missing.json")));
}

TEST_F(StoreFolder, EqualRecordsEncodeToIdenticalBytes) {
    Sample a{"x", 3, Date{100}, "n"}, b = a;
    EXPECT_EQ(store::encoder().encode(a), store::encoder().encode(b));
    // The round trip needs no file, and a date of 100 has no fraction to lose, so the whole record
    // compares equal.
    EXPECT_EQ(store::decoder().decode<Sample>(*store::encoder().encode(a)), a);
}
