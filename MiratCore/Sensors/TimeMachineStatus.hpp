#pragma once
// Whether a Time Machine backup is running, as tmutil tells. There is no tmutil on Linux: nothing.
#include <optional>
#include <string>

namespace mirat {

namespace TimeMachineStatus {
// Whether a backup runs, from `tmutil status`; nothing when the tool cannot tell within the limit.
std::optional<bool> isRunning();
std::optional<bool> parse(const std::string& text);
// The limit for tmutil (10 s); tests shorten it. 0 restores it.
double limitSeconds();
void setLimitSeconds(double seconds);
}  // namespace TimeMachineStatus

}  // namespace mirat
