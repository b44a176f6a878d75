/*
 * Adds up held seconds and subtracts them from elapsed time, both under the one mutex.
 */
#include "MiratCore/Queue/JobClock.hpp"

namespace mirat {

void JobClock::hold(double seconds) {
    std::lock_guard<std::mutex> g(lock_);
    held_ += seconds;
}

double JobClock::active(double now) const {
    std::lock_guard<std::mutex> g(lock_);
    double a = now - start_ - held_;
    return a >= 0 ? a : 0;
}

}  // namespace mirat
