// The backends of the machine this runs on, one factory per service. The shared ones are made once and
// never released: a reader on another thread may still use one while the process exits.
#include "linux/AppleScriptLinux.hpp"
#include "linux/DiskAccessLinux.hpp"
#include "linux/HostStatisticsLinux.hpp"
#include "linux/LendSignalsLinux.hpp"
#include "linux/MemoryLimitsLinux.hpp"
#include "linux/MetadataLinux.hpp"
#include "linux/NetworkInterfacesLinux.hpp"
#include "linux/ProcessControlLinux.hpp"
#include "linux/ProcessInfoLinux.hpp"
#include "linux/SensorsLinux.hpp"
#include "linux/TrashLinux.hpp"
#include "linux/WifiLinux.hpp"

namespace platform {

namespace {

// The outer shared_ptr lives on the heap and is never deleted, so its reference keeps the
// backend's count above zero and the backend's destructor does not run at exit. Service and
// Backend are named by the caller, while the constructor arguments are deduced and forwarded.
template <class Service, class Backend, class... Args>
std::shared_ptr<Service>* kept(Args&&... args) {
    return new std::shared_ptr<Service>(std::make_shared<Backend>(std::forward<Args>(args)...));
}

}  // namespace

// The local static is set up by the first call, and the language makes concurrent first calls wait
// for it. Each call returns a copy of the same shared_ptr, so callers share one backend; the
// static itself is a plain pointer, with nothing to destroy at exit.
std::shared_ptr<ProcessInfo> machineProcessInfo() {
    static const auto* source = kept<ProcessInfo, LinuxProcessInfo>();
    return *source;
}

std::shared_ptr<ProcessControl> machineProcessControl() {
    // Process control works on the very object machineProcessInfo hands out, made here first if
    // nobody asked for it yet. machineProcessInfo must therefore not call back into this function
    // while the static is being set up.
    static const auto* control = kept<ProcessControl, LinuxProcessControl>(machineProcessInfo());
    return *control;
}

std::shared_ptr<HostStatistics> machineHostStatistics() {
    static const auto* source = kept<HostStatistics, LinuxHostStatistics>();
    return *source;
}

std::shared_ptr<Smc> machineSmc() {
    static const auto* source = kept<Smc, LinuxSmc>();
    return *source;
}

std::shared_ptr<Hid> machineHid() {
    static const auto* source = kept<Hid, LinuxHid>();
    return *source;
}

std::shared_ptr<PowerSources> machinePowerSources() {
    static const auto* source = kept<PowerSources, LinuxPowerSources>();
    return *source;
}

std::shared_ptr<IoRegistry> machineIoRegistry() {
    static const auto* source = kept<IoRegistry, LinuxIoRegistry>();
    return *source;
}

std::shared_ptr<NetworkInterfaces> machineNetworkInterfaces() {
    static const auto* source = kept<NetworkInterfaces, LinuxNetworkInterfaces>();
    return *source;
}

std::shared_ptr<Wifi> machineWifi() {
    static const auto* source = kept<Wifi, LinuxWifi>();
    return *source;
}

std::shared_ptr<LendSignals> machineLendSignals() {
    static const auto* source = kept<LendSignals, LinuxLendSignals>();
    return *source;
}

std::shared_ptr<MemoryLimits> machineMemoryLimits() {
    static const auto* limits = kept<MemoryLimits, LinuxMemoryLimits>();
    return *limits;
}

// Unlike the others this one is not kept: forCurrentUser runs on each call, and the result goes
// away with its last holder.
std::shared_ptr<Trash> machineTrash() { return std::make_shared<LinuxTrash>(LinuxTrash::forCurrentUser()); }

std::shared_ptr<Metadata> machineMetadata() {
    static const auto* index = kept<Metadata, LinuxMetadata>();
    return *index;
}

std::shared_ptr<DiskAccess> machineDiskAccess() {
    static const auto* probe = kept<DiskAccess, LinuxDiskAccess>();
    return *probe;
}

std::shared_ptr<AppleScript> machineAppleScript() {
    static const auto* host = kept<AppleScript, LinuxAppleScript>();
    return *host;
}

}  // namespace platform
