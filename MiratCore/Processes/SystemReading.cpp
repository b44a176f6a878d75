/*
 * Takes the raw counters that a sample is later computed from, and wraps the host's memory
 * counters and named kernel values for other readers. The host source is looked up on each call,
 * so a newly installed one takes effect at the next reading.
 */
#include "MiratCore/Processes/SystemReading.hpp"

#include <cstring>

#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Processes/TextRepair.hpp"

namespace mirat {

SystemReading SystemReading::now() {
    auto host = ReadingSources::hostStatistics();
    SystemReading r;
    if (auto ticks = host->processorTicks()) {
        r.cores.reserve(ticks->size());
        for (const auto& t : *ticks) {
            // Nice time counts as busy and, below, as user time. User 10, nice 5, system 5 and
            // idle 80 give busy 20 of total 100, with 15 user and 5 system.
            std::uint64_t busy = t.user + t.nice + t.system;
            std::uint64_t total = busy + t.idle;
            r.cores.push_back({busy, total});
            r.busyTicks += busy;
            r.totalTicks += total;
            r.userTicks += t.user + t.nice;
            r.systemTicks += t.system;
        }
    }
    r.time = host->uptime();
    // The flag separates a true count of 0 from a count that could not be read; without it, the
    // first good reading after a failed one would look like a burst of swap-outs.
    if (auto vm = readVMCounters(); vm && vm->swapOuts) {
        r.swapOuts = *vm->swapOuts;
        r.swapOutsRead = true;
    }
    return r;
}

std::optional<VMCounters> readVMCounters() {
    auto vm = ReadingSources::hostStatistics()->vmCounters();
    if (!vm) return std::nullopt;
    VMCounters c;
    c.pageSize = vm->pageSize;
    c.free = vm->free;
    c.active = vm->active;
    c.inactive = vm->inactive;
    c.wired = vm->wired;
    c.compressor = vm->compressor;
    c.purgeable = vm->purgeable;
    c.external = vm->external;
    c.internal = vm->internal;
    c.speculative = vm->speculative;
    c.swapOuts = vm->swapOuts;
    return c;
}

std::optional<std::int64_t> sysctlInt(const std::string& name) {
    auto bytes = ReadingSources::hostStatistics()->kernelValue(name);
    if (!bytes) return std::nullopt;
    // Four bytes are read as a signed value, so 0xFFFFFFFF gives -1 and not 4294967295.
    if (bytes->size() == 4) {
        std::int32_t v = 0;
        std::memcpy(&v, bytes->data(), 4);
        return v;
    }
    // Like the kernel's own call into an 8-byte buffer: shorter values fill its first bytes.
    std::int64_t v = 0;
    // The limit of 8 keeps a longer value from overrunning v.
    std::memcpy(&v, bytes->data(), std::min<std::size_t>(bytes->size(), 8));
    return v;
}

std::optional<std::string> sysctlString(const std::string& name) {
    auto bytes = ReadingSources::hostStatistics()->kernelValue(name);
    if (!bytes || bytes->empty()) return std::nullopt;
    auto nul = bytes->find('\0');
    // The text ends at the first NUL; without one, find returns npos and substr takes the whole
    // value.
    return TextRepair::utf8(std::string_view(*bytes).substr(0, nul));
}

}  // namespace mirat
