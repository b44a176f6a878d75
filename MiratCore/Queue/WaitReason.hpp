#pragma once
// Why a waiting job waits: a short code kept in the ticket's waitReason (with its number in waitCount)
// and the English phrase users and AI agents are shown for it. The load codes are read from the
// advisor's English reasons, so the texts looked for here follow the advisor's wording.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "MiratCore/Advice/Assessment.hpp"

namespace mirat {

namespace WaitReason {

inline constexpr std::string_view running = "running";
inline constexpr std::string_view outsideSimulators = "outsideSimulators";
inline constexpr std::string_view settling = "settling";
inline constexpr std::string_view cpu = "cpu";
inline constexpr std::string_view thermal = "thermal";
inline constexpr std::string_view memory = "memory";
inline constexpr std::string_view disk = "disk";
inline constexpr std::string_view load = "load";
inline constexpr std::string_view simulatorService = "simulatorService";
inline constexpr std::string_view simulatorCap = "simulatorCap";

// The phrase for a code (compared exactly); `count` is 0 when absent. Unknown codes read as "load".
std::string text(std::string_view code, std::optional<std::int64_t> count);

}  // namespace WaitReason

namespace JobQueue {

// "memory", "disk", "thermal", "cpu" or "load": each kind is looked for in every reason before the
// next kind, so the order of the advisor's list does not matter.
std::string waitReason(const Assessment& assessment);
// The load names one of the states that hold every start back (only a long wait is refused by it).
bool isHardBlocked(const Assessment& assessment);

}  // namespace JobQueue

}  // namespace mirat
