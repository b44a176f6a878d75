/*
 * Converts network connections and their Wi-Fi details to and from JSON, and hashes them. Writing
 * and reading use the same keys, so a key changed on one side must change on the other. The Wi-Fi
 * part is an object nested in the connection's, with its own converters and its own hash. Both
 * hashes take in every field that the defaulted equality compares, so equal values hash alike.
 */
#include "MiratCore/Sensors/NetworkConnection.hpp"

namespace mirat {

namespace js = support::json;

void to_json(nlohmann::json& j, const NetworkConnection::WiFi& w) {
    j = nlohmann::json::object();
    js::putOptional(j, "standard", w.standard);
    js::putOptional(j, "bandGHz", w.bandGHz);
    js::putOptional(j, "channel", w.channel);
    js::putOptional(j, "widthMHz", w.widthMHz);
    js::putOptional(j, "rssi", w.rssi);
    js::putOptional(j, "noise", w.noise);
}

void from_json(const nlohmann::json& j, NetworkConnection::WiFi& w) {
    // Anything but an object, null and arrays included, is refused before a key is looked up.
    if (!j.is_object()) throw support::Error("expected an object");
    js::optional(j, "standard", w.standard);
    js::optional(j, "bandGHz", w.bandGHz);
    js::optional(j, "channel", w.channel);
    js::optional(j, "widthMHz", w.widthMHz);
    js::optional(j, "rssi", w.rssi);
    js::optional(j, "noise", w.noise);
}

void to_json(nlohmann::json& j, const NetworkConnection& c) {
    j = nlohmann::json::object();
    j["bsdName"] = c.bsdName;
    j["name"] = c.name;
    j["kind"] = c.kind;
    js::putOptional(j, "linkBitsPerSec", c.linkBitsPerSec);
    j["primary"] = c.primary;
    j["inBytesPerSec"] = c.inBytesPerSec;
    j["outBytesPerSec"] = c.outBytesPerSec;
    js::putOptional(j, "wifi", c.wifi);
    js::putOptional(j, "address", c.address);
}

// Fields are filled in the order read, so a throw midway can leave `c` partly changed.
void from_json(const nlohmann::json& j, NetworkConnection& c) {
    if (!j.is_object()) throw support::Error("expected an object");
    js::required(j, "bsdName", c.bsdName);
    js::required(j, "name", c.name);
    // at() throws when the key is missing, so a connection without a kind is refused.
    c.kind = j.at("kind").get<NetworkConnection::Kind>();
    js::optional(j, "linkBitsPerSec", c.linkBitsPerSec);
    js::required(j, "primary", c.primary);
    js::required(j, "inBytesPerSec", c.inBytesPerSec);
    js::required(j, "outBytesPerSec", c.outBytesPerSec);
    js::optional(j, "wifi", c.wifi);
    js::optional(j, "address", c.address);
}

}  // namespace mirat

namespace {

// Mixing in the shifted seed makes the result depend on order: the same two rates swapped between
// in and out normally hash differently.
void combine(std::size_t& seed, std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// Equal doubles hash alike (0.0 and -0.0 included).
std::size_t hashDouble(double v) { return std::hash<double>()(v == 0 ? 0.0 : v); }

// An absent value gives 0, while a present one whose own hash is 0 gives 0 * 31 + 1 = 1, so the
// two stay apart.
template <class T, class H = std::hash<T>>
std::size_t hashOptional(const std::optional<T>& v) {
    return v ? H()(*v) * 31 + 1 : 0;
}

}  // namespace

std::size_t std::hash<mirat::NetworkConnection::WiFi>::operator()(const mirat::NetworkConnection::WiFi& w) const noexcept {
    std::size_t seed = 0;
    combine(seed, hashOptional(w.standard));
    combine(seed, hashOptional(w.bandGHz));
    combine(seed, hashOptional(w.channel));
    combine(seed, hashOptional(w.widthMHz));
    combine(seed, hashOptional(w.rssi));
    combine(seed, hashOptional(w.noise));
    return seed;
}

std::size_t std::hash<mirat::NetworkConnection>::operator()(const mirat::NetworkConnection& c) const noexcept {
    std::size_t seed = 0;
    combine(seed, std::hash<std::string>()(c.bsdName));
    combine(seed, std::hash<std::string>()(c.name));
    combine(seed, static_cast<std::size_t>(c.kind));
    // The same formula as hashOptional, written out so that the value goes through hashDouble.
    combine(seed, c.linkBitsPerSec ? hashDouble(*c.linkBitsPerSec) * 31 + 1 : 0);
    combine(seed, c.primary ? 1 : 0);
    combine(seed, hashDouble(c.inBytesPerSec));
    combine(seed, hashDouble(c.outBytesPerSec));
    combine(seed, hashOptional(c.wifi));
    combine(seed, hashOptional(c.address));
    return seed;
}
