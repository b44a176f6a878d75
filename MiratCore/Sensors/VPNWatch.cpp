/*
 * Follows VPN tunnels from one look to the next and reports which appeared and which dropped, with
 * a likely cause. The caller passes the current tunnels, the underlay and the earlier drops to
 * update(), and tells of sleep through noteSleep and noteWake. Sessions are keyed by display name
 * and live until the tunnel has been missing for the grace time. The class takes no lock, so calls
 * must not overlap.
 */
#include "MiratCore/Sensors/VPNWatch.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace mirat {

namespace js = support::json;

std::string VPNDrop::id() const {
    char buf[64];
    const double seconds = date.secondsSince2001();
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds);
    std::string text = ec == std::errc() ? std::string(buf, end) : std::string("0");
    // Whole seconds get a decimal part, so 712345678 becomes "712345678.0". The finite test keeps
    // "inf" and "nan" unchanged.
    if (std::isfinite(seconds) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text + " " + name;
}

void to_json(nlohmann::json& j, const VPNDrop& d) {
    j = nlohmann::json::object();
    j["name"] = d.name;
    j["date"] = d.date;
    j["lasted"] = d.lasted;
    j["cause"] = d.cause;
    j["recentBytes"] = d.recentBytes;
    j["sameLength"] = d.sameLength;
}

void from_json(const nlohmann::json& j, VPNDrop& d) {
    // Anything but an object is refused with an exception. The keys must match those to_json
    // writes, or stored drops no longer load.
    if (!j.is_object()) throw support::Error("expected an object");
    js::required(j, "name", d.name);
    d.date = j.at("date").get<support::Date>();
    js::required(j, "lasted", d.lasted);
    d.cause = j.at("cause").get<VPNDrop::Cause>();
    js::required(j, "recentBytes", d.recentBytes);
    js::required(j, "sameLength", d.sameLength);
}

void VPNWatch::noteSleep(support::Date at) {
    sleepStarted = at;
    // Clears the wake of an earlier sleep; until noteWake comes, update() treats the sleep as
    // lasting until now.
    woke.reset();
}

void VPNWatch::noteWake(support::Date at) { woke = at; }

// Ends a session without reporting a drop. If the tunnel is still there at the next look, it
// counts as newly appeared.
void VPNWatch::forget(const std::string& name) { sessions.erase(name); }

std::uint64_t VPNWatch::counterStep(std::uint64_t before, std::uint64_t after, std::uint8_t counterBits) {
    // Nothing to unwrap, and a fast link moves more than 4 GiB between two looks.
    if (counterBits >= 64) return after >= before ? after - before : 0;
    // The mask undoes a 32-bit wrap: from 4294967000 to 200 gives 496. A counter restarted at 0
    // looks like a wrap too, but usually a huge one, which the next line turns into 0.
    const std::uint64_t step = (after - before) & 0xFFFFFFFFu;
    return step > maxCounterStep ? 0 : step;
}

std::pair<std::vector<std::string>, std::vector<VPNDrop>> VPNWatch::update(const std::vector<VPNTunnel>& tunnels,
                                                                            const std::set<std::string>& given,
                                                                            const std::vector<VPNDrop>& history,
                                                                            support::Date now) {
    // A gap between looks longer than the sleep gap means the Mac slept in between.
    if (lastLook && now - *lastLook > sleepGap) {
        // A noted sleep older than the last look belongs to an earlier gap, so the last look
        // replaces it; a newer one is more exact and stays.
        if (!sleepStarted || *sleepStarted < *lastLook) sleepStarted = *lastLook;
        woke = now;
    }
    lastLook = now;
    // The first look has nothing to compare with and marks no change.
    if (underlay && *underlay != given) networkChanged = now;
    underlay = given;

    std::vector<std::string> appeared;
    std::set<std::string> seen;
    for (const auto& t : tunnels) {
        const std::string& key = t.name;
        seen.insert(key);
        auto it = sessions.find(key);
        if (it == sessions.end()) {
            // Tunnels found at the first look are the starting point and are not announced.
            if (started) appeared.push_back(key);
            it = sessions.emplace(key, Session{key, now, {t.inBytes, t.outBytes}, {}, std::nullopt}).first;
        }
        Session& s = it->second;
        // A new session starts with the current counters as its last ones, so its first step is 0
        // and bytes from before it are not counted.
        s.traffic.emplace_back(now, counterStep(s.last.first, t.inBytes, t.counterBits) +
                                        counterStep(s.last.second, t.outBytes, t.counterBits));
        std::erase_if(s.traffic, [&](const auto& entry) { return now - entry.first > trafficWindow; });
        s.last = {t.inBytes, t.outBytes};
        s.missingSince.reset();
    }
    started = true;

    std::vector<VPNDrop> drops;
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (seen.count(it->first)) {
            ++it;
            continue;
        }
        Session& s = it->second;
        // The time of the first look without the tunnel. The drop is reported only after
        // dropGrace, but dated to this moment.
        const support::Date gone = s.missingSince.value_or(now);
        s.missingSince = gone;
        // A short gap keeps the session alive.
        if (now - gone < dropGrace) {
            ++it;
            continue;
        }
        const Session session = std::move(s);
        // Session and key are taken out before erase destroys the entry.
        const std::string key = it->first;
        it = sessions.erase(it);

        std::uint64_t recent = 0;
        for (const auto& entry : session.traffic) recent += entry.second;
        support::Date end = gone;
        // The sleep must have begun within this session, and the tunnel must have gone missing
        // between its start and the wake, give or take sleepMargin.
        const bool slept = sleepStarted && *sleepStarted > session.since && gone >= *sleepStarted - sleepMargin &&
                           gone <= woke.value_or(now) + sleepMargin;
        // Time asleep does not count. Connected at 1000, asleep at 4600, awake and found missing
        // at 9000: lasted is 3600, not 8000.
        if (slept) end = std::min(*sleepStarted, gone);
        const double lasted = std::max(0.0, end - session.since);

        VPNDrop::Cause cause = VPNDrop::Cause::sleep;
        if (!slept) {
            // The distance is absolute because the network change may be noticed before or after
            // the tunnel went missing.
            const bool networkMoved = networkChanged && *networkChanged > session.since &&
                                      std::abs(gone - *networkChanged) <= networkChangeWindow;
            if (given.empty() || networkMoved)
                cause = VPNDrop::Cause::network;
            else if (lasted >= quietLasted && recent < quietBytes)
                cause = VPNDrop::Cause::quiet;
            else
                cause = VPNDrop::Cause::unknown;
        }
        std::int64_t sameLength = 0;
        if (cause != VPNDrop::Cause::sleep) {
            // Counts earlier drops of the same tunnel after nearly the same time, which hints at a
            // fixed session limit. Sleep drops are left out because the sleep decided their
            // length.
            sameLength = std::count_if(history.begin(), history.end(), [&](const VPNDrop& h) {
                return h.name == key && h.cause != VPNDrop::Cause::sleep && h.lasted > sameLengthAbove &&
                       std::abs(h.lasted - lasted) <= sameLengthWithin;
            });
        }
        drops.push_back(VPNDrop{key, gone, lasted, cause, recent, sameLength});
    }
    return {appeared, drops};
}

}  // namespace mirat
