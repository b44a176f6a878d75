/*
 * Converts the slower readings to and from JSON so that an absent reading and an empty list stay
 * distinct. Writing leaves out the key of an absent reading; reading takes a missing key or null
 * as absent and clears the field, so old contents of the target do not survive.
 */
#include "MiratCore/Sensors/MonitorExtras.hpp"

namespace mirat {

namespace {

template <class T>
void putList(nlohmann::json& j, const char* key, const std::optional<T>& v) {
    if (v) j[key] = *v;
}

template <class T>
void readOptional(const nlohmann::json& j, const char* key, std::optional<T>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        out.reset();
        return;
    }
    // Only types with begin() are required to be arrays, with an error that names the key; other
    // types rely on their own conversion.
    if constexpr (requires(T t) { t.begin(); }) {
        if (!it->is_array()) throw support::Error(std::string("expected a list under ") + key);
    }
    out = it->get<T>();
}

}  // namespace

void to_json(nlohmann::json& j, const MonitorExtras& e) {
    j = nlohmann::json::object();
    putList(j, "drives", e.drives);
    putList(j, "devices", e.devices);
    putList(j, "latency", e.latency);
    putList(j, "publicAddress", e.publicAddress);
    putList(j, "hdds", e.hdds);
    putList(j, "hddsWaiting", e.hddsWaiting);
    putList(j, "noSMART", e.noSMART);
}

void from_json(const nlohmann::json& j, MonitorExtras& e) {
    if (!j.is_object()) throw support::Error("expected an object");
    readOptional(j, "drives", e.drives);
    readOptional(j, "devices", e.devices);
    readOptional(j, "latency", e.latency);
    readOptional(j, "publicAddress", e.publicAddress);
    readOptional(j, "hdds", e.hdds);
    readOptional(j, "hddsWaiting", e.hddsWaiting);
    readOptional(j, "noSMART", e.noSMART);
}

}  // namespace mirat
