// Carrying the guard's steps out, and the host's reports back into the record.
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "MiratCore/Advice/OverloadGuard.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"

namespace mirat {

void OverloadGuard::apply(const Step& step, const std::map<std::int32_t, std::uint64_t>& startTimes) {
    auto control = ReadingSources::processControl();
    auto info = ReadingSources::processInfo();
    // The start time the pid must still have; for a pid the record kept none of (a file from before
    // start times were kept), the process that runs under it now.
    auto expected = [&](std::int32_t pid) -> std::optional<std::uint64_t> {
        if (auto it = startTimes.find(pid); it != startTimes.end()) return it->second;
        if (auto basics = info->basics(pid)) return basics->startTime;
        return std::nullopt;
    };
    auto each = [&](const std::vector<std::int32_t>& pids, auto&& act) {
        for (std::int32_t pid : pids) {
            // 0 and negative pids address process groups or every process.
            if (pid <= 0) continue;
            if (auto start = expected(pid)) act(pid, *start);
        }
    };
    each(step.demote, [&](std::int32_t pid, std::uint64_t start) {
        control->setPriority(pid, start, platform::Priority::background);
    });
    each(step.restore, [&](std::int32_t pid, std::uint64_t start) {
        control->setPriority(pid, start, platform::Priority::normal);
    });
    each(step.pause, [&](std::int32_t pid, std::uint64_t start) { control->signal(pid, start, SIGSTOP); });
    each(step.resume, [&](std::int32_t pid, std::uint64_t start) { control->signal(pid, start, SIGCONT); });
}

void OverloadGuard::releaseAll(const std::optional<OverloadGuard>& guard) {
    if (!guard) return;
    Step step;
    step.restore.assign(guard->demoted.begin(), guard->demoted.end());
    for (const auto& entry : guard->paused) step.resume.insert(step.resume.end(), entry.pids.begin(), entry.pids.end());
    apply(step, guard->startTimes.value_or(std::map<std::int32_t, std::uint64_t>{}));
    ::unlink(MiratStore::path("guard.json").c_str());
}

OverloadGuard::Step OverloadGuard::resume(std::int32_t root, Date now) {
    Step step;
    auto it = std::find_if(paused.begin(), paused.end(), [&](const Paused& entry) { return entry.root == root; });
    if (it == paused.end()) return step;
    Paused entry = std::move(*it);
    paused.erase(it);
    cooldowns[root] = now + maxPauseSeconds;
    step.resume = entry.pids;
    step.events.push_back(Event::resumed(std::move(entry), false));
    // The start times stay until the next step, so the caller can apply this step with them.
    return step;
}

void OverloadGuard::confirmLimit(std::int32_t pid, bool confirmed) {
    if (auto it = limited.find(pid); it != limited.end()) it->second.confirmed = confirmed;
}

void OverloadGuard::recordExit(std::int32_t pid, std::uint32_t exitDetail) {
    if (auto it = limited.find(pid); it != limited.end()) it->second.ceilingKill = isCeilingKill(exitDetail);
}

}  // namespace mirat
