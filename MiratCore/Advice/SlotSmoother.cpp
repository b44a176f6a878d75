#include "MiratCore/Advice/SlotSmoother.hpp"

#include <algorithm>

namespace mirat {

std::int64_t SlotSmoother::add(std::int64_t slots, double at) {
    readings.push_back({at, slots});
    // A reading exactly a window old stays, and so does one from a clock that went back.
    std::erase_if(readings, [&](const Reading& r) { return at - r.at > window; });
    if (at - readings.front().at < 30) return slots;
    std::vector<std::int64_t> values;
    values.reserve(readings.size());
    for (const auto& r : readings) values.push_back(r.slots);
    std::sort(values.begin(), values.end());
    return std::min(values[(values.size() - 1) / 2], slots);
}

}  // namespace mirat
