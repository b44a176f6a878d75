/*
 * Turns JSON values into the store's text form and back, and splits the text of an array without
 * decoding it. Encoding checks the numbers, dumps the value and then escapes slashes in the
 * finished text. Encoding and splitting report failure as an empty optional, while parsing and
 * reading a date throw.
 */
#include "Support/Json.hpp"

#include <cmath>

namespace support {

void to_json(nlohmann::json& j, const Date& d) { j = d.iso8601(); }

// A value that is not a string throws the JSON library's own exception, which json::decode turns
// into Error.
void from_json(const nlohmann::json& j, Date& d) {
    auto parsed = Date::parseIso8601(j.get<std::string>());
    if (!parsed) throw Error("date is not ISO-8601: " + j.get<std::string>());
    d = *parsed;
}

namespace json {

// The check is needed because the library would write NaN and infinity as null without complaint.
bool allFinite(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_float:
            return std::isfinite(value.get<double>());
        case Json::value_t::array:
        case Json::value_t::object:
            for (const auto& v : value)
                if (!allFinite(v)) return false;
            return true;
        default:
            return true;
    }
}

std::optional<std::string> encode(const Json& value) {
    if (!allFinite(value)) return std::nullopt;
    // The object type is an ordered map, so keys come out sorted byte by byte.
    std::string text;
    // The strict handler throws on invalid UTF-8, which thus gives no text at all.
    try {
        text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    // A slash occurs only inside strings in JSON text, so it can be escaped after the fact.
    std::size_t slash = text.find('/');
    if (slash == std::string::npos) return text;
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t from = 0;
    // Copies the stretch before each slash, then the escaped slash: "a/b" gains one backslash, and
    // the tail is added after the loop.
    for (; slash != std::string::npos; slash = text.find('/', from)) {
        out.append(text, from, slash - from).append("\\/");
        from = slash + 1;
    }
    out.append(text, from, std::string::npos);
    return out;
}

// The views point into text, so the caller must keep that buffer alive. [1, {"a":[2,3]}] gives 1
// and {"a":[2,3]}.
std::optional<std::vector<std::string_view>> arrayElements(std::string_view text) {
    std::size_t i = 0;
    const auto blanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
    };
    if (text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;  // a byte order mark, which the decoder passes over too
    blanks();
    if (i >= text.size() || text[i] != '[') return std::nullopt;
    ++i;
    blanks();
    std::vector<std::string_view> out;
    if (i < text.size() && text[i] == ']') {
        ++i;
        blanks();
        if (i != text.size()) return std::nullopt;
        return out;
    }
    for (;;) {
        const std::size_t start = i;
        // Braces and brackets share one counter, so a mismatched pair inside an element is left
        // for its decoder to refuse.
        int depth = 0;
        bool inString = false;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (inString) {
                // Skips the escaped character, so \" does not end the string.
                if (c == '\\')
                    ++i;
                else if (c == '"')
                    inString = false;
                continue;
            }
            if (c == '"') {
                inString = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0) break;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
        }
        // The text ended inside an element, a string or the array itself.
        if (i >= text.size()) return std::nullopt;
        std::size_t end = i;
        while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == '\t'))
            --end;
        // Refuses [1,,2] and [1,]; the empty array was handled above.
        if (end == start) return std::nullopt;
        out.push_back(text.substr(start, end - start));
        if (text[i] == ',') {
            ++i;
            blanks();
            continue;
        }
        // A stray closing brace at depth zero also stops the scan, but does not end an array.
        if (text[i] != ']') return std::nullopt;
        ++i;
        blanks();
        if (i != text.size()) return std::nullopt;
        return out;
    }
}

Json parse(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        throw Error(e.what());
    }
}

}  // namespace json
}  // namespace support
