/*
 * Tests the Sparkle side of an update check in its two stages. parseAppcast reads a feed and picks
 * the newest item usable on the given system, and appcastOutcome compares that item with the
 * installed application. Feeds are built as text by small helpers, and one test drives
 * AppcastReader directly with events that a well-formed feed would not produce.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MiratCore/Updates/Appcast.hpp"

namespace AppUpdates = mirat::AppUpdates;
using AppUpdates::Candidate;
using AppUpdates::Outcome;
using AppUpdates::SparkleItem;
using AppUpdates::SystemVersion;

namespace appcasttest {
namespace {

// Supplies the namespace declaration that the sparkle: prefix needs, so the items can be passed as
// bare fragments.
std::string feed(const std::string& items) {
    return R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
<channel><title>App</title>
)" + items + "</channel></rss>";
}

// The extra XML goes inside the item, after its version element, which matters where a later value
// replaces an earlier one.
std::string item(const std::string& build, const std::string& extra = "") {
    return "<item><title>" + build + "</title><sparkle:version>" + build + "</sparkle:version>" + extra + "</item>\n";
}

const SystemVersion sonoma{14, 7, 0};

// Build comes first and version second. Both are optional strings, so swapping them compiles but
// changes which comparison is made.
Candidate candidate(std::optional<std::string> build, std::optional<std::string> version) {
    Candidate c;
    c.app.name = "Mapper";
    c.app.path = "/Applications/Mapper.app";
    c.app.version = std::move(version);
    c.build = std::move(build);
    c.source = AppUpdates::Source::sparkle;
    c.feed = "https://example.com/appcast.xml";
    return c;
}

}  // namespace

TEST(Appcast, ChoosesTheNewestUsableItem) {
    struct Case {
        const char* name;
        std::string data;
        std::optional<std::string> build;  // of the chosen item
    };
    // Builds compare as numbers, so 1000 beats 200 in either feed order, and a later item must be
    // strictly newer to replace the one held. The mere presence of a channel element excludes an
    // item, even when it is empty. On 14.7.0 a minimum of 14.7 passes and 15.0 drops the item. A
    // version of white space trims to nothing and does not overwrite the enclosure's 77; with no
    // enclosure the item has no build and is not chosen. Cutting the feed at 200 characters ends
    // it inside its item, so nothing is returned.
    const std::vector<Case> cases = {
        {"numeric order, small first", feed(item("200") + item("1000")), "1000"},
        {"numeric order, large first", feed(item("1000") + item("200")), "1000"},
        {"equal builds keep the first", feed(item("5", "<sparkle:shortVersionString>first</sparkle:shortVersionString>") +
                                             item("5", "<sparkle:shortVersionString>second</sparkle:shortVersionString>")),
         "5"},
        {"channel item ignored", feed(item("300", "<sparkle:channel>beta</sparkle:channel>") + item("200")), "200"},
        {"empty channel element still counts", feed(item("300", "<sparkle:channel/>") + item("200")), "200"},
        {"minimum above the system dropped", feed(item("300", "<sparkle:minimumSystemVersion>15.0</sparkle:minimumSystemVersion>") +
                                                  item("200", "<sparkle:minimumSystemVersion>14.7</sparkle:minimumSystemVersion>")),
         "200"},
        {"only item needs a newer system", feed(item("300", "<sparkle:minimumSystemVersion>15.0</sparkle:minimumSystemVersion>")),
         std::nullopt},
        {"minimum without digits never drops", feed(item("300", "<sparkle:minimumSystemVersion>latest</sparkle:minimumSystemVersion>")),
         "300"},
        {"white-space-only version leaves the build empty", feed("<item><sparkle:version> \n\t </sparkle:version></item>"),
         std::nullopt},
        {"white-space-only version keeps the enclosure's build",
         feed(R"(<item><enclosure url="https://e/x.zip" sparkle:version="77"/><sparkle:version>  </sparkle:version></item>)"), "77"},
        {"build without digits never replaces", feed(item("12") + item("nightly")), "12"},
        {"truncated feed", feed(item("200")).substr(0, 200), std::nullopt},
        {"not XML", "{\"version\": 3}", std::nullopt},
        {"empty", "", std::nullopt},
        {"no items", feed(""), std::nullopt},
    };
    for (const auto& c : cases) {
        auto chosen = AppUpdates::parseAppcast(c.data, sonoma);
        EXPECT_EQ(chosen ? std::optional(chosen->build) : std::nullopt, c.build) << c.name;
    }
    // Both items of the equal-builds row have build 5, so the loop cannot tell them apart; the
    // short version can. The index 2 points at that row, so a row added above it has to move the
    // index.
    auto first = AppUpdates::parseAppcast(cases[2].data, sonoma);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->shortVersion, "first");
}

TEST(Appcast, ReadsEnclosureAttributesAndTrimmedElementsLaterWinning) {
    // In the first item the short version 2.0 is followed by an enclosure saying 2.1, so 2.1 wins.
    // In the second the enclosure's 90 is followed by an element saying 130, so 130 wins and also
    // beats the first item's 120.
    const std::string data = feed(R"(<item>
  <sparkle:releaseNotesLink>
      https://example.com/notes/2.1.html
  </sparkle:releaseNotesLink>
  <sparkle:minimumSystemVersion>
      14.0
  </sparkle:minimumSystemVersion>
  <sparkle:shortVersionString>2.0</sparkle:shortVersionString>
  <enclosure url="https://example.com/2.1.zip" sparkle:version="120" sparkle:shortVersionString="2.1" length="1"/>
</item>
<item><enclosure url="https://example.com/3.zip" sparkle:version="90"/><sparkle:version>
    130
  </sparkle:version></item>)");
    auto chosen = AppUpdates::parseAppcast(data, sonoma);
    ASSERT_TRUE(chosen);
    // The chosen item has nothing but a build, so the notes, minimum and short version of the item
    // before it must not carry over.
    EXPECT_EQ(*chosen, (SparkleItem{"130", std::nullopt, std::nullopt, std::nullopt}));

    // Cuts the feed before the second item and closes channel and rss again, as a feed that is not
    // well formed would give no item at all.
    auto onlyFirst = AppUpdates::parseAppcast(data.substr(0, data.find("<item><enclosure")) + "</channel></rss>", sonoma);
    ASSERT_TRUE(onlyFirst);
    EXPECT_EQ(*onlyFirst, (SparkleItem{"120", "2.1", "https://example.com/notes/2.1.html", "14.0"}));

    // Reader events outside an item change nothing; an unfinished item is dropped by the next one.
    AppUpdates::AppcastReader reader;
    // No item is open yet, so this 9 must not turn up as a build later.
    reader.didStartElement("sparkle:version", {});
    reader.foundCharacters("9");
    reader.didEndElement("sparkle:version");
    reader.didStartElement("item", {});
    reader.didStartElement("enclosure", {{"sparkle:version", ""}});
    // Starts a new item while the first is still open; the first is discarded instead of being
    // stored or merged.
    reader.didStartElement("item", {});
    reader.didStartElement("enclosure", {{"sparkle:version", "4"}});
    reader.didEndElement("enclosure");
    reader.didEndElement("item");
    // One end too many: it must not store the finished item a second time.
    reader.didEndElement("item");
    ASSERT_EQ(reader.items.size(), 1u);
    EXPECT_EQ(reader.items[0].build, "4");
}

TEST(Appcast, DecisionAgainstTheInstalledApplication) {
    const SparkleItem item{"120", "2.1", "https://example.com/notes.html", std::nullopt};
    struct Case {
        const char* name;
        Candidate candidate;
        SparkleItem item;
        // Expected texts of the update, not inputs; an absent available marks a row that must give
        // none.
        std::optional<std::string> installed, available;  // none: no update
    };
    // When the application has a build, that alone decides: 119 against 120 is an update even with
    // version 9.0 installed and 2.1 offered. Without a build, the installed version is compared
    // with the short version, or with the item's build if there is no short version. What is shown
    // is chosen separately: the installed version or else the build, and the short version or else
    // the item's build.
    const std::vector<Case> cases = {
        {"build compared", candidate("119", "2.0"), item, "2.0", "2.1"},
        {"same build", candidate("120", "2.0"), item, std::nullopt, std::nullopt},
        {"newer build installed", candidate("121", "2.0"), item, std::nullopt, std::nullopt},
        {"build wins over version", candidate("119", "9.0"), item, "9.0", "2.1"},
        {"no build: short against version", candidate(std::nullopt, "2.0"), item, "2.0", "2.1"},
        {"no build: same version", candidate(std::nullopt, "2.1"), item, std::nullopt, std::nullopt},
        {"no build, no short: build against version", candidate(std::nullopt, "119"), SparkleItem{"120", {}, {}, {}}, "119", "120"},
        {"no version: installed is the build", candidate("119", std::nullopt), item, "119", "2.1"},
        {"neither", candidate(std::nullopt, std::nullopt), item, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Outcome o = AppUpdates::appcastOutcome(c.candidate, c.item);
        if (!c.available) {
            EXPECT_EQ(o, Outcome::none()) << c.name;
            // Skips the checks below, which would dereference the absent expected texts.
            continue;
        }
        auto* u = std::get_if<mirat::AppUpdates::Update>(&o.value);
        ASSERT_TRUE(u) << c.name;
        EXPECT_EQ(u->installed, *c.installed) << c.name;
        EXPECT_EQ(u->available, *c.available) << c.name;
        EXPECT_EQ(u->name, "Mapper");
        EXPECT_EQ(u->path, "/Applications/Mapper.app");
        EXPECT_EQ(u->source, AppUpdates::Source::sparkle);
        EXPECT_FALSE(u->release);
    }
    // A feed that offers no usable item means no update, not a failed check.
    EXPECT_EQ(AppUpdates::appcastOutcome(candidate("1", "1"), std::nullopt), Outcome::none());
}

TEST(Appcast, OnlyHttpsReleaseNotesBecomeTheLink) {
    // The link must be a full https address, so the relative "notes.html" is dropped as well.
    // Dropping it does not suppress the update.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {"https://example.com/notes.html", "https://example.com/notes.html"},
        {"http://example.com/notes.html", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"notes.html", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [notes, link] : cases) {
        // Build 2 against 1 makes each row an update, leaving the link as the only thing that
        // varies.
        Outcome o = AppUpdates::appcastOutcome(candidate("1", "1.0"), SparkleItem{"2", "2.0", notes, std::nullopt});
        auto* u = std::get_if<mirat::AppUpdates::Update>(&o.value);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->link, link) << notes.value_or("(none)");
    }
}
}  // namespace appcasttest
