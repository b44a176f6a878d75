#pragma once
// Machine-wide readings: processor ticks, memory counters, load, swap, thermal state, power mode,
// named kernel values and mounted volumes. Every reading may be absent or zero; none throws.
// Implementations must be safe to call from many threads at once.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Cumulative ticks of one logical processor.
struct CpuTicks {
    std::uint64_t user = 0;
    std::uint64_t system = 0;
    std::uint64_t idle = 0;
    std::uint64_t nice = 0;
};

// Page counts of the virtual-memory system.
struct VmCounters {
    std::uint64_t pageSize = 0;
    std::uint64_t free = 0;
    std::uint64_t active = 0;
    std::uint64_t inactive = 0;
    std::uint64_t wired = 0;
    std::uint64_t compressor = 0;   // pages holding compressed data
    std::uint64_t purgeable = 0;
    std::uint64_t external = 0;     // file-backed
    std::uint64_t internal = 0;     // anonymous
    std::uint64_t speculative = 0;
    std::optional<std::uint64_t> swapOuts;  // cumulative pages swapped out; absent when unreadable
};

struct SwapUsage {
    std::uint64_t totalBytes = 0;
    std::uint64_t usedBytes = 0;
};

// One mounted volume with what the system knows of it; unknown values are absent.
struct VolumeInfo {
    std::string path;
    std::optional<std::string> name;
    std::optional<std::int64_t> totalBytes;
    std::optional<std::int64_t> availableForImportantUsage;
    std::optional<std::int64_t> availableBytes;
    std::optional<bool> isLocal;
    std::optional<bool> isReadOnly;
    std::optional<bool> isRootFileSystem{};
    std::optional<bool> isInternal{};      // on a fixed device of this machine, not a removable or USB one
    std::optional<std::string> format{};   // the file-system type name, e.g. "ext4"
    bool isHidden = false;                 // a mount a file manager does not show (/boot, /boot/efi, snaps)
};

class HostStatistics {
public:
    virtual ~HostStatistics() = default;

    // Seconds since boot on a clock that does not jump.
    virtual double uptime() = 0;
    // Seconds since boot with the time asleep included; nothing when the system does not say.
    virtual std::optional<double> uptimeWithSleep() { return std::nullopt; }
    // The operating system's name and version for people ("Debian GNU/Linux 12 (bookworm)"); empty
    // when unknown.
    virtual std::string operatingSystemVersion() { return {}; }
    // One entry per online logical processor, efficiency cores first; nothing when unreadable.
    virtual std::optional<std::vector<CpuTicks>> processorTicks() = 0;
    virtual std::optional<VmCounters> vmCounters() = 0;
    virtual std::int64_t activeProcessorCount() = 0;
    virtual std::uint64_t physicalMemory() = 0;
    // 1, 5 and 15 minute load averages; zeros when unreadable.
    virtual std::array<double, 3> loadAverages() = 0;
    virtual std::optional<SwapUsage> swapUsage() = 0;
    // 0 nominal, 1 fair, 2 serious, 3 critical.
    virtual int thermalState() = 0;
    virtual bool lowPowerMode() = 0;
    // The raw bytes of a named kernel value; nothing when the name is unknown or unreadable. Integers
    // come as 4 or 8 bytes in host order, texts as bytes that may end in a zero byte.
    // Names served: "hw.nperflevels", "hw.perflevel<N>.name", "hw.perflevel<N>.logicalcpu",
    // "kern.memorystatus_vm_pressure_level" (1 normal, 2 warning, 4 critical), and the texts "hw.model"
    // (the machine's model) and "machdep.cpu.brand_string" (the processor's name).
    virtual std::optional<std::string> kernelValue(const std::string& name) = 0;
    // Mounted volumes in the system's order, pseudo file systems left out; empty when unreadable.
    virtual std::vector<VolumeInfo> mountedVolumes() = 0;
    // The volume holding one path.
    virtual std::optional<VolumeInfo> volumeAt(const std::string& path) = 0;
};

// This machine's own readings (/proc and /sys on Linux), shared by every caller.
std::shared_ptr<HostStatistics> machineHostStatistics();

}  // namespace platform
