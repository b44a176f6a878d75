/*
 * Looks up, merges and averages the energy buckets, and turns buckets and outages into JSON and
 * back. The const meter lookup is the one place that maps a measure to its field; the mutable
 * lookup and add both rest on it. Decoding throws on a value that is not an object.
 */
#include "MiratCore/Power/PowerRecords.hpp"

#include <algorithm>

namespace mirat {

namespace json = support::json;

const std::optional<double>& PowerSample::value(PowerMeasure m) const {
    switch (m) {
        case PowerMeasure::ups: return ups;
        case PowerMeasure::mac: return mac;
        // The charger is returned after the switch, so every path returns a reference, even for a
        // value outside the enum.
        case PowerMeasure::charger: break;
    }
    return charger;
}

std::optional<double> PowerBucket::Meter::averageW() const {
    // Written as a negation so that NaN is refused along with zero and negative seconds.
    if (!(seconds > 0)) return std::nullopt;
    // Watt-hours to watts: 5 Wh over 300 s is 5 * 3600 / 300 = 60 W.
    return wh * 3600.0 / seconds;
}

PowerBucket PowerBucket::make(support::Date start, std::int64_t length) {
    PowerBucket b;
    b.start = start;
    b.length = length;
    return b;
}

const std::optional<PowerBucket::Meter>& PowerBucket::meter(PowerMeasure m) const {
    switch (m) {
        case PowerMeasure::ups: return ups;
        case PowerMeasure::mac: return mac;
        case PowerMeasure::charger: break;
    }
    return charger;
}

std::optional<PowerBucket::Meter>& PowerBucket::meter(PowerMeasure m) {
    // as_const picks the const overload; without it this would call itself forever. Casting the
    // const away is sound because this object is not const here.
    return const_cast<std::optional<Meter>&>(std::as_const(*this).meter(m));
}

void PowerBucket::add(const PowerBucket& other) {
    covered += other.covered;
    for (PowerMeasure m : allPowerMeasures) {
        const auto& theirs = other.meter(m);
        // A measure missing on both sides stays missing, so "not measured" never turns into 0 Wh.
        if (!theirs) continue;
        auto& mine = meter(m);
        if (!mine) mine = Meter{};
        mine->wh += theirs->wh;
        mine->seconds += theirs->seconds;
        // Energy and seconds add up, but a peak does not: 80 W and 120 W merge to 120 W.
        mine->maxW = std::max(mine->maxW, theirs->maxW);
    }
    // Absent counts as 0 only when the other side has a value: absent plus 40 gives 40, absent
    // plus absent stays absent.
    if (other.onBattery) onBattery = onBattery.value_or(0) + *other.onBattery;
    // One estimated part marks the whole merge as estimated; a later false does not clear it.
    if (other.upsEstimated == true) upsEstimated = true;
}

std::optional<double> PowerOutage::duration() const {
    if (!end) return std::nullopt;
    return *end - start;
}

void to_json(nlohmann::json& j, const PowerBucket::Meter& m) {
    j = nlohmann::json{{"wh", m.wh}, {"seconds", m.seconds}, {"maxW", m.maxW}};
}

void from_json(const nlohmann::json& j, PowerBucket::Meter& m) {
    if (!j.is_object()) throw support::Error("expected an object");
    json::required(j, "wh", m.wh);
    json::required(j, "seconds", m.seconds);
    json::required(j, "maxW", m.maxW);
}

// Decoded directly: clang does not find the nested record's coder through json::optional.
static void optionalMeter(const nlohmann::json& j, const char* key, std::optional<PowerBucket::Meter>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        out.reset();
        return;
    }
    // Decoded into a local first, so a throw leaves `out` as it was.
    PowerBucket::Meter m;
    from_json(*it, m);
    out = m;
}

void to_json(nlohmann::json& j, const PowerBucket& b) {
    j = nlohmann::json::object();
    j["start"] = b.start;
    j["length"] = b.length;
    j["covered"] = b.covered;
    json::putOptional(j, "ups", b.ups);
    json::putOptional(j, "mac", b.mac);
    json::putOptional(j, "charger", b.charger);
    json::putOptional(j, "onBattery", b.onBattery);
    json::putOptional(j, "upsEstimated", b.upsEstimated);
}

// Fields are filled in place, so after a throw the bucket may be half read and must be dropped.
void from_json(const nlohmann::json& j, PowerBucket& b) {
    if (!j.is_object()) throw support::Error("expected an object");
    json::required(j, "start", b.start);
    json::required(j, "length", b.length);
    json::required(j, "covered", b.covered);
    optionalMeter(j, "ups", b.ups);
    optionalMeter(j, "mac", b.mac);
    optionalMeter(j, "charger", b.charger);
    json::optional(j, "onBattery", b.onBattery);
    json::optional(j, "upsEstimated", b.upsEstimated);
}

void to_json(nlohmann::json& j, const PowerOutage& o) {
    j = nlohmann::json::object();
    j["start"] = o.start;
    json::putOptional(j, "end", o.end);
    j["ups"] = o.ups;
    j["startPercent"] = o.startPercent;
    j["lowest"] = o.lowest;
    json::putOptional(j, "endPercent", o.endPercent);
    j["lastSeen"] = o.lastSeen;
    json::putOptional(j, "offFrom", o.offFrom);
}

void from_json(const nlohmann::json& j, PowerOutage& o) {
    if (!j.is_object()) throw support::Error("expected an object");
    json::required(j, "start", o.start);
    // A missing end is valid: it marks an outage still going on, for which duration() gives
    // nothing.
    json::optional(j, "end", o.end);
    json::required(j, "ups", o.ups);
    json::required(j, "startPercent", o.startPercent);
    json::required(j, "lowest", o.lowest);
    json::optional(j, "endPercent", o.endPercent);
    json::required(j, "lastSeen", o.lastSeen);
    json::optional(j, "offFrom", o.offFrom);
}

}  // namespace mirat
