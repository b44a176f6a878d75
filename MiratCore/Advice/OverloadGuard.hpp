#pragma once
// The overload guard: it slows AI work while the load stays high, stops the biggest AI process tree
// while memory is in danger, keeps AI work under the owner's memory ceiling (and guest jobs under theirs),
// and gives everything back step by step once the machine has calmed down.
//
// The guard never acts by itself. Its host, once per sample: loads the record (`load`; nothing means a
// fresh record), calls `step` with the sample, carries the returned `Step` out with `apply` (priorities
// and signals) and sets or lifts the memory limits it lists, then `save`s the record. The record is a
// plain value: `step` reads no clock and touches nothing but the record it is called on.
//
// guard.json is read by other programs of the suite (the job queue reads `paused` and `turnDevices`), so
// it keeps its own plain coding: dates as seconds since 2001, maps keyed by a pid as flat arrays
// alternating pid and value. The record also keeps the start time of every pid it slows, stops or limits
// ("startTimes"), so that a pid taken over by a new process is neither given back nor continued as if it
// were the old one; files without it read as before.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MiratCore/Advice/LoadLevel.hpp"
#include "MiratCore/Advice/ProcessTrees.hpp"
#include "MiratCore/Processes/ProcessSample.hpp"
#include "Support/Clock.hpp"
#include "Support/Date.hpp"

namespace platform {
class PreferenceDomain;
class Preferences;
}  // namespace platform

namespace mirat {

struct OverloadGuard {
    using Date = support::Date;

    // One stopped process tree.
    struct Paused {
        std::int32_t root = 0;
        std::string name;
        std::vector<std::int32_t> pids;  // ascending when created
        std::uint64_t bytes = 0;         // the tree's memory when it was stopped
        Date since;

        Paused() = default;
        Paused(std::int32_t root, std::string name, std::vector<std::int32_t> pids, std::uint64_t bytes, Date since)
            : root(root), name(std::move(name)), pids(std::move(pids)), bytes(bytes), since(since) {}
        bool operator==(const Paused&) const = default;
    };

    // One process under a memory ceiling.
    struct Limited {
        std::string name;
        std::uint64_t bytes = 0;
        std::optional<bool> confirmed{};    // whether the host could set the limit; absent until it reports
        std::optional<bool> ceilingKill{};  // whether its exit was a kill at its own limit
        std::optional<std::int64_t> megabytes{};  // the ceiling the entry was issued with
        std::optional<std::int32_t> guest{};      // root pid of its guest job; absent for the owner's work
        bool operator==(const Limited&) const = default;
    };

    // What a step did, for the host's messages and logs; never stored.
    struct Event {
        enum class Kind { slowed, restored, paused, resumed, ceilingHit, guestCeilingHit };
        Kind kind = Kind::slowed;
        std::int64_t count = 0;       // slowed, restored
        std::optional<Paused> tree;   // paused, resumed
        bool byTime = false;          // resumed: after the longest stop rather than because memory recovered
        std::string name;             // ceilingHit, guestCeilingHit
        std::uint64_t bytes = 0;      // ceilingHit, guestCeilingHit
        std::int32_t guest = 0;       // guestCeilingHit

        static Event slowed(std::int64_t count);
        static Event restored(std::int64_t count);
        static Event paused(Paused tree);
        static Event resumed(Paused tree, bool byTime);
        static Event ceilingHit(std::string name, std::uint64_t bytes);
        static Event guestCeilingHit(std::string name, std::uint64_t bytes, std::int32_t guest);
        bool operator==(const Event&) const = default;
    };

    // The outcome of one step: what to do to which pids, and what happened.
    struct Step {
        std::vector<std::int32_t> demote;   // to background priority
        std::vector<std::int32_t> restore;  // to normal priority
        std::vector<std::int32_t> pause;    // SIGSTOP
        std::vector<std::int32_t> resume;   // SIGCONT
        std::vector<Event> events;
        std::vector<std::int32_t> limit;    // under ceilingMB
        std::vector<std::int32_t> unlimit;  // limit lifted
        std::int64_t ceilingMB = 0;
        std::vector<std::int32_t> guestLimit;  // under guestCeilingMB
        std::int64_t guestCeilingMB = 0;

        // No priority or signal to carry out.
        bool isQuiet() const { return demote.empty() && restore.empty() && pause.empty() && resume.empty(); }
        bool hasLimitWork() const { return !limit.empty() || !unlimit.empty() || !guestLimit.empty(); }
        bool operator==(const Step&) const = default;
    };

    // ---- the state ----
    bool slowing = false;
    std::optional<Date> slowingSince;
    std::optional<Date> releasingSince;
    std::optional<Date> lastRelease;
    std::optional<std::int64_t> releasedCount;
    std::optional<std::map<std::int32_t, Date>> demotedAt;
    std::optional<Date> holdOffUntil;
    std::set<std::int32_t> demoted;
    std::vector<Paused> paused;
    std::optional<Date> hotSince;
    std::optional<Date> calmSince;
    std::optional<Date> deadlySince;
    std::optional<Date> safeSince;
    std::optional<Date> lastPause;
    std::map<std::int32_t, Date> cooldowns;
    std::optional<std::set<std::int32_t>> boosted;
    std::int64_t ceilingMB = 0;
    std::optional<std::int64_t> guestCeilingMB;
    std::map<std::int32_t, Limited> limited;
    std::set<std::string> aiDevices;
    std::optional<std::map<std::int32_t, std::vector<std::string>>> turnUDIDs;
    std::optional<std::map<std::int32_t, std::vector<std::int32_t>>> turnDevices;
    // Start time of each pid in `demoted`, `paused` or `limited`, as the start-time function gave it.
    std::optional<std::map<std::int32_t, std::uint64_t>> startTimes;

    bool operator==(const OverloadGuard&) const = default;

    // Slowing, stopping, limiting or tracking simulators of queue jobs; only then is the record kept.
    bool isActive() const;
    bool isIntervening() const { return slowing || !paused.empty(); }

    // ---- guard.json ----
    // The record from guard.json of the store folder; nothing when it is missing, unreadable, or does not
    // decode (a required key missing, any value of the wrong type).
    static std::optional<OverloadGuard> load();
    // Writes guard.json atomically when active, else removes it; failures are ignored.
    void save() const;
    // The coding of guard.json. decode gives nothing for text that is not a whole record; encode gives
    // nothing when a date is not a finite number.
    static std::optional<OverloadGuard> decode(std::string_view text);
    std::optional<std::string> encode() const;

    // ---- settings ----
    static constexpr const char* settingsDomain = "com.ombel.VelkoMirat";
    static constexpr std::int64_t defaultCeilingMB = 12288;
    static constexpr double maxPauseSeconds = 600.0;
    // "overloadGuardCeilingMB" when it holds a whole number, else 12288.
    static std::int64_t ceilingSetting(platform::PreferenceDomain& defaults);
    // The same from the host's domain; 12288 when it cannot be opened.
    static std::int64_t ceilingSetting(platform::Preferences& preferences);
    // 0 (off), 4096, 6144, 8192, 12288, with a positive `current` off the menu added in order.
    static std::vector<std::int64_t> ceilingChoices(std::int64_t current);

    // ---- the step ----
    using ReadyThreads = std::function<std::int64_t(std::int32_t)>;
    // The start time of a running pid as the process table reads it; nothing when unknown.
    using StartTimes = std::function<std::optional<std::uint64_t>(std::int32_t)>;

    // One decision over the sample. `guestPids` absent: the live guest jobs of the job queue.
    // `readyThreads` absent: the samples' own counts. `startTimes` absent: the process table's short
    // reading of the pid (a host that has read the table passes a lookup in it).
    Step step(LoadLevel level, const std::string& pressure, const std::vector<ProcessSample>& processes, bool enabled,
              std::int64_t ceilingMB, double swapOutsPerSecond, std::int64_t guestCeilingMB, bool simulators,
              const std::map<std::string, std::string>& deviceNames, const PidSet& turnPids,
              const std::optional<PidSet>& guestPids, Date now, const ReadyThreads& readyThreads = {},
              const StartTimes& startTimes = {});

    // ---- carrying steps out ----
    // Background priority for `demote`, normal for `restore`, SIGSTOP to `pause`, SIGCONT to `resume`, in
    // that order; each pid only while its start time is the one in `startTimes` (a pid missing there is
    // taken as it runs now). Pids of 0 and below are skipped; results are ignored; limits are the host's.
    static void apply(const Step& step, const std::map<std::int32_t, std::uint64_t>& startTimes = {});
    // Gives back every slowed pid (ascending) and continues every stopped tree (in order), then removes
    // guard.json. Nothing at all without a record.
    static void releaseAll(const std::optional<OverloadGuard>& guard);
    // Continues the stopped tree of `root` on request: the step to apply, with a 600 s cooldown for the
    // root; an empty step when no tree of that root is stopped.
    Step resume(std::int32_t root, Date now);
    // The host's report whether setting the limit of `pid` succeeded.
    void confirmLimit(std::int32_t pid, bool confirmed);
    // The host's report of the exit-detail word of a limited process that ended.
    void recordExit(std::int32_t pid, std::uint32_t exitDetail);
    // A memory kill of the process for its own limit, not for a shortage of the whole system.
    static bool isCeilingKill(std::uint32_t exitDetail) { return (exitDetail & 0xC0020000u) == 0x00020000u; }

    // ---- what others see of the guard ----
    // Appends one line for a memory-limit attempt to ceiling.log of the store folder, keeping the newest
    // 500. Control characters of `name` and `message` are written escaped, so an entry stays one line.
    static void logCeiling(std::int32_t pid, const std::string& name, std::int64_t megabytes, bool set,
                           const std::string& message, Date date);
    // One paragraph for AI agents on the measures in force; nothing when none is.
    std::optional<std::string> agentNote() const;
    // The ceiling of guest jobs while the monitor runs (status.json at most 60 s old by `clock`), else 0.
    static std::int64_t currentGuestCeilingMB();
    static std::int64_t currentGuestCeilingMB(const support::Clock& clock);
};

}  // namespace mirat
