/*
 * Queue tickets, finished-job records, load readings and runner offers are turned into JSON
 * objects and back here. Each pair of to_json and from_json has to agree on its keys, and both go
 * through the small helpers at the top, which fix how dates, texts, lists and missing values look.
 * Reading is strict about required keys and wrong types, which throw, and lenient about absent or
 * null optional ones. A ticket becomes a history record through fromTicket, and queueOrder gives
 * the sequence in which tickets are sorted.
 */
#include "MiratCore/Simulators/QueueRecords.hpp"

#include <algorithm>
#include <tuple>

namespace mirat {

namespace json = support::json;
using Json = nlohmann::json;
using namespace queuecoding;

namespace queuecoding {

void putDate(Json& j, const char* key, const Date& d) { j[key] = d.secondsSince1970; }

// An absent date leaves its key out of the object instead of writing null; optionalDate reads both
// forms as no date.
void putDate(Json& j, const char* key, const std::optional<Date>& d) {
    if (d) putDate(j, key, *d);
}

// A missing key throws from at(), so a record without one of its required dates is refused instead
// of getting a default.
Date requiredDate(const Json& j, const char* key) {
    return Date::fromSecondsSince1970(json::strictGet<double>(j.at(key)));
}

std::optional<Date> optionalDate(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return Date::fromSecondsSince1970(json::strictGet<double>(*it));
}

// Called before the fields are read, so that an array or a number fails with one clear error.
// Looking up optional keys in such a value would just find nothing.
void expectObject(const Json& j) {
    if (!j.is_object()) throw support::Error("expected an object");
}

}  // namespace queuecoding

namespace {

// Lists of texts: a JSON array of strings, nothing else.
std::vector<std::string> textList(const Json& j) {
    // One element of another type refuses the whole list; a partly read list is never returned. An
    // empty array is valid and gives an empty list.
    if (!j.is_array()) throw support::Error("expected an array");
    std::vector<std::string> out;
    out.reserve(j.size());
    for (const auto& e : j) {
        if (!e.is_string()) throw support::Error("expected a text");
        out.push_back(e.get<std::string>());
    }
    return out;
}

void requiredText(const Json& j, const char* key, std::string& out) {
    const auto& v = j.at(key);
    if (!v.is_string()) throw support::Error(std::string("expected a text for ") + key);
    // Assigned after the type check, so a failure leaves the caller's text as it was.
    out = v.get<std::string>();
}

void optionalText(const Json& j, const char* key, std::optional<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        // The old value is cleared, so decoding into a record that was used before cannot leave a
        // stale text behind.
        out.reset();
        return;
    }
    if (!it->is_string()) throw support::Error(std::string("expected a text for ") + key);
    out = it->get<std::string>();
}

// An empty array and an absent key stay distinct: "[]" gives a list with no entries, a missing or
// null key gives no list.
void optionalTexts(const Json& j, const char* key, std::optional<std::vector<std::string>>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        out.reset();
        return;
    }
    out = textList(*it);
}

template <class E>
E requiredEnum(const Json& j, const char* key) {
    const auto& v = j.at(key);
    // Numbers and other types are refused here, before the enum's own conversion sees them. How an
    // unknown name is treated is up to that conversion.
    if (!v.is_string()) throw support::Error(std::string("expected a text for ") + key);
    return v.get<E>();
}

template <class E>
std::optional<E> optionalEnum(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw support::Error(std::string("expected a text for ") + key);
    return it->get<E>();
}

// Absence is tolerated, damage is not: a load that is present but lacks a required field throws
// and takes the whole ticket or record with it.
std::optional<JobLoad> optionalLoad(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->get<JobLoad>();
}

void putLoad(Json& j, const char* key, const std::optional<JobLoad>& load) {
    if (load) j[key] = *load;
}

}  // namespace

// Trailing slashes do not count: "/a/b//" gives "b", "b" gives "b", and an empty path stays empty.
std::string lastPathComponent(std::string_view path) {
    if (path.empty()) return "";
    auto end = path.find_last_not_of('/');
    // No character other than a slash was found, so the path is the root, however many slashes it
    // has.
    if (end == std::string_view::npos) return "/";
    auto trimmed = path.substr(0, end + 1);
    auto slash = trimmed.rfind('/');
    return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

// ---- JobLoad ----

void to_json(Json& j, const JobLoad& v) {
    // Starting from a fresh object drops whatever the target held and makes the result an object
    // from the outset.
    j = Json::object();
    j["cpu"] = v.cpu;
    json::putOptional(j, "performance", v.performance);
    json::putOptional(j, "efficiency", v.efficiency);
    j["level"] = v.level;
    j["pressure"] = v.pressure;
    j["swapMB"] = v.swapMB;
    j["simulators"] = v.simulators;
    j["outsideSimulators"] = v.outsideSimulators;
}

// Fields are filled in one after another, so an exception midway leaves the target partly
// overwritten and the caller has to discard it.
void from_json(const Json& j, JobLoad& v) {
    expectObject(j);
    json::required(j, "cpu", v.cpu);
    json::optional(j, "performance", v.performance);
    json::optional(j, "efficiency", v.efficiency);
    requiredText(j, "level", v.level);
    requiredText(j, "pressure", v.pressure);
    json::required(j, "swapMB", v.swapMB);
    json::required(j, "simulators", v.simulators);
    json::required(j, "outsideSimulators", v.outsideSimulators);
}

// ---- QueueTicket ----

bool QueueTicket::queueOrder(const QueueTicket& a, const QueueTicket& b) {
    auto key = [](const QueueTicket& t) {
        // Running tickets sort before all others and among themselves by creation time. A running
        // ticket created at 50 has the key (0, 50) and precedes a waiting one with order value 10,
        // whose key is (1, 10).
        bool running = t.state == State::running;
        double value = running ? t.created.secondsSince1970 : t.orderValue();
        // The id breaks ties, so two tickets with equal values keep the same order from one sort
        // to the next. It is held by reference to avoid copying a string per comparison, which
        // works because both tickets outlive the keys.
        return std::tuple<int, double, const std::string&>(running ? 0 : 1, value, t.id);
    };
    return key(a) < key(b);
}

// A ticket without a list of needs counts as needing none. The entry must match exactly, including
// case.
bool QueueTicket::needsSimulator() const {
    return needs && std::find(needs->begin(), needs->end(), "simulator") != needs->end();
}

std::string QueueTicket::folderName() const { return lastPathComponent(folder); }

std::optional<std::int64_t> QueueTicket::silentMinutes() const {
    if (!silentSeconds) return std::nullopt;
    // Whole minutes, with the rest cut off: 119 seconds give 1 and 59 give 0.
    return *silentSeconds / 60;
}

// A field added here needs its counterpart in from_json below under the same key, or it is lost
// when the ticket is read back.
void to_json(Json& j, const QueueTicket& v) {
    j = Json::object();
    j["id"] = v.id;
    j["holder"] = v.holder;
    json::putOptional(j, "agent", v.agent);
    j["label"] = v.label;
    j["folder"] = v.folder;
    j["state"] = v.state;
    putDate(j, "created", v.created);
    // Picks the overload for optional dates, so a ticket that has not started carries no such key.
    putDate(j, "started", v.started);
    putDate(j, "leaseUntil", v.leaseUntil);
    j["forced"] = v.forced;
    j["cancelled"] = v.cancelled;
    putDate(j, "seen", v.seen);
    json::putOptional(j, "runsCommand", v.runsCommand);
    json::putOptional(j, "silentSeconds", v.silentSeconds);
    json::putOptional(j, "limitSeconds", v.limitSeconds);
    json::putOptional(j, "rank", v.rank);
    json::putOptional(j, "remoteOK", v.remoteOK);
    json::putOptional(j, "needs", v.needs);
    json::putOptional(j, "runner", v.runner);
    json::putOptional(j, "runnerName", v.runnerName);
    json::putOptional(j, "remoteState", v.remoteState);
    json::putOptional(j, "attempts", v.attempts);
    json::putOptional(j, "guest", v.guest);
    json::putOptional(j, "preferRemote", v.preferRemote);
    json::putOptional(j, "remotePaused", v.remotePaused);
    json::putOptional(j, "waitReason", v.waitReason);
    json::putOptional(j, "waitCount", v.waitCount);
    json::putOptional(j, "waitReasons", v.waitReasons);
    json::putOptional(j, "loadSeen", v.loadSeen);
    putLoad(j, "startLoad", v.startLoad);
    putLoad(j, "peakLoad", v.peakLoad);
    json::putOptional(j, "holderStart", v.holderStart);
}

void from_json(const Json& j, QueueTicket& v) {
    expectObject(j);
    requiredText(j, "id", v.id);
    json::required(j, "holder", v.holder);
    json::optional(j, "agent", v.agent);
    requiredText(j, "label", v.label);
    requiredText(j, "folder", v.folder);
    // Without a readable state the ticket could not be placed in the queue, so a missing key or a
    // value that is not a text throws.
    v.state = requiredEnum<QueueTicket::State>(j, "state");
    v.created = requiredDate(j, "created");
    v.started = optionalDate(j, "started");
    v.leaseUntil = optionalDate(j, "leaseUntil");
    json::required(j, "forced", v.forced);
    json::required(j, "cancelled", v.cancelled);
    v.seen = requiredDate(j, "seen");
    json::optional(j, "runsCommand", v.runsCommand);
    json::optional(j, "silentSeconds", v.silentSeconds);
    json::optional(j, "limitSeconds", v.limitSeconds);
    json::optional(j, "rank", v.rank);
    json::optional(j, "remoteOK", v.remoteOK);
    // This list may be absent or null, but once present it must be an array of texts, otherwise
    // the whole ticket is refused.
    optionalTexts(j, "needs", v.needs);
    optionalText(j, "runner", v.runner);
    optionalText(j, "runnerName", v.runnerName);
    v.remoteState = optionalEnum<RemoteState>(j, "remoteState");
    json::optional(j, "attempts", v.attempts);
    optionalText(j, "guest", v.guest);
    json::optional(j, "preferRemote", v.preferRemote);
    optionalText(j, "remotePaused", v.remotePaused);
    optionalText(j, "waitReason", v.waitReason);
    json::optional(j, "waitCount", v.waitCount);
    optionalTexts(j, "waitReasons", v.waitReasons);
    json::optional(j, "loadSeen", v.loadSeen);
    v.startLoad = optionalLoad(j, "startLoad");
    v.peakLoad = optionalLoad(j, "peakLoad");
    optionalText(j, "holderStart", v.holderStart);
}

// ---- QueueRecord ----

QueueRecord QueueRecord::fromTicket(const QueueTicket& t, Date ended, Result result, std::optional<std::int32_t> status,
                                    std::optional<JobLoad> endLoad) {
    // What the ticket knows is copied, while the end time, result, exit status and final load come
    // from the caller. Fields not copied here, such as the holder or the agent, do not reach the
    // history.
    QueueRecord r;
    r.id = t.id;
    r.label = t.label;
    r.folder = t.folder;
    r.created = t.created;
    // Stays empty for a ticket that ended without ever starting.
    r.started = t.started;
    r.ended = ended;
    r.result = result;
    r.status = status;
    r.runnerName = t.runnerName;
    // The ticket's list of wait reasons continues under another name in the record and in its
    // JSON.
    r.waitedFor = t.waitReasons;
    r.startLoad = t.startLoad;
    r.peakLoad = t.peakLoad;
    r.endLoad = std::move(endLoad);
    return r;
}

std::string QueueRecord::folderName() const { return lastPathComponent(folder); }

void to_json(Json& j, const QueueRecord& v) {
    using R = QueueRecord::Result;
    j = Json::object();
    j["id"] = v.id;
    j["label"] = v.label;
    j["folder"] = v.folder;
    putDate(j, "created", v.created);
    putDate(j, "started", v.started);
    putDate(j, "ended", v.ended);
    // These two results are split over two keys: "result" says failed and "reason" carries the
    // exact one. A reader that looks at "result" alone still sees a failure, and from_json
    // restores the precise value from "reason".
    if (v.result == R::stoppedSilent || v.result == R::simulatorDown) {
        j["result"] = R::failed;
        j["reason"] = v.result;
    } else {
        j["result"] = v.result;
    }
    json::putOptional(j, "status", v.status);
    json::putOptional(j, "runnerName", v.runnerName);
    json::putOptional(j, "waitedFor", v.waitedFor);
    putLoad(j, "startLoad", v.startLoad);
    putLoad(j, "peakLoad", v.peakLoad);
    putLoad(j, "endLoad", v.endLoad);
}

void from_json(const Json& j, QueueRecord& v) {
    using R = QueueRecord::Result;
    expectObject(j);
    requiredText(j, "id", v.id);
    requiredText(j, "label", v.label);
    requiredText(j, "folder", v.folder);
    v.created = requiredDate(j, "created");
    v.ended = requiredDate(j, "ended");
    v.started = optionalDate(j, "started");
    std::string result;
    // Read as plain text first, so that an unknown name can be handled below instead of failing
    // the whole record.
    requiredText(j, "result", result);
    std::optional<std::string> reason;
    optionalText(j, "reason", reason);
    // A reason that names no known result is dropped here without an error, and the plain result
    // then decides.
    std::optional<R> fromReason = reason ? json::enumFromName<R>(*reason) : std::nullopt;
    // A known reason wins over the result: failed with the reason for stoppedSilent reads back as
    // stoppedSilent. With neither name known the record counts as failed, so an unfamiliar outcome
    // is never shown as a success.
    v.result = fromReason ? *fromReason : json::enumFromName<R>(result).value_or(R::failed);
    json::optional(j, "status", v.status);
    optionalText(j, "runnerName", v.runnerName);
    optionalTexts(j, "waitedFor", v.waitedFor);
    v.startLoad = optionalLoad(j, "startLoad");
    v.peakLoad = optionalLoad(j, "peakLoad");
    v.endLoad = optionalLoad(j, "endLoad");
}

// ---- RunnerOffer ----

void to_json(Json& j, const RunnerOffer& v) {
    j = Json::object();
    j["id"] = v.id;
    j["name"] = v.name;
    j["free"] = v.free;
    j["capabilities"] = v.capabilities;
    putDate(j, "seen", v.seen);
    json::putOptional(j, "reason", v.reason);
    json::putOptional(j, "guestCeilingMB", v.guestCeilingMB);
}

void from_json(const Json& j, RunnerOffer& v) {
    expectObject(j);
    requiredText(j, "id", v.id);
    requiredText(j, "name", v.name);
    json::required(j, "free", v.free);
    // The key must be present, but an empty array is accepted, so a runner may offer itself
    // without naming a capability.
    v.capabilities = textList(j.at("capabilities"));
    // Required, unlike the reason below: an offer that does not tell when its runner was last seen
    // is refused.
    v.seen = requiredDate(j, "seen");
    optionalText(j, "reason", v.reason);
    json::optional(j, "guestCeilingMB", v.guestCeilingMB);
}

}  // namespace mirat
