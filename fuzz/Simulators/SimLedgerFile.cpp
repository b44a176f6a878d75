// Any content of simulators.json: load never fails, a ledger it accepts writes back with the queue
// coders and loads back equal, and the readers take any accepted ledger.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "MiratCore/Simulators/QueueCoders.hpp"
#include "MiratCore/Simulators/SimLedger.hpp"
#include "Support/Files.hpp"
#include "fuzz/FuzzStore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file = fuzzing::storeFolder() + "/simulators.json";
    support::files::writeAtomically(file, std::string(reinterpret_cast<const char*>(data), size));
    auto ledger = mirat::SimLedger::load();
    if (!ledger) return 0;
    (void)ledger->aiDevicesOutsideJobs();
    (void)ledger->otherAgentsSimulatorCount(7, ledger->updated);
    (void)ledger->otherAgentsSimulatorCount(std::nullopt, ledger->updated);
    (void)mirat::SimLedger::loadFresh(ledger->updated);
    auto text = mirat::JobQueue::encoder().encode(*ledger);
    if (!text) return 0;  // a date too large to be finite
    support::files::writeAtomically(file, *text);
    auto again = mirat::SimLedger::load();
    if (!again || !(*again == *ledger)) std::abort();
    return 0;
}
