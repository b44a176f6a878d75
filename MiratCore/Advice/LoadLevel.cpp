/*
 * Gives each load level a numeric rank from one table and compares levels through it, while the
 * raw texts go through the shared JSON enum mapping. A new level therefore needs a row here as
 * well as a text there.
 */
#include "MiratCore/Advice/LoadLevel.hpp"

#include <array>
#include <utility>

namespace mirat {

namespace {
constexpr std::array<std::pair<LoadLevel, int>, 4> kRanks{{
    {LoadLevel::ok, 0},
    {LoadLevel::busy, 1},
    {LoadLevel::overloaded, 2},
    {LoadLevel::critical, 3},
}};
}  // namespace

int order(LoadLevel level) {
    for (const auto& [l, rank] : kRanks)
        if (l == level) return rank;
    // A value without a row ranks with ok.
    return 0;
}

std::string_view rawValue(LoadLevel level) { return support::json::enumName(level); }

std::optional<LoadLevel> loadLevel(std::string_view raw) { return support::json::enumFromName<LoadLevel>(raw); }

bool operator<(LoadLevel a, LoadLevel b) { return order(a) < order(b); }
bool operator<=(LoadLevel a, LoadLevel b) { return order(a) <= order(b); }
bool operator>(LoadLevel a, LoadLevel b) { return order(a) > order(b); }
bool operator>=(LoadLevel a, LoadLevel b) { return order(a) >= order(b); }

}  // namespace mirat
