// One decision of the overload guard over one sample. Membership tests use sets and maps built once per
// step from the sample, so a step over every process of the machine stays far below the cost of reading
// the process table.
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "MiratCore/Advice/OverloadGuard.hpp"
#include "MiratCore/Advice/PauseCandidate.hpp"
#include "MiratCore/Processes/ProcessTable.hpp"
#include "MiratCore/Processes/GuestJobs.hpp"

namespace mirat {

namespace {

using Date = support::Date;

// Times are in seconds. The level must stay hot this long before slowing starts, and equally long
// before a running release is called off.
constexpr double kHotSeconds = 6;
constexpr double kCalmSeconds = 60;
constexpr double kLongestSlowing = 900;
// After a slowing was given up for its length, no new one starts on load for this long. A pause
// for memory danger can still start one.
constexpr double kHoldOff = 600;
constexpr double kReleaseEvery = 30;
constexpr double kDeadlySeconds = 15;
constexpr double kPauseEvery = 30;
constexpr double kSafeSeconds = 30;
constexpr double kCooldown = 600;
constexpr double kDeadlySwapOuts = 1000;
// Between this rate and the deadly one lies a middle zone: 500 swap-outs per second are neither
// safe nor, without critical pressure, deadly, and both timers stay cleared.
constexpr double kSafeSwapOuts = 200;

// Megabytes times 2^20 must fit 64 bits.
constexpr std::int64_t kMaxMegabytes = (std::int64_t{1} << 44) - 1;

std::int64_t belowLimit(std::int64_t megabytes) { return std::min(megabytes, kMaxMegabytes); }

// Two numbers overflow only when they have the same sign, so the sign of b alone tells which end
// of the range to return.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

std::optional<std::uint64_t> tableStartTime(std::int32_t pid) {
    auto reading = ProcessTable::readPid(pid);
    if (!reading) return std::nullopt;
    return reading->startTime;
}

}  // namespace

// Moves the record on by one sample and returns what is to change as lists of pids and events. The
// order of the sections matters: ended processes are settled before ceilings are overwritten, the
// switched-off case leaves before any load timer runs, and pausing comes before slowing because a
// pause can switch slowing on. Each way out renews the start times last.
OverloadGuard::Step OverloadGuard::step(LoadLevel level, const std::string& pressure,
                                        const std::vector<ProcessSample>& processes, bool enabled,
                                        std::int64_t ceilingArgument, double swapOutsPerSecond,
                                        std::int64_t guestCeilingArgument, bool simulators,
                                        const std::map<std::string, std::string>& deviceNames, const PidSet& turnPids,
                                        const std::optional<PidSet>& guestPids, Date now,
                                        const ReadyThreads& readyThreads, const StartTimes& startTimeOf) {
    Step step;
    // A negative ceiling means none, as 0 does; a huge one is cut where its bytes still fit.
    const std::int64_t ownerCeiling = std::clamp<std::int64_t>(ceilingArgument, 0, kMaxMegabytes);
    const std::int64_t guestCeiling = belowLimit(guestCeilingArgument);
    // Taken before the field is overwritten below: entries without a ceiling of their own are
    // judged by the one that held when they were recorded.
    const std::int64_t oldCeiling = ceilingMB;

    const SampleIndex index(processes);

    // Start times, each read at most once per step.
    std::unordered_map<std::int32_t, std::optional<std::uint64_t>> readStarts;
    auto currentStart = [&](std::int32_t pid) -> std::optional<std::uint64_t> {
        // The empty entry goes in before the reading, so a failed reading is remembered too and
        // not tried again in this step.
        auto [it, fresh] = readStarts.try_emplace(pid);
        if (fresh) it->second = startTimeOf ? startTimeOf(pid) : tableStartTime(pid);
        return it->second;
    };

    // Alive: in the sample, and, for a pid the record keeps, still the process it kept.
    std::unordered_set<std::int32_t> alive;
    alive.reserve(processes.size());
    for (const auto& p : processes) alive.insert(p.pid);
    std::unordered_set<std::int32_t> ended;
    // A pid can be given to a new process. With a kept start time of 100 and a current one of 200
    // the old process has ended, though its pid is in the sample. A start time that cannot be read
    // proves nothing, and the pid stays alive.
    if (startTimes)
        for (const auto& [pid, kept] : *startTimes)
            if (alive.count(pid))
                if (auto current = currentStart(pid); current && *current != kept) {
                    alive.erase(pid);
                    ended.insert(pid);
                }

    // Working sets.
    std::vector<const ProcessSample*> aiTasks;
    for (const auto& p : processes)
        if (p.category == ProcessCategory::aiTask) aiTasks.push_back(&p);
    // Collected before simulators join the AI tasks, so a process added only through a simulator
    // can be slowed or paused but gets no ceiling.
    std::vector<const ProcessSample*> limitCandidates;
    for (const ProcessSample* p : aiTasks)
        if (!isSuiteProcess(*p)) limitCandidates.push_back(p);
    // No value means the guests are looked up here; an empty set means there are none.
    const PidSet guests = guestPids ? *guestPids : GuestJobs::pids();
    PidSet turnAgents;
    // Both ranges must be sorted for this. Guest jobs drop out, so holding a turn does not protect
    // them from being slowed.
    std::set_difference(turnPids.begin(), turnPids.end(), guests.begin(), guests.end(),
                        std::inserter(turnAgents, turnAgents.end()));

    // Simulators of queue jobs holding their turn.
    const bool attributing = simulators && enabled;
    std::unordered_set<std::int32_t> turnSimPids;
    PidSet turnSimRoots;
    if (attributing && !turnAgents.empty()) {
        std::map<std::int32_t, std::vector<std::string>> newUDIDs;
        std::map<std::int32_t, std::vector<std::int32_t>> newDevices;
        for (std::int32_t agent : turnAgents) {
            const PidSet tree = processTreePids({agent}, index);
            std::vector<const ProcessSample*> treeSamples;
            for (const auto& p : processes)
                if (tree.count(p.pid)) treeSamples.push_back(&p);
            // Devices claimed for this agent in the last step are handed in again as known.
            std::set<std::string> known;
            if (turnUDIDs)
                if (auto it = turnUDIDs->find(agent); it != turnUDIDs->end()) known.insert(it->second.begin(), it->second.end());
            auto claims = attributeSimulators(index, treeSamples, known, deviceNames);
            if (claims.devices.empty()) continue;
            newUDIDs[agent] = {claims.devices.begin(), claims.devices.end()};
            auto& devices = newDevices[agent];
            for (const auto& [pid, name] : claims.names) {
                devices.push_back(pid);
                turnSimRoots.insert(pid);
            }
            for (const ProcessSample* s : claims.samples) turnSimPids.insert(s->pid);
        }
        // Both fields are replaced as a whole, so agents that lost their turn or claim no device
        // any more disappear from the record.
        turnUDIDs = newUDIDs.empty() ? std::nullopt : std::optional(std::move(newUDIDs));
        turnDevices = newDevices.empty() ? std::nullopt : std::optional(std::move(newDevices));
    } else {
        turnUDIDs.reset();
        turnDevices.reset();
        // Losing the turn alone keeps the devices of AI work; they are forgotten only when
        // attribution itself is off.
        if (!attributing) aiDevices.clear();
    }

    // Simulators of AI work join the AI tasks.
    std::map<std::int32_t, std::string> simNames;
    if (attributing) {
        auto claims = attributeSimulators(index, aiTasks, aiDevices, deviceNames);
        aiDevices = std::move(claims.devices);
        std::unordered_set<std::int32_t> taskPids;
        for (const ProcessSample* p : aiTasks) taskPids.insert(p->pid);
        for (const ProcessSample* s : claims.samples)
            if (taskPids.insert(s->pid).second) aiTasks.push_back(s);
        simNames = std::move(claims.names);
    }

    std::vector<const ProcessSample*> candidates;
    for (const ProcessSample* p : aiTasks)
        if (!isSuiteProcess(*p)) candidates.push_back(p);
    // Switching the guard off lifts only the owner's ceiling. A guest ceiling above 0 goes on
    // applying.
    const std::int64_t effective = enabled ? ownerCeiling : 0;
    const auto guestOf = guestRoots(guests, index);

    // Processes that ended under a ceiling.
    for (auto it = limited.begin(); it != limited.end();) {
        // Runs before new ceilings are handed out, so a reused pid loses the old process's entry
        // here and is then treated as a new process below.
        if (alive.count(it->first)) {
            ++it;
            continue;
        }
        const Limited& e = it->second;
        const std::int64_t mb = std::clamp<std::int64_t>(e.megabytes.value_or(oldCeiling), 0, kMaxMegabytes);
        const std::uint64_t ceilingBytes = static_cast<std::uint64_t>(mb) * 1048576u;
        std::optional<std::uint64_t> reported;
        // Only a confirmed ceiling can be reported as hit. Without word on the cause of death the
        // last memory reading decides: under 1000 MB, a process last seen at 950 MB is reported
        // and one at 800 MB is not.
        if (e.confirmed == true) {
            if (!e.ceilingKill) {
                if (static_cast<double>(e.bytes) >= 0.9 * static_cast<double>(ceilingBytes)) reported = e.bytes;
            } else if (*e.ceilingKill) {
                // The last sample may be older than the final growth, so a kill known to come from
                // the ceiling is reported with at least the ceiling's size.
                reported = std::max(e.bytes, ceilingBytes);
            }
        }
        if (reported)
            step.events.push_back(e.guest ? Event::guestCeilingHit(e.name, *reported, *e.guest)
                                          : Event::ceilingHit(e.name, *reported));
        it = limited.erase(it);
    }

    // Ceilings.
    for (const ProcessSample* p : limitCandidates) {
        std::optional<std::int32_t> g;
        if (auto it = guestOf.find(p->pid); it != guestOf.end()) g = it->second;
        // A guest takes its own ceiling when there is one and otherwise falls under the owner's,
        // which also decides the list it goes to.
        const bool ownGuestCeiling = g && guestCeiling > 0;
        const std::int64_t c = ownGuestCeiling ? guestCeiling : effective;
        auto& list = ownGuestCeiling ? step.guestLimit : step.limit;
        auto entry = limited.find(p->pid);
        if (entry != limited.end()) {
            const std::int64_t old = entry->second.megabytes.value_or(oldCeiling);
            if (c == 0) {
                step.unlimit.push_back(p->pid);
                limited.erase(entry);
            } else if (c == old) {
                // Same ceiling: name and memory are refreshed for a later report, what is known
                // about the ceiling stays, and the process is not listed again.
                entry->second = Limited{p->name, p->memoryBytes, entry->second.confirmed, entry->second.ceilingKill, c, g};
            } else {
                list.push_back(p->pid);
                // A confirmation belongs to the old value, so it is cleared when the ceiling
                // changes.
                entry->second = Limited{p->name, p->memoryBytes, std::nullopt, std::nullopt, c, g};
            }
        } else if (c != 0) {
            list.push_back(p->pid);
            limited.emplace(p->pid, Limited{p->name, p->memoryBytes, std::nullopt, std::nullopt, c, g});
        }
    }
    // A guest ceiling of 0 or less is no ceiling of its own, as the step reads it above.
    if (effective == 0 && guestCeiling <= 0) {
        // The loop above saw only current candidates. A process that is alive but no longer
        // counted as an AI task still has its entry, and its ceiling must be lifted too.
        std::unordered_set<std::int32_t> listed(step.unlimit.begin(), step.unlimit.end());
        for (const auto& [pid, entry] : limited)
            if (!listed.count(pid)) step.unlimit.push_back(pid);
        limited.clear();
    }
    std::sort(step.limit.begin(), step.limit.end());
    std::sort(step.unlimit.begin(), step.unlimit.end());
    std::sort(step.guestLimit.begin(), step.guestLimit.end());
    ceilingMB = effective;
    const std::int64_t gc = guestCeiling > 0 ? guestCeiling : effective;
    // The record keeps the ceiling that applies to guests, the owner's included, while the step
    // below carries the guests' own value as it was given.
    guestCeilingMB = gc > 0 ? std::optional(gc) : std::nullopt;
    step.ceilingMB = effective;
    step.guestCeilingMB = guestCeiling;

    // Forgetting ended processes.
    std::erase_if(demoted, [&](std::int32_t pid) { return !alive.count(pid); });
    for (auto& entry : paused) std::erase_if(entry.pids, [&](std::int32_t pid) { return !alive.count(pid); });
    // A tree whose last process ended leaves without a resume event, as nothing is left to
    // continue.
    std::erase_if(paused, [](const Paused& entry) { return entry.pids.empty(); });
    std::erase_if(cooldowns, [&](const auto& entry) { return !(entry.second > now); });

    // What the record keeps start times for: the pids it acts on, each as first seen.
    auto keepStartTimes = [&] {
        std::map<std::int32_t, std::uint64_t> kept;
        auto keep = [&](std::int32_t pid) {
            if (kept.count(pid)) return;
            // A time already kept wins without a new reading, so a failed reading cannot lose it.
            // A pid in ended belongs to a new process and must get a new time.
            if (startTimes && !ended.count(pid))
                if (auto it = startTimes->find(pid); it != startTimes->end()) {
                    kept.emplace(pid, it->second);
                    return;
                }
            if (auto t = currentStart(pid)) kept.emplace(pid, *t);
        };
        for (std::int32_t pid : demoted) keep(pid);
        for (const auto& entry : paused)
            for (std::int32_t pid : entry.pids) keep(pid);
        for (const auto& [pid, entry] : limited) keep(pid);
        startTimes = kept.empty() ? std::nullopt : std::optional(std::move(kept));
    };

    // Switched off: give everything back and forget all but the ceilings.
    if (!enabled) {
        step.restore.assign(demoted.begin(), demoted.end());
        for (const auto& entry : paused) step.resume.insert(step.resume.end(), entry.pids.begin(), entry.pids.end());
        if (slowing) step.events.push_back(Event::restored(static_cast<std::int64_t>(demoted.size())));
        for (const auto& entry : paused) step.events.push_back(Event::resumed(entry, false));
        // Timers, cooldowns and slowing state fall away with the default record. The lists and
        // events above had to be taken from the old one first, and the start times move over
        // because keepStartTimes still reads them.
        OverloadGuard fresh;
        fresh.limited = std::move(limited);
        fresh.ceilingMB = ceilingMB;
        fresh.guestCeilingMB = guestCeilingMB;
        fresh.aiDevices = std::move(aiDevices);
        fresh.startTimes = std::move(startTimes);
        *this = std::move(fresh);
        keepStartTimes();
        return step;
    }

    // Load timers.
    const bool hot = level >= LoadLevel::overloaded;
    // Only a change of state sets a timer. Later samples in the same state leave it, so now minus
    // the timer is the unbroken time in that state.
    if (hot) {
        if (!hotSince) hotSince = now;
        calmSince.reset();
    } else {
        hotSince.reset();
        if (!calmSince) calmSince = now;
    }
    if (demotedAt) std::erase_if(*demotedAt, [&](const auto& entry) { return !demoted.count(entry.first); });
    if (holdOffUntil && !(*holdOffUntil > now)) holdOffUntil.reset();

    if (!slowing && !holdOffUntil && hotSince && now - *hotSince >= kHotSeconds) {
        slowing = true;
        slowingSince = now;
    }
    // A release may end the slowing further down. Protected processes must still get their
    // priority back in that same step.
    const bool slowingAfterStart = slowing;

    // Slowed processes that still have work ready keep the level from counting as calm.
    if (level > LoadLevel::ok && slowing) {
        // Low load may only be the effect of the slowing itself. Two or more ready threads among
        // the slowed processes restart the calm time; a caller's count goes before the one in the
        // sample.
        std::int64_t ready = 0;
        for (std::int32_t pid : demoted) {
            std::int64_t n = 0;
            if (readyThreads) {
                n = readyThreads(pid);
            } else if (const ProcessSample* s = index.find(pid)) {
                n = s->readyThreads.value_or(0);
            }
            ready = saturatingAdd(ready, n);
        }
        if (ready >= 2) calmSince.reset();
    }

    // Start of a release.
    if (slowing && paused.empty() && !releasingSince) {
        if (slowingSince && now - *slowingSince >= kLongestSlowing) {
            releasingSince = now;
            lastRelease.reset();
            // The hold-off also shields this release from the check below, which would otherwise
            // call it off because the machine is still hot.
            holdOffUntil = now + kHoldOff;
        } else if (calmSince && now - *calmSince >= kCalmSeconds) {
            releasingSince = now;
            lastRelease.reset();
        }
    }
    // Hot again outside a hold-off: the release is called off.
    if (releasingSince && !holdOffUntil && hotSince && now - *hotSince >= kHotSeconds) {
        releasingSince.reset();
        releasedCount.reset();
    }

    std::unordered_set<std::int32_t> protectedPids;
    for (std::int32_t pid : processTreePids(turnAgents, index)) protectedPids.insert(pid);
    protectedPids.insert(turnSimPids.begin(), turnSimPids.end());

    // Children that slowed processes start during a release go back with their tree.
    if (releasingSince) {
        // Repeated until nothing changes, because a grandchild may stand before its parent in the
        // sample. A child takes its parent's date, so it does not make the tree look more recently
        // slowed.
        for (bool changed = true; changed;) {
            changed = false;
            for (const ProcessSample* p : candidates) {
                if (demoted.count(p->pid) || protectedPids.count(p->pid) || !demoted.count(p->ppid)) continue;
                demoted.insert(p->pid);
                if (demotedAt)
                    if (auto parent = demotedAt->find(p->ppid); parent != demotedAt->end())
                        (*demotedAt)[p->pid] = parent->second;
                changed = true;
            }
        }
    }

    // Release batches, one tree at a time.
    if (releasingSince && paused.empty() && now - lastRelease.value_or(Date::distantPast()) >= kReleaseEvery) {
        lastRelease = now;
        const PidSet batch = releaseGroup(aiTasks, demoted, demotedAt ? *demotedAt : std::map<std::int32_t, Date>{});
        if (!batch.empty()) {
            step.restore.assign(batch.begin(), batch.end());
            for (std::int32_t pid : batch) demoted.erase(pid);
            releasedCount = releasedCount.value_or(0) + static_cast<std::int64_t>(batch.size());
        }
        // Also reached with an empty batch, when the remaining slowed processes ended by
        // themselves. The event counts only those given back.
        if (demoted.empty()) {
            step.events.push_back(Event::restored(releasedCount.value_or(0)));
            slowing = false;
            slowingSince.reset();
            releasingSince.reset();
            lastRelease.reset();
            releasedCount.reset();
        }
    }

    // Memory danger.
    const bool deadly = pressure == "critical" || swapOutsPerSecond > kDeadlySwapOuts;
    if (deadly) {
        if (!deadlySince) deadlySince = now;
        safeSince.reset();
    } else {
        deadlySince.reset();
        if (swapOutsPerSecond < kSafeSwapOuts) {
            if (!safeSince) safeSince = now;
        } else {
            safeSince.reset();
        }
    }

    // Continuing stopped trees.
    const bool safe = safeSince && now - *safeSince >= kSafeSeconds;
    std::vector<Paused> stillPaused;
    for (auto& entry : paused) {
        const double age = now - entry.since;
        if (age < maxPauseSeconds && !safe) {
            stillPaused.push_back(std::move(entry));
            continue;
        }
        // Safety goes before time: a tree that reaches its longest pause just as memory is safe
        // continues without a cooldown.
        const bool byTime = age >= maxPauseSeconds && !safe;
        step.resume.insert(step.resume.end(), entry.pids.begin(), entry.pids.end());
        // Without this the same tree could be stopped again at once if the danger lasts. For the
        // cooldown the choice goes to another tree.
        if (byTime) cooldowns[entry.root] = now + kCooldown;
        // The entry is moved away here, so its pids and root must be read before.
        step.events.push_back(Event::resumed(std::move(entry), byTime));
    }
    paused = std::move(stillPaused);

    // Stopping the biggest tree.
    if (deadlySince && now - *deadlySince >= kDeadlySeconds && now - lastPause.value_or(Date::distantPast()) >= kPauseEvery) {
        PidSet exclude;
        for (const auto& entry : paused) exclude.insert(entry.root);
        for (const auto& [root, until] : cooldowns) exclude.insert(root);
        // Simulators of a queue job holding its turn are spared in the first search. Only when no
        // other tree is big enough does the second search allow them.
        PidSet withSimulators = exclude;
        withSimulators.insert(turnSimRoots.begin(), turnSimRoots.end());
        auto candidate = pauseCandidate(aiTasks, withSimulators);
        if (!candidate) candidate = pauseCandidate(aiTasks, exclude);
        if (candidate) {
            auto named = simNames.find(candidate->root);
            Paused entry(candidate->root, named != simNames.end() ? named->second : candidate->name, candidate->pids,
                         candidate->bytes, now);
            step.pause = entry.pids;
            step.events.push_back(Event::paused(entry));
            paused.push_back(std::move(entry));
            lastPause = now;
            // A pause brings slowing with it, even during a hold-off, and the last section then
            // slows the other candidates in this same step.
            if (!slowing) {
                slowing = true;
                slowingSince = now;
            }
        }
    }

    // Protected trees keep normal priority.
    std::vector<std::int32_t> back;
    // Pids are collected first and erased afterwards, since erasing inside the loop would
    // invalidate its iterator. They arrive in ascending order, which the binary search below
    // needs.
    for (std::int32_t pid : demoted)
        if (protectedPids.count(pid)) back.push_back(pid);
    for (std::int32_t pid : back) demoted.erase(pid);
    if (slowingAfterStart || slowing) {
        std::vector<std::int32_t> newBoost;
        for (std::int32_t pid : protectedPids)
            if (!(boosted && boosted->count(pid)) && !std::binary_search(back.begin(), back.end(), pid))
                newBoost.push_back(pid);
        if (!back.empty() || !newBoost.empty()) {
            // A set joins these with a release batch of the same step, so no pid is listed twice
            // and the list stays ascending.
            PidSet all(step.restore.begin(), step.restore.end());
            all.insert(back.begin(), back.end());
            all.insert(newBoost.begin(), newBoost.end());
            step.restore.assign(all.begin(), all.end());
        }
    }

    // Slowing.
    if (slowing) {
        boosted = protectedPids.empty() ? std::nullopt : std::optional(PidSet(protectedPids.begin(), protectedPids.end()));
        // Nothing new is slowed during a release, or a tree just given back would be slowed again
        // in the same step.
        if (!releasingSince) {
            PidSet fresh;
            for (const ProcessSample* p : candidates)
                if (!demoted.count(p->pid) && !protectedPids.count(p->pid)) fresh.insert(p->pid);
            // Reported only when nothing was slowed before, not for later additions. It goes to
            // the front so that it stands before a pause from the same step.
            if (demoted.empty() && !fresh.empty())
                step.events.insert(step.events.begin(), Event::slowed(static_cast<std::int64_t>(fresh.size())));
            step.demote.assign(fresh.begin(), fresh.end());
            if (!demotedAt) demotedAt.emplace();
            for (std::int32_t pid : fresh) {
                demoted.insert(pid);
                (*demotedAt)[pid] = now;
            }
        }
    } else {
        // Forgotten with the slowing, so that the next one restores protected processes afresh.
        boosted.reset();
    }

    // Must come after the last change to the slowed, paused and limited pids, or new ones would
    // have no start time to be checked by in the next step.
    keepStartTimes();
    return step;
}

}  // namespace mirat
