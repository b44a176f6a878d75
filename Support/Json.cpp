#include "Support/Json.hpp"

#include <cmath>

namespace support {

void to_json(nlohmann::json& j, const Date& d) { j = d.iso8601(); }

void from_json(const nlohmann::json& j, Date& d) {
    auto parsed = Date::parseIso8601(j.get<std::string>());
    if (!parsed) throw Error("date is not ISO-8601: " + j.get<std::string>());
    d = *parsed;
}

namespace json {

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
    for (; slash != std::string::npos; slash = text.find('/', from)) {
        out.append(text, from, slash - from).append("\\/");
        from = slash + 1;
    }
    out.append(text, from, std::string::npos);
    return out;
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
