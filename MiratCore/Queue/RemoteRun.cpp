#include "MiratCore/Queue/RemoteRun.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace mirat::RemoteRun {

namespace {

// Full Unicode lowercasing: the Kelvin sign lowercases to "k", so "PKGBUILD" spelt with it is caught.
std::string lowered(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

std::string_view trimmed(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace

std::vector<std::string> tokens(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '\'' || c == '"') {
            if (!current.empty()) out.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

std::optional<std::string> refusal(const std::vector<std::string>& arguments) {
    std::string text;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i) text.push_back(' ');
        text += arguments[i];
    }
    text = lowered(text);
    text.push_back(' ');

    if (text.find("xcodebuild") != std::string::npos) {
        if (text.find("-exportarchive") != std::string::npos) return "xcodebuild -exportArchive is a release step";
        for (const auto& t : tokens(text))
            if (t == "archive") return "xcodebuild archive is a release step";
    }
    for (std::string_view word : refusedWords)
        if (text.find(word) != std::string::npos)
            return "\"" + std::string(trimmed(word)) + "\" is a release, signing or install step";
    return std::nullopt;
}

}  // namespace mirat::RemoteRun
