/*
 * Reads a report descriptor in one forward pass and later takes single values out of report data.
 * Global items update a running state, local items collect usages, and a main item turns both into
 * fields or collection levels and then clears the local part. Bit positions are counted separately
 * per report kind and ID, so reports may be interleaved in the descriptor. The positions stored in
 * the fields are the ones fieldValue reads back, counted from the first data bit after any ID
 * byte.
 */
#include "linux/HidDescriptor.hpp"

#include <algorithm>

namespace platform::hid {

namespace {

// Bounds the memory a short descriptor can claim, since a few bytes may state a report count in
// the billions.
constexpr std::size_t maxFields = 8192;
// 16384 bytes give 131072 bits. Positions stay below this, so they fit the 32-bit offset of a
// field.
constexpr std::uint64_t maxReportBits = maxReportBytes * 8;
// Pushes beyond this depth are ignored and leave the current state as it is.
constexpr std::size_t maxGlobalStack = 64;

// State that lasts from one main item to the next until an item changes it. Push and pop copy the
// whole struct, so a member added here is saved and restored with the rest.
struct Globals {
    std::uint32_t usagePage = 0;
    std::int64_t logicalMinimum = 0;
    std::uint32_t unitExponent = 0;
    std::uint32_t reportSize = 0;
    std::uint32_t reportCount = 0;
    std::uint8_t reportId = 0;
};

// Usages of the local state: single usages and ranges, with their page when the item gave one.
struct UsageRange {
    // Both ends hold the page in the upper 16 bits and the usage in the lower 16. A single usage
    // has first equal to last.
    std::uint32_t first = 0;
    std::uint32_t last = 0;
};

// Little-endian, as HID items store their data: the bytes 0x34 0x12 give 0x1234. An item without
// data gives 0. The size must not exceed 4, or the shift would leave the 32-bit type.
std::uint32_t unsignedData(const std::uint8_t* p, std::size_t size) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    return v;
}

// The sign comes from the item's own width: the single byte 0xFF is -1, while the two bytes 0xFF
// 0x00 are 255.
std::int64_t signedData(const std::uint8_t* p, std::size_t size) {
    const std::uint32_t v = unsignedData(p, size);
    switch (size) {
        case 1: return static_cast<std::int8_t>(v);
        case 2: return static_cast<std::int16_t>(v);
        case 4: return static_cast<std::int32_t>(v);
        default: return 0;
    }
}

// A usage of one or two bytes takes the current usage page; one of four bytes carries its own.
std::uint32_t fullUsage(std::uint32_t data, std::size_t size, std::uint32_t page) {
    // With page 0x84, the one-byte usage 0x66 becomes 0x00840066.
    return size == 4 ? data : (page << 16) | (data & 0xFFFF);
}

}  // namespace

// An item that runs past the end fails the whole parse. Empty input succeeds with no fields and
// primary page 0.
std::optional<Descriptor> parseDescriptor(std::span<const std::uint8_t> bytes) {
    Descriptor out;
    Globals globals;
    std::vector<Globals> stack;
    std::vector<UsageRange> usages;
    // A flag and a value rather than an optional: gcc's Release build cannot follow the optional here.
    std::uint32_t usageMinimum = 0;
    bool hasUsageMinimum = false;
    // Usages of the open collections, innermost last, without their page.
    std::vector<std::uint32_t> collections;
    bool sawTopCollection = false;
    // Bits laid out so far in each report, padding included. A report starts at 0 when its first
    // main item looks it up.
    std::map<std::pair<ReportKind, std::uint8_t>, std::uint64_t> bits;

    // Local items may come before or after the usage page in the same main item's scope; pages are
    // resolved when the usage is declared, as devices write them.
    auto clearLocals = [&] {
        usages.clear();
        hasUsageMinimum = false;
    };

    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t prefix = bytes[i];
        if (prefix == 0xFE) {  // long item: skipped whole
            // The three header bytes must be there before the size byte is read. Comparing what
            // remains, rather than adding to i, keeps the checks free of overflow.
            if (bytes.size() - i < 3) return std::nullopt;
            const std::size_t size = bytes[i + 1];
            if (bytes.size() - i - 3 < size) return std::nullopt;
            i += 3 + size;
            continue;
        }
        // The size code 3 means four bytes. The prefix 0x75, for example, splits into size 1, type
        // 1 and tag 7: a global item setting the report size from one byte.
        const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (bytes.size() - i - 1 < size) return std::nullopt;
        const std::uint8_t* data = bytes.data() + i + 1;
        const std::uint32_t value = unsignedData(data, size);
        const int type = (prefix >> 2) & 3;
        const int tag = prefix >> 4;
        // Advanced before the item is handled, so the continue statements below cannot stall the
        // loop.
        i += 1 + size;

        if (type == 1) {  // global
            switch (tag) {
                case 0: globals.usagePage = value & 0xFFFF; break;
                case 1: globals.logicalMinimum = signedData(data, size); break;
                case 5: globals.unitExponent = value; break;
                case 7: globals.reportSize = value; break;
                case 8:
                    globals.reportId = static_cast<std::uint8_t>(value);
                    // Seeing the item is enough to mark the reports as numbered, whatever ID it
                    // gives.
                    out.numbered = true;
                    break;
                case 9: globals.reportCount = value; break;
                case 10:
                    if (stack.size() < maxGlobalStack) stack.push_back(globals);
                    break;
                case 11:
                    // A pop without a matching push leaves the state unchanged.
                    if (!stack.empty()) {
                        globals = stack.back();
                        stack.pop_back();
                    }
                    break;
                default: break;
            }
            continue;
        }
        if (type == 2) {  // local
            switch (tag) {
                case 0: {
                    const std::uint32_t u = fullUsage(value, size, globals.usagePage);
                    usages.push_back({u, u});
                    break;
                }
                case 1:
                    usageMinimum = fullUsage(value, size, globals.usagePage);
                    hasUsageMinimum = true;
                    break;
                case 2: {
                    const std::uint32_t last = fullUsage(value, size, globals.usagePage);
                    // A maximum without a minimum stands for one usage. If the minimum is the
                    // larger, the range shrinks to that minimum, so last is not below first.
                    const std::uint32_t first = hasUsageMinimum ? usageMinimum : last;
                    usages.push_back({first, std::max(first, last)});
                    hasUsageMinimum = false;
                    break;
                }
                default: break;
            }
            continue;
        }
        if (type != 0) continue;  // reserved items carry nothing we read

        // A minimum still waiting for its maximum counts as a single usage.
        if (hasUsageMinimum) usages.push_back({usageMinimum, usageMinimum});
        hasUsageMinimum = false;
        switch (tag) {
            case 0xA: {  // collection
                const std::uint32_t u = usages.empty() ? 0 : usages.front().first;
                // The first collection opened outside any other sets the primary page; later
                // top-level ones leave it alone.
                if (collections.empty() && !sawTopCollection) {
                    sawTopCollection = true;
                    out.primaryUsagePage = u >> 16;
                }
                // Pushed even when no usage was given, as 0, so that the end items still match
                // their collections.
                collections.push_back(u & 0xFFFF);
                break;
            }
            case 0xC:  // end collection
                if (!collections.empty()) collections.pop_back();
                break;
            case 0x8:
            case 0x9:
            case 0xB: {
                const ReportKind kind = tag == 0x8 ? ReportKind::input : tag == 0x9 ? ReportKind::output : ReportKind::feature;
                // A reference into the map: the assignment after the fields are made moves the
                // report's position on.
                std::uint64_t& offset = bits[{kind, globals.reportId}];
                const bool variable = (value & 0x2) != 0;
                // Widened before the multiplication, because size times count can exceed 32 bits.
                const std::uint64_t size64 = globals.reportSize;
                // Counted past the largest report at most, so no sum below can overflow.
                const std::uint64_t end = std::min(offset + size64 * globals.reportCount, maxReportBits + 1);
                // Array fields carry selectors rather than values, and fields without usages are padding.
                if (variable && !usages.empty() && size64 >= 1 && size64 <= 32) {
                    // Usages are handed out in order. With the ranges 0x30 to 0x31 and 0x38 to
                    // 0x38 and a count of 4, the fields get 0x30, 0x31, 0x38 and 0x38.
                    std::size_t range = 0;
                    std::uint32_t step = 0;
                    std::uint64_t at = offset;
                    for (std::uint64_t n = 0; n < globals.reportCount; ++n, at += size64) {
                        // Also what ends the loop early when the stated count is huge.
                        if (out.fields.size() >= maxFields || at + size64 > maxReportBits) break;
                        const std::uint32_t u = usages[range].first + step;
                        // The last usage stands for the remaining fields.
                        if (u < usages[range].last) {
                            ++step;
                        } else if (range + 1 < usages.size()) {
                            ++range;
                            step = 0;
                        }
                        ReportField f;
                        f.kind = kind;
                        f.reportId = globals.reportId;
                        f.bitOffset = static_cast<std::uint32_t>(at);
                        f.bitSize = static_cast<std::uint32_t>(size64);
                        f.isSigned = globals.logicalMinimum < 0;
                        f.usagePage = u >> 16;
                        f.usage = u & 0xFFFF;
                        f.collection = collections.empty() ? 0 : collections.back();
                        f.unitExponent = globals.unitExponent;
                        out.fields.push_back(f);
                    }
                }
                // Moves on for skipped items too, or the fields behind padding would be misplaced:
                // three 1-bit values and five bits of padding put the next field at bit 8.
                offset = end;
                break;
            }
            default: break;
        }
        clearLocals();
    }
    // Rounded up to whole bytes, so 12 bits take 2. A report over the limit stops at 131073 bits
    // and shows as 16385 bytes, one more than the maximum.
    for (const auto& [key, n] : bits) out.reportBytes[key] = static_cast<std::size_t>((n + 7) / 8);
    return out;
}

std::optional<std::int64_t> fieldValue(const ReportField& field, std::span<const std::uint8_t> data) {
    // Keeps the shifts below within the width of the value.
    if (field.bitSize < 1 || field.bitSize > 32) return std::nullopt;
    const std::uint64_t end = static_cast<std::uint64_t>(field.bitOffset) + field.bitSize;
    if (end > static_cast<std::uint64_t>(data.size()) * 8) return std::nullopt;
    std::uint64_t v = 0;
    // Fields start at the lowest bit of a byte and run on into the next. Offset 4 and size 8 over
    // the bytes 0xA0 0x0B give 0xBA.
    for (std::uint32_t b = 0; b < field.bitSize; ++b) {
        const std::uint64_t at = static_cast<std::uint64_t>(field.bitOffset) + b;
        if ((data[at / 8] >> (at % 8)) & 1) v |= std::uint64_t{1} << b;
    }
    // Copies the top bit of the field upwards: 0xBA in 8 bits is 186 unsigned and -70 signed.
    if (field.isSigned && field.bitSize < 64 && (v >> (field.bitSize - 1)) & 1) v |= ~std::uint64_t{0} << field.bitSize;
    return static_cast<std::int64_t>(v);
}

}  // namespace platform::hid
