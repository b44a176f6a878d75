#pragma once
// A memory ceiling on one process: the limit in megabytes, fatal so that the process ends when it grows
// past it, set the same for the process's active and inactive states. Setting reports failure as a
// text; reading gives the active half only. The limits come from the installed MemoryLimits backend
// (with none installed, the machine's own); the owner from the process readings.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/MemoryLimits.hpp"

namespace mirat::MemoryCeiling {

struct Limit {
    std::int32_t megabytes = -1;  // -1: no limit
    bool fatal = false;
    bool operator==(const Limit&) const = default;
};

// Callers keep the returned pointer while they use it; nullptr returns to the machine's own backend.
void setLimits(std::shared_ptr<platform::MemoryLimits> limits);
std::shared_ptr<platform::MemoryLimits> limits();

// The properties `set` applies: below 1 megabyte lifts the limit (-1, not fatal); above, the limit is
// capped at 2147483647 and fatal, in both halves.
platform::MemoryLimitProperties properties(std::int64_t megabytes);

// Nothing on success, else "SET_MEMLIMIT_PROPERTIES: " and the system's description of the error.
std::optional<std::string> set(std::int32_t pid, std::int64_t megabytes);
std::optional<Limit> get(std::int32_t pid);
// The process's effective user id; nothing when it cannot be read.
std::optional<std::uint32_t> owner(std::int32_t pid);

}  // namespace mirat::MemoryCeiling
