#include "MiratCore/Queue/SecretPaths.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <string>
#include <vector>

namespace mirat::SecretPaths {

namespace {

// Full Unicode lowercasing, not ASCII only: a name like "server.\u212AEY" (Kelvin sign) lowercases
// to "server.key" and must be caught as well.
std::string lowercased(std::string_view path) {
    bool ascii = std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string out(path);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(path.data(), static_cast<int32_t>(path.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

template <class List>
bool contains(const List& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

bool isSecret(std::string_view path) {
    const std::string lower = lowercased(path);
    const auto parts = components(lower);
    for (auto part : parts)
        if (contains(folders, part)) return true;
    for (const auto& seq : sequences)
        for (std::size_t i = 0; i + 1 < parts.size(); ++i)
            if (parts[i] == seq[0] && parts[i + 1] == seq[1]) return true;
    if (parts.empty()) return false;
    for (auto part : parts) {
        if (part == ".env" || part.starts_with(".env.") || contains(names, part)) return true;
        for (auto prefix : keyPrefixes)
            if (part.starts_with(prefix)) return true;
    }
    // Everything after the last period of the last component; a name that is only ".pem" counts too.
    std::string_view last = parts.back();
    std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos) return false;
    return contains(extensions, last.substr(dot + 1));
}

}  // namespace mirat::SecretPaths
