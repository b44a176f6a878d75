#pragma once
// The load summary a job keeps at its start, peak and end, taken from one sample and the simulator
// ledger. Readings that are not finite give 0 and products beyond the 64-bit range are clamped, so a
// broken sample never reaches an undefined float-to-integer conversion.
#include <optional>

#include "MiratCore/Advice/Assessment.hpp"
#include "MiratCore/Processes/SystemMetrics.hpp"
#include "MiratCore/Simulators/QueueRecords.hpp"
#include "MiratCore/Advice/MiratSnapshot.hpp"
#include "MiratCore/Simulators/SimLedger.hpp"

namespace mirat {

// From the sample's metrics and assessment; `ledger` absent gives 0 simulators.
JobLoad jobLoad(const SystemMetrics& metrics, const Assessment& assessment, const std::optional<SimLedger>& ledger);
// From one sample of the machine.
JobLoad jobLoad(const MiratSnapshot& snapshot, const std::optional<SimLedger>& ledger);

}  // namespace mirat
