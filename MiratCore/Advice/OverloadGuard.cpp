/*
 * Converts the guard's record to and from JSON text, keeps that text in a file, and reads the
 * memory ceiling from the preferences. Small writers and strict readers come in pairs, one for
 * each shape of value, and encode and decode list the record's keys in the same order. The readers
 * report bad input by throwing; decode alone catches, so one wrong value costs the whole record
 * and load yields nothing. save lets isActive choose between writing the file and deleting it.
 */
#include "MiratCore/Advice/OverloadGuard.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "Support/Files.hpp"
#include "Support/Json.hpp"
#include "platform/Preferences.hpp"

namespace mirat {

namespace {

using Json = nlohmann::json;
using support::Error;
using support::json::strictGet;
using Date = support::Date;

// The same name is spelled out in releaseAll, which deletes the file; a change here has to be made
// there too.
const char* const kFileName = "guard.json";

// ---- writing ----

Json date(const Date& d) { return d.secondsSince2001(); }

// Lays a map out as one array: {812: a, 977: b} becomes [812, a, 977, b]. Keys come out ascending
// because the map is ordered, and an empty map gives an empty array, which the required keys of
// decode accept.
template <class V, class F>
Json flat(const std::map<std::int32_t, V>& m, F&& value) {
    Json j = Json::array();
    for (const auto& [pid, v] : m) {
        j.push_back(pid);
        j.push_back(value(v));
    }
    return j;
}

// Starts from an explicit array so that an empty container is written as [] and not as null, which
// member would treat as missing. A vector keeps its order; a set comes out ascending.
template <class T>
Json array(const T& values) {
    Json j = Json::array();
    for (const auto& v : values) j.push_back(v);
    return j;
}

Json pausedJson(const OverloadGuard::Paused& p) {
    // A brace list made up solely of pairs that begin with a string becomes an object in this JSON
    // library, not an array of arrays.
    return Json{{"root", p.root}, {"name", p.name}, {"pids", array(p.pids)}, {"bytes", p.bytes}, {"since", date(p.since)}};
}

Json limitedJson(const OverloadGuard::Limited& l) {
    Json j{{"name", l.name}, {"bytes", l.bytes}};
    // Unset fields are left out, which keeps "not reported yet" distinct from a reported false
    // when the entry is read back.
    if (l.confirmed) j["confirmed"] = *l.confirmed;
    if (l.ceilingKill) j["ceilingKill"] = *l.ceilingKill;
    if (l.megabytes) j["megabytes"] = *l.megabytes;
    if (l.guest) j["guest"] = *l.guest;
    return j;
}

// ---- reading: every value strictly of its type ----

Date readDate(const Json& j) {
    if (!j.is_number()) throw Error("expected a date");
    double s = j.get<double>();
    // Keeps infinities and NaN out of the record; every comparison of times with a NaN would be
    // false or unordered.
    if (!std::isfinite(s)) throw Error("date out of range");
    return Date::fromSecondsSince2001(s);
}

std::string readText(const Json& j) {
    if (!j.is_string()) throw Error("expected a text");
    return j.get<std::string>();
}

// A key holding null counts as missing. The result refers into the object passed in, so that
// object must outlive its use.
const Json& member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) throw Error(std::string("missing ") + key);
    return *it;
}

// An optional key: missing or null is no value.
const Json* optionalMember(const Json& object, const char* key) {
    // The pointer leads into the object itself and stays valid only while the object lives
    // unchanged.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const Json& arrayOf(const Json& j) {
    if (!j.is_array()) throw Error("expected an array");
    return j;
}

// The first element that read refuses throws out of the loop, so no shortened list is returned.
template <class T, class F>
std::vector<T> readList(const Json& j, F&& read) {
    std::vector<T> out;
    for (const auto& v : arrayOf(j)) out.push_back(read(v));
    return out;
}

template <class V, class F>
std::map<std::int32_t, V> readFlat(const Json& j, F&& read) {
    const Json& a = arrayOf(j);
    // With an even size, i + 1 is always inside the array below. Should a pid appear twice, the
    // later value wins: [812, x, 812, y] reads as {812: y}.
    if (a.size() % 2 != 0) throw Error("expected pid and value pairs");
    std::map<std::int32_t, V> out;
    for (std::size_t i = 0; i < a.size(); i += 2) out[strictGet<std::int32_t>(a[i])] = read(a[i + 1]);
    return out;
}

std::int32_t readPid(const Json& j) { return strictGet<std::int32_t>(j); }

// Goes through a list first, so order and repeats in the file do not matter: [9, 4, 9] becomes {4,
// 9}.
std::set<std::int32_t> readPidSet(const Json& j) {
    auto list = readList<std::int32_t>(j, readPid);
    return {list.begin(), list.end()};
}

OverloadGuard::Paused readPaused(const Json& j) {
    if (!j.is_object()) throw Error("expected an object");
    // The pids keep their order from the file; nothing sorts them here.
    return OverloadGuard::Paused(strictGet<std::int32_t>(member(j, "root")), readText(member(j, "name")),
                                 readList<std::int32_t>(member(j, "pids"), readPid),
                                 strictGet<std::uint64_t>(member(j, "bytes")), readDate(member(j, "since")));
}

OverloadGuard::Limited readLimited(const Json& j) {
    if (!j.is_object()) throw Error("expected an object");
    OverloadGuard::Limited l;
    l.name = readText(member(j, "name"));
    l.bytes = strictGet<std::uint64_t>(member(j, "bytes"));
    if (auto v = optionalMember(j, "confirmed")) l.confirmed = strictGet<bool>(*v);
    if (auto v = optionalMember(j, "ceilingKill")) l.ceilingKill = strictGet<bool>(*v);
    if (auto v = optionalMember(j, "megabytes")) l.megabytes = strictGet<std::int64_t>(*v);
    if (auto v = optionalMember(j, "guest")) l.guest = strictGet<std::int32_t>(*v);
    return l;
}

template <class T, class F>
void readOptional(const Json& object, const char* key, std::optional<T>& out, F&& read) {
    // A missing key leaves out as it was, which is empty in a fresh record. A value that is
    // present but malformed throws and is not taken as absent.
    if (auto v = optionalMember(object, key)) out = read(*v);
}

}  // namespace

// ---- events ----

OverloadGuard::Event OverloadGuard::Event::slowed(std::int64_t count) {
    // The factories set kind together with the fields that belong to it; the rest keep their
    // defaults, so a reader must look at kind first.
    Event e;
    e.kind = Kind::slowed;
    e.count = count;
    return e;
}

OverloadGuard::Event OverloadGuard::Event::restored(std::int64_t count) {
    Event e;
    e.kind = Kind::restored;
    e.count = count;
    return e;
}

OverloadGuard::Event OverloadGuard::Event::paused(Paused tree) {
    Event e;
    e.kind = Kind::paused;
    e.tree = std::move(tree);
    return e;
}

OverloadGuard::Event OverloadGuard::Event::resumed(Paused tree, bool byTime) {
    Event e;
    e.kind = Kind::resumed;
    e.tree = std::move(tree);
    e.byTime = byTime;
    return e;
}

OverloadGuard::Event OverloadGuard::Event::ceilingHit(std::string name, std::uint64_t bytes) {
    Event e;
    e.kind = Kind::ceilingHit;
    e.name = std::move(name);
    e.bytes = bytes;
    return e;
}

OverloadGuard::Event OverloadGuard::Event::guestCeilingHit(std::string name, std::uint64_t bytes, std::int32_t guest) {
    Event e;
    e.kind = Kind::guestCeilingHit;
    e.name = std::move(name);
    e.bytes = bytes;
    e.guest = guest;
    return e;
}

// ---- state ----

bool OverloadGuard::isActive() const {
    // A guest ceiling counts from 1 up, and turnDevices counts by being present, even with an
    // empty map. Cooldowns, the hold-off and the various since times do not count: a record
    // holding only those is deleted by save, and they are gone at the next load.
    return slowing || !paused.empty() || ceilingMB > 0 || (guestCeilingMB && *guestCeilingMB >= 1) || !limited.empty() ||
           turnDevices.has_value();
}

std::optional<std::string> OverloadGuard::encode() const {
    Json j = Json::object();
    j["slowing"] = slowing;
    if (slowingSince) j["slowingSince"] = date(*slowingSince);
    if (releasingSince) j["releasingSince"] = date(*releasingSince);
    if (lastRelease) j["lastRelease"] = date(*lastRelease);
    if (releasedCount) j["releasedCount"] = *releasedCount;
    if (demotedAt) j["demotedAt"] = flat(*demotedAt, date);
    if (holdOffUntil) j["holdOffUntil"] = date(*holdOffUntil);
    // demoted, paused, cooldowns, limited and aiDevices are written even when empty, because
    // decode insists on their keys.
    j["demoted"] = array(demoted);
    Json p = Json::array();
    for (const auto& entry : paused) p.push_back(pausedJson(entry));
    j["paused"] = std::move(p);
    if (hotSince) j["hotSince"] = date(*hotSince);
    if (calmSince) j["calmSince"] = date(*calmSince);
    if (deadlySince) j["deadlySince"] = date(*deadlySince);
    if (safeSince) j["safeSince"] = date(*safeSince);
    if (lastPause) j["lastPause"] = date(*lastPause);
    j["cooldowns"] = flat(cooldowns, date);
    if (boosted) j["boosted"] = array(*boosted);
    j["ceilingMB"] = ceilingMB;
    if (guestCeilingMB) j["guestCeilingMB"] = *guestCeilingMB;
    j["limited"] = flat(limited, limitedJson);
    j["aiDevices"] = array(aiDevices);
    // Here each value is an array of its own: {700: ["a", "b"]} becomes [700, ["a", "b"]].
    if (turnUDIDs) j["turnUDIDs"] = flat(*turnUDIDs, [](const auto& v) { return array(v); });
    if (turnDevices) j["turnDevices"] = flat(*turnDevices, [](const auto& v) { return array(v); });
    if (startTimes) j["startTimes"] = flat(*startTimes, [](std::uint64_t t) { return Json(t); });
    return support::json::encode(j);
}

std::optional<OverloadGuard> OverloadGuard::decode(std::string_view text) {
    // Parse errors and reader errors all end in the catch below. The record is built in a local,
    // so a half-filled one never reaches the caller.
    try {
        Json j = support::json::parse(text);
        if (!j.is_object()) return std::nullopt;
        OverloadGuard g;
        g.slowing = strictGet<bool>(member(j, "slowing"));
        readOptional(j, "slowingSince", g.slowingSince, readDate);
        readOptional(j, "releasingSince", g.releasingSince, readDate);
        readOptional(j, "lastRelease", g.lastRelease, readDate);
        readOptional(j, "releasedCount", g.releasedCount, strictGet<std::int64_t>);
        readOptional(j, "demotedAt", g.demotedAt, [](const Json& v) { return readFlat<Date>(v, readDate); });
        readOptional(j, "holdOffUntil", g.holdOffUntil, readDate);
        g.demoted = readPidSet(member(j, "demoted"));
        g.paused = readList<Paused>(member(j, "paused"), readPaused);
        readOptional(j, "hotSince", g.hotSince, readDate);
        readOptional(j, "calmSince", g.calmSince, readDate);
        readOptional(j, "deadlySince", g.deadlySince, readDate);
        readOptional(j, "safeSince", g.safeSince, readDate);
        readOptional(j, "lastPause", g.lastPause, readDate);
        g.cooldowns = readFlat<Date>(member(j, "cooldowns"), readDate);
        readOptional(j, "boosted", g.boosted, readPidSet);
        g.ceilingMB = strictGet<std::int64_t>(member(j, "ceilingMB"));
        readOptional(j, "guestCeilingMB", g.guestCeilingMB, strictGet<std::int64_t>);
        g.limited = readFlat<Limited>(member(j, "limited"), readLimited);
        // Read as a list and then copied into the set, which drops repeats.
        auto devices = readList<std::string>(member(j, "aiDevices"), readText);
        g.aiDevices = {devices.begin(), devices.end()};
        readOptional(j, "turnUDIDs", g.turnUDIDs, [](const Json& v) {
            return readFlat<std::vector<std::string>>(v, [](const Json& l) { return readList<std::string>(l, readText); });
        });
        readOptional(j, "turnDevices", g.turnDevices, [](const Json& v) {
            return readFlat<std::vector<std::int32_t>>(v, [](const Json& l) { return readList<std::int32_t>(l, readPid); });
        });
        readOptional(j, "startTimes", g.startTimes,
                     [](const Json& v) { return readFlat<std::uint64_t>(v, strictGet<std::uint64_t>); });
        return g;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<OverloadGuard> OverloadGuard::load() {
    // A missing file and an undecodable one look the same to the caller.
    auto bytes = support::files::readFile(MiratStore::path(kFileName));
    if (!bytes) return std::nullopt;
    return decode(*bytes);
}

void OverloadGuard::save() const {
    support::files::createDirectories(MiratStore::folder());
    const std::string file = MiratStore::path(kFileName);
    // An inactive record, or one that cannot be encoded, falls through to the unlink. An older
    // file is thus not left behind for the next load, or for other readers, to take as current.
    if (isActive()) {
        if (auto bytes = encode()) {
            support::files::writeAtomicallyOrSay(file, *bytes);
            return;
        }
    }
    ::unlink(file.c_str());
}

// ---- settings ----

std::int64_t OverloadGuard::ceilingSetting(platform::PreferenceDomain& defaults) {
    auto value = defaults.value("overloadGuardCeilingMB");
    if (!value) return defaultCeilingMB;
    // The integer reading comes first because a double cannot hold every large integer exactly.
    // Below, 4096.0 gives 4096 while 4096.5 gives the default. The upper bound is exclusive since
    // 2^63 does not fit, and casting a double out of range is undefined. Zero and negative numbers
    // are returned as they stand.
    if (auto i = value->get<std::int64_t>()) return *i;
    // A real that is a whole number counts, as the defaults store hands numbers out.
    if (auto d = value->get<double>(); d && std::isfinite(*d) && *d == std::trunc(*d) && *d >= -9.2233720368547758e18 &&
                                       *d < 9.2233720368547758e18)
        return static_cast<std::int64_t>(*d);
    return defaultCeilingMB;
}

std::int64_t OverloadGuard::ceilingSetting(platform::Preferences& preferences) {
    auto* domain = preferences.domain(settingsDomain);
    return domain ? ceilingSetting(*domain) : defaultCeilingMB;
}

std::vector<std::int64_t> OverloadGuard::ceilingChoices(std::int64_t current) {
    // The menu starts out ascending, so sorting is needed only after an insertion: 5000 yields 0,
    // 4096, 5000, 6144, 8192, 12288. A current value already listed, zero or negative adds
    // nothing.
    std::vector<std::int64_t> menu{0, 4096, 6144, 8192, 12288};
    if (current > 0 && std::find(menu.begin(), menu.end(), current) == menu.end()) {
        menu.push_back(current);
        std::sort(menu.begin(), menu.end());
    }
    return menu;
}

}  // namespace mirat
