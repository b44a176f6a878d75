#pragma once
// The application's preferred localizations, chosen as the platform chooses them: the user's
// preferred languages in order, each matched against the localizations the application carries; the
// first language that matches decides. Text runs right to left exactly when the first preferred
// localization is "he".
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace velko::localization {

// What the application carries, and the one it falls back to.
const std::vector<std::string>& carried();
inline constexpr const char* developmentLocalization = "ru";

using Environment = std::function<const char*(const char* name)>;

// The user's preferred languages as language tags ("he-IL"): the colon-separated list in LANGUAGE
// when it is set and not empty, else the first of LC_ALL, LC_MESSAGES and LANG that is set and not
// empty. Codesets and modifiers are dropped ("he_IL.UTF-8@x" is "he-IL"); "C" and "POSIX" name no
// language.
std::vector<std::string> preferredLanguages(const Environment& environment = &std::getenv);

// The localizations of `available` for the languages, best first: for the first language that has a
// match, the entry equal to it, else the entry of its bare language, else an entry of the same
// language with another region. Nothing matches: the development localization.
std::vector<std::string> preferredLocalizations(const std::vector<std::string>& languages,
                                                const std::vector<std::string>& available,
                                                const std::string& development = developmentLocalization);

bool isRightToLeft(const std::vector<std::string>& localizations);

// Lays the application's windows out right to left when the first localization is "he"; otherwise
// leaves the direction as it is. Call after the application object exists.
void applyTextDirection(const std::vector<std::string>& localizations);

}  // namespace velko::localization
