#pragma once
// Follows VPN tunnels across looks and explains each one that went away: the Mac slept, the physical
// network changed or vanished, the tunnel had been idle, or nothing explains it. A plain value its owner
// keeps between looks and calls one operation at a time; it reads no clock and touches no system.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MiratCore/Sensors/VPNDetect.hpp"
#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace mirat {

struct VPNDrop {
    enum class Cause { sleep, network, quiet, unknown };

    std::string name;
    support::Date date;  // the first look that missed the tunnel
    double lasted = 0;   // seconds
    Cause cause = Cause::unknown;
    std::uint64_t recentBytes = 0;
    std::int64_t sameLength = 0;

    // Seconds of `date` since 2001 in shortest round-trip form (a whole number keeps ".0"), a space, the name.
    std::string id() const;

    bool operator==(const VPNDrop&) const = default;
};

SUPPORT_JSON_ENUM(VPNDrop::Cause, {VPNDrop::Cause::sleep, "sleep"}, {VPNDrop::Cause::network, "network"},
                  {VPNDrop::Cause::quiet, "quiet"}, {VPNDrop::Cause::unknown, "unknown"})

void to_json(nlohmann::json& j, const VPNDrop& d);
void from_json(const nlohmann::json& j, VPNDrop& d);

struct VPNWatch {
    struct Session {
        std::string name;
        support::Date since;
        std::pair<std::uint64_t, std::uint64_t> last;
        std::vector<std::pair<support::Date, std::uint64_t>> traffic;  // bytes moved per look
        std::optional<support::Date> missingSince;

        // A session is its name and start; its counters and traffic are not part of what it is.
        bool operator==(const Session& other) const { return name == other.name && since == other.since; }
    };

    static constexpr double sleepGap = 60;
    static constexpr double sleepMargin = 60;
    static constexpr double dropGrace = 8;
    static constexpr double trafficWindow = 600;
    static constexpr double networkChangeWindow = 30;
    static constexpr double quietLasted = 600;
    static constexpr std::uint64_t quietBytes = 50'000;
    static constexpr double sameLengthAbove = 1'800;
    static constexpr double sameLengthWithin = 300;
    // A step of a 32-bit counter this large is a counter that went backwards, not traffic.
    static constexpr std::uint64_t maxCounterStep = 0xC0000000;

    std::map<std::string, Session> sessions;
    std::optional<std::set<std::string>> underlay;
    std::optional<support::Date> networkChanged;
    std::optional<support::Date> sleepStarted;
    std::optional<support::Date> woke;
    std::optional<support::Date> lastLook;
    bool started = false;

    void noteSleep(support::Date at);
    void noteWake(support::Date at);
    void forget(const std::string& name);
    // The names of tunnels that appeared since the previous look, in the given order, and the drops
    // found at this look.
    std::pair<std::vector<std::string>, std::vector<VPNDrop>> update(const std::vector<VPNTunnel>& tunnels,
                                                                     const std::set<std::string>& underlay,
                                                                     const std::vector<VPNDrop>& history,
                                                                     support::Date now);

    // Bytes between two readings of a counter that wraps at 2^counterBits. A 32-bit counter's step is
    // taken modulo 2^32, and one above maxCounterStep is a reset and counts 0. A 64-bit counter does
    // not wrap in practice: its step is the plain difference, however large, and 0 when it went backwards.
    static std::uint64_t counterStep(std::uint64_t before, std::uint64_t after, std::uint8_t counterBits);
};

}  // namespace mirat
