// Any output of "simctl list -j devices booted": the reader never fails, and what it finds are texts
// the listing holds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "MiratCore/Simulators/SimHealth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& udid : mirat::SimHealth::bootedDevices(text))
        if (udid.size() > size) std::abort();
    return 0;
}
