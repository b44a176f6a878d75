/*
 * Turns the simulator ledger into JSON and back, and answers read-only questions from a decoded
 * copy. Decoding reports bad data by throwing, and load turns that into an empty result, so its
 * callers get the same answer for an absent file and a malformed one. loadFresh puts an age limit
 * on what load returns. The device queries work on the maps in memory: aiDevicesOutsideJobs
 * filters and sorts, and otherAgentsSimulatorCount counts over its result.
 */
#include "MiratCore/Simulators/SimLedger.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Simulators/QueueCoders.hpp"
#include "Support/Files.hpp"

namespace mirat {

namespace json = support::json;
using Json = nlohmann::json;
using namespace queuecoding;

namespace {

// loadFresh's own window, apart from the two published constants.
constexpr double kLoadFreshSeconds = 60;

// A missing key throws from at(); a null or a number fails the type test and throws an error that
// names the key.
void requiredText(const Json& j, const char* key, std::string& out) {
    const auto& v = j.at(key);
    if (!v.is_string()) throw support::Error(std::string("expected a text for ") + key);
    out = v.get<std::string>();
}

// The composed form's UTF-8 bytes: comparing them bytewise is comparing code points, so a name typed
// with a combining accent sorts where the precomposed one does.
std::string composed(const std::string& text) {
    // ICU reports failure through status. On failure the text itself becomes the sort key, so a
    // device is still listed. The normalizer is a shared instance that ICU owns and must not be
    // deleted.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc == nullptr) return text;
    icu::UnicodeString out = nfc->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) return text;
    std::string bytes;
    out.toUTF8String(bytes);
    return bytes;
}

}  // namespace

// ---- coding ----

void to_json(Json& j, const SimLedger::Device& v) {
    j = Json::object();
    j["udid"] = v.udid;
    j["name"] = v.name;
    j["ai"] = v.ai;
    json::putOptional(j, "agent", v.agent);
    putDate(j, "firstSeen", v.firstSeen);
    putDate(j, "lastNamed", v.lastNamed);
    j["inJob"] = v.inJob;
    j["bytes"] = v.bytes;
    json::putOptional(j, "root", v.root);
}

void from_json(const Json& j, SimLedger::Device& v) {
    expectObject(j);
    requiredText(j, "udid", v.udid);
    requiredText(j, "name", v.name);
    json::required(j, "ai", v.ai);
    json::optional(j, "agent", v.agent);
    v.firstSeen = requiredDate(j, "firstSeen");
    v.lastNamed = requiredDate(j, "lastNamed");
    json::required(j, "inJob", v.inJob);
    json::required(j, "bytes", v.bytes);
    json::optional(j, "root", v.root);
}

void to_json(Json& j, const SimLedger::Claim& v) {
    j = Json::object();
    j["key"] = v.key;
    json::putOptional(j, "agent", v.agent);
    putDate(j, "at", v.at);
    json::putOptional(j, "boots", v.boots);
}

void from_json(const Json& j, SimLedger::Claim& v) {
    expectObject(j);
    requiredText(j, "key", v.key);
    json::optional(j, "agent", v.agent);
    v.at = requiredDate(j, "at");
    json::optional(j, "boots", v.boots);
}

void to_json(Json& j, const SimLedger& v) {
    j = Json::object();
    Json devices = Json::object();
    for (const auto& [udid, device] : v.devices) devices[udid] = device;
    j["devices"] = std::move(devices);
    if (v.owners && !v.owners->empty()) {
        Json owners = Json::object();
        // Written as a bare number of seconds, the form from_json reads back through
        // fromSecondsSince1970.
        for (const auto& [udid, date] : *v.owners) owners[udid] = date.secondsSince1970;
        j["owners"] = std::move(owners);
    }
    Json claims = Json::array();
    for (const auto& claim : v.claims) claims.push_back(claim);
    j["claims"] = std::move(claims);
    putDate(j, "updated", v.updated);
}

// Fields are filled one after another, so a throw halfway leaves v partly changed; decode into a
// fresh value and drop it on failure.
void from_json(const Json& j, SimLedger& v) {
    expectObject(j);
    const auto& devices = j.at("devices");
    if (!devices.is_object()) throw support::Error("expected an object for devices");
    v.devices.clear();
    // from_json is called directly: clang settles whether a nested record is default-constructible
    // before the enclosing one is complete, and json::get would then refuse it.
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        SimLedger::Device device;
        from_json(it.value(), device);
        v.devices[it.key()] = std::move(device);
    }

    // Cleared first, so that decoding into a used ledger without the key does not keep its old
    // owners.
    v.owners.reset();
    if (auto it = j.find("owners"); it != j.end() && !it->is_null()) {
        if (!it->is_object()) throw support::Error("expected an object for owners");
        std::map<std::string, Date> owners;
        for (auto o = it->begin(); o != it->end(); ++o)
            owners[o.key()] = Date::fromSecondsSince1970(json::strictGet<double>(o.value()));
        // The writer leaves an empty map out; reading "{}" the same way keeps one form for "none".
        if (!owners.empty()) v.owners = std::move(owners);
    }

    const auto& claims = j.at("claims");
    if (!claims.is_array()) throw support::Error("expected an array for claims");
    v.claims.clear();
    for (const auto& c : claims) {
        SimLedger::Claim claim;
        from_json(c, claim);
        v.claims.push_back(std::move(claim));
    }

    v.updated = requiredDate(j, "updated");
}

// ---- readers ----

std::optional<SimLedger> SimLedger::load() {
    auto bytes = support::files::readFile(MiratStore::path(fileName));
    if (!bytes) return std::nullopt;
    try {
        return JobQueue::decoder().decode<SimLedger>(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<SimLedger> SimLedger::loadFresh(Date now) {
    auto ledger = load();
    // The limit is inclusive: a ledger updated 60 s ago is returned, one from 61 s ago is not.
    if (!ledger || now - ledger->updated > kLoadFreshSeconds) return std::nullopt;
    return ledger;
}

std::vector<SimLedger::Device> SimLedger::aiDevicesOutsideJobs() const {
    // The pointers lead into the devices map, which stays unchanged during this const call.
    // Composing the names up front normalizes each one once instead of at every comparison.
    std::vector<std::pair<std::string, const Device*>> keyed;
    for (const auto& [udid, device] : devices)
        if (device.aiOutsideJob()) keyed.emplace_back(composed(device.name), &device);
    // Only the composed names are compared, so the stable sort is what keeps equal names in UDID
    // order. std::string compares its chars as unsigned, which the code point order relies on.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Device> out;
    out.reserve(keyed.size());
    for (const auto& [key, device] : keyed) out.push_back(*device);
    return out;
}

std::int64_t SimLedger::otherAgentsSimulatorCount(std::optional<std::int32_t> agent, Date now) const {
    if (now - updated > freshSeconds) return 0;
    std::int64_t count = 0;
    // An unknown agent on either side counts as another one. With devices held by 100, by 200 and
    // by nobody known, agent 100 gets 2, and a caller without an agent gets 3.
    for (const auto& device : aiDevicesOutsideJobs())
        if (!agent || !device.agent || *device.agent != *agent) ++count;
    return count;
}

}  // namespace mirat
