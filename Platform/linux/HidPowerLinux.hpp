#pragma once
// Power Devices through hidraw: each /sys/class/hidraw device whose report descriptor opens with a
// Power Device collection (page 0x84) is opened from /dev, and the reports holding the wanted elements
// are asked for with HIDIOCGFEATURE and HIDIOCGINPUT, each report once per read. hidraw has no request
// time-out of its own; a slow device holds only the read that asked it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "linux/HidDescriptor.hpp"
#include "platform/Hid.hpp"

namespace platform {

// One report's data (without the ID byte), or nothing when the device would not give it.
using HidReportReader =
    std::function<std::optional<std::vector<std::uint8_t>>(hid::ReportKind kind, std::uint8_t id, std::size_t bytes)>;

// The feature and input elements of page 0x84 with the given usages (all when none is given), in
// descriptor order, with their values.
std::vector<HidPowerElement> powerElements(const hid::Descriptor& descriptor, const std::vector<std::uint32_t>& usages,
                                           const HidReportReader& read);

}  // namespace platform
