#pragma once
// Raw machine counters of one moment, from which two readings make a sample's figures.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirat {

struct SystemReading {
    struct Core {
        std::uint64_t busy = 0;
        std::uint64_t total = 0;
        bool operator==(const Core&) const = default;
    };

    double time = 0;  // seconds since boot
    std::uint64_t busyTicks = 0;
    std::uint64_t totalTicks = 0;
    std::uint64_t userTicks = 0;
    std::uint64_t systemTicks = 0;
    std::vector<Core> cores;  // efficiency cores first
    std::uint64_t swapOuts = 0;
    // Whether swapOuts was read at all: a reading that could not count swap-outs must not make a rate.
    bool swapOutsRead = false;

    // One reading now; never fails.
    static SystemReading now();

    bool operator==(const SystemReading&) const = default;
};

// Page counts of the virtual-memory system.
struct VMCounters {
    std::uint64_t pageSize = 0;
    std::uint64_t free = 0;
    std::uint64_t active = 0;
    std::uint64_t inactive = 0;
    std::uint64_t wired = 0;
    std::uint64_t compressor = 0;
    std::uint64_t purgeable = 0;
    std::uint64_t external = 0;
    std::uint64_t internal = 0;
    std::uint64_t speculative = 0;
    std::optional<std::uint64_t> swapOuts;  // absent when it could not be read
};

std::optional<VMCounters> readVMCounters();

// Named kernel values: a 4-byte integer is read as signed 32 bits; text ends at its first zero byte.
std::optional<std::int64_t> sysctlInt(const std::string& name);
std::optional<std::string> sysctlString(const std::string& name);

}  // namespace mirat
