#pragma once
// The load advisor: from one reading of the machine and the processes of the same sample, how loaded
// the Mac is, why (in four parallel lists: detailed English, Russian, Hebrew, short English), what AI
// agents may start, and which heavy processes make the load. Pure functions, callable from any thread.
// The queue's admission searches `reasons` for the openings of these texts: they are kept word for word.
#include <cstdint>
#include <string>
#include <vector>

#include "MiratCore/Advice/Assessment.hpp"
#include "MiratCore/Processes/MiratConfig.hpp"
#include "MiratCore/Processes/ProcessSample.hpp"
#include "MiratCore/Processes/SystemMetrics.hpp"

namespace mirat {

namespace Advisor {

// slotCeiling: the user's ceiling on heavy jobs at once; runningLocalJobs: heavy jobs of the queue
// now running on this machine. Leaves admissionSlots absent. Never fails: metrics without any volume
// count as a full startup disk.
Assessment assess(const SystemMetrics& metrics, const std::vector<AppGroup>& apps,
                  const std::vector<ProcessSample>& aiTasks, const std::vector<std::string>& hung,
                  const std::vector<std::string>& neverSuggest, std::int64_t slotCeiling,
                  std::int64_t runningLocalJobs);
// The same with the configuration's never-suggest list.
Assessment assess(const SystemMetrics& metrics, const std::vector<AppGroup>& apps,
                  const std::vector<ProcessSample>& aiTasks, const std::vector<std::string>& hung,
                  const MiratConfig& config, std::int64_t slotCeiling, std::int64_t runningLocalJobs);

// The share of the machine one process takes: its CPU over all cores plus its memory over all memory
// (0 to about 2).
double share(double cpuPercent, std::uint64_t memoryBytes, const SystemMetrics& metrics);

}  // namespace Advisor

// "Name (12.5% CPU, 1.5 GB)".
std::string appLine(const AppGroup& app);

}  // namespace mirat
