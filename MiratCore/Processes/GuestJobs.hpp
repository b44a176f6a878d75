#pragma once
// The guest jobs this Mac runs for another Mac of its owner: which pids are live guest jobs, those
// pids with all their descendants, and which of their processes their pacing holds stopped. The
// registry is guest-jobs.json in the store folder (dates as seconds since 1970). Changes are
// serialised within the process by a lock and between processes by an flock on "guest-jobs.lock", so
// two programs that register jobs at once both keep their entry. A file that exists but does not
// decode is moved aside ("guest-jobs.json.<milliseconds>.unreadable", with "-1", "-2"… after it when an
// earlier copy has that name) before a change writes, so its entries are never lost. Nothing here
// starts, stops or signals a process, and nothing throws.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Support/Clock.hpp"
#include "Support/Date.hpp"

namespace mirat {

struct GuestJob {
    std::int32_t pid = 0;
    std::string host;
    std::string label;
    support::Date started;
    std::optional<std::string> repoKey;
    std::optional<std::vector<std::int32_t>> paused;  // the job's processes stopped at the moment
    std::optional<support::Date> pausedSince;
    std::optional<std::string> pausedReason;

    GuestJob() = default;
    GuestJob(std::int32_t pid, std::string host, std::string label, support::Date started,
             std::optional<std::string> repoKey = std::nullopt)
        : pid(pid), host(std::move(host)), label(std::move(label)), started(started), repoKey(std::move(repoKey)) {}
    bool operator==(const GuestJob&) const = default;
};

}  // namespace mirat

namespace mirat::GuestJobs {

std::string fileURL();
// Every stored entry, dead ones included; empty for a missing or undecodable file.
std::vector<GuestJob> load();
std::vector<GuestJob> all();
// The entries whose process exists, in registry order.
std::vector<GuestJob> live();
// Writes the list (an empty one deletes the file). Failures are dropped.
void save(const std::vector<GuestJob>& jobs);
// The registry's coding, for readers of the file and its fuzzer. Nothing when the text is not a
// whole registry.
std::optional<std::vector<GuestJob>> decode(std::string_view text);
std::string encode(const std::vector<GuestJob>& jobs);

// Every pid listed as paused by a live entry.
std::set<std::int32_t> pausedPids();
// Replaces an entry of the same pid and places the job last.
void add(const GuestJob& job);
// A non-empty list starts or updates the pause (its first date is kept); nothing or an empty list
// ends it.
void setPaused(std::int32_t pid, const std::optional<std::vector<std::int32_t>>& pids,
               const std::optional<std::string>& reason, support::Date now);
void remove(std::int32_t pid);
// Drops the named entries only: dead entries that are not named stay.
void remove(const std::set<std::int32_t>& pids);

// Pids of the live entries of guest-jobs.json in the store folder: pid above 0 and a process that
// exists (a signal 0 succeeds or is refused for lack of permission) and has not ended: one that exited
// but is not reaped yet is dead. A missing or unreadable file, or one that does not decode, gives the
// empty set.
std::set<std::int32_t> pids();

// The given pids and every pid whose chain of parents in `parents` (pid -> parent pid) leads to one
// of them; the empty set when `pids` is empty. Loops in the map end.
std::set<std::int32_t> withDescendants(const std::set<std::int32_t>& pids,
                                       const std::map<std::int32_t, std::int32_t>& parents);

// The clock that dates a file set aside; nullptr restores the system clock.
void setClock(std::shared_ptr<const support::Clock> clock);

}  // namespace mirat::GuestJobs
