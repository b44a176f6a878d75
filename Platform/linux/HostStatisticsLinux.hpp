#pragma once
// Machine readings from /proc and /sys:
//  - processor ticks from /proc/stat (iowait counted as idle; irq, softirq and steal as system time),
//    processors listed efficiency cores first;
//  - core clusters: the hybrid entries /sys/devices/cpu_atom/cpus (efficiency) and cpu_core/cpus, else
//    the processors' cpu_capacity (the lowest capacity is the efficiency cluster); one performance
//    cluster when the processors cannot be told apart;
//  - memory from /proc/meminfo: internal = anonymous LRU pages, external = file LRU pages, wired =
//    unevictable + kernel stacks + page tables + unreclaimable slab, compressor = zswap pool, nothing
//    purgeable; swap-outs from pswpout of /proc/vmstat;
//  - memory pressure from the 10-second averages of /proc/pressure/memory: "full" at least 10 % is
//    critical, else "some" at least 10 % is warning, else normal; absent without pressure information;
//  - thermal state from /sys/class/thermal zones against their trip points: at a critical or hot trip
//    critical, at a passive trip serious, within 10 °C below one fair, else (or without zones) nominal;
//  - Low Power Mode from /sys/firmware/acpi/platform_profile "low-power", or a saved power-saver
//    profile of power-profiles-daemon;
//  - volumes from /proc/self/mountinfo and statvfs: pseudo and in-memory file systems left out (the root
//    always stays, whatever its type),
//    network file systems not local, free space as available to the user, names from disk labels.
//    Internal means a block device sysfs shows neither removable nor on USB (loop devices are external);
//    /boot, its sub-mounts and snaps are hidden.
//  - the model from the firmware's product name (/sys/class/dmi/id/product_name), the processor's name
//    from "model name" of /proc/cpuinfo, the system's version from PRETTY_NAME of os-release.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/HostStatistics.hpp"

namespace platform {

class LinuxHostStatistics : public HostStatistics {
public:
    struct FileSystemStats {
        std::int64_t totalBytes = 0;
        std::int64_t availableBytes = 0;
        bool readOnly = false;
        bool isDirectory = true;
    };
    struct Roots {
        std::string proc = "/proc";
        std::string sys = "/sys";
        std::string dev = "/dev";
        std::string powerProfileState = "/var/lib/power-profiles-daemon/state.ini";
        std::string osRelease = "/etc/os-release";
        // statvfs of a mount point; replaceable so tests can describe mounts that do not exist here.
        std::function<std::optional<FileSystemStats>(const std::string&)> statFileSystem;
    };

    LinuxHostStatistics();
    explicit LinuxHostStatistics(Roots roots);

    double uptime() override;
    std::optional<double> uptimeWithSleep() override;
    std::string operatingSystemVersion() override;
    std::optional<std::vector<CpuTicks>> processorTicks() override;
    std::optional<VmCounters> vmCounters() override;
    std::int64_t activeProcessorCount() override;
    std::uint64_t physicalMemory() override;
    std::array<double, 3> loadAverages() override;
    std::optional<SwapUsage> swapUsage() override;
    int thermalState() override;
    bool lowPowerMode() override;
    std::optional<std::string> kernelValue(const std::string& name) override;
    std::vector<VolumeInfo> mountedVolumes() override;
    std::optional<VolumeInfo> volumeAt(const std::string& path) override;

    // The clusters found, performance first: (name, processor numbers).
    struct Cluster {
        std::string name;
        std::vector<int> cpus;
    };
    const std::vector<Cluster>& clusters();
    // Memory pressure as 1 (normal), 2 (warning) or 4 (critical); nothing without pressure information.
    std::optional<int> pressureLevel();

private:
    std::vector<int> onlineCpus();

    Roots roots_;
    std::once_flag clustersOnce_;
    std::vector<Cluster> clusters_;
    std::vector<int> efficiencyCpus_;
};

}  // namespace platform
