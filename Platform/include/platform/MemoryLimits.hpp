#pragma once
// A memory limit on one process: the limit in megabytes and whether passing it ends the process, for
// the process's active and inactive states. A backend either puts a limit in force or says why not
// with an errno value; it never reports a limit that is not in force. Implementations must be safe to
// call from many threads at once.
#include <cstdint>
#include <memory>
#include <optional>

namespace platform {

struct MemoryLimitProperties {
    std::int32_t activeLimit = -1;  // megabytes; -1 means no limit
    std::uint32_t activeAttributes = 0;
    std::int32_t inactiveLimit = -1;
    std::uint32_t inactiveAttributes = 0;
    bool operator==(const MemoryLimitProperties&) const = default;
};

// Bit of the attributes: going past the limit ends the process.
inline constexpr std::uint32_t memoryLimitFatal = 1;

class MemoryLimits {
public:
    virtual ~MemoryLimits() = default;
    // 0 when the limits are in force, otherwise the errno value that explains why not.
    virtual int set(std::int32_t pid, const MemoryLimitProperties& properties) = 0;
    // The limits in force; an unlimited process reads -1 and not fatal. Nothing when the process is
    // gone or its limits cannot be known.
    virtual std::optional<MemoryLimitProperties> get(std::int32_t pid) = 0;
};

// This machine's own memory limits (cgroup v2 on Linux), shared by every caller.
std::shared_ptr<MemoryLimits> machineMemoryLimits();

}  // namespace platform
