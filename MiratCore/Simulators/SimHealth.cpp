/*
 * Turns simulator probe outcomes into a health record and moves that record to and from its JSON
 * file. A stored record is decoded by load, both applying overloads derive a new record from it
 * and the outcome of one command, and save writes the result back. The overloads work on copies
 * and touch no file, so an outcome is lost unless the caller keeps or saves what they return. The
 * miss counters carry the state between probes, since a single unanswered command marks neither
 * the service nor a device as down.
 */
#include "MiratCore/Simulators/SimHealth.hpp"

#include <cstdint>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Simulators/QueueCoders.hpp"
#include "MiratCore/Simulators/QueueRecords.hpp"
#include "Support/Files.hpp"

namespace mirat {

namespace json = support::json;
using Json = nlohmann::json;
using support::Date;
using namespace queuecoding;

namespace {

// Fixed wording that repeats the value of commandTimeout; the two have to change together.
constexpr const char* kNoAnswer = "simctl list gave no answer in 15 s";

// A missing key and an explicit null both clear the field, while a value of another type throws
// and so rejects the record.
void optionalText(const Json& j, const char* key, std::optional<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        out.reset();
        return;
    }
    if (!it->is_string()) throw support::Error(std::string("expected a text for ") + key);
    out = it->get<std::string>();
}

}  // namespace

void to_json(Json& j, const SimHealth::Device& v) {
    j = Json::object();
    j["name"] = v.name;
    j["misses"] = v.misses;
    j["down"] = v.down;
    putDate(j, "since", v.since);
    putDate(j, "checked", v.checked);
    json::putOptional(j, "probePID", v.probePID);
    json::putOptional(j, "probeStart", v.probeStart);
}

void from_json(const Json& j, SimHealth::Device& v) {
    expectObject(j);
    const auto& name = j.at("name");
    if (!name.is_string()) throw support::Error("expected a text for name");
    v.name = name.get<std::string>();
    json::required(j, "misses", v.misses);
    json::required(j, "down", v.down);
    v.since = optionalDate(j, "since");
    v.checked = requiredDate(j, "checked");
    json::optional(j, "probePID", v.probePID);
    json::optional(j, "probeStart", v.probeStart);
}

void to_json(Json& j, const SimHealth& v) {
    j = Json::object();
    j["state"] = v.state;
    putDate(j, "since", v.since);
    putDate(j, "checked", v.checked);
    j["misses"] = v.misses;
    json::putOptional(j, "detail", v.detail);
    Json devices = Json::object();
    for (const auto& [udid, device] : v.devices) devices[udid] = device;
    j["devices"] = std::move(devices);
    json::putOptional(j, "probePID", v.probePID);
    json::putOptional(j, "probeStart", v.probeStart);
}

void from_json(const Json& j, SimHealth& v) {
    expectObject(j);
    const auto& state = j.at("state");
    if (!state.is_string()) throw support::Error("expected a text for state");
    v.state = state.get<SimHealth::State>();
    v.since = optionalDate(j, "since");
    v.checked = requiredDate(j, "checked");
    json::required(j, "misses", v.misses);
    optionalText(j, "detail", v.detail);
    const auto& devices = j.at("devices");
    if (!devices.is_object()) throw support::Error("expected an object for devices");
    // Entries already in v would otherwise survive next to the decoded ones.
    v.devices.clear();
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        SimHealth::Device device;
        // One malformed device throws out of the whole decode, and load then yields no record at
        // all.
        from_json(it.value(), device);
        v.devices[it.key()] = std::move(device);
    }
    json::optional(j, "probePID", v.probePID);
    json::optional(j, "probeStart", v.probeStart);
}

std::optional<SimHealth> SimHealth::load() {
    auto bytes = support::files::readFile(MiratStore::path(fileName));
    if (!bytes) return std::nullopt;
    try {
        return JobQueue::decoder().decode<SimHealth>(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void SimHealth::save() const {
    support::files::createDirectories(MiratStore::folder());
    auto bytes = JobQueue::encoder().encode(*this);
    // When encoding gives nothing, the stored file stays as it was.
    if (!bytes) return;
    support::files::writeAtomicallyOrSay(MiratStore::path(fileName), *bytes);
}

SimHealth SimHealth::applying(const Outcome& outcome, Date now) const {
    SimHealth r = *this;
    r.checked = now;
    switch (outcome.kind) {
        case Outcome::Kind::answered:
            r.state = State::ok;
            r.since.reset();
            r.misses = 0;
            r.detail.reset();
            break;
        case Outcome::Kind::noAnswer:
            // The count stops at INT64_MAX, because a signed overflow would be undefined.
            r.misses = misses == INT64_MAX ? misses : misses + 1;
            r.detail = kNoAnswer;
            // From ok with 0 misses, the first silence gives 1 and leaves the state ok with only
            // the detail set; the second gives 2 and turns it notResponding. A third leaves since
            // at the moment the outage began.
            if (r.misses >= 2 && state != State::notResponding) {
                r.state = State::notResponding;
                r.since = now;
            }
            break;
        case Outcome::Kind::failed:
            // Repeated failures keep the first since. Resetting misses means a failure breaks the
            // run, so two more silences are needed for notResponding.
            if (state != State::unavailable) r.since = now;
            r.state = State::unavailable;
            r.misses = 0;
            r.detail = outcome.text;
            break;
    }
    return r;
}

SimHealth SimHealth::applying(const std::string& udid, const std::string& name, const Outcome& outcome,
                              Date now) const {
    SimHealth r = *this;
    Device d;
    if (auto it = devices.find(udid); it != devices.end()) {
        // Starting from the stored entry keeps its miss count, since and probe fields.
        d = it->second;
    } else {
        d.name = name;
        d.checked = now;
    }
    d.checked = now;
    d.name = name;
    if (outcome.kind == Outcome::Kind::noAnswer) {
        if (d.misses != INT64_MAX) d.misses += 1;
        if (d.misses >= 2 && !d.down) {
            d.down = true;
            d.since = now;
        }
    } else {
        // A failed command clears the device just as an answered one does; only silence counts
        // against it.
        d.misses = 0;
        d.down = false;
        d.since.reset();
    }
    r.devices[udid] = d;
    return r;
}

bool SimHealth::blocksSimulators(Date now) const {
    // A record checked 599 s ago still blocks, one checked 600 s ago does not.
    return state == State::notResponding && now - checked < probeLifetime;
}

std::optional<SimHealth::Device> SimHealth::downDevice(const std::string& udid) const {
    auto it = devices.find(udid);
    if (it == devices.end() || !it->second.down) return std::nullopt;
    return it->second;
}

}  // namespace mirat
