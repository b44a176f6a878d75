/*
 * Brings UUID text to one upper-case spelling, checking length, hyphen places and hexadecimal
 * digits on the way, and takes new identifiers from the crypto support code.
 */
#include "MiratCore/Windows/RecordId.hpp"

#include <cctype>

#include "Support/Crypto.hpp"

namespace mirat {

std::optional<std::string> canonicalUuid(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // isxdigit and toupper are undefined for negative values, which a plain char can hold.
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return std::nullopt;
        } else {
            if (!std::isxdigit(c)) return std::nullopt;
            out[i] = static_cast<char>(std::toupper(c));
        }
    }
    return out;
}

std::string newRecordId() { return support::crypto::uuid(); }

}  // namespace mirat
