#include "MiratCore/Windows/WindowSwitcherOrder.hpp"

#include <algorithm>

namespace mirat::WindowSwitcherOrder {

std::int64_t startIndex(std::int64_t count, bool backward) {
    if (count < 2) return 0;
    return backward ? count - 1 : 1;
}

std::int64_t step(std::int64_t index, std::int64_t delta, std::int64_t count) {
    if (count <= 0) return 0;
    // Reduce each operand first so that extreme deltas cannot overflow the sum.
    const std::int64_t r = (index % count + delta % count) % count;
    return r < 0 ? r + count : r;
}

std::int64_t columns(std::int64_t count, std::int64_t maximum) {
    if (count < 2) return 1;
    std::int64_t i = 1;
    // Wide products: the window count is outside input as far as this arithmetic is concerned.
    while (static_cast<__int128>(i) * i < static_cast<__int128>(count) * 2 && i < maximum) ++i;
    return std::min(count, i);
}

}  // namespace mirat::WindowSwitcherOrder
