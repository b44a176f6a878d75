/*
 * Keeps the registry of guest jobs as one JSON array in the store's folder. A change holds a
 * process-wide mutex and a file lock while it loads the entries, edits them and writes the whole
 * list back; plain reads take neither lock. Entries whose process has ended are filtered out when
 * live jobs are asked for, and most changes also drop them from the file. Decoding is all or
 * nothing, so a damaged file is never taken for a partial list.
 */
#include "MiratCore/Processes/GuestJobs.hpp"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "Support/Files.hpp"
#include "Support/Json.hpp"
#include "Support/SetAside.hpp"
#include "platform/LivePid.hpp"

namespace mirat::GuestJobs {

namespace {

constexpr const char* kFile = "guest-jobs.json";

support::ClockSlot& clock() {
    static support::ClockSlot slot;
    return slot;
}

std::vector<std::int32_t> pidList(const support::json::Json& j) {
    if (!j.is_array()) throw support::Error("paused: expected an array");
    std::vector<std::int32_t> out;
    // A single element that does not convert throws, which makes decode reject the whole text.
    for (const auto& e : j) out.push_back(support::json::strictGet<std::int32_t>(e));
    return out;
}

support::Date dateOf(const support::json::Json& j) {
    if (!j.is_number()) throw support::Error("expected a date number");
    return support::Date::fromSecondsSince1970(j.get<double>());
}

GuestJob jobFrom(const support::json::Json& e) {
    using support::json::optional;
    using support::json::required;
    if (!e.is_object()) throw support::Error("expected an object");
    GuestJob job;
    required(e, "pid", job.pid);
    required(e, "host", job.host);
    required(e, "label", job.label);
    job.started = dateOf(e.at("started"));
    optional(e, "repoKey", job.repoKey);
    auto present = [&](const char* key) {
        auto it = e.find(key);
        // A key that is absent and one that holds null are treated alike, so both leave the field
        // unset.
        return it != e.end() && !it->is_null() ? &*it : nullptr;
    };
    if (auto p = present("paused")) job.paused = pidList(*p);
    if (auto p = present("pausedSince")) job.pausedSince = dateOf(*p);
    optional(e, "pausedReason", job.pausedReason);
    return job;
}

std::mutex& registryLock() {
    static std::mutex m;
    return m;
}

// The registry lock of this process and the file lock shared with the suite's other programs, held
// for one read-modify-write.
class Change {
public:
    Change()
        : guard_(registryLock()),
          file_(MiratStore::path("guest-jobs.lock"), support::files::FileLock::Mode::exclusiveWaiting) {}

private:
    // Members are built in this order and destroyed in reverse: threads of this process queue on
    // the mutex first, and the file lock is released before it.
    std::lock_guard<std::mutex> guard_;
    support::files::FileLock file_;
};

// The stored entries for a change. A file that is there but does not decode is moved aside first, so
// the write that follows cannot destroy what it held.
std::vector<GuestJob> loadForChange() {
    const std::string file = MiratStore::path(kFile);
    auto bytes = support::files::readFile(file);
    if (!bytes) return {};
    if (auto jobs = decode(*bytes)) return *jobs;
    // The time in milliseconds goes into the new name, to keep files set aside at different
    // moments apart.
    const auto stamp = static_cast<long long>(clock().now().secondsSince1970 * 1000);
    support::files::setAside(file, file + "." + std::to_string(stamp) + ".unreadable");
    return {};
}

std::vector<GuestJob> liveOf(std::vector<GuestJob> jobs) {
    std::erase_if(jobs, [](const GuestJob& j) { return !platform::isLivePid(j.pid); });
    return jobs;
}

}  // namespace

std::string fileURL() { return MiratStore::path(kFile); }

void setClock(std::shared_ptr<const support::Clock> replacement) { clock().set(std::move(replacement)); }

// An empty array gives an empty list, while text that does not decode gives nothing. loadForChange
// relies on that difference to decide whether to move the file aside.
std::optional<std::vector<GuestJob>> decode(std::string_view text) {
    try {
        auto j = support::json::parse(text);
        if (!j.is_array()) return std::nullopt;
        std::vector<GuestJob> out;
        for (const auto& e : j) out.push_back(jobFrom(e));
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string encode(const std::vector<GuestJob>& jobs) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& job : jobs) {
        nlohmann::ordered_json e;
        e["pid"] = job.pid;
        e["host"] = job.host;
        e["label"] = job.label;
        e["started"] = job.started.secondsSince1970;
        // Unset fields are left out instead of being written as null.
        if (job.repoKey) e["repoKey"] = *job.repoKey;
        if (job.paused) e["paused"] = *job.paused;
        if (job.pausedSince) e["pausedSince"] = job.pausedSince->secondsSince1970;
        if (job.pausedReason) e["pausedReason"] = *job.pausedReason;
        list.push_back(std::move(e));
    }
    // Invalid UTF-8 in a label or reason is written as the replacement character; the default
    // handler would throw and the change would be lost.
    return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<GuestJob> load() {
    auto bytes = support::files::readFile(fileURL());
    if (!bytes) return {};
    // For a mere reader an undecodable file counts as empty and stays where it is. Only a change
    // moves it aside.
    return decode(*bytes).value_or(std::vector<GuestJob>{});
}

std::vector<GuestJob> all() { return load(); }

std::vector<GuestJob> live() { return liveOf(load()); }

// Takes no lock itself. The changing functions below call it while their Change is alive, so that
// no other writer comes between load and save.
void save(const std::vector<GuestJob>& jobs) {
    support::files::createDirectories(MiratStore::folder());
    // An empty registry is represented by no file at all, which load() reads back as an empty
    // list.
    if (jobs.empty()) {
        ::unlink(fileURL().c_str());
        return;
    }
    support::files::writeAtomicallyOrSay(fileURL(), encode(jobs));
}

std::set<std::int32_t> pids() {
    std::set<std::int32_t> out;
    for (const auto& job : live()) out.insert(job.pid);
    return out;
}

std::set<std::int32_t> pausedPids() {
    std::set<std::int32_t> out;
    // The pids paused for a job that has ended are not reported, even while its entry is still in
    // the file.
    for (const auto& job : live())
        if (job.paused) out.insert(job.paused->begin(), job.paused->end());
    return out;
}

void add(const GuestJob& job) {
    Change change;
    auto jobs = liveOf(loadForChange());
    // A pid has at most one entry after this: adding it again replaces the old entry, including
    // its paused state.
    std::erase_if(jobs, [&](const GuestJob& j) { return j.pid == job.pid; });
    jobs.push_back(job);
    save(jobs);
}

void setPaused(std::int32_t pid, const std::optional<std::vector<std::int32_t>>& pids,
               const std::optional<std::string>& reason, support::Date now) {
    Change change;
    auto jobs = liveOf(loadForChange());
    for (auto& job : jobs) {
        if (job.pid != pid) continue;
        // An empty list means the same as none: the job is no longer paused, and all three fields
        // are cleared together.
        if (pids && !pids->empty()) {
            job.paused = *pids;
            // The start of a pause survives later calls. Paused at 100 and again at 160, the job
            // keeps 100, while the pids and the reason are replaced.
            if (!job.pausedSince) job.pausedSince = now;
            job.pausedReason = reason;
        } else {
            job.paused.reset();
            job.pausedSince.reset();
            job.pausedReason.reset();
        }
    }
    save(jobs);
}

void remove(std::int32_t pid) {
    Change change;
    auto jobs = liveOf(loadForChange());
    std::erase_if(jobs, [&](const GuestJob& j) { return j.pid == pid; });
    save(jobs);
}

void remove(const std::set<std::int32_t>& pids) {
    Change change;
    auto jobs = loadForChange();
    // Works on the stored entries without the live filter, so exactly the given pids go.
    std::erase_if(jobs, [&](const GuestJob& j) { return pids.count(j.pid) > 0; });
    save(jobs);
}

std::set<std::int32_t> withDescendants(const std::set<std::int32_t>& pids,
                                       const std::map<std::int32_t, std::int32_t>& parents) {
    std::set<std::int32_t> result;
    if (pids.empty()) return result;
    std::map<std::int32_t, std::vector<std::int32_t>> children;
    // Turns the child-to-parent map around once, so the walk below need not search all processes
    // for each pid.
    for (const auto& [pid, parent] : parents) children[parent].push_back(pid);
    std::vector<std::int32_t> stack(pids.begin(), pids.end());
    while (!stack.empty()) {
        std::int32_t pid = stack.back();
        stack.pop_back();
        // A pid seen before is not expanded again, so overlapping trees cost nothing extra and a
        // cycle in the map ends. With parents 2→1, 3→2 and 4→9, starting from 1 gives 1, 2 and 3.
        if (!result.insert(pid).second) continue;
        if (auto it = children.find(pid); it != children.end())
            stack.insert(stack.end(), it->second.begin(), it->second.end());
    }
    return result;
}

}  // namespace mirat::GuestJobs
