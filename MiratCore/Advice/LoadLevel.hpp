#pragma once
// How loaded the machine is, on a four-step scale. Stored as its raw text; ordered by rank, so a
// reader can ask "at least overloaded" whatever the raw texts are.
#include <cstdint>
#include <optional>
#include <string_view>

#include "Support/Json.hpp"

namespace mirat {

enum class LoadLevel { ok, busy, overloaded, critical };

SUPPORT_JSON_ENUM(LoadLevel, {LoadLevel::ok, "ok"}, {LoadLevel::busy, "busy"}, {LoadLevel::overloaded, "overloaded"},
                  {LoadLevel::critical, "critical"})

// The rank, 0 (ok) to 3 (critical).
int order(LoadLevel level);
// The raw text ("ok", …), and back: exactly the four texts, case-sensitive; nothing for any other.
std::string_view rawValue(LoadLevel level);
std::optional<LoadLevel> loadLevel(std::string_view raw);

// Comparisons by rank; equality stays the built-in one, which is equality of raw values.
bool operator<(LoadLevel a, LoadLevel b);
bool operator<=(LoadLevel a, LoadLevel b);
bool operator>(LoadLevel a, LoadLevel b);
bool operator>=(LoadLevel a, LoadLevel b);

}  // namespace mirat
