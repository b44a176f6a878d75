#pragma once
// HID report descriptors read into the value fields of a device's reports, and values taken out of a
// report as the device returned it. A descriptor is the device's own bytes, so nothing in it is
// trusted: a truncated item makes it unusable, and fields past the largest report hidraw can return
// (or past a few thousand fields) are left out rather than counted.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace platform::hid {

enum class ReportKind : std::uint8_t { input, output, feature };

// One variable field (one value) of a report.
struct ReportField {
    ReportKind kind = ReportKind::input;
    std::uint8_t reportId = 0;     // 0 when the device does not number its reports
    std::uint32_t bitOffset = 0;   // from the start of the report's data, after any ID byte
    std::uint32_t bitSize = 0;     // 1 to 32
    bool isSigned = false;         // the logical minimum is below zero
    std::uint32_t usagePage = 0;
    std::uint32_t usage = 0;
    std::uint32_t collection = 0;  // usage of the innermost enclosing collection; 0 outside any
    std::uint32_t unitExponent = 0;  // the item's data as given
    bool operator==(const ReportField&) const = default;
};

struct Descriptor {
    std::vector<ReportField> fields;  // in descriptor order
    bool numbered = false;            // reports carry their ID in their first byte
    std::uint32_t primaryUsagePage = 0;  // page of the first top-level collection's usage
    // Data bytes of each report (without the ID byte), by kind and ID.
    std::map<std::pair<ReportKind, std::uint8_t>, std::size_t> reportBytes;
};

// The largest report hidraw hands back, in bytes.
inline constexpr std::size_t maxReportBytes = 16384;

std::optional<Descriptor> parseDescriptor(std::span<const std::uint8_t> bytes);

// The field's value in a report's data (ID byte removed); nothing when the data is too short.
std::optional<std::int64_t> fieldValue(const ReportField& field, std::span<const std::uint8_t> data);

}  // namespace platform::hid
