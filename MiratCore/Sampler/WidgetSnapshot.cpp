/*
 * Condenses a full snapshot into the small record for the widget and moves that record to and from
 * widget.json. Building it is pure data shuffling in make, while save and load both find the file
 * through fileURL, which asks containerFolder for the folder. That folder comes from a replaceable
 * lookup, the one piece of shared state, guarded by a mutex. The JSON functions write and read the
 * same key names, so a key changed on one side must change on the other. The hashes at the end go
 * with the defaulted equality of the two nested types.
 */
#include "MiratCore/Sampler/WidgetSnapshot.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Advice/MiratSnapshot.hpp"
#include "Support/Files.hpp"
#include "Support/Paths.hpp"

namespace mirat {

namespace js = support::json;

namespace {
// Guards lookupOverride below, which is read and replaced through the static functions and may be
// used from several threads. An empty function means the default container.
std::mutex lookupMutex;
std::function<std::optional<std::string>()> lookupOverride;

std::optional<std::string> defaultContainer() {
    return support::paths::appGroupContainer(WidgetSnapshot::appGroup);
}
}  // namespace

// Takes the snapshot by value so that strings and the network connection can be moved out of it; a
// caller that wants to keep its own snapshot passes a copy.
WidgetSnapshot WidgetSnapshot::make(MiratSnapshot snapshot) {
    WidgetSnapshot w;
    const SystemMetrics& m = snapshot.metrics;
    w.date = m.timestamp;
    w.level = snapshot.assessment.level;
    // Without a health result the field stays empty, which keeps "unknown" apart from a score of
    // 0.
    if (snapshot.health) w.health = snapshot.health->score;
    w.cpu = m.cpu.usage;
    w.memoryUsed = m.memory.usedBytes;
    w.memoryTotal = m.memory.totalBytes;
    w.pressure = m.memory.pressure;
    w.swapBytes = m.memory.swapUsedBytes;
    if (snapshot.sensors) w.cpuCelsius = snapshot.sensors->cpuCelsius;
    w.jobs = snapshot.assessment.recommendedParallelJobs;

    // When the metrics have no root volume, the test below marks every disk as external.
    const auto root = m.rootVolume();
    for (const auto& v : m.volumes)
        w.disks.push_back(Disk{v.name, v.freeBytes, v.totalBytes, !root || v.path != root->path});
    // Puts the disks not marked external first and, being stable, leaves the rest as they came:
    // volumes A, root, B become root, A, B.
    std::stable_sort(w.disks.begin(), w.disks.end(),
                     [](const Disk& a, const Disk& b) { return !a.external && b.external; });

    // Nothing is sorted here: the first four apps in the snapshot's own order are taken, or fewer
    // if it has fewer.
    const std::size_t appCount = std::min<std::size_t>(4, snapshot.apps.size());
    for (std::size_t i = 0; i < appCount; ++i) {
        // The reference must not be const, or the moves below would turn into copies.
        auto& g = snapshot.apps[i];
        w.apps.push_back(App{std::move(g.name), std::move(g.bundlePath), g.cpuPercent, g.memoryBytes,
                             g.category == ProcessCategory::aiAgent});
    }

    // The check for an empty list matters because front() below needs at least one element.
    if (snapshot.sensors && snapshot.sensors->connections && !snapshot.sensors->connections->empty()) {
        auto& list = *snapshot.sensors->connections;
        // Falls back to the first connection when none is marked primary.
        auto primary = std::find_if(list.begin(), list.end(), [](const NetworkConnection& c) { return c.primary; });
        w.network = std::move(primary != list.end() ? *primary : list.front());
    }
    return w;
}

// Replaces the lookup for all later calls; one that has already taken its copy in containerFolder
// finishes with the old lookup.
void WidgetSnapshot::setContainerLookup(std::function<std::optional<std::string>()> lookup) {
    std::lock_guard lock(lookupMutex);
    lookupOverride = std::move(lookup);
}

std::optional<std::string> WidgetSnapshot::containerFolder() {
    // The lookup is copied under the lock but called after its release, so a slow lookup blocks
    // nobody and one that calls setContainerLookup itself does not deadlock.
    std::function<std::optional<std::string>()> lookup;
    {
        std::lock_guard lock(lookupMutex);
        lookup = lookupOverride;
    }
    // The default applies only when no lookup is set. A lookup that returns nothing is taken at
    // its word.
    return lookup ? lookup() : defaultContainer();
}

std::optional<std::string> WidgetSnapshot::fileURL() {
    auto folder = containerFolder();
    if (!folder) return std::nullopt;
    return support::files::join(*folder, "widget.json");
}

void WidgetSnapshot::save() const {
    auto file = fileURL();
    if (!file) return;
    auto bytes = MiratStore::encoder().encode(*this);
    // Encoding comes before the folder is touched, so a record that cannot be encoded creates no
    // directory and leaves an existing file alone.
    if (!bytes) return;
    support::files::createDirectories(support::files::parentPath(*file));
    support::files::writeAtomicallyOrSay(*file, *bytes);
}

std::optional<WidgetSnapshot> WidgetSnapshot::load() {
    auto file = fileURL();
    if (!file) return std::nullopt;
    return MiratStore::readJSON<WidgetSnapshot>(*file);
}

void to_json(nlohmann::json& j, const WidgetSnapshot::Disk& d) {
    j = nlohmann::json{{"name", d.name}, {"freeBytes", d.freeBytes}, {"totalBytes", d.totalBytes}, {"external", d.external}};
}

void from_json(const nlohmann::json& j, WidgetSnapshot::Disk& d) {
    if (!j.is_object()) throw support::Error("expected an object");
    js::required(j, "name", d.name);
    js::required(j, "freeBytes", d.freeBytes);
    js::required(j, "totalBytes", d.totalBytes);
    js::required(j, "external", d.external);
}

void to_json(nlohmann::json& j, const WidgetSnapshot::App& a) {
    j = nlohmann::json{{"name", a.name},
                       {"bundlePath", a.bundlePath},
                       {"cpuPercent", a.cpuPercent},
                       {"memoryBytes", a.memoryBytes},
                       {"ai", a.ai}};
}

void from_json(const nlohmann::json& j, WidgetSnapshot::App& a) {
    if (!j.is_object()) throw support::Error("expected an object");
    js::required(j, "name", a.name);
    js::required(j, "bundlePath", a.bundlePath);
    js::required(j, "cpuPercent", a.cpuPercent);
    js::required(j, "memoryBytes", a.memoryBytes);
    js::required(j, "ai", a.ai);
}

void to_json(nlohmann::json& j, const WidgetSnapshot& w) {
    // Starts from an empty object, so nothing the caller's value held before survives.
    j = nlohmann::json::object();
    j["date"] = w.date;
    j["level"] = w.level;
    js::putOptional(j, "health", w.health);
    j["cpu"] = w.cpu;
    j["memoryUsed"] = w.memoryUsed;
    j["memoryTotal"] = w.memoryTotal;
    j["pressure"] = w.pressure;
    j["swapBytes"] = w.swapBytes;
    js::putOptional(j, "cpuCelsius", w.cpuCelsius);
    j["jobs"] = w.jobs;
    j["disks"] = w.disks;
    j["apps"] = w.apps;
    js::putOptional(j, "network", w.network);
}

void from_json(const nlohmann::json& j, WidgetSnapshot& w) {
    // Fields are filled one after another, so an exception further down leaves w partly
    // overwritten.
    if (!j.is_object()) throw support::Error("expected an object");
    js::required(j, "date", w.date);
    js::required(j, "level", w.level);
    js::optional(j, "health", w.health);
    js::required(j, "cpu", w.cpu);
    js::required(j, "memoryUsed", w.memoryUsed);
    js::required(j, "memoryTotal", w.memoryTotal);
    js::required(j, "pressure", w.pressure);
    js::required(j, "swapBytes", w.swapBytes);
    js::optional(j, "cpuCelsius", w.cpuCelsius);
    js::required(j, "jobs", w.jobs);
    js::required(j, "disks", w.disks);
    js::required(j, "apps", w.apps);
    js::optional(j, "network", w.network);
}

}  // namespace mirat

namespace {
// The result depends on the order of the calls, so free 1 and total 2 generally hash differently
// from free 2 and total 1. Overflow wraps, as unsigned arithmetic does.
void combine(std::size_t& seed, std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }
// Equal doubles hash alike (0.0 and -0.0 included).
std::size_t hashDouble(double v) { return std::hash<double>()(v == 0 ? 0.0 : v); }
}  // namespace

// Covers the same four fields the defaulted equality compares. A field left out of that comparison
// must stay out of the hash, or equal disks could hash differently.
std::size_t std::hash<mirat::WidgetSnapshot::Disk>::operator()(const mirat::WidgetSnapshot::Disk& d) const noexcept {
    std::size_t seed = std::hash<std::string>()(d.name);
    combine(seed, std::hash<std::int64_t>()(d.freeBytes));
    combine(seed, std::hash<std::int64_t>()(d.totalBytes));
    combine(seed, std::hash<bool>()(d.external));
    return seed;
}

std::size_t std::hash<mirat::WidgetSnapshot::App>::operator()(const mirat::WidgetSnapshot::App& a) const noexcept {
    std::size_t seed = std::hash<std::string>()(a.name);
    combine(seed, std::hash<std::string>()(a.bundlePath));
    combine(seed, hashDouble(a.cpuPercent));
    combine(seed, std::hash<std::uint64_t>()(a.memoryBytes));
    combine(seed, std::hash<bool>()(a.ai));
    return seed;
}
