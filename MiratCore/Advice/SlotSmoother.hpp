#pragma once
// Steadies the advisor's job count: a drop passes at once, a rise only once it has held as the middle
// value of the last minute. The owner serializes calls to add().
#include <cstdint>
#include <vector>

namespace mirat {

struct SlotSmoother {
    struct Reading {
        double at = 0;  // seconds on the caller's monotonic clock
        std::int64_t slots = 0;

        bool operator==(const Reading&) const = default;
    };

    static constexpr double window = 60;

    // Oldest first; those of the last `window` seconds.
    std::vector<Reading> readings;

    // Records the count at `at` and returns the smoothed count: the count itself while the oldest
    // kept reading is younger than 30 s, else the smaller of it and the lower median of the window.
    std::int64_t add(std::int64_t slots, double at);
};

}  // namespace mirat
