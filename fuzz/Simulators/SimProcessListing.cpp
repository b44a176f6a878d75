// Any process listing and command line: the ps readers and the simulator-use patterns never fail, and
// what they find has the form they promise.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "MiratCore/Simulators/SimLedger.hpp"
#include "MiratCore/Simulators/SimService.hpp"
#include "MiratCore/Simulators/SimulatorUse.hpp"

// Hands the raw input to one text reader after another, with no file written first. Where a reader
// also needs known devices, a small fixed table goes with it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)mirat::SimHealth::servicePID(text);
    // A UUID in text form is 32 hex digits and 4 hyphens, so 36 characters.
    for (const auto& udid : mirat::SimLedger::runningDevices(text))
        if (udid.size() != 36) std::abort();
    auto users = mirat::SimService::users(text, {}, {{"0A1B2C3D-AAAA-BBBB-CCCC-0123456789AB", "iPhone 15"}});
    // Only the order is checked here: is_sorted lets equal neighbours pass, so an app named twice
    // does not abort.
    if (!std::is_sorted(users.apps.begin(), users.apps.end())) std::abort();
    (void)mirat::SimLedger::deviceFolderUDID(text);
    for (const auto& uuid : mirat::SimulatorUse::uuids(text))
        if (uuid.size() != 36) std::abort();
    (void)mirat::SimulatorUse::bootTargets(text);
    (void)mirat::SimulatorUse::killsSimulators(text);
    (void)mirat::SimulatorUse::uses({text});
    // Parentheses are special in a regular expression, so this name tries a device name that must
    // be matched as plain text.
    auto named = mirat::SimulatorUse::devices({text}, {{"0a1b2c3d-aaaa-bbbb-cccc-0123456789ab", "iPhone (15)"},
                                                       {"11111111-2222-3333-4444-555555555555", "iPad"}});
    (void)named;
    return 0;
}
