#pragma once
// A running job's active time: time since its start less the time it was held. Shared by the threads
// that watch one job, so one may add held time while another reads. Seconds on one clock of the
// caller's choice.
#include <mutex>

namespace mirat {

class JobClock {
public:
    explicit JobClock(double start) : start_(start) {}

    void hold(double seconds);
    // now - start - held, or 0 when that is negative or no number.
    double active(double now) const;

private:
    mutable std::mutex lock_;
    double start_;
    double held_ = 0;
};

}  // namespace mirat
