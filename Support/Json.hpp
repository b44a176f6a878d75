#pragma once
// The store's JSON coding rules, shared by every record of the system:
// compact text, keys sorted, "/" written as "\/", non-finite numbers refused, ISO-8601 dates in
// whole seconds, optional fields left out when empty, and the three ways of writing a map.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/Date.hpp"
#include "Support/Error.hpp"

namespace support {

// Dates code as ISO-8601 text by default; records that store another form use the helpers below.
void to_json(nlohmann::json& j, const Date& d);
void from_json(const nlohmann::json& j, Date& d);

namespace json {

using Json = nlohmann::json;

// Encodes with the store's rules. Nothing when the value holds a number that is not finite.
std::optional<std::string> encode(const Json& value);
// Parses JSON text; throws support::Error when the text is not JSON (invalid UTF-8 included).
Json parse(std::string_view text);
// True when no number inside is NaN or infinite.
bool allFinite(const Json& value);
// The elements of a JSON array as their texts, without decoding them; nothing when the text is no
// array of values. Each element's own text is checked where it is decoded.
std::optional<std::vector<std::string_view>> arrayElements(std::string_view text);

template <class T>
std::optional<std::string> encodeValue(const T& value) {
    Json j = value;
    return encode(j);
}

// Decodes a whole record; any mismatch (missing key, wrong type, bad text) throws support::Error.
template <class T>
T decode(std::string_view text) {
    try {
        return parse(text).get<T>();
    } catch (const nlohmann::json::exception& e) {
        throw Error(e.what());
    }
}

template <class T>
std::optional<T> tryDecode(std::string_view text) {
    try {
        return decode<T>(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- fields inside to_json / from_json ----

// Reads a value, refusing what the JSON library would otherwise convert silently: a Boolean or a
// fraction read as an integer, a number out of the integer's range, a Boolean read as a number.
template <class T>
T strictGet(const Json& v) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) throw Error("expected a Boolean");
        return v.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (!std::in_range<T>(u)) throw Error("number out of range");
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            auto i = v.get<std::int64_t>();
            if (!std::in_range<T>(i)) throw Error("number out of range");
            return static_cast<T>(i);
        }
        if (v.is_number_float()) {
            double d = v.get<double>();
            // Whole numbers written with a fraction part (5.0) are accepted, as the platform's decoder does.
            if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) || d != static_cast<double>(static_cast<std::int64_t>(d)))
                throw Error("expected an integer");
            auto i = static_cast<std::int64_t>(d);
            if (!std::in_range<T>(i)) throw Error("number out of range");
            return static_cast<T>(i);
        }
        throw Error("expected an integer");
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!v.is_number()) throw Error("expected a number");
        return v.get<T>();
    } else {
        return v.get<T>();
    }
}

template <class T>
void required(const Json& j, const char* key, T& out) {
    out = strictGet<T>(j.at(key));
}

// A missing key and null both read as no value.
template <class T>
void optional(const Json& j, const char* key, std::optional<T>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        out.reset();
    } else {
        out = strictGet<T>(*it);
    }
}

// An empty optional is left out of the object.
template <class T>
void putOptional(Json& j, const char* key, const std::optional<T>& v) {
    if (v) j[key] = *v;
}

// ---- other date codings ----
inline double secondsSince1970(const Date& d) { return d.secondsSince1970; }
inline double secondsSince2001(const Date& d) { return d.secondsSince2001(); }
inline Date dateFromSince1970(const Json& j) { return Date::fromSecondsSince1970(j.get<double>()); }
inline Date dateFromSince2001(const Json& j) { return Date::fromSecondsSince2001(j.get<double>()); }

// ---- enumerations stored as their case names ----

// Declares that maps keyed by enumeration E are written as objects keyed by the case texts.
template <class E>
struct KeyEnum : std::false_type {};

template <class E>
std::string_view enumName(E value) {
    for (const auto& [v, n] : jsonEnumTable(static_cast<E*>(nullptr)))
        if (v == value) return n;
    throw Error("unknown enumeration value");
}

template <class E>
std::optional<E> enumFromName(std::string_view name) {
    for (const auto& [v, n] : jsonEnumTable(static_cast<E*>(nullptr)))
        if (n == name) return v;
    return std::nullopt;
}

// ---- maps ----
// Text keys (and key enumerations) give an object; 64-bit signed keys give an object of decimal keys;
// any other key type gives a flat array alternating key and value.

template <class K, class V>
Json encodeMap(const std::map<K, V>& m) {
    if constexpr (std::is_same_v<K, std::string>) {
        Json j = Json::object();
        for (const auto& [k, v] : m) j[k] = v;
        return j;
    } else if constexpr (std::is_enum_v<K> && KeyEnum<K>::value) {
        Json j = Json::object();
        for (const auto& [k, v] : m) j[std::string(enumName(k))] = v;
        return j;
    } else if constexpr (std::is_same_v<K, std::int64_t> || std::is_same_v<K, long long>) {
        Json j = Json::object();
        for (const auto& [k, v] : m) j[std::to_string(k)] = v;
        return j;
    } else {
        Json j = Json::array();
        for (const auto& [k, v] : m) {
            j.push_back(k);
            j.push_back(v);
        }
        return j;
    }
}

template <class K, class V>
std::map<K, V> decodeMap(const Json& j) {
    std::map<K, V> m;
    if constexpr (std::is_same_v<K, std::string>) {
        if (!j.is_object()) throw Error("expected an object");
        for (auto it = j.begin(); it != j.end(); ++it) m[it.key()] = it.value().template get<V>();
    } else if constexpr (std::is_enum_v<K> && KeyEnum<K>::value) {
        if (!j.is_object()) throw Error("expected an object");
        for (auto it = j.begin(); it != j.end(); ++it) {
            auto k = enumFromName<K>(it.key());
            if (!k) throw Error("unknown key " + it.key());
            m[*k] = it.value().template get<V>();
        }
    } else if constexpr (std::is_same_v<K, std::int64_t> || std::is_same_v<K, long long>) {
        if (!j.is_object()) throw Error("expected an object");
        for (auto it = j.begin(); it != j.end(); ++it) {
            const std::string& key = it.key();
            std::size_t used = 0;
            long long k = 0;
            try {
                k = std::stoll(key, &used, 10);
            } catch (const std::exception&) {
                throw Error("key is not an integer: " + key);
            }
            if (used != key.size()) throw Error("key is not an integer: " + key);
            m[static_cast<K>(k)] = it.value().template get<V>();
        }
    } else {
        if (!j.is_array() || j.size() % 2 != 0) throw Error("expected an array of key and value pairs");
        for (std::size_t i = 0; i < j.size(); i += 2) m[j[i].template get<K>()] = j[i + 1].template get<V>();
    }
    return m;
}

}  // namespace json
}  // namespace support

// Defines to_json/from_json for an enumeration stored as its case texts, plus the table that
// enumName/enumFromName read. Use in the enumeration's namespace:
//   SUPPORT_JSON_ENUM(Color, {Color::red, "red"}, {Color::blue, "blue"})
#define SUPPORT_JSON_ENUM(E, ...)                                                                   \
    [[maybe_unused]] inline const std::vector<std::pair<E, std::string_view>>& jsonEnumTable(E*) {  \
        static const std::vector<std::pair<E, std::string_view>> table{__VA_ARGS__};                \
        return table;                                                                               \
    }                                                                                               \
    [[maybe_unused]] inline void to_json(nlohmann::json& j, const E& e) { j = std::string(::support::json::enumName(e)); } \
    [[maybe_unused]] inline void from_json(const nlohmann::json& j, E& e) {                         \
        auto v = ::support::json::enumFromName<E>(j.get<std::string>());                          \
        if (!v) throw ::support::Error("unknown case " + j.get<std::string>());                    \
        e = *v;                                                                                     \
    }
