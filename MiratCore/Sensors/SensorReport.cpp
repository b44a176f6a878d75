/*
 * Converts a sensor report and its nested parts to JSON and back. The report's functions write and
 * read the plain fields themselves and leave temperatures, fans, battery and ups to the
 * conversions of those types, which nlohmann finds by argument type. Readings that may be absent
 * go through putOptional and optional, the rest through required or textAt. A field name appears
 * once in the writer and once in the reader, and both must agree.
 */
#include "MiratCore/Sensors/SensorReport.hpp"

#include "Support/Json.hpp"

namespace mirat {

namespace js = support::json;

namespace {

std::string textAt(const nlohmann::json& j, const char* key) {
    // at throws when the key is missing, so an absent text is an error and not an empty one.
    // Callers check first that j is an object.
    const auto& v = j.at(key);
    if (!v.is_string()) throw support::Error("expected a text");
    return v.get<std::string>();
}

}  // namespace

void to_json(nlohmann::json& j, const SensorReport::Temperature& t) {
    // Each inner pair starts with a string, which makes nlohmann build an object here and not an
    // array of arrays.
    j = nlohmann::json{{"name", t.name}, {"celsius", t.celsius}};
}

void from_json(const nlohmann::json& j, SensorReport::Temperature& t) {
    if (!j.is_object()) throw support::Error("expected an object");
    t.name = textAt(j, "name");
    js::required(j, "celsius", t.celsius);
}

void to_json(nlohmann::json& j, const SensorReport::Battery& b) {
    j = nlohmann::json::object();
    j["percent"] = b.percent;
    j["charging"] = b.charging;
    j["onAC"] = b.onAC;
    js::putOptional(j, "minutesLeft", b.minutesLeft);
    js::putOptional(j, "cycleCount", b.cycleCount);
    js::putOptional(j, "healthPercent", b.healthPercent);
    js::putOptional(j, "celsius", b.celsius);
    js::putOptional(j, "adapterWatts", b.adapterWatts);
}

void from_json(const nlohmann::json& j, SensorReport::Battery& b) {
    if (!j.is_object()) throw support::Error("expected an object");
    js::required(j, "percent", b.percent);
    js::required(j, "charging", b.charging);
    js::required(j, "onAC", b.onAC);
    js::optional(j, "minutesLeft", b.minutesLeft);
    js::optional(j, "cycleCount", b.cycleCount);
    js::optional(j, "healthPercent", b.healthPercent);
    js::optional(j, "celsius", b.celsius);
    js::optional(j, "adapterWatts", b.adapterWatts);
}

void to_json(nlohmann::json& j, const SensorReport& r) {
    j = nlohmann::json::object();
    j["model"] = r.model;
    j["chip"] = r.chip;
    j["osVersion"] = r.osVersion;
    j["uptimeSeconds"] = r.uptimeSeconds;
    js::putOptional(j, "cpuCelsius", r.cpuCelsius);
    js::putOptional(j, "cpuMaxCelsius", r.cpuMaxCelsius);
    js::putOptional(j, "gpuCelsius", r.gpuCelsius);
    js::putOptional(j, "socMaxCelsius", r.socMaxCelsius);
    // Written even when empty, as "[]", because the reader insists on an array.
    j["temperatures"] = r.temperatures;
    j["fans"] = r.fans;
    j["hasFans"] = r.hasFans;
    js::putOptional(j, "systemWatts", r.systemWatts);
    js::putOptional(j, "gpuPercent", r.gpuPercent);
    js::putOptional(j, "battery", r.battery);
    js::putOptional(j, "ups", r.ups);
    j["networkInBytesPerSec"] = r.networkInBytesPerSec;
    j["networkOutBytesPerSec"] = r.networkOutBytesPerSec;
    js::putOptional(j, "connections", r.connections);
    j["diskReadBytesPerSec"] = r.diskReadBytesPerSec;
    j["diskWriteBytesPerSec"] = r.diskWriteBytesPerSec;
}

// Fields are assigned one by one, so a throw part way leaves r half filled. Read into a fresh
// report when the old one must survive.
void from_json(const nlohmann::json& j, SensorReport& r) {
    if (!j.is_object()) throw support::Error("expected an object");
    r.model = textAt(j, "model");
    r.chip = textAt(j, "chip");
    r.osVersion = textAt(j, "osVersion");
    js::required(j, "uptimeSeconds", r.uptimeSeconds);
    js::optional(j, "cpuCelsius", r.cpuCelsius);
    js::optional(j, "cpuMaxCelsius", r.cpuMaxCelsius);
    js::optional(j, "gpuCelsius", r.gpuCelsius);
    js::optional(j, "socMaxCelsius", r.socMaxCelsius);
    if (!j.at("temperatures").is_array() || !j.at("fans").is_array()) throw support::Error("expected an array");
    // Every element goes through its own from_json, so a single one that is refused fails the
    // whole report.
    r.temperatures = j.at("temperatures").get<std::vector<SensorReport::Temperature>>();
    r.fans = j.at("fans").get<std::vector<FanInfo>>();
    js::required(j, "hasFans", r.hasFans);
    js::optional(j, "systemWatts", r.systemWatts);
    js::optional(j, "gpuPercent", r.gpuPercent);
    js::optional(j, "battery", r.battery);
    js::optional(j, "ups", r.ups);
    js::required(j, "networkInBytesPerSec", r.networkInBytesPerSec);
    js::required(j, "networkOutBytesPerSec", r.networkOutBytesPerSec);
    auto c = j.find("connections");
    // A missing key and a null both mean that there is no list, and the reset clears one that r
    // already held. An empty array is different: it yields a list that is present with no entries.
    if (c == j.end() || c->is_null()) {
        r.connections.reset();
    } else {
        if (!c->is_array()) throw support::Error("expected an array");
        r.connections = c->get<std::vector<NetworkConnection>>();
    }
    js::required(j, "diskReadBytesPerSec", r.diskReadBytesPerSec);
    js::required(j, "diskWriteBytesPerSec", r.diskWriteBytesPerSec);
}

}  // namespace mirat
