#pragma once
// Decides which power events to tell and when. A plain value that its owner keeps (and may store as
// JSON) and steps with one power reading per sample; it reads no clock, file or device. Each step
// gives at most one event, the one to deliver now; it stays waiting, handed out again after each retry
// delay, until a report says it got through, a newer event replaces it, its condition clears or it
// is a day old. While an outage event is out and not yet reported, a waiting end event is held: the
// report decides whether the end is told as `back` (someone heard of the outage) or `wasOut`.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "MiratCore/Power/PowerEvent.hpp"
#include "MiratCore/Sensors/PowerReading.hpp"
#include "Support/Date.hpp"

namespace mirat {

struct PowerRule {
    std::optional<support::Date> onSince;  // start of the UPS's on-battery period
    std::int64_t lowest = 100;
    bool lost = false;
    bool low = false;
    bool down = false;
    bool batteryTold = false;
    bool told = false;  // an outage event of this period reached someone
    std::optional<PowerEvent> waiting;
    std::optional<support::Date> waitingSince;
    std::optional<support::Date> lastOnBattery;
    std::optional<support::Date> lastTry;
    std::optional<std::int64_t> tries;
    std::optional<std::set<std::string>> reached;
    // Never stored: they describe this process's view of the device and of deliveries in flight.
    std::optional<support::Date> absentSince;
    std::optional<support::Date> flying;
    std::optional<support::Date> lastRead;
    bool operator==(const PowerRule&) const = default;

    static constexpr double lostAfterSeconds = 30;
    static constexpr std::int64_t lowPercent = 30;
    static constexpr std::int64_t lowMinutes = 10;
    static constexpr std::int64_t batteryLowPercent = 20;
    static constexpr std::int64_t batteryRearmPercent = 25;
    static constexpr double minuteSeconds = 60;
    static constexpr double giveUpSeconds = 86400;
    static constexpr double absentSeconds = 600;
    static constexpr double offGapSeconds = 120;
    static constexpr double readGapSeconds = 15;
    static constexpr std::array<double, 8> retryDelays{60, 60, 60, 120, 300, 300, 600, 900};
    // The wait after the given number of hand-outs (absent counts as one).
    static double retryDelay(std::optional<std::int64_t> tries);

    std::optional<PowerEvent> step(const std::optional<PowerReading>& reading, support::Date now);
    // One delivery attempt of an event that step returned: partial means only `reached` got it.
    void noteDelivery(const PowerEvent& event, const std::set<std::string>& reached, bool partial);
    void delivered(const PowerEvent& event) { noteDelivery(event, {}, false); }
    void deliveryFailed(const PowerEvent& event) { noteDelivery(event, {}, true); }

private:
    std::optional<PowerEvent> upsRule(const PowerReading& r, support::Date now);
    std::optional<PowerEvent> batteryRule(const PowerReading& r, support::Date now);
    void endOutage();
};

void to_json(nlohmann::json& j, const PowerRule& rule);
void from_json(const nlohmann::json& j, PowerRule& rule);

}  // namespace mirat
