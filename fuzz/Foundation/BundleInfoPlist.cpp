// The Info.plist of a bundle copied out of a downloaded image is outside input: any bytes either read
// as a dictionary or give nothing, and its texts read without failing.
#include <cstdint>
#include <string_view>

#include "MiratCore/Foundation/InfoPlist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto info = mirat::InfoPlist::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!info) return 0;
    for (const char* key : {"CFBundleIdentifier", "CFBundleShortVersionString", "CFBundleVersion"}) (void)info->text(key);
    return 0;
}
