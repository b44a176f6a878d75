/*
 * Decides from a stream of power readings which event to tell, and when to try again. step follows
 * the presence of the UPS, lets upsRule or batteryRule make an event, and keeps the newest one in
 * `waiting`, returning it whenever a try is due. The caller reports the outcome through
 * noteDelivery, which settles whether the end of an outage is told as `back` or `wasOut`. The
 * state is stored as JSON, except for absentSince, lastRead and flying, which start empty after a
 * load.
 */
#include "MiratCore/Power/PowerRule.hpp"

#include <algorithm>
#include <limits>

namespace mirat {

namespace js = support::json;
using Kind = PowerEvent::Kind;

double PowerRule::retryDelay(std::optional<std::int64_t> tries) {
    const std::int64_t t = tries.value_or(1);
    // Written so that a stored count at either end of the range cannot overflow.
    const std::size_t index = t <= 1 ? 0 : static_cast<std::size_t>(std::min<std::int64_t>(t - 1, 7));
    // Three tries read entry 2, eight or more read entry 7, so the table needs at least eight
    // entries.
    return retryDelays[index];
}

// Leaves `waiting` alone, since the event that tells the end still has to be delivered. lowest
// returns to 100 so that the next outage's first charge replaces it.
void PowerRule::endOutage() {
    onSince.reset();
    lowest = 100;
    lost = low = down = told = false;
    lastOnBattery.reset();
}

std::optional<PowerEvent> PowerRule::step(const std::optional<PowerReading>& reading, support::Date now) {
    const bool ups = reading && reading->kind == PowerReading::Kind::ups;

    // Absence: an internal-battery reading during an outage means the UPS is gone.
    if (reading && (ups || !onSince)) {
        // An outage not yet confirmed does not survive a long gap in readings: its start is
        // forgotten, or the unseen time would count towards lostAfterSeconds. This must run before
        // lastRead is set to now below.
        if (!lost && onSince && absentSince && (!lastRead || now - *lastRead > readGapSeconds)) {
            onSince.reset();
            lowest = 100;
        }
        absentSince.reset();
    } else {
        if (!absentSince) absentSince = now;
        // Only a confirmed outage ends through absence, and it ends silently: no return of power
        // was seen, so no event is made and a waiting outage event is dropped.
        if (lost && now - *absentSince >= absentSeconds) {
            endOutage();
            if (waiting && PowerEvent::isOutage(waiting->kind)) waiting.reset();
        }
    }

    if (reading) {
        std::optional<PowerEvent> made;
        if (ups) {
            lastRead = now;
            made = upsRule(*reading, now);
        } else {
            made = batteryRule(*reading, now);
        }
        if (made) {
            // A newer event replaces an undelivered older one and starts with fresh tries, so its
            // first try is not delayed.
            waiting = std::move(made);
            waitingSince = now;
            lastTry.reset();
            tries.reset();
            reached.reset();
        }
    }

    // A loss not yet delivered is told with the charge as it is now.
    if (waiting && waiting->kind == Kind::lost && ups && reading->onBattery && onSince && waiting->since == *onSince) {
        waiting->percent = reading->percent;
        waiting->minutesLeft = reading->minutesLeft;
        waiting->lowest = std::min(reading->percent, lowest);
    }

    if (!waiting) return std::nullopt;
    // Counted from when the event was made, however many tries there were.
    if (waitingSince && now - *waitingSince > giveUpSeconds) {
        waiting.reset();
        return std::nullopt;
    }
    // The end is held back while an earlier outage event has no reported outcome, because that
    // outcome can still change `wasOut` into `back`.
    if (flying && (waiting->kind == Kind::back || waiting->kind == Kind::wasOut)) return std::nullopt;
    // The first try has no lastTry and goes at once; the second waits for entry 0 of the delays.
    if (lastTry && retryDelay(tries) > now - *lastTry) return std::nullopt;
    lastTry = now;
    const std::int64_t before = tries.value_or(0);
    tries = before == std::numeric_limits<std::int64_t>::max() ? before : before + 1;
    if (PowerEvent::isOutage(waiting->kind)) flying = waiting->since;
    return waiting;
}

std::optional<PowerEvent> PowerRule::upsRule(const PowerReading& r, support::Date now) {
    const std::int64_t p = r.percent;
    const std::optional<std::int64_t>& m = r.minutesLeft;
    const std::optional<UPSShutdown>& s = r.shutdown;
    const std::optional<std::int64_t> shutdownPercent = s ? s->percent : std::nullopt;

    if (!r.onBattery) {
        std::optional<PowerEvent> end;
        // An outage that was never confirmed ends without an event. The event is built before
        // endOutage, which clears the start, the lowest charge and `told` that it needs.
        if (lost && onSince) {
            std::optional<support::Date> off;
            // If the last on-battery reading is older than offGapSeconds, its time goes into the
            // event; a shorter gap leaves that field empty.
            if (lastOnBattery && now - *lastOnBattery > offGapSeconds) off = lastOnBattery;
            end = PowerEvent{told ? Kind::back : Kind::wasOut, p, m, shutdownPercent, r.charging, *onSince, now,
                             std::min(p, lowest), now, off};
        }
        endOutage();
        return end;
    }

    const support::Date start = onSince.value_or(now);
    onSince = start;
    lastOnBattery = now;
    lowest = std::min(p, lowest);
    const bool lowNow = p <= lowPercent || (m && *m <= lowMinutes);
    // Minutes in floating point: a stored threshold of any size cannot overflow.
    const bool near = s && ((s->percent && *s->percent >= p) || (s->minutesLeft && m && *s->minutesLeft >= *m) ||
                            (s->afterMinutes && now - start >= static_cast<double>(*s->afterMinutes) * minuteSeconds));
    auto make = [&](Kind kind) {
        return PowerEvent{kind, p, m, shutdownPercent, r.charging, start, std::nullopt, lowest, now, std::nullopt};
    };
    const bool confirmed = now - start >= lostAfterSeconds;
    // Checked before the other kinds because it is the most urgent. Setting all three flags keeps
    // `lost` and `low` from being told later in the same outage.
    if (near && !down && (lost || confirmed)) {
        lost = low = down = true;
        return make(Kind::shutdown);
    }
    if (lost) {
        if (lowNow && !low) {
            low = true;
            return make(Kind::low);
        }
        return std::nullopt;
    }
    if (confirmed) {
        lost = true;
        // A loss that starts on a low battery already carries the charge, so `low` is marked as
        // done and does not follow as a second event.
        low = lowNow;
        return make(Kind::lost);
    }
    return std::nullopt;
}

std::optional<PowerEvent> PowerRule::batteryRule(const PowerReading& r, support::Date now) {
    const std::int64_t p = r.percent;
    // Between batteryLowPercent and batteryRearmPercent nothing changes, so a charge wavering
    // around the low mark warns once. Mains power or a charge at the rearm mark arms the warning
    // again.
    if (r.onBattery && p < batteryRearmPercent) {
        if (p <= batteryLowPercent && !batteryTold) {
            batteryTold = true;
            return PowerEvent{Kind::batteryLow, p, r.minutesLeft, std::nullopt, r.charging, now, std::nullopt, p, now,
                              std::nullopt};
        }
        return std::nullopt;
    }
    batteryTold = false;
    // An undelivered low warning is no longer true at this point.
    if (waiting && waiting->kind == Kind::batteryLow) waiting.reset();
    return std::nullopt;
}

void PowerRule::noteDelivery(const PowerEvent& event, const std::set<std::string>& targets, bool partial) {
    if (PowerEvent::isOutage(event.kind)) {
        flying.reset();
        // A partial delivery without targets reached no one and does not make the outage told.
        if (!(partial && targets.empty())) {
            // The start time ties the delivery to its outage: a late result from an earlier one
            // must not mark the current one as told.
            if (onSince && event.since == *onSince) {
                told = true;
            } else if (waiting && waiting->kind == Kind::wasOut && waiting->since == event.since) {
                // The outage reached someone after all: its end is told as a return of power.
                waiting->kind = Kind::back;
                // The changed event may go at the next step instead of waiting out the old delay;
                // waitingSince stays, so the give-up time is not extended.
                lastTry.reset();
                tries.reset();
            }
        }
    }
    // If a newer event has taken its place meanwhile, the result leaves that one untouched. A
    // partial result keeps the event waiting and gathers the names reached so far.
    if (waiting && waiting->sameEvent(event)) {
        if (partial) {
            auto all = reached.value_or(std::set<std::string>{});
            all.insert(targets.begin(), targets.end());
            reached = std::move(all);
        } else {
            waiting.reset();
        }
    }
}

void to_json(nlohmann::json& j, const PowerRule& rule) {
    j = nlohmann::json::object();
    js::putOptional(j, "onSince", rule.onSince);
    j["lowest"] = rule.lowest;
    j["lost"] = rule.lost;
    j["low"] = rule.low;
    j["down"] = rule.down;
    j["batteryTold"] = rule.batteryTold;
    j["told"] = rule.told;
    js::putOptional(j, "waiting", rule.waiting);
    js::putOptional(j, "waitingSince", rule.waitingSince);
    js::putOptional(j, "lastTry", rule.lastTry);
    js::putOptional(j, "tries", rule.tries);
    js::putOptional(j, "reached", rule.reached);
    js::putOptional(j, "lastOnBattery", rule.lastOnBattery);
}

void from_json(const nlohmann::json& j, PowerRule& rule) {
    if (!j.is_object()) throw support::Error("expected an object");
    // Decoded into a fresh rule and assigned at the end, so a throw leaves the caller's rule
    // unchanged and a success also clears the fields that are not stored.
    PowerRule r;
    js::optional(j, "onSince", r.onSince);
    js::required(j, "lowest", r.lowest);
    js::required(j, "lost", r.lost);
    js::required(j, "low", r.low);
    js::required(j, "down", r.down);
    js::required(j, "batteryTold", r.batteryTold);
    js::required(j, "told", r.told);
    js::optional(j, "waiting", r.waiting);
    js::optional(j, "waitingSince", r.waitingSince);
    js::optional(j, "lastTry", r.lastTry);
    js::optional(j, "tries", r.tries);
    if (auto it = j.find("reached"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) throw support::Error("expected an array");
        std::set<std::string> names;
        for (const auto& name : *it) {
            if (!name.is_string()) throw support::Error("expected a text");
            names.insert(name.get<std::string>());
        }
        r.reached = std::move(names);
    }
    js::optional(j, "lastOnBattery", r.lastOnBattery);
    rule = std::move(r);
}

}  // namespace mirat
