#include "MiratCore/Processes/ReadingSources.hpp"

#include <mutex>

namespace mirat::ReadingSources {

namespace {

class NoProcesses : public platform::ProcessInfo {
public:
    std::vector<std::int32_t> listPids() override { return {}; }
    std::optional<platform::ProcessBasics> basics(std::int32_t) override { return std::nullopt; }
    std::optional<platform::ProcessCommand> command(std::int32_t) override { return std::nullopt; }
    std::optional<std::int32_t> responsiblePid(std::int32_t) override { return std::nullopt; }
    std::optional<platform::ProcessUsage> usage(std::int32_t) override { return std::nullopt; }
    std::optional<std::uint64_t> privateBytes(std::int32_t) override { return std::nullopt; }
};

class NoControl : public platform::ProcessControl {
public:
    platform::SignalOutcome signal(std::int32_t, std::uint64_t, int) override {
        return platform::SignalOutcome::notThatProcess;
    }
};

class NoHost : public platform::HostStatistics {
public:
    double uptime() override { return 0; }
    std::optional<std::vector<platform::CpuTicks>> processorTicks() override { return std::nullopt; }
    std::optional<platform::VmCounters> vmCounters() override { return std::nullopt; }
    std::int64_t activeProcessorCount() override { return 1; }
    std::uint64_t physicalMemory() override { return 0; }
    std::array<double, 3> loadAverages() override { return {0, 0, 0}; }
    std::optional<platform::SwapUsage> swapUsage() override { return std::nullopt; }
    int thermalState() override { return 0; }
    bool lowPowerMode() override { return false; }
    std::optional<std::string> kernelValue(const std::string&) override { return std::nullopt; }
    std::vector<platform::VolumeInfo> mountedVolumes() override { return {}; }
    std::optional<platform::VolumeInfo> volumeAt(const std::string&) override { return std::nullopt; }
};

std::mutex& mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<platform::ProcessInfo>& processSlot() {
    static std::shared_ptr<platform::ProcessInfo> s = std::make_shared<NoProcesses>();
    return s;
}
std::shared_ptr<platform::ProcessControl>& controlSlot() {
    static std::shared_ptr<platform::ProcessControl> s = std::make_shared<NoControl>();
    return s;
}
std::shared_ptr<platform::HostStatistics>& hostSlot() {
    static std::shared_ptr<platform::HostStatistics> s = std::make_shared<NoHost>();
    return s;
}
std::function<support::Date()>& clockSlot() {
    static std::function<support::Date()> c;
    return c;
}

}  // namespace

void setProcessInfo(std::shared_ptr<platform::ProcessInfo> source) {
    std::lock_guard lock(mutex());
    processSlot() = source ? std::move(source) : std::make_shared<NoProcesses>();
}

std::shared_ptr<platform::ProcessInfo> processInfo() {
    std::lock_guard lock(mutex());
    return processSlot();
}

void setProcessControl(std::shared_ptr<platform::ProcessControl> control) {
    std::lock_guard lock(mutex());
    controlSlot() = control ? std::move(control) : std::make_shared<NoControl>();
}

std::shared_ptr<platform::ProcessControl> processControl() {
    std::lock_guard lock(mutex());
    return controlSlot();
}

void setHostStatistics(std::shared_ptr<platform::HostStatistics> source) {
    std::lock_guard lock(mutex());
    hostSlot() = source ? std::move(source) : std::make_shared<NoHost>();
}

std::shared_ptr<platform::HostStatistics> hostStatistics() {
    std::lock_guard lock(mutex());
    return hostSlot();
}

void setClock(std::function<support::Date()> clock) {
    std::lock_guard lock(mutex());
    clockSlot() = std::move(clock);
}

support::Date now() {
    std::function<support::Date()> c;
    {
        std::lock_guard lock(mutex());
        c = clockSlot();
    }
    return c ? c() : support::Date::now();
}

}  // namespace mirat::ReadingSources
