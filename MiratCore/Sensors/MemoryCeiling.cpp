/*
 * Puts a memory limit on a process, reads it back and finds the process's owner. Limits pass
 * through a replaceable backend held in one process-wide slot under a mutex; each set or get
 * fetches it anew, so a replacement takes effect from the next call.
 */
#include "MiratCore/Sensors/MemoryCeiling.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "MiratCore/Processes/ReadingSources.hpp"

namespace mirat::MemoryCeiling {

namespace {

std::mutex& mutex() {
    static std::mutex m;
    return m;
}

// Empty: the machine's own limits, taken at first use.
std::shared_ptr<platform::MemoryLimits>& slot() {
    static std::shared_ptr<platform::MemoryLimits> s;
    return s;
}

}  // namespace

void setLimits(std::shared_ptr<platform::MemoryLimits> limits) {
    std::lock_guard lock(mutex());
    slot() = std::move(limits);
}

std::shared_ptr<platform::MemoryLimits> limits() {
    {
        std::lock_guard lock(mutex());
        // The copy is made under the lock and keeps the backend alive for the caller even if
        // setLimits replaces it meanwhile.
        if (slot()) return slot();
    }
    return platform::machineMemoryLimits();
}

platform::MemoryLimitProperties properties(std::int64_t megabytes) {
    // Clamped in 64 bits before the cast: 3000000000 becomes 2147483647 instead of wrapping, and 0
    // or -5 becomes -1.
    const std::int32_t limit = megabytes < 1 ? -1 : static_cast<std::int32_t>(std::min<std::int64_t>(megabytes, 2147483647));
    const std::uint32_t attributes = megabytes > 0 ? platform::memoryLimitFatal : 0;
    return {limit, attributes, limit, attributes};
}

std::optional<std::string> set(std::int32_t pid, std::int64_t megabytes) {
    const int error = limits()->set(pid, properties(megabytes));
    if (error == 0) return std::nullopt;
    return std::string("SET_MEMLIMIT_PROPERTIES: ") + std::strerror(error);
}

std::optional<Limit> get(std::int32_t pid) {
    auto read = limits()->get(pid);
    if (!read) return std::nullopt;
    return Limit{read->activeLimit, (read->activeAttributes & platform::memoryLimitFatal) != 0};
}

std::optional<std::uint32_t> owner(std::int32_t pid) {
    auto basics = ReadingSources::processInfo()->basics(pid);
    if (!basics) return std::nullopt;
    return basics->uid;
}

}  // namespace mirat::MemoryCeiling
