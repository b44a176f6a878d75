#pragma once
// A SHA-256 digest as hexadecimal text, two lowercase digits per byte. Kept inline so that every
// module that checksums files can use it without linking another.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace support {

// The 32 bytes in digest order, each as two lowercase hexadecimal digits; joined they give the
// 64-digit text.
inline std::vector<std::string> hexDigits(const std::array<std::uint8_t, 32>& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::vector<std::string> out;
    out.reserve(digest.size());
    for (std::uint8_t byte : digest) out.push_back({kDigits[byte >> 4], kDigits[byte & 0x0f]});
    return out;
}

}  // namespace support

namespace mirat {
using support::hexDigits;
}  // namespace mirat
