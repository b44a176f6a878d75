#pragma once
// What successive samples of a running job's process tree add up to: how long it has made no
// progress (silent) and how long it has run without being held (running). A held job neither grows
// silent nor uses up its running time; a gap longer than two minutes (a sleep) counts as two minutes.
#include <cstdint>
#include <optional>

namespace mirat {

struct JobActivitySample {
    double uptime = 0;          // system uptime in seconds when taken
    std::uint64_t cpuNanos = 0;  // the tree's CPU time, reaped children included
    std::uint64_t diskBytes = 0;
    std::optional<std::uint64_t> outputBytes;  // absent when no output files were given
    bool stopped = false;                      // the job is held at the moment of the sample
    bool operator==(const JobActivitySample&) const = default;
};

struct JobActivity {
    static constexpr double longestStep = 120;
    static constexpr double cpuShare = 0.01;
    static constexpr double diskBytesPerSecond = 4096;

    double silent = 0;
    double running = 0;
    std::optional<JobActivitySample> last;

    void update(const JobActivitySample& sample);
};

}  // namespace mirat
