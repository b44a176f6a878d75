// The simulator tool's JSON listings: any bytes give lists or nothing, never a crash; a device folder
// is never empty and no more runtimes are offered than were listed.
#include <cstdint>
#include <string>

#include "MiratCore/Cleanup/CleanupExtras.hpp"
#include "MiratCore/Cleanup/SimulatorImages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    namespace Cleanup = mirat::Cleanup;
    for (const auto& folder : Cleanup::parseUnavailableDevices(text))
        if (folder.empty()) __builtin_trap();
    if (auto records = Cleanup::parseRuntimeList(text)) {
        auto used = Cleanup::runtimesInUse(text);
        auto picked = Cleanup::pickOldRuntimes(*records, used, support::Date{1800000000.0});
        if (picked.size() > records->size()) __builtin_trap();
    }
    if (auto runtimes = Cleanup::parseRuntimes(text))
        for (const auto& r : *runtimes)
            if (r.build.empty() && text.find("\"build\"") == std::string::npos) __builtin_trap();
    return 0;
}
