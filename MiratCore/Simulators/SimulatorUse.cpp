/*
 * Recognises simulator work in command text by converting UTF-8 to UTF-16 and running ICU regular
 * expressions over it. The header's fixed patterns go through compiled, which keeps them for the
 * life of the process, while devices builds its own name patterns on every call. An ICU failure is
 * not reported: a yes-or-no search answers false, and a collecting scan returns what it has so
 * far. UUIDs come out upper-cased, and devices keys its result the same way.
 */
#include "MiratCore/Simulators/SimulatorUse.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>

namespace mirat::SimulatorUse {

namespace {

icu::UnicodeString utf16(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::unique_ptr<icu::RegexPattern> compile(const std::string& pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse;
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(utf16(pattern), 0, parse, status));
    if (U_FAILURE(status)) p.reset();
    return p;
}

// The fixed patterns, compiled once and kept; one that does not compile is remembered as null.
const icu::RegexPattern* compiled(const char* pattern) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<icu::RegexPattern>> cache;
    // The lock covers lookup and insertion only. The returned pointer stays valid after it is
    // released because entries are never erased and the map holds owning pointers. The key is the
    // pattern's text, not its address.
    std::lock_guard lock(mutex);
    auto it = cache.find(pattern);
    if (it == cache.end()) it = cache.emplace(pattern, compile(pattern)).first;
    return it->second.get();
}

bool find(const icu::RegexPattern* pattern, const icu::UnicodeString& text) {
    if (!pattern) return false;
    UErrorCode status = U_ZERO_ERROR;
    // An ICU matcher refers to its input instead of copying it, so the UTF-16 text must outlive
    // the matcher. That is why bootTargets and uuids keep it in a local variable.
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(text, status));
    if (U_FAILURE(status) || !m) return false;
    bool found = m->find(status);
    return U_SUCCESS(status) && found;
}

// The name as a pattern that matches it literally: ASCII punctuation escaped, everything else as is.
std::string escaped(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
        if (!plain) out += '\\';
        out += static_cast<char>(c);
    }
    return out;
}

// Changes ASCII letters only, whatever the locale, which is enough for the hex digits of a UUID.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

const std::set<std::string>& toolNames() {
    static const std::set<std::string> names{"simctl", "xcodebuild", "xctest"};
    return names;
}

bool search(const char* pattern, std::string_view text) { return find(compiled(pattern), utf16(text)); }

bool uses(const std::vector<std::string>& arguments) {
    std::string joined;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i) joined += ' ';
        // Joined with spaces so that a pattern can span arguments: "xcodebuild", "-scheme", "App",
        // "test" match testPattern as one text. A ";", "&" or "|" between the two words prevents
        // that match.
        joined += arguments[i];
    }
    icu::UnicodeString text = utf16(joined);
    for (const char* p : {simctlWord, platformPattern, testPattern})
        if (find(compiled(p), text)) return true;
    return false;
}

std::vector<std::string> bootTargets(std::string_view text) {
    std::vector<std::string> out;
    const icu::RegexPattern* pattern = compiled(bootPattern);
    if (!pattern) return out;
    icu::UnicodeString u = utf16(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(u, status));
    if (U_FAILURE(status) || !m) return out;
    while (m->find(status) && U_SUCCESS(status)) {
        // The three groups stand for a double-quoted, a single-quoted and a bare argument, and
        // only one takes part in a match; the others report start -1. For simctl boot "iPhone 15"
        // group 1 gives iPhone 15 without its quotes.
        for (int group = 1; group <= 3; ++group) {
            if (m->start(group, status) < 0) continue;
            out.push_back(utf8(m->group(group, status)));
            break;
        }
    }
    return out;
}

bool killsSimulators(std::string_view command) { return find(compiled(killPattern), utf16(command)); }

std::vector<std::string> uuids(std::string_view text) {
    std::vector<std::string> out;
    // The pattern asks for no word boundary, so a UUID inside a path or a longer word is found
    // too.
    const icu::RegexPattern* pattern = compiled(uuidPattern);
    if (!pattern) return out;
    icu::UnicodeString u = utf16(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(u, status));
    if (U_FAILURE(status) || !m) return out;
    while (m->find(status) && U_SUCCESS(status)) out.push_back(upper(utf8(m->group(status))));
    return out;
}

std::set<std::string> uniqueNames(const std::map<std::string, std::string>& known) {
    std::map<std::string, int> counts;
    // With two devices called "iPhone" and one called "iPad" only "iPad" is returned, since
    // "iPhone" could not be traced to one UDID.
    for (const auto& [udid, name] : known) ++counts[name];
    std::set<std::string> out;
    for (const auto& [name, count] : counts)
        if (count == 1) out.insert(name);
    return out;
}

std::map<std::string, std::string> devices(const std::vector<std::string>& lines,
                                           const std::map<std::string, std::string>& known) {
    std::map<std::string, std::string> out;
    std::set<std::string> unique = uniqueNames(known);
    // One pattern per uniquely named device, built once for all the lines.
    std::vector<std::pair<const std::pair<const std::string, std::string>*, std::unique_ptr<icu::RegexPattern>>> byName;
    // The stored pointers refer into `known`, which must not change while byName is in use. The
    // pattern's tail demands an end, comma, quote or " -" after the name, so "iPhone 15" is not
    // found in "name=iPhone 15 Pro".
    for (const auto& entry : known)
        if (unique.count(entry.second))
            byName.emplace_back(&entry, compile("name=" + escaped(entry.second) + R"(($|,|"|'| -))"));
    for (const auto& line : lines) {
        for (const auto& uuid : uuids(line)) {
            auto it = known.find(uuid);
            // The UUID arrives upper-cased while `known` may hold lower-case keys, so both
            // spellings are tried before the UUID itself stands in for the name.
            if (it == known.end()) it = known.find(lower(uuid));
            out[uuid] = it != known.end() ? it->second : uuid;
        }
        if (byName.empty()) continue;
        icu::UnicodeString text = utf16(line);
        for (const auto& [entry, pattern] : byName) {
            const auto& [udid, name] = *entry;
            // The quoted form is a plain byte search and needs no pattern. The key is upper-cased
            // like the UUID hits above, so a device named both ways gets a single entry.
            if (find(pattern.get(), text) || line.find("\"" + name + "\"") != std::string::npos)
                out[upper(udid)] = name;
        }
    }
    return out;
}

}  // namespace mirat::SimulatorUse
