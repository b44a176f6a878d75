/*
 * Decides whether the Mac App Store offers a newer version of an installed app. parseLookup reads
 * the lookup answer and appStoreOutcome acts on it: a Mac record goes straight to decide, while an
 * iOS record first has its store page fetched through the caller's function and scraped for the
 * JSON embedded in the HTML. decide then compares versions and the system requirement. The lookup
 * request is not sent here; lookupAddress only builds its address. Input that cannot be read
 * becomes an empty optional, which appStoreOutcome turns into either none or failed.
 */
#include "MiratCore/Updates/AppStoreSource.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "MiratCore/Foundation/UrlParts.hpp"

#ifndef VELKO_STORE_LOOKUP_HOST
#define VELKO_STORE_LOOKUP_HOST "itunes.apple.com"
#endif
#ifndef VELKO_STORE_PAGE_HOST
#define VELKO_STORE_PAGE_HOST "apps.apple.com"
#endif

namespace mirat::AppUpdates {

using Json = nlohmann::json;

namespace {

// Guards both overrides. The host getters return copies, so a caller's text stays valid when the
// hosts are changed afterwards.
std::mutex hostsMutex;
std::string lookupOverride, pageOverride;

bool isUnreserved(unsigned char c) {
    // Explicit ASCII ranges keep the answer independent of the locale and refuse every byte from
    // 0x80 up.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Characters a path segment may hold as they are, "%" excluded: the country is taken only when it
// needs no escaping at all.
bool isSegmentCharacter(unsigned char c) {
    // "/", "?", "#" and the space are not in the list, so an accepted country cannot add a path
    // segment or start a query.
    return isUnreserved(c) || std::string_view("!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isValidUtf8(std::string_view data) {
    const auto* s = reinterpret_cast<const uint8_t*>(data.data());
    // ICU indexes with int32_t. This bound also covers the size cast that scrapeStorePage makes
    // after calling here.
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return false;
    int32_t length = static_cast<int32_t>(data.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        // U8_NEXT advances i past the character and sets c negative for an ill-formed sequence.
        // fromUTF8 would quietly put U+FFFD there instead, so the check has to be made separately.
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::unique_ptr<icu::RegexPattern> compile(const char16_t* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(icu::UnicodeString(pattern), parseError, status));
    if (U_FAILURE(status)) p.reset();
    return p;
}

const icu::RegexPattern* scriptPattern() {
    // A function-local static is initialised once, even with several threads calling. A pattern
    // that fails to compile stays null, which firstMatch treats as no match. The tag may carry
    // other attributes on either side of the id.
    static const auto p = compile(u"<script[^>]*id=\"serialized-server-data\"[^>]*>");
    return p.get();
}
const icu::RegexPattern* versionPattern() {
    // Takes a run of digits with further dotted runs: "Version 2.10.1" gives "2.10.1", and "2."
    // gives "2".
    static const auto p = compile(u"\\d+(\\.\\d+)*");
    return p.get();
}
const icu::RegexPattern* minimumPattern() {
    // The lookbehind requires "macOS " but keeps it out of the match: "Requires macOS 13.0 or
    // later" gives "13.0". A word between "macOS " and the number means no match.
    static const auto p = compile(u"(?<=macOS )\\d+(\\.\\d+)*");
    return p.get();
}

// The first match in `text` from `from` on, as [start, end).
std::optional<std::pair<int32_t, int32_t>> firstMatch(const icu::RegexPattern* pattern, const icu::UnicodeString& text,
                                                      int32_t from = 0) {
    if (!pattern) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(text, status));
    if (U_FAILURE(status) || !m) return std::nullopt;
    if (!m->find(from, status) || U_FAILURE(status)) return std::nullopt;
    // These offsets count UTF-16 units, so they fit the UnicodeString and not the UTF-8 bytes it
    // came from.
    int32_t start = m->start(status);
    int32_t end = m->end(status);
    if (U_FAILURE(status)) return std::nullopt;
    return std::make_pair(start, end);
}

std::optional<std::string> firstMatchText(const icu::RegexPattern* pattern, const std::string& utf8) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
    auto m = firstMatch(pattern, text);
    if (!m) return std::nullopt;
    std::string out;
    // The temporary substring borrows the buffer of `text`, so it is converted to a string of its
    // own before `text` goes away.
    text.tempSubStringBetween(m->first, m->second).toUTF8String(out);
    return out;
}

// The result points into the caller's document, which must outlive it and stay unchanged.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Null in gives null out, here and in firstObjectIn, so a whole path can be chained and tested
// once at its end.
const Json* objectAt(const Json* j, const char* key) {
    const Json* v = j ? member(*j, key) : nullptr;
    return v && v->is_object() ? v : nullptr;
}

const Json* firstObjectIn(const Json* j, const char* key) {
    const Json* v = j ? member(*j, key) : nullptr;
    if (!v || !v->is_array() || v->empty() || !v->front().is_object()) return nullptr;
    return &v->front();
}

std::optional<std::int64_t> integerValue(const Json& v) {
    // The library's is_number_integer is also true for unsigned values, so these are handled
    // first. One above 9223372036854775807 gives none instead of wrapping to a negative number.
    // Fractions such as 12.0 and numbers in quotes give none as well.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// Texts mentioning "macOS", depth first; arrays in order. Walked with a stack of our own so deep
// nesting cannot exhaust the thread's stack.
std::vector<std::string> macOSTexts(const Json& root) {
    std::vector<std::string> found;
    std::vector<const Json*> pending{&root};
    while (!pending.empty()) {
        const Json* j = pending.back();
        pending.pop_back();
        if (j->is_string()) {
            const auto& s = j->get_ref<const std::string&>();
            if (s.find("macOS") != std::string::npos) found.push_back(s);
        } else if (j->is_array()) {
            // Children are pushed last to first because the stack hands back the newest entry: for
            // ["a", "b"], "b" goes in first and "a" comes out first. Everything under one child is
            // finished before its next sibling is reached.
            for (auto it = j->rbegin(); it != j->rend(); ++it) pending.push_back(&*it);
        } else if (j->is_object()) {
            // Object members are visited in key order, which is how this JSON type stores them,
            // not in the order of the page.
            for (auto it = j->rbegin(); it != j->rend(); ++it) pending.push_back(&*it);
        }
    }
    return found;
}

// Steps 2.1 to 2.4 of the decision, for the version on offer and its minimum system.
Outcome decide(const Candidate& candidate, const std::string& available, const std::optional<std::string>& minimum,
               const std::optional<std::string>& trackViewUrl, const SystemVersion& system) {
    const Uninstall::App& app = candidate.app;
    if (!app.version) return Outcome::none();
    // Asked before the system check, so tooNew is reported only when there really is a newer
    // version. With 1.2 installed, 1.3 on offer, a minimum of 14.0 and system 13.6.0 the outcome
    // is tooNew; without a stated minimum it is an update.
    if (!isNewer(available, *app.version)) return Outcome::none();
    if (minimum && isNewer(*minimum, osVersionString(system))) return Outcome::tooNew(app.name);
    Update u;
    u.name = app.name;
    u.path = app.path;
    u.installed = *app.version;
    u.available = available;
    u.source = Source::appStore;
    // The host opens the link: only a secure web address is passed on.
    if (trackViewUrl) {
        auto parts = UrlParts::parse(*trackViewUrl);
        // An address that fails the test costs only the link; the update is still reported.
        if (parts && parts->scheme == "https" && !parts->host.empty()) u.link = *trackViewUrl;
    }
    return Outcome::update(std::move(u));
}

}  // namespace

std::string storeLookupHost() {
    std::lock_guard lock(hostsMutex);
    return lookupOverride.empty() ? std::string(VELKO_STORE_LOOKUP_HOST) : lookupOverride;
}

std::string storePageHost() {
    std::lock_guard lock(hostsMutex);
    return pageOverride.empty() ? std::string(VELKO_STORE_PAGE_HOST) : pageOverride;
}

void setStoreHostsForTesting(const std::string& lookupHost, const std::string& pageHost) {
    std::lock_guard lock(hostsMutex);
    lookupOverride = lookupHost;
    pageOverride = pageHost;
}

std::string percentEncodeQueryValue(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        // The unsigned copy matters for bytes from 0x80 up: where char is signed they would be
        // negative, and the shift below would index outside the hex table.
        auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c) || std::string_view("!$'()*,;:@/?").find(ch) != std::string_view::npos) {
            out += ch;
        } else {
            out += '%';
            // High half first, then low half: "&" is 0x26 and becomes "%26", and "é" (C3 A9)
            // becomes "%C3%A9".
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string lookupAddress(std::string_view bundleID, std::string_view country) {
    return "https://" + storeLookupHost() + "/lookup?bundleId=" + percentEncodeQueryValue(bundleID) +
           "&country=" + percentEncodeQueryValue(country) + "&entity=macSoftware";
}

std::optional<std::string> storePageAddress(std::string_view country, std::int64_t trackId) {
    std::string lower;
    for (char ch : country) {
        auto c = static_cast<unsigned char>(ch);
        // A country that would need escaping is refused outright, not encoded, and the caller then
        // has no address to fetch.
        if (!isSegmentCharacter(c)) return std::nullopt;
        lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : ch;
    }
    // "." and ".." are segments a URL resolves away.
    if (lower == "." || lower == "..") return std::nullopt;
    return "https://" + storePageHost() + "/" + lower + "/app/id" + std::to_string(trackId) + "?platform=mac";
}

std::optional<Lookup> parseLookup(std::string_view data) {
    // With exceptions turned off malformed JSON yields a discarded value, which the next line
    // tests.
    Json answer = Json::parse(data, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) return std::nullopt;
    auto results = answer.find("results");
    if (results == answer.end() || !results->is_array() || results->empty()) return std::nullopt;
    // One entry that is not an object makes the whole answer unreadable, though only the first
    // entry is used.
    for (const auto& r : *results)
        if (!r.is_object()) return std::nullopt;
    const Json& first = results->front();
    auto version = first.find("version");
    // The version is the one required field. Each field below it counts as absent when it is
    // missing or of the wrong type.
    if (version == first.end() || !version->is_string()) return std::nullopt;
    Lookup lookup;
    lookup.version = version->get<std::string>();
    if (auto it = first.find("trackViewUrl"); it != first.end() && it->is_string()) lookup.trackViewUrl = it->get<std::string>();
    if (auto it = first.find("minimumOsVersion"); it != first.end() && it->is_string())
        lookup.minimumOsVersion = it->get<std::string>();
    if (auto it = first.find("trackId"); it != first.end()) lookup.trackId = integerValue(*it);
    // Without a readable kind the flag keeps its default of false, so the record is handled as a
    // Mac one and no page is fetched.
    if (auto it = first.find("kind"); it != first.end() && it->is_string()) lookup.iOSRecord = *it == "software";
    return lookup;
}

std::optional<StorePage> scrapeStorePage(std::string_view data) {
    if (!isValidUtf8(data)) return std::nullopt;
    icu::UnicodeString page = icu::UnicodeString::fromUTF8(icu::StringPiece(data.data(), static_cast<int32_t>(data.size())));
    auto script = firstMatch(scriptPattern(), page);
    if (!script) return std::nullopt;
    // The search starts at the end of the opening tag, so an earlier script's closing tag cannot
    // be taken for this one.
    int32_t close = page.indexOf(u"</script>", script->second);
    if (close < 0) return std::nullopt;
    std::string embedded;
    page.tempSubStringBetween(script->second, close).toUTF8String(embedded);

    Json top = Json::parse(embedded, nullptr, false);
    if (top.is_discarded() || !top.is_object()) return std::nullopt;
    // The path walked is data[0].data.shelfMapping.mostRecentVersion.items[0].primarySubtitle. A
    // step that is missing or of another type turns the rest into null.
    const Json* shelf = objectAt(objectAt(firstObjectIn(&top, "data"), "data"), "shelfMapping");
    const Json* item = firstObjectIn(objectAt(shelf, "mostRecentVersion"), "items");
    const Json* subtitle = item ? member(*item, "primarySubtitle") : nullptr;
    // Getting past this check also proves that shelf is not null, which the dereference of shelf
    // further down relies on.
    if (!subtitle || !subtitle->is_string()) return std::nullopt;

    auto version = firstMatchText(versionPattern(), subtitle->get<std::string>());
    if (!version) return std::nullopt;

    StorePage result;
    result.version = *version;
    if (const Json* information = member(*shelf, "information")) {
        for (const auto& text : macOSTexts(*information)) {
            // A text may mention macOS without a number after it, so the search goes on to the
            // first that has one: "Made for macOS" is passed over and "Requires macOS 12.0" gives
            // "12.0".
            if (auto minimum = firstMatchText(minimumPattern(), text)) {
                result.minimumOS = *minimum;
                break;
            }
        }
    }
    result.minimumNamed = result.minimumOS.has_value();
    return result;
}

std::string osVersionString(std::int64_t major, std::int64_t minor, std::int64_t patch) {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

Outcome appStoreOutcome(const Candidate& candidate, const std::optional<Lookup>& lookup, std::string_view country,
                        const SystemVersion& system, const Fetch& fetchPage) {
    // No lookup answer means nothing to report. The failures below are different: the app has a
    // record, but its Mac version could not be determined.
    if (!lookup) return Outcome::none();
    if (!lookup->iOSRecord) return decide(candidate, lookup->version, lookup->minimumOsVersion, lookup->trackViewUrl, system);

    const std::string& name = candidate.app.name;
    // The track id is needed only to address the store page, so a Mac record without one has
    // already been decided above.
    if (!lookup->trackId) return Outcome::failed(name);
    auto address = storePageAddress(country, *lookup->trackId);
    if (!address) return Outcome::failed(name);
    std::optional<StorePage> page;
    try {
        // Fetching and scraping share the try, so a standard exception from either ends as failed
        // for this app and goes no further.
        page = scrapeStorePage(fetchPage(*address));
    } catch (const std::exception&) {
        return Outcome::failed(name);
    }
    if (!page) return Outcome::failed(name);
    // A readable page that names no macOS minimum is not a failure but gives no update. Past this
    // point the minimum handed to decide is always set.
    if (!page->minimumNamed) return Outcome::none();
    // Version and minimum come from the page, while the link still comes from the lookup answer.
    return decide(candidate, page->version, page->minimumOS, lookup->trackViewUrl, system);
}

}  // namespace mirat::AppUpdates
