/*
 * Turns update records into JSON and back, and hashes them. One table pairs each Source with its
 * text, and lookups, JSON and the hash of a source all go through it, so they can't disagree.
 * Reading an Update or a Report decodes nested values through the same overloads, so one bad
 * source in one update makes the whole report fail with an exception.
 */
#include "MiratCore/Updates/AppUpdateRecords.hpp"

#include <array>
#include <utility>

#include "Support/Error.hpp"
#include "Support/Json.hpp"

namespace mirat::AppUpdates {

namespace {

// Searched in both directions. A new Source needs a row here and a larger array size; without the
// row rawValue gives an empty view, which from_json can't turn back into a source.
constexpr std::array<std::pair<Source, std::string_view>, 4> kRaw{{
    {Source::appStore, "appStore"},
    {Source::sparkle, "sparkle"},
    {Source::velko, "velko"},
    {Source::testFlight, "testFlight"},
}};

}  // namespace

std::optional<Source> sourceFromRaw(std::string_view raw) {
    for (const auto& [s, text] : kRaw)
        if (text == raw) return s;
    return std::nullopt;
}

std::string_view rawValue(Source source) {
    for (const auto& [s, text] : kRaw)
        if (s == source) return text;
    return {};
}

void to_json(nlohmann::json& j, const Source& s) { j = std::string(rawValue(s)); }

// Assigns only after both checks pass, so a failed decoding leaves s as it was.
void from_json(const nlohmann::json& j, Source& s) {
    if (!j.is_string()) throw support::Error("a source must be a text");
    auto found = sourceFromRaw(j.get_ref<const std::string&>());
    if (!found) throw support::Error("unknown source " + j.get<std::string>());
    s = *found;
}

void to_json(nlohmann::json& j, const Update& u) {
    j = nlohmann::json{{"name", u.name},
                       {"path", u.path},
                       {"installed", u.installed},
                       {"available", u.available},
                       {"source", u.source}};
    support::json::putOptional(j, "link", u.link);
    support::json::putOptional(j, "release", u.release);
}

void from_json(const nlohmann::json& j, Update& u) {
    using support::json::required;
    required(j, "name", u.name);
    required(j, "path", u.path);
    required(j, "installed", u.installed);
    required(j, "available", u.available);
    u.source = j.at("source").get<Source>();
    support::json::optional(j, "link", u.link);
    support::json::optional(j, "release", u.release);
}

void to_json(nlohmann::json& j, const Report& r) {
    j = nlohmann::json{{"date", r.date},         {"updates", r.updates}, {"checked", r.checked},
                       {"notChecked", r.notChecked}, {"failed", r.failed},   {"tooNew", r.tooNew}};
    support::json::putOptional(j, "testFlight", r.testFlight);
}

// Fields are filled one after another, so an exception halfway leaves r partly filled.
void from_json(const nlohmann::json& j, Report& r) {
    using support::json::required;
    r.date = j.at("date").get<support::Date>();
    r.updates = j.at("updates").get<std::vector<Update>>();
    required(j, "checked", r.checked);
    required(j, "notChecked", r.notChecked);
    r.failed = j.at("failed").get<std::vector<std::string>>();
    r.tooNew = j.at("tooNew").get<std::vector<std::string>>();
    support::json::optional(j, "testFlight", r.testFlight);
}

}  // namespace mirat::AppUpdates

namespace {

// Mixes the running seed into itself, so the order of calls matters: equal strings in name and
// path don't cancel out.
void combine(std::size_t& seed, std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

std::size_t std::hash<mirat::AppUpdates::Source>::operator()(mirat::AppUpdates::Source s) const noexcept {
    return std::hash<std::string_view>{}(mirat::AppUpdates::rawValue(s));
}

std::size_t std::hash<mirat::AppUpdates::Update>::operator()(const mirat::AppUpdates::Update& u) const noexcept {
    std::hash<std::string> h;
    std::size_t seed = 0;
    for (const auto* s : {&u.name, &u.path, &u.installed, &u.available}) combine(seed, h(*s));
    combine(seed, std::hash<mirat::AppUpdates::Source>{}(u.source));
    // The added 1 keeps a present link whose hash is 0 (fed in as 1) apart from an absent one (fed
    // in as 0).
    combine(seed, u.link ? h(*u.link) + 1 : 0);
    combine(seed, u.release ? std::hash<mirat::SelfUpdate::Release>{}(*u.release) + 1 : 0);
    return seed;
}
