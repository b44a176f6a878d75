// Window properties are written by any client of the display: whatever bytes they hold, the decoders
// give valid UTF-8, a class only when there is one, and icons whose pixels match their size.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "x11/X11Properties.hpp"

namespace {

bool validUtf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform::x11;
    const std::span<const std::uint8_t> bytes(data, size);
    if (!validUtf8(utf8Text(bytes)) || !validUtf8(latin1Text(bytes))) __builtin_trap();
    if (auto c = wmClass(bytes)) {
        if (c->className.empty() || !validUtf8(c->className) || !validUtf8(c->instance)) __builtin_trap();
    }

    // The same bytes as the 32-bit values of a format-32 property.
    std::vector<std::uint32_t> words(size / 4);
    if (!words.empty()) std::memcpy(words.data(), data, words.size() * 4);
    if (auto extents = frameExtents(words)) {
        if (extents->left > 10000 || extents->top > 10000) __builtin_trap();
    }
    if (auto icon = largestIcon(words)) {
        if (icon->isEmpty() || icon->pixels.size() != std::size_t(icon->width) * std::size_t(icon->height) ||
            icon->pixels.size() > words.size())
            __builtin_trap();
    }
    return 0;
}
