#pragma once
// The one encoder and decoder of the queue files (queue.json, runners.json, the history files) and of
// the simulator files. Unlike the rest of the store they write dates as numbers of seconds since 1970
// with fraction; the records' own to_json/from_json carry that form, so the coders add nothing but the
// compact, finite-only text.
#include <optional>
#include <string>
#include <string_view>

#include "Support/Json.hpp"

namespace mirat::JobQueue {

struct Encoder {
    // Nothing when the value cannot be encoded (a number that is not finite).
    template <class T>
    std::optional<std::string> encode(const T& value) const {
        try {
            nlohmann::json j = value;
            return support::json::encode(j);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
};

struct Decoder {
    // Throws support::Error when the text is not JSON or does not fit the record.
    template <class T>
    T decode(std::string_view text) const {
        return support::json::decode<T>(text);
    }
};

inline const Encoder& encoder() {
    static const Encoder e;
    return e;
}

inline const Decoder& decoder() {
    static const Decoder d;
    return d;
}

}  // namespace mirat::JobQueue
