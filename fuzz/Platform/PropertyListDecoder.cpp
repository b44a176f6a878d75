// Preference files come from other programs: any bytes either decode or give nothing, and what
// decodes survives a write and a read.
#include <cstdint>
#include <string_view>

#include "linux/PropertyListCoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = platform::decodePropertyList(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    std::string xml = platform::encodePropertyListXml(*value);
    if (!platform::decodePropertyList(xml)) __builtin_trap();
    return 0;
}
