/*
 * Builds the raw bytes a drive or enclosure would return, so the readers can be tested without
 * hardware. A Log's fields go little-endian to fixed offsets of a 512-byte page, while the
 * diagnostic pages carry a big-endian length in bytes 2 and 3. dataPage also closes its table with
 * a checksum.
 */
#pragma once
// Byte pages for the drive tests: NVMe SMART logs and the enclosure's diagnostic pages.
#include <cstdint>
#include <tuple>
#include <vector>

namespace drivetest {

using Bytes = std::vector<std::uint8_t>;

inline void putLittle(Bytes& b, std::size_t at, std::uint64_t v, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct Log {
    std::uint8_t warning = 0;
    std::uint16_t kelvin = 310;
    std::uint8_t spare = 100, threshold = 10, used = 3;
    std::uint64_t unitsRead = 0, unitsWritten = 0, cycles = 0, hours = 0, unsafe = 0, media = 0;
};

inline Bytes nvmeLog(const Log& l, std::size_t size = 512) {
    Bytes b(512, 0);
    b[0] = l.warning;
    putLittle(b, 1, l.kelvin, 2);
    b[3] = l.spare;
    b[4] = l.threshold;
    b[5] = l.used;
    putLittle(b, 32, l.unitsRead, 8);
    putLittle(b, 48, l.unitsWritten, 8);
    putLittle(b, 112, l.cycles, 8);
    putLittle(b, 128, l.hours, 8);
    putLittle(b, 144, l.unsafe, 8);
    putLittle(b, 160, l.media, 8);
    b.resize(size);
    return b;
}

inline Bytes statusPage(std::uint8_t high, std::uint8_t middle, std::uint16_t length = 3) {
    return {0x84, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0, high, middle};
}
inline Bytes passedPage() { return statusPage(0xC2, 0x4F); }
inline Bytes failedPage() { return statusPage(0x2C, 0xF4); }

// (id, 48-bit raw) entries in table order; the SMART data is given a valid checksum.
inline Bytes dataPage(const std::vector<std::tuple<std::uint8_t, std::uint64_t>>& attributes) {
    Bytes b(520, 0);
    b[0] = 0x85;
    b[2] = 516 >> 8;
    b[3] = 516 & 0xFF;
    std::size_t n = 0;
    for (const auto& [id, raw] : attributes) {
        // Entries follow the 8-byte header and 2 more bytes, 12 bytes apart: the second starts at
        // 8 + 2 + 12 = 22. At most 42 fit before the checksum byte.
        const std::size_t e = 8 + 2 + 12 * n++;
        b[e] = id;
        b[e + 1] = 0x33;
        b[e + 3] = 100;
        b[e + 4] = 99;
        putLittle(b, e + 5, raw, 6);
    }
    unsigned sum = 0;
    for (std::size_t i = 8; i < 519; ++i) sum += b[i];
    // Brings bytes 8 to 519 to a sum of 0 modulo 256; the header is left out. A sum of 700 gives
    // 256 - 188 = 68, and the outer modulo turns 256 into 0.
    b[519] = static_cast<std::uint8_t>((256 - sum % 256) % 256);
    return b;
}

}  // namespace drivetest
