// Report descriptors as a device may send them: any bytes parse or are refused without crashing, the
// fields found fit in a report hidraw can return, and values taken out of any report data (here the
// same bytes) fit their field's width.
#include <cstdint>
#include <vector>

#include "linux/HidDescriptor.hpp"
#include "linux/HidPowerLinux.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace hid = platform::hid;
    const std::span<const std::uint8_t> bytes(data, size);
    auto d = hid::parseDescriptor(bytes);
    if (!d) return 0;
    if (d->fields.size() > 8192) __builtin_trap();
    for (const auto& f : d->fields) {
        if (f.bitSize < 1 || f.bitSize > 32) __builtin_trap();
        if (static_cast<std::uint64_t>(f.bitOffset) + f.bitSize > hid::maxReportBytes * 8) __builtin_trap();
        if (f.usage > 0xFFFF || f.collection > 0xFFFF) __builtin_trap();
        if (auto v = hid::fieldValue(f, bytes)) {
            const std::int64_t top = std::int64_t{1} << f.bitSize;
            if (f.isSigned ? (*v < -top / 2 || *v >= top / 2) : (*v < 0 || *v >= top)) __builtin_trap();
        }
    }
    auto elements = platform::powerElements(*d, {}, [&](hid::ReportKind, std::uint8_t, std::size_t) {
        return std::optional(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    });
    for (const auto& e : elements)
        if (e.usagePage != 0x84) __builtin_trap();
    return 0;
}
