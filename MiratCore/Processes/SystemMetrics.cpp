/*
 * Turns two tick readings into the figures of one sample and converts those figures to and from
 * JSON. CPU shares and the swap-out rate come from the differences between the readings, while
 * memory, load, thermal state and volumes are fetched from the host during the call. A source that
 * gives nothing leaves defaults or unset optionals instead of failing the sample. The earlier
 * reading has to be passed first, since counters are subtracted as current minus previous.
 */
#include "MiratCore/Processes/SystemMetrics.hpp"

#include <algorithm>

#include "MiratCore/Processes/CoreClusters.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"

namespace mirat {

using support::json::optional;
using support::json::putOptional;
using support::json::required;

namespace {

// Tick counters are unsigned and may wrap; the clamps of the callers absorb a counter that went back.
double delta(std::uint64_t current, std::uint64_t previous) { return static_cast<double>(current - previous); }

// Names a volume that has no name of its own. Trailing slashes go first, so "/Volumes/Data/" gives
// "Data"; the size check keeps the last slash, so "/" stays "/" and does not become empty. A path
// without a slash comes back whole.
std::string lastPathComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p == "/") return p;
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

// With cores {0.2, 0.4, 0.9, 0.5} and efficiencyCores 2 this gives 0.3, and meanOfRest gives 0.7.
// Without efficiency cores, or with fewer entries than efficiencyCores, there is no mean rather
// than a 0 that would look like idle cores.
std::optional<double> SystemMetrics::CPU::meanOfFirst() const {
    if (!cores || efficiencyCores <= 0 || static_cast<std::int64_t>(cores->size()) < efficiencyCores) return std::nullopt;
    return meanOfRange(0, efficiencyCores);
}

std::optional<double> SystemMetrics::CPU::meanOfRange(std::int64_t first, std::int64_t end) const {
    // An empty range is refused here, which also keeps the division below from dividing by zero.
    // The size check compares signed values, so the cast index in the loop stays within the
    // vector.
    if (!cores || first < 0 || end <= first || static_cast<std::int64_t>(cores->size()) < end) return std::nullopt;
    double sum = 0;
    for (std::int64_t i = first; i < end; ++i) sum += (*cores)[static_cast<std::size_t>(i)];
    return sum / static_cast<double>(end - first);
}

// Missing cores give an end of 0, which meanOfRange rejects. With no efficiency cores the range
// starts at 0 and covers the whole list; when all entries are efficiency cores it is empty and
// gives nullopt.
std::optional<double> SystemMetrics::CPU::meanOfRest() const {
    return meanOfRange(efficiencyCores, cores ? static_cast<std::int64_t>(cores->size()) : 0);
}

std::optional<SystemMetrics::Volume> SystemMetrics::rootVolume() const {
    for (const auto& v : volumes)
        if (v.path == "/") return v;
    if (volumes.empty()) return std::nullopt;
    return volumes.front();
}

// The memory figures describe the moment of this call, not that of the current reading, so call it
// soon after taking that reading if the two are to match.
SystemMetrics SystemMetrics::read(const SystemReading& previous, const SystemReading& current) {
    auto host = ReadingSources::hostStatistics();
    SystemMetrics m;
    CPU& cpu = m.cpu;
    cpu.logicalCores = host->activeProcessorCount();

    const std::uint64_t totalDelta = current.totalTicks - previous.totalTicks;
    // A busy count up by 300 over a total up by 1000 gives 0.3. Two readings without a tick
    // between them give 0 instead of a division by zero. A busy count that went back wraps to a
    // huge difference, which the minimum turns into 1.0.
    cpu.usage = totalDelta == 0 ? 0 : std::min(1.0, delta(current.busyTicks, previous.busyTicks) / static_cast<double>(totalDelta));

    auto loads = host->loadAverages();
    cpu.loadAverage1m = loads[0];
    cpu.loadAverage5m = loads[1];
    cpu.loadAverage15m = loads[2];

    // The floor of one millisecond keeps the swap-out rate below from dividing by zero or by a
    // negative interval.
    m.sampleSeconds = std::max(0.001, current.time - previous.time);

    // Entries are paired by index, so the two readings must list the same number of cores.
    // Otherwise cores stays unset, and the means taken from it are nullopt.
    if (!current.cores.empty() && current.cores.size() == previous.cores.size()) {
        std::vector<double> cores;
        cores.reserve(current.cores.size());
        for (std::size_t i = 0; i < current.cores.size(); ++i) {
            const auto& c = current.cores[i];
            const auto& p = previous.cores[i];
            // A core whose total did not move counts as idle. Busy from 50 to 80 and total from
            // 100 to 200 gives 30 / 100 = 0.3.
            cores.push_back(c.total == p.total ? 0 : std::min(1.0, delta(c.busy, p.busy) / delta(c.total, p.total)));
        }
        cpu.cores = std::move(cores);
    }

    // Unlike usage, which becomes 0, these two stay unset when no tick passed, so a reader can
    // tell an unmeasured split from an idle one.
    if (totalDelta != 0) {
        cpu.user = std::min(1.0, delta(current.userTicks, previous.userTicks) / static_cast<double>(totalDelta));
        cpu.system = std::min(1.0, delta(current.systemTicks, previous.systemTicks) / static_cast<double>(totalDelta));
    }

    const CoreClusters& clusters = CoreClusters::current();
    cpu.performanceCores = clusters.performance;
    cpu.efficiencyCores = clusters.efficiency;

    Memory& mem = m.memory;
    mem.totalBytes = host->physicalMemory();
    if (auto vm = readVMCounters()) {
        const std::uint64_t p = vm->pageSize;
        // The counters are in pages and unsigned. The comparison yields 0 when purgeable exceeds
        // internal, where a plain subtraction would wrap to an enormous size.
        mem.appBytes = p * (vm->internal > vm->purgeable ? vm->internal - vm->purgeable : 0);
        mem.wiredBytes = p * vm->wired;
        mem.compressedBytes = p * vm->compressor;
        mem.cachedBytes = p * (vm->purgeable + vm->external);
        // The cap keeps the subtraction on the next line from wrapping. With 6 GB app, 3 GB wired
        // and 2 GB compressed on an 8 GB machine, used is 8 GB and available 0. Cached memory is
        // not part of used, so it counts as available.
        mem.usedBytes = std::min(mem.appBytes + mem.wiredBytes + mem.compressedBytes, mem.totalBytes);
        mem.availableBytes = mem.totalBytes - mem.usedBytes;
    } else {
        // Without counters the used figure stays 0 and the whole memory counts as available.
        mem.availableBytes = mem.totalBytes;
    }

    // A reading that could not count swap-outs, or a counter that went back, gives no rate.
    if (current.swapOutsRead && previous.swapOutsRead && current.swapOuts >= previous.swapOuts)
        mem.swapOutsPerSecond = delta(current.swapOuts, previous.swapOuts) / m.sampleSeconds;

    auto level = sysctlInt("kern.memorystatus_vm_pressure_level");
    // A level that could not be read compares unequal to both numbers and so ends up as "normal",
    // as does any other level.
    mem.pressure = level == 4 ? "critical" : level == 2 ? "warning" : "normal";

    if (auto swap = host->swapUsage()) {
        mem.swapUsedBytes = swap->usedBytes;
        mem.swapTotalBytes = swap->totalBytes;
    }

    switch (host->thermalState()) {
        case 0: m.thermalState = "nominal"; break;
        case 1: m.thermalState = "fair"; break;
        case 2: m.thermalState = "serious"; break;
        case 3: m.thermalState = "critical"; break;
        default: m.thermalState = "unknown"; break;
    }

    // Needs usage and logicalCores from above. A usage of 0.3 on 8 logical cores leaves 5.6 free;
    // as usage is capped at 1, the result does not fall below zero.
    cpu.freeCores = (1 - cpu.usage) * static_cast<double>(cpu.logicalCores);
    m.timestamp = support::Date::now();
    m.volumes = readVolumes();
    m.lowPowerMode = host->lowPowerMode();
    return m;
}

std::vector<SystemMetrics::Volume> SystemMetrics::readVolumes() {
    auto host = ReadingSources::hostStatistics();
    std::vector<platform::VolumeInfo> infos = host->mountedVolumes();
    // An empty mount list falls back to asking for the root volume alone; if that fails too, the
    // result is empty.
    if (infos.empty())
        if (auto root = host->volumeAt("/")) infos.push_back(*root);
    std::vector<Volume> out;
    for (const auto& info : infos) {
        // Only a volume known to be remote, or on the next line known to be read-only, is dropped.
        // An unknown flag keeps it. A missing or zero size does drop it, so a share computed from
        // totalBytes has no zero divisor.
        if (info.isLocal && !*info.isLocal) continue;
        if (info.isReadOnly && *info.isReadOnly) continue;
        if (!info.totalBytes || *info.totalBytes <= 0) continue;
        Volume v;
        v.path = info.path;
        v.name = info.name ? *info.name : lastPathComponent(info.path);
        v.totalBytes = *info.totalBytes;
        // The larger of the two free figures wins, and a missing one counts as 0, so a volume that
        // reports only one of them still shows its space.
        v.freeBytes = std::max(info.availableForImportantUsage.value_or(0), info.availableBytes.value_or(0));
        out.push_back(std::move(v));
    }
    return out;
}

// ---- JSON ----

void to_json(nlohmann::json& j, const SystemMetrics::CPU& c) {
    // Starting from a new object drops whatever j held before. The keys here and in from_json must
    // stay the same, as nothing else ties the two together.
    j = nlohmann::json::object();
    j["usage"] = c.usage;
    j["logicalCores"] = c.logicalCores;
    j["performanceCores"] = c.performanceCores;
    j["efficiencyCores"] = c.efficiencyCores;
    j["loadAverage1m"] = c.loadAverage1m;
    j["loadAverage5m"] = c.loadAverage5m;
    j["freeCores"] = c.freeCores;
    putOptional(j, "user", c.user);
    putOptional(j, "system", c.system);
    putOptional(j, "cores", c.cores);
    putOptional(j, "loadAverage15m", c.loadAverage15m);
}

void from_json(const nlohmann::json& j, SystemMetrics::CPU& c) {
    required(j, "usage", c.usage);
    required(j, "logicalCores", c.logicalCores);
    required(j, "performanceCores", c.performanceCores);
    required(j, "efficiencyCores", c.efficiencyCores);
    required(j, "loadAverage1m", c.loadAverage1m);
    required(j, "loadAverage5m", c.loadAverage5m);
    // The stored value is taken as it is and not recomputed from usage and logicalCores, so code
    // that edits those two has to update this one itself.
    required(j, "freeCores", c.freeCores);
    optional(j, "user", c.user);
    optional(j, "system", c.system);
    optional(j, "cores", c.cores);
    optional(j, "loadAverage15m", c.loadAverage15m);
}

void to_json(nlohmann::json& j, const SystemMetrics::Memory& m) {
    j = nlohmann::json::object();
    j["totalBytes"] = m.totalBytes;
    j["usedBytes"] = m.usedBytes;
    j["appBytes"] = m.appBytes;
    j["wiredBytes"] = m.wiredBytes;
    j["compressedBytes"] = m.compressedBytes;
    j["cachedBytes"] = m.cachedBytes;
    j["availableBytes"] = m.availableBytes;
    j["pressure"] = m.pressure;
    j["swapUsedBytes"] = m.swapUsedBytes;
    j["swapTotalBytes"] = m.swapTotalBytes;
    j["swapOutsPerSecond"] = m.swapOutsPerSecond;
}

void from_json(const nlohmann::json& j, SystemMetrics::Memory& m) {
    required(j, "totalBytes", m.totalBytes);
    required(j, "usedBytes", m.usedBytes);
    required(j, "appBytes", m.appBytes);
    required(j, "wiredBytes", m.wiredBytes);
    required(j, "compressedBytes", m.compressedBytes);
    required(j, "cachedBytes", m.cachedBytes);
    required(j, "availableBytes", m.availableBytes);
    required(j, "pressure", m.pressure);
    required(j, "swapUsedBytes", m.swapUsedBytes);
    required(j, "swapTotalBytes", m.swapTotalBytes);
    required(j, "swapOutsPerSecond", m.swapOutsPerSecond);
}

void to_json(nlohmann::json& j, const SystemMetrics::Volume& v) {
    j = nlohmann::json::object();
    j["path"] = v.path;
    j["name"] = v.name;
    j["totalBytes"] = v.totalBytes;
    j["freeBytes"] = v.freeBytes;
}

void from_json(const nlohmann::json& j, SystemMetrics::Volume& v) {
    required(j, "path", v.path);
    required(j, "name", v.name);
    required(j, "totalBytes", v.totalBytes);
    required(j, "freeBytes", v.freeBytes);
}

void to_json(nlohmann::json& j, const SystemMetrics& m) {
    j = nlohmann::json::object();
    j["timestamp"] = m.timestamp;
    j["sampleSeconds"] = m.sampleSeconds;
    // The nested values go through the overloads above, which nlohmann::json finds by
    // argument-dependent lookup; they must therefore stay in the namespace of SystemMetrics.
    j["cpu"] = m.cpu;
    j["memory"] = m.memory;
    j["volumes"] = m.volumes;
    j["thermalState"] = m.thermalState;
    j["lowPowerMode"] = m.lowPowerMode;
}

void from_json(const nlohmann::json& j, SystemMetrics& m) {
    required(j, "timestamp", m.timestamp);
    required(j, "sampleSeconds", m.sampleSeconds);
    required(j, "cpu", m.cpu);
    required(j, "memory", m.memory);
    required(j, "volumes", m.volumes);
    required(j, "thermalState", m.thermalState);
    required(j, "lowPowerMode", m.lowPowerMode);
}

}  // namespace mirat
