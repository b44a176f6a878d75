// Any content of sim-health.json: load never fails, and a record it accepts saves and loads back equal.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "MiratCore/Simulators/SimHealth.hpp"
#include "Support/Files.hpp"
#include "fuzz/FuzzStore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file = fuzzing::storeFolder() + "/sim-health.json";
    support::files::writeAtomically(file, std::string(reinterpret_cast<const char*>(data), size));
    auto health = mirat::SimHealth::load();
    if (!health) return 0;
    health->save();
    auto again = mirat::SimHealth::load();
    if (!again || !(*again == *health)) std::abort();
    // The probe's rules take any stored record.
    auto later = health->checked + 1;
    (void)health->applying(mirat::SimHealth::Outcome::noAnswer(), later).blocksSimulators(later);
    for (const auto& [udid, device] : health->devices)
        (void)health->applying(udid, device.name, mirat::SimHealth::Outcome::noAnswer(), later).downDevice(udid);
    return 0;
}
