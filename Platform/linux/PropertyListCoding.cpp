/*
 * Turns property-list bytes into PlistValue trees and back, with libplist's node tree as the step
 * between. Decoding parses the bytes into nodes, and fromNode copies them level by level into
 * values, so nothing of libplist outlives the call. Encoding builds nodes with toNode and has
 * libplist write them as XML. Both directions release the whole node tree through its root.
 */
#include "linux/PropertyListCoding.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <type_traits>
#include <variant>

#include <plist/plist.h>

namespace platform {

namespace {

// 32 MiB, which also fits the 32-bit length that libplist takes, so the cast in decodePropertyList
// loses nothing.
constexpr std::size_t maxBytes = 32u << 20;
// Bounds the recursion of fromNode. The root has depth 0, so 65 levels pass and the next one makes
// the decoding fail.
constexpr int maxDepth = 64;

// Freeing a node frees its children too, so this is only for a root, never for a node that sits in
// an array or dictionary.
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// For the plain heap memory that libplist hands over: data bytes, dictionary keys and the
// iterator.
struct CFree {
    void operator()(void* p) const { std::free(p); }
};

// The node stays with its tree; the result is a full copy. One child that cannot be converted
// makes the whole result nothing, so callers never see a list with gaps.
std::optional<PlistValue> fromNode(plist_t node, int depth) {
    if (!node || depth > maxDepth) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return PlistValue(b != 0);
        }
        case PLIST_UINT: {
            // Integers are kept as 64-bit patterns: negative numbers come back in two's complement.
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            // A value of 18446744073709551615 becomes -1 here, and toNode casts -1 back to the
            // same pattern.
            return PlistValue(static_cast<std::int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return PlistValue(d);
        }
        case PLIST_STRING: {
            // Read by pointer and length: the copying reader asserts (aborts) on a string with a NUL in it.
            uint64_t length = 0;
            // The pointer belongs to the node, so the text is copied and not freed.
            const char* s = plist_get_string_ptr(node, &length);
            return PlistValue(s ? std::string(s, static_cast<std::size_t>(length)) : std::string());
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // Both parts count from 2001: 10 seconds and 500000 microseconds give 10.5.
            return PlistValue(support::Date::fromSecondsSince2001(sec + usec / 1e6));
        }
        case PLIST_DATA: {
            char* d = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &d, &length);
            std::unique_ptr<char, CFree> owned(d);
            PlistValue::Data data;
            if (d) data.bytes.assign(reinterpret_cast<const uint8_t*>(d), reinterpret_cast<const uint8_t*>(d) + length);
            return PlistValue(std::move(data));
        }
        case PLIST_ARRAY: {
            PlistValue::Array array;
            const uint32_t n = plist_array_get_size(node);
            for (uint32_t i = 0; i < n; ++i) {
                auto item = fromNode(plist_array_get_item(node, i), depth + 1);
                if (!item) return std::nullopt;
                array.push_back(std::move(*item));
            }
            return PlistValue(std::move(array));
        }
        case PLIST_DICT: {
            PlistValue::Dictionary dict;
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            std::unique_ptr<void, CFree> ownedIter(iter);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iter, &key, &value);
                std::unique_ptr<char, CFree> ownedKey(key);
                // A null value marks the end of the dictionary. The key is already owned at this
                // point, so it is freed on each way out of the round.
                if (!value) break;
                auto v = fromNode(value, depth + 1);
                if (!v) return std::nullopt;
                // If a key comes twice, the later value replaces the earlier one.
                dict.insert_or_assign(std::string(key ? key : ""), std::move(*v));
            }
            return PlistValue(std::move(dict));
        }
        default:
            // Keys, UIDs and empty nodes are not values of preferences.
            return std::nullopt;
    }
}

// The caller owns the node returned until it is put into an array or dictionary, which then takes
// it over. The last branch treats any type not named before it as a dictionary.
plist_t toNode(const PlistValue& value) {
    return std::visit(
        [](const auto& v) -> plist_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                return plist_new_bool(v ? 1 : 0);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return plist_new_uint(static_cast<uint64_t>(v));
            } else if constexpr (std::is_same_v<T, double>) {
                return plist_new_real(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return plist_new_string(v.c_str());
            } else if constexpr (std::is_same_v<T, support::Date>) {
                const double s = v.secondsSince2001();
                // Rounding down keeps the microseconds positive for dates before 2001: -1.25
                // becomes -2 seconds and 750000 microseconds.
                double whole = std::floor(s);
                // Casting a double outside the range of int32_t is undefined, so far dates stop at
                // the nearest limit.
                whole = std::clamp(whole, double(std::numeric_limits<int32_t>::min()),
                                   double(std::numeric_limits<int32_t>::max()));
                const int32_t usec = static_cast<int32_t>(std::clamp((s - whole) * 1e6, 0.0, 999999.0));
                return plist_new_date(static_cast<int32_t>(whole), usec);
            } else if constexpr (std::is_same_v<T, PlistValue::Data>) {
                return plist_new_data(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
            } else if constexpr (std::is_same_v<T, PlistValue::Array>) {
                plist_t array = plist_new_array();
                for (const auto& item : v) plist_array_append_item(array, toNode(item));
                return array;
            } else {
                plist_t dict = plist_new_dict();
                for (const auto& [key, item] : v) plist_dict_set_item(dict, key.c_str(), toNode(item));
                return dict;
            }
        },
        value.storage());
}

}  // namespace

std::optional<PlistValue> decodePropertyList(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > maxBytes) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    PlistPtr owned(root);
    // The root stays null when the bytes cannot be parsed, and fromNode answers nothing for null,
    // so the parser's own result is not needed.
    return fromNode(root, 0);
}

std::string encodePropertyListXml(const PlistValue& value) {
    PlistPtr root(toNode(value));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    // Copied before libplist's text is freed; without any text the result is an empty string.
    std::string result(xml ? xml : "", xml ? length : 0);
    if (xml) plist_to_xml_free(xml);
    return result;
}

}  // namespace platform
