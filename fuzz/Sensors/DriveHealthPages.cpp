// The drive pages from devices: an NVMe SMART log and the enclosure's diagnostic pages 0x84 and 0x85
// give a record or nothing for any bytes, and the verdicts of what they give never fail.
#include <cstdint>
#include <vector>

#include "MiratCore/Sensors/DriveVerdict.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    if (auto drive = mirat::DriveHealth::parse("SSD", bytes)) {
        auto v = mirat::DiskVerdict::ssd(*drive);
        if (v.steady && v.counts.size() != 1) __builtin_trap();
        (void)v.wearStep();
    }
    (void)mirat::HDDHealth::smartStatus(bytes);
    auto list = mirat::HDDHealth::attributes(bytes);
    if (list && list->size() > 30) __builtin_trap();
    // The first bytes as the status page, the whole as the data page.
    mirat::HDDHealth::Unit unit{"U", "Disk", std::nullopt};
    const std::vector<std::uint8_t> status(bytes.begin(), bytes.begin() + static_cast<long>(std::min<std::size_t>(size, 16)));
    if (auto reading = mirat::HDDHealth::reading(unit, status, bytes, support::Date{0})) {
        auto v = mirat::DiskVerdict::hdd(*reading);
        if (v.isSSD) __builtin_trap();
    }
    return 0;
}
