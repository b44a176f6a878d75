/*
 * Works out which carried localization the interface should use and lays the windows out to suit
 * it. Locale variables become an ordered list of language tags, that list is matched against the
 * available localizations, and the single winner decides the text direction. Matching ignores
 * letter case, and the result always holds exactly one entry, because the development localization
 * stands in when nothing matches.
 */
#include "Velko_Dock/App/Localization.hpp"

#include <QGuiApplication>

#include <algorithm>
#include <cctype>

namespace velko::localization {

const std::vector<std::string>& carried() {
    // Russian is the interface's own language; English and Hebrew are carried for the advice texts.
    static const std::vector<std::string> list{"ru", "en", "he"};
    return list;
}

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "he_IL.UTF-8@euro" -> "he-IL"; nothing for C/POSIX or an empty value.
std::string languageTag(std::string value) {
    value = value.substr(0, value.find_first_of(".@"));
    std::replace(value.begin(), value.end(), '_', '-');
    // Checked after the codeset has been cut off, so "C.UTF-8" counts as "C" and names no
    // language.
    if (value.empty() || value == "C" || value == "POSIX") return {};
    // The old code of Hebrew still appears in some locale settings.
    if (lower(value.substr(0, value.find('-'))) == "iw") value.replace(0, 2, "he");
    return value;
}

std::string baseLanguage(const std::string& tag) { return lower(tag.substr(0, tag.find('-'))); }

}  // namespace

std::vector<std::string> preferredLanguages(const Environment& environment) {
    auto get = [&](const char* name) -> std::string {
        const char* v = environment(name);
        return v ? std::string(v) : std::string();
    };
    std::vector<std::string> languages;
    const std::string list = get("LANGUAGE");
    if (!list.empty()) {
        std::size_t start = 0;
        // The bound includes the size so that the last piece is read too, and a missing colon is
        // clamped to the size. For "he:en" the pieces are 0 to 2 and 3 to 5, then start becomes 6
        // and the loop ends. Empty pieces give no tag and are dropped.
        while (start <= list.size()) {
            const std::size_t end = std::min(list.find(':', start), list.size());
            if (std::string tag = languageTag(list.substr(start, end - start)); !tag.empty()) languages.push_back(tag);
            start = end + 1;
        }
        // A list that names no language, such as "C", falls through to the locale variables below.
        if (!languages.empty()) return languages;
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::string value = get(name);
        if (value.empty()) continue;
        if (std::string tag = languageTag(value); !tag.empty()) languages.push_back(tag);
        // The first variable with a value ends the search even when it names no language: LC_ALL=C
        // with LANG=he_IL gives an empty list.
        break;
    }
    return languages;
}

std::vector<std::string> preferredLocalizations(const std::vector<std::string>& languages,
                                                const std::vector<std::string>& available,
                                                const std::string& development) {
    // All three passes finish for one language before the next is tried, so a loose match for an
    // earlier language beats an exact one for a later. With "ru", "en" and "he" available, "en-GB"
    // fails the first pass and matches "en" in the second; the third would pair "pt-BR" with
    // "pt-PT".
    for (const std::string& language : languages) {
        const std::string wanted = lower(language);
        const std::string base = baseLanguage(language);
        for (const std::string& entry : available)
            if (lower(entry) == wanted) return {entry};
        for (const std::string& entry : available)
            if (lower(entry) == base) return {entry};
        for (const std::string& entry : available)
            if (baseLanguage(entry) == base) return {entry};
    }
    return {development};
}

// Expects the chosen localizations rather than the user's languages: a preference for "he-IL" has
// become "he" by the time it is matched against the carried list.
bool isRightToLeft(const std::vector<std::string>& localizations) {
    return !localizations.empty() && localizations.front() == "he";
}

void applyTextDirection(const std::vector<std::string>& localizations) {
    if (isRightToLeft(localizations)) QGuiApplication::setLayoutDirection(Qt::RightToLeft);
}

}  // namespace velko::localization
