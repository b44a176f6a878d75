#pragma once
// Time limits arrive as seconds in a Double from callers outside the core; the spawn primitive and the
// waits take durations. NaN and negative limits count as 0; anything beyond a year is held at a year,
// so the conversion never overflows and a deadline always applies.
#include <chrono>
#include <cmath>

namespace mirat::TimeLimit {

inline std::chrono::milliseconds fromSeconds(double seconds) {
    constexpr double kMaxSeconds = 365.0 * 24 * 3600;
    if (!(seconds > 0)) return std::chrono::milliseconds(0);
    if (seconds > kMaxSeconds) seconds = kMaxSeconds;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::floor(seconds * 1000.0)));
}

}  // namespace mirat::TimeLimit
