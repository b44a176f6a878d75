/*
 * Reads an appcast and decides whether it offers an update for an installed application.
 * parseAppcast drives expat, whose C callbacks hand each event to an AppcastReader; the reader
 * collects items, and the best usable one becomes a SparkleItem. appcastOutcome then compares that
 * item with the candidate and builds the Update. The reader holds all state between events, so
 * events must reach it in document order, and the items are used only after the whole document has
 * parsed.
 */
#include "MiratCore/Updates/Appcast.hpp"

#include <expat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "MiratCore/Foundation/UrlParts.hpp"
#include "MiratCore/Foundation/AppUpdates.hpp"

namespace mirat::AppUpdates {
namespace {

// White space and line breaks: the separators of every kind, the C0 controls from tab to carriage
// return, and NEL.
bool isSpaceOrBreak(UChar32 c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    int8_t type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// Works on code points, not bytes, so a multi-byte space such as U+3000 is removed whole.
// Malformed UTF-8 gives a negative c and ends the trimming on that side. Text made only of spaces
// leaves begin equal to end, and the result is empty.
std::string trimmed(const std::string& s) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    int32_t length = static_cast<int32_t>(std::min<std::size_t>(s.size(), INT32_MAX));
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !isSpaceOrBreak(c)) break;
        begin = next;
    }
    int32_t end = length;
    // Stops at begin, so the two scans never cross.
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(bytes, begin, prev, c);
        if (c < 0 || !isSpaceOrBreak(c)) break;
        end = prev;
    }
    return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

struct ParserFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

void XMLCALL onStart(void* user, const XML_Char* name, const XML_Char** attrs) {
    AppcastReader::Attributes attributes;
    // Expat passes names and values in turn, ended by a null. The views point into expat's memory
    // and hold only during this call; the reader copies what it keeps.
    for (int i = 0; attrs[i] && attrs[i + 1]; i += 2) attributes.emplace_back(attrs[i], attrs[i + 1]);
    static_cast<AppcastReader*>(user)->didStartElement(name, attributes);
}

void XMLCALL onEnd(void* user, const XML_Char* name) { static_cast<AppcastReader*>(user)->didEndElement(name); }

void XMLCALL onText(void* user, const XML_Char* s, int len) {
    static_cast<AppcastReader*>(user)->foundCharacters(std::string_view(s, static_cast<std::size_t>(len)));
}

// Whether the XML parser read the whole document without error.
bool parseInto(std::string_view data, AppcastReader& reader) {
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
    if (!parser) return false;
    XML_SetUserData(parser.get(), &reader);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser.get(), onText);
    constexpr std::size_t chunk = 1 << 20;  // XML_Parse takes an int length
    std::size_t offset = 0;
    // A do loop, so empty data still makes one final call, which expat rejects for having no root
    // element. For 2.5 MiB the calls take 1 MiB, 1 MiB and 0.5 MiB, and only the third is marked
    // last. The final mark is what makes expat report a document that is cut off.
    do {
        std::size_t n = std::min(chunk, data.size() - offset);
        bool last = offset + n == data.size();
        if (XML_Parse(parser.get(), data.data() + offset, static_cast<int>(n), last ? 1 : 0) != XML_STATUS_OK)
            return false;
        offset += n;
    } while (offset < data.size());
    return true;
}

std::string systemText(const SystemVersion& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

}  // namespace

void AppcastReader::didStartElement(std::string_view name, const Attributes& attributes) {
    // Clearing at both start and end leaves only the text after the last child: for
    // <a>x<b>y</b>z</a>, b ends with "y" and a with "z".
    text.clear();
    if (name == "item") {
        item = Item{};
    } else if (name == "enclosure" && item && !attributes.empty()) {
        auto find = [&](std::string_view key) -> std::optional<std::string> {
            for (const auto& [k, v] : attributes)
                if (k == key) return std::string(v);
            return std::nullopt;
        };
        // The version may stand on the enclosure or in its own element; when both are there, the
        // later one in the document wins.
        if (auto v = find("sparkle:version")) item->build = std::move(*v);
        if (auto v = find("sparkle:shortVersionString")) item->shortVersion = std::move(*v);
    }
}

void AppcastReader::foundCharacters(std::string_view characters) { text.append(characters); }

void AppcastReader::didEndElement(std::string_view name) {
    std::string value = trimmed(text);
    if (name == "item") {
        if (item) items.push_back(std::move(*item));
        item.reset();
    } else if (name == "sparkle:channel") {
        // Tested before the check for empty text, so a channel element without text still marks
        // the item.
        if (item) item->onChannel = true;
    } else if (!value.empty() && item) {
        // Reached only with text, so an empty element doesn't erase what an enclosure gave.
        if (name == "sparkle:version") item->build = value;
        else if (name == "sparkle:shortVersionString") item->shortVersion = value;
        else if (name == "sparkle:releaseNotesLink") item->notes = value;
        else if (name == "sparkle:minimumSystemVersion") item->minimumOS = value;
    }
    text.clear();
}

std::optional<SparkleItem> parseAppcast(std::string_view data, const SystemVersion& system) {
    AppcastReader reader;
    if (!parseInto(data, reader)) return std::nullopt;
    const std::string running = systemText(system);
    std::optional<SparkleItem> chosen;
    for (auto& it : reader.items) {
        if (it.onChannel || it.build.empty()) continue;
        // A minimum without digits, or a system without them, never drops an item.
        if (it.minimumOS && isNewer(*it.minimumOS, running)) continue;
        // The fields are moved out only after the comparison, which still needs it.build.
        if (!chosen || isNewer(it.build, chosen->build))
            chosen = SparkleItem{std::move(it.build), std::move(it.shortVersion), std::move(it.notes), std::move(it.minimumOS)};
    }
    return chosen;
}

Outcome appcastOutcome(const Candidate& candidate, const std::optional<SparkleItem>& item) {
    if (!item) return Outcome::none();
    // The text shown to the user; the build stands in when the feed gives no short version.
    const std::string& offered = item->shortVersion ? *item->shortVersion : item->build;
    // Build is compared with build when the installed one is known, otherwise version with
    // version. With installed build 150 and version 1.5, an item of build 200 and short version
    // 2.0 is judged by 200 against 150, yet the update shows 1.5 and 2.0.
    if (candidate.build) {
        if (!isNewer(item->build, *candidate.build)) return Outcome::none();
    } else if (candidate.app.version) {
        if (!isNewer(offered, *candidate.app.version)) return Outcome::none();
    } else {
        return Outcome::none();
    }
    Update u;
    u.name = candidate.app.name;
    u.path = candidate.app.path;
    // Reading the build is sound here: with neither a version nor a build the function has already
    // returned.
    u.installed = candidate.app.version ? *candidate.app.version : *candidate.build;
    u.available = offered;
    u.source = Source::sparkle;
    if (item->notes) {
        auto parts = UrlParts::parse(*item->notes);
        if (parts && parts->scheme == "https" && !parts->host.empty()) u.link = item->notes;
    }
    return Outcome::update(std::move(u));
}

}  // namespace mirat::AppUpdates
