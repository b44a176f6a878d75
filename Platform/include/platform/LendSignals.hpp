#pragma once
// The raw signals behind the question whether the owner is away and the machine fit to work for
// others: input idle time, the session's lock, the lid, processes that keep the display awake, and the
// thermal pressure level. Every reading may be absent (the source cannot be read); callers pick their
// own defaults. Implementations must be safe to call from many threads at once.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One power assertion of a process: its type name and level, each absent when not given (or, for the
// level, not an integer).
struct PowerAssertion {
    std::optional<std::string> type;
    std::optional<std::int64_t> level;
    bool operator==(const PowerAssertion&) const = default;
};

class LendSignals {
public:
    virtual ~LendSignals() = default;

    // Seconds since the last keyboard, mouse or touch input.
    virtual std::optional<double> idleSeconds() = 0;
    virtual std::optional<bool> screenLocked() = 0;
    // Nothing on a machine without a lid.
    virtual std::optional<bool> lidClosed() = 0;
    // Machine-wide: assertion type -> level, integer levels only.
    virtual std::optional<std::map<std::string, std::int64_t>> assertionStatus() = 0;
    // Per process: pid -> its assertions.
    virtual std::optional<std::map<std::int32_t, std::vector<PowerAssertion>>> assertionsByProcess() = 0;
    // The system's thermal pressure level (0 nominal, 1 fair, 2 serious, higher critical).
    virtual std::optional<std::uint64_t> thermalPressureLevel() = 0;
};

// This machine's own idle, lock, lid and inhibitor readings (logind on Linux), shared by every caller.
std::shared_ptr<LendSignals> machineLendSignals();

}  // namespace platform
