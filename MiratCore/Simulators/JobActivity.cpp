#include "MiratCore/Simulators/JobActivity.hpp"

#include <cmath>

namespace mirat {

void JobActivity::update(const JobActivitySample& s) {
    if (!last) {
        last = s;
        return;
    }
    const JobActivitySample p = *last;
    last = s;
    double step = s.uptime - p.uptime;
    if (!(step >= 0)) return;
    // A step that began or ended while the job was held is not the job's own time.
    if (p.stopped || s.stopped) return;
    if (step > longestStep) step = longestStep;
    if (step <= 0) return;

    running += step;
    const bool sameOutput = s.outputBytes.value_or(0) == p.outputBytes.value_or(0);
    const bool cpuQuiet =
        s.cpuNanos >= p.cpuNanos && static_cast<double>(s.cpuNanos - p.cpuNanos) / 1e9 <= cpuShare * step;
    const std::uint64_t diskGain = s.diskBytes >= p.diskBytes ? s.diskBytes - p.diskBytes : 0;
    const bool diskQuiet = static_cast<double>(diskGain) <= diskBytesPerSecond * step;
    if (sameOutput && cpuQuiet && diskQuiet)
        silent += step;
    else
        silent = 0;
}

}  // namespace mirat
