// Preferred localizations from the user's language settings, and the text direction they choose.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include <map>
#include <string>
#include <vector>

#include "Velko_Dock/App/Localization.hpp"

namespace {

namespace loc = velko::localization;
using Strings = std::vector<std::string>;

// One environment and the language list expected from it, in order of preference. A name absent
// from the map is unset, which differs from one mapped to an empty string.
struct LanguageCase {
    std::map<std::string, std::string> environment;
    Strings languages;
};

class PreferredLanguages : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(PreferredLanguages, ComeFromLanguageElseTheFirstLocaleVariableSet) {
    const auto& c = GetParam();
    // Answers from the case's map as getenv would, with null for an unset name, so the tester's
    // own locale has no influence.
    auto env = [&](const char* name) -> const char* {
        auto it = c.environment.find(name);
        return it == c.environment.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(loc::preferredLanguages(env), c.languages);
}

// Region separators become hyphens, and the encoding and modifier are dropped: "ru_RU.UTF-8@euro"
// gives "ru-RU". The old code iw is reported as he. Empty variables are passed over, and so is a
// LANGUAGE of ":", which holds no entry.
INSTANTIATE_TEST_SUITE_P(
    Environments, PreferredLanguages,
    ::testing::Values(
        LanguageCase{{{"LANGUAGE", "he:ru_RU"}, {"LANG", "en_US.UTF-8"}}, {"he", "ru-RU"}},
        LanguageCase{{{"LANGUAGE", ""}, {"LC_ALL", "he_IL.UTF-8"}, {"LANG", "ru_RU.UTF-8"}}, {"he-IL"}},
        LanguageCase{{{"LC_ALL", ""}, {"LC_MESSAGES", "ru_RU.UTF-8@euro"}, {"LANG", "en_US"}}, {"ru-RU"}},
        LanguageCase{{{"LANG", "iw_IL.UTF-8"}}, {"he-IL"}},
        LanguageCase{{{"LANGUAGE", ":"}, {"LANG", "en_GB.UTF-8"}}, {"en-GB"}},
        // The first variable that is set decides, even when it names no language.
        LanguageCase{{{"LC_ALL", "C"}, {"LANG", "he_IL.UTF-8"}}, {}},
        LanguageCase{{{"LANG", "POSIX"}}, {}},
        LanguageCase{{}, {}}),
    [](const auto& info) {
        // The variables set, e.g. "LANG_LANGUAGE"; "Nothing" when none is.
        std::string name;
        // The map iterates in name order, so LANG precedes LANGUAGE however the case lists them.
        // The index keeps names unique, as the test framework requires: two cases that set only
        // LANG become LANG_3 and LANG_6.
        for (const auto& [variable, value] : info.param.environment) name += (name.empty() ? "" : "_") + variable;
        return (name.empty() ? std::string("Nothing") : name) + "_" + std::to_string(info.index);
    });

// The user's order outranks the carried order: with fr-FR, en-GB and he, French has no match, so
// English wins and Hebrew is not considered. Matching ignores case, and both an unmatched and an
// empty list end at ru.
TEST(PreferredLocalizations, TheFirstLanguageWithAMatchDecides) {
    const Strings carried = loc::carried();
    EXPECT_EQ(loc::preferredLocalizations({"he-IL", "ru"}, carried), Strings{"he"});
    EXPECT_EQ(loc::preferredLocalizations({"fr-FR", "en-GB", "he"}, carried), Strings{"en"});
    EXPECT_EQ(loc::preferredLocalizations({"RU-ru"}, carried), Strings{"ru"});
    EXPECT_EQ(loc::preferredLocalizations({"fr"}, carried), Strings{"ru"});
    EXPECT_EQ(loc::preferredLocalizations({}, carried), Strings{"ru"});
    // An exact entry wins over the bare language; another region of the language is the last resort.
    EXPECT_EQ(loc::preferredLocalizations({"pt-BR"}, {"pt", "pt-BR"}), Strings{"pt-BR"});
    // The result is spelled as the carried entry, he-IL, not as the requested he.
    EXPECT_EQ(loc::preferredLocalizations({"he"}, {"ru", "he-IL"}), Strings{"he-IL"});
}

// Only the first entry counts, and it must be exactly "he"; "he-IL" does not qualify, so callers
// need to pass a matched localization rather than a raw language.
TEST(TextDirection, RightToLeftExactlyWhenTheFirstLocalizationIsHebrew) {
    EXPECT_TRUE(loc::isRightToLeft({"he", "ru"}));
    EXPECT_FALSE(loc::isRightToLeft({"ru", "he"}));
    EXPECT_FALSE(loc::isRightToLeft({"he-IL"}));
    EXPECT_FALSE(loc::isRightToLeft({}));

    // The layout direction is shared by the whole process, so the test starts from a known value
    // and puts left-to-right back at the end for the tests that follow.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    loc::applyTextDirection({"he-IL"});
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
    loc::applyTextDirection({"he"});
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

}  // namespace
