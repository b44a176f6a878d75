#pragma once
// Index arithmetic of the window switcher: first selection, wrapping steps and grid columns.
#include <cstdint>

namespace mirat::WindowSwitcherOrder {

// The window selected when the switcher opens: the second one forward, the last one backward.
std::int64_t startIndex(std::int64_t count, bool backward);

// index + delta wrapped into 0 … count − 1 (0 when there is nothing to select).
std::int64_t step(std::int64_t index, std::int64_t delta, std::int64_t count);

// Columns of a grid of `count` windows, at most `maximum` and never more than `count`.
std::int64_t columns(std::int64_t count, std::int64_t maximum);

}  // namespace mirat::WindowSwitcherOrder
