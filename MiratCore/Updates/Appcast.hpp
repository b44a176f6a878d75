#pragma once
// Appcast feeds: the RSS documents in which self-updating applications announce their releases. The
// feed is read as a stream of XML events into items, the newest item that runs on this system is
// chosen, and it is compared with the installed application.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MiratCore/Updates/AppStoreSource.hpp"
#include "MiratCore/Updates/AppUpdateRecords.hpp"

namespace mirat::AppUpdates {

// Collects items from parser events. Element names are compared as written, prefix included, since
// the feed is parsed without namespace processing. One reader serves one parse.
class AppcastReader {
public:
    struct Item {
        std::string build;                        // "sparkle:version"
        std::optional<std::string> shortVersion;  // "sparkle:shortVersionString"
        std::optional<std::string> notes;         // "sparkle:releaseNotesLink"
        std::optional<std::string> minimumOS;     // "sparkle:minimumSystemVersion"
        bool onChannel = false;                   // has a "sparkle:channel" element

        bool operator==(const Item&) const = default;
    };
    using Attributes = std::vector<std::pair<std::string_view, std::string_view>>;

    void didStartElement(std::string_view name, const Attributes& attributes);
    void foundCharacters(std::string_view characters);
    void didEndElement(std::string_view name);

    std::vector<Item> items;   // finished items in document order
    std::optional<Item> item;  // the item being read
    std::string text;          // character data since the last element start
};

struct SparkleItem {
    std::string build;
    std::optional<std::string> shortVersion;
    std::optional<std::string> notes;
    std::optional<std::string> minimumOS;

    bool operator==(const SparkleItem&) const = default;
};

// The newest usable item of a feed: not on a channel, with a build, and not needing a newer system;
// of equal builds the first. None for a feed that is not well-formed XML, even when items were read.
// XML is read with expat's defaults: no external entities, entity amplification limited.
std::optional<SparkleItem> parseAppcast(std::string_view data, const SystemVersion& system);

// The outcome for a sparkle (or velko) candidate. The release-notes link is passed on only when it
// is an https address, since the host opens it.
Outcome appcastOutcome(const Candidate& candidate, const std::optional<SparkleItem>& item);

}  // namespace mirat::AppUpdates
