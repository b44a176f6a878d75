#include "x11/X11Properties.hpp"

namespace platform::x11 {

namespace {

constexpr std::uint32_t maximumExtent = 10000;  // wider than any frame, smaller than garbage
constexpr std::uint32_t maximumIconSide = 4096;

void appendCodePoint(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

constexpr std::uint32_t replacement = 0xFFFD;

// The length of the valid UTF-8 sequence at i, or 0 when there is none (overlong forms, surrogates and
// values past U+10FFFF are invalid).
std::size_t sequenceLength(std::span<const std::uint8_t> b, std::size_t i) {
    const std::uint8_t c = b[i];
    if (c < 0x80) return 1;
    std::size_t n;
    std::uint8_t low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (i + n > b.size()) return 0;
    if (b[i + 1] < low || b[i + 1] > high) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if ((b[i + k] & 0xC0) != 0x80) return 0;
    return n;
}

bool isValidUtf8(std::span<const std::uint8_t> b) {
    for (std::size_t i = 0; i < b.size();) {
        const std::size_t n = sequenceLength(b, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::span<const std::uint8_t> withoutTrailingNul(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty() && bytes.back() == 0) return bytes.first(bytes.size() - 1);
    return bytes;
}

std::string textOfEither(std::span<const std::uint8_t> bytes) {
    return isValidUtf8(bytes) ? std::string(bytes.begin(), bytes.end()) : latin1Text(bytes);
}

}  // namespace

std::string utf8Text(std::span<const std::uint8_t> bytes) {
    bytes = withoutTrailingNul(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = sequenceLength(bytes, i);
        if (n == 0) {
            appendCodePoint(out, replacement);
            ++i;
            continue;
        }
        out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
        i += n;
    }
    return out;
}

std::string latin1Text(std::span<const std::uint8_t> bytes) {
    bytes = withoutTrailingNul(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (std::uint8_t c : bytes) appendCodePoint(out, c);
    return out;
}

std::optional<WmClass> wmClass(std::span<const std::uint8_t> bytes) {
    std::size_t nul = 0;
    while (nul < bytes.size() && bytes[nul] != 0) ++nul;
    if (nul >= bytes.size()) return std::nullopt;  // no class after the instance
    auto rest = bytes.subspan(nul + 1);
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != 0) ++end;
    WmClass result;
    result.instance = textOfEither(bytes.first(nul));
    result.className = textOfEither(rest.first(end));
    if (result.className.empty()) return std::nullopt;
    return result;
}

std::optional<FrameExtents> frameExtents(std::span<const std::uint32_t> values) {
    if (values.size() < 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i)
        if (values[i] > maximumExtent) return std::nullopt;
    return FrameExtents{values[0], values[1], values[2], values[3]};
}

std::optional<Image> largestIcon(std::span<const std::uint32_t> values) {
    std::optional<std::span<const std::uint32_t>> best;
    std::uint64_t bestArea = 0;
    std::uint32_t bestWidth = 0, bestHeight = 0;
    std::size_t i = 0;
    while (values.size() - i >= 2) {
        const std::uint32_t width = values[i], height = values[i + 1];
        if (width == 0 || height == 0 || width > maximumIconSide || height > maximumIconSide) break;
        const std::uint64_t area = std::uint64_t(width) * height;
        if (area > values.size() - i - 2) break;
        if (area > bestArea) {
            bestArea = area;
            bestWidth = width;
            bestHeight = height;
            best = values.subspan(i + 2, static_cast<std::size_t>(area));
        }
        i += 2 + static_cast<std::size_t>(area);
    }
    if (!best) return std::nullopt;
    Image image;
    image.width = static_cast<int>(bestWidth);
    image.height = static_cast<int>(bestHeight);
    image.pixels.assign(best->begin(), best->end());
    return image;
}

Offset requestOffset(std::uint32_t winGravity, const FrameExtents& extents) {
    const double across = double(extents.left) + extents.right, down = double(extents.top) + extents.bottom;
    // Gravities 1 to 9 run NorthWest, North, NorthEast, West, Center, East, SouthWest, South, SouthEast.
    if (winGravity == 10) return {double(extents.left), double(extents.top)};
    if (winGravity < 1 || winGravity > 9) winGravity = 1;
    const int column = int(winGravity - 1) % 3, row = int(winGravity - 1) / 3;
    return {across * column / 2, down * row / 2};
}

PixelRect visiblePart(int frameWidth, int frameHeight, const PixelRect& client, const FrameExtents& frame,
                      const FrameExtents& shadow, bool decorationsInFrame) {
    const FrameExtents grown = decorationsInFrame ? frame : FrameExtents{};
    const long left = long(client.x) - long(grown.left) + long(shadow.left);
    const long top = long(client.y) - long(grown.top) + long(shadow.top);
    const long right = long(client.x) + client.width + long(grown.right) - long(shadow.right);
    const long bottom = long(client.y) + client.height + long(grown.bottom) - long(shadow.bottom);
    const long x0 = std::max(0L, left), y0 = std::max(0L, top);
    const long x1 = std::min(long(frameWidth), right), y1 = std::min(long(frameHeight), bottom);
    if (x1 <= x0 || y1 <= y0) return {};
    return PixelRect{int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
}

}  // namespace platform::x11
