/*
 * Feeds preset readings through the HostStatistics interface, with no computation and no locking.
 * Optional fields start empty and so report an absent reading, while plain ones start at usable
 * defaults such as one processor and zero load.
 */
#pragma once
// An in-memory machine for tests: every reading is a public field the test sets.
#include <map>
#include <mutex>

#include "platform/HostStatistics.hpp"

namespace platform {

// Since the getters take no lock, a field must not change while another thread reads it.
class SimHostStatistics : public HostStatistics {
public:
    double uptimeSeconds = 0;
    std::optional<double> uptimeWithSleepSeconds;
    std::string osVersion;
    std::optional<std::vector<CpuTicks>> ticks;
    std::optional<VmCounters> vm;
    std::int64_t processors = 1;
    std::uint64_t memoryBytes = 0;
    std::array<double, 3> loads{0, 0, 0};
    std::optional<SwapUsage> swap;
    int thermal = 0;
    bool lowPower = false;
    // The length of the string carries the width of the value, so an integer is best stored
    // through setKernelInt().
    std::map<std::string, std::string> kernelValues;  // raw bytes by name
    std::vector<VolumeInfo> volumes;
    // Independent of `volumes`: a volume listed there is found by volumeAt() only if it is also
    // entered here under the exact path asked for.
    std::map<std::string, VolumeInfo> volumesByPath;

    // Stores an integer value the way the kernel hands it out (4 or 8 bytes).
    void setKernelInt(const std::string& name, std::int64_t value, int size = 8);

    double uptime() override { return uptimeSeconds; }
    std::optional<double> uptimeWithSleep() override { return uptimeWithSleepSeconds; }
    std::string operatingSystemVersion() override { return osVersion; }
    std::optional<std::vector<CpuTicks>> processorTicks() override { return ticks; }
    std::optional<VmCounters> vmCounters() override { return vm; }
    std::int64_t activeProcessorCount() override { return processors; }
    std::uint64_t physicalMemory() override { return memoryBytes; }
    std::array<double, 3> loadAverages() override { return loads; }
    std::optional<SwapUsage> swapUsage() override { return swap; }
    int thermalState() override { return thermal; }
    bool lowPowerMode() override { return lowPower; }
    std::optional<std::string> kernelValue(const std::string& name) override;
    std::vector<VolumeInfo> mountedVolumes() override { return volumes; }
    std::optional<VolumeInfo> volumeAt(const std::string& path) override;
};

}  // namespace platform
