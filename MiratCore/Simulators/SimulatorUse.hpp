#pragma once
// Signs of simulator work in command lines: whether a command uses a simulator, which devices a
// "simctl boot" boots, whether a command kills the simulator service, the UDIDs a text holds and the
// known devices that command lines name. Pure functions of their arguments; the patterns are ICU
// regular expressions, compiled once.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mirat::SimulatorUse {

// Executables that work with simulators ("simctl", "xcodebuild", "xctest").
const std::set<std::string>& toolNames();

inline constexpr const char* simctlWord = R"(\bsimctl\b)";
inline constexpr const char* platformPattern =
    R"((?i)platform=(iOS|watchOS|tvOS|visionOS) Simulator|iphonesimulator|watchsimulator)";
inline constexpr const char* testPattern = R"(\bxcodebuild\b[^;&|]*\btest(-without-building)?\b)";
inline constexpr const char* bootPattern = R"re(\bsimctl\s+boot\s+(?:"([^"]+)"|'([^']+)'|([^\s;&|"']+)))re";
inline constexpr const char* killPattern =
    R"((?:^|[;&|\n(])\s*(?:sudo\s+)?(?:/usr/bin/)?(killall|pkill)\b[^;&|\n]*CoreSimulator)"
    R"(|\blaunchctl\b[^;&|\n]*\b(kickstart|stop|bootout|kill|remove)\b[^;&|\n]*CoreSimulator)"
    R"(|\bkill\b[^;&|\n]*\$\([^)]*CoreSimulator|(?:^|[;&|\n(])\s*(?:xcrun\s+)?simctl\s+shutdown\s+all\b)";
inline constexpr const char* uuidPattern =
    "[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}";

// The command's words, program first.
bool uses(const std::vector<std::string>& arguments);
// The device argument of every "simctl boot" in the text, in order, duplicates kept.
std::vector<std::string> bootTargets(std::string_view text);
// The command kills, stops or restarts the simulator service, or shuts every simulator down.
bool killsSimulators(std::string_view command);
// Every UUID in the text, upper-cased, in order, duplicates kept.
std::vector<std::string> uuids(std::string_view text);
// The names borne by exactly one device of `known` (UDID to name).
std::set<std::string> uniqueNames(const std::map<std::string, std::string>& known);
// Upper-case UDID to device name (or to the UDID when `known` lacks it) of the devices the lines name:
// by UUID anywhere, or by a name no other known device bears, as name=<name> or "<name>".
std::map<std::string, std::string> devices(const std::vector<std::string>& lines,
                                           const std::map<std::string, std::string>& known);

// Whether `pattern` (an ICU pattern, no options) is found in `text`; false when it does not compile.
bool search(const char* pattern, std::string_view text);

}  // namespace mirat::SimulatorUse
