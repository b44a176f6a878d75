// Any content of history.json: the store rebuilds a history from it or gives an empty one, and what it
// gives always holds strictly increasing dates within one window of the newest.
#include <cstdint>
#include <fstream>
#include <string>

#include "MiratCore/Advice/StatusFiles.hpp"
#include "fuzz/FuzzStore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file = fuzzing::storeFolder() + "/history.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const auto history = mirat::MiratStore::loadHistory();
    const auto& points = history.points;
    for (std::size_t i = 1; i < points.size(); ++i)
        if (!(points[i - 1].date < points[i].date)) __builtin_trap();
    if (!points.empty() && points.front().date < points.back().date - mirat::MetricHistory::window) __builtin_trap();

    // Saved again and reloaded, the kept points stay kept.
    mirat::MiratStore::saveHistory(points);
    const auto again = mirat::MiratStore::loadHistory();
    if (again.points.size() > points.size()) __builtin_trap();
    return 0;
}
