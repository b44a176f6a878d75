// A downloaded simulator image's Info.plist: any bytes give a non-empty build and a version, or nothing.
#include <cstdint>
#include <string_view>

#include "MiratCore/Cleanup/SimulatorImages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto props = mirat::Cleanup::assetProperties(std::string_view(reinterpret_cast<const char*>(data), size));
    if (props && props->first.empty()) __builtin_trap();
    return 0;
}
