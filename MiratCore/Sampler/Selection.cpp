// Which rows a snapshot keeps and in what order. Every sort is stable: equal keys keep their input order.
#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "MiratCore/Advice/Advisor.hpp"
#include "MiratCore/Sampler/Sampler.hpp"

namespace mirat {

namespace {

// The pids of the first `count` samples by `key`, largest first, among those `keep` accepts.
template <class Key, class Keep>
std::vector<std::int32_t> ranking(const std::vector<ProcessSample>& samples, std::size_t count, Key key, Keep keep) {
    // Sorting works on pairs of key and index, so no sample is copied or moved, and the index
    // leads back to the pid afterwards.
    std::vector<std::pair<double, std::size_t>> keyed;
    keyed.reserve(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (keep(samples[i])) keyed.emplace_back(key(samples[i]), i);
    // Comparing the keys alone makes ties count as equal, which lets the stable sort keep their
    // input order. Comparing whole pairs with > would put the later index first.
    const auto larger = [](const auto& a, const auto& b) { return a.first > b.first; };
    // With 3 accepted samples and a count of 5, n is 3, so the loop below stays within keyed.
    const std::size_t n = std::min(count, keyed.size());
    // A stable partial sort: a stable sort of everything is cheap enough at a few thousand rows.
    std::stable_sort(keyed.begin(), keyed.end(), larger);
    std::vector<std::int32_t> pids;
    pids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) pids.push_back(samples[keyed[i].second].pid);
    return pids;
}

// For rankings without a filter: samples whose key is 0 still count and can fill the last places.
const auto always = [](const ProcessSample&) { return true; };

}  // namespace

std::vector<ProcessSample> Sampler::shareOrder(const std::vector<ProcessSample>& samples,
                                               const SystemMetrics& metrics) {
    // The explicit copy is an rvalue and so selects the overload below, which moves elements out
    // of its argument; the caller's vector stays as it was.
    return shareOrder(std::vector<ProcessSample>(samples), metrics);
}

std::vector<ProcessSample> Sampler::shareOrder(std::vector<ProcessSample>&& samples, const SystemMetrics& metrics) {
    std::vector<std::pair<double, std::size_t>> keyed;
    keyed.reserve(samples.size());
    // All scores are computed here, before the first sample is moved away, since the last loop
    // leaves moved-from samples behind.
    for (std::size_t i = 0; i < samples.size(); ++i)
        keyed.emplace_back(Advisor::share(samples[i].cpuPercent, samples[i].memoryBytes, metrics), i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<ProcessSample> out;
    out.reserve(samples.size());
    // Each index occurs once in keyed, so no sample is moved from twice.
    for (const auto& [score, i] : keyed) out.push_back(std::move(samples[i]));
    return out;
}

std::vector<std::int32_t> Sampler::memoryRanking(const std::vector<ProcessSample>& samples) {
    return ranking(samples, memoryRankingSize,
                   [](const ProcessSample& s) { return static_cast<double>(s.memoryBytes); }, always);
}

std::vector<std::int32_t> Sampler::cpuRanking(const std::vector<ProcessSample>& samples) {
    return ranking(samples, cpuRankingSize, [](const ProcessSample& s) { return s.cpuPercent; }, always);
}

std::vector<std::int32_t> Sampler::diskRanking(const std::vector<ProcessSample>& samples) {
    // Processes without disk traffic are dropped instead of padding the list, which may therefore
    // be shorter than diskRankingSize or empty.
    return ranking(samples, diskRankingSize, [](const ProcessSample& s) { return s.diskPerSec(); },
                   [](const ProcessSample& s) { return s.diskPerSec() > 0; });
}

std::vector<ProcessSample> Sampler::snapshotProcesses(const std::vector<ProcessSample>& ordered) {
    // A set, because one process may lead several rankings. It only decides membership: the loop
    // below walks the input, so the result keeps the order of `ordered` and not that of a ranking.
    std::unordered_set<std::int32_t> chosen;
    for (const auto& list : {cpuRanking(ordered), memoryRanking(ordered), diskRanking(ordered)})
        chosen.insert(list.begin(), list.end());
    std::vector<ProcessSample> out;
    for (const auto& s : ordered)
        if (chosen.count(s.pid)) out.push_back(s);
    return out;
}

std::vector<AppGroup> Sampler::snapshotApps(const std::vector<AppGroup>& groups) {
    // Taken by position, without looking at a measure, so the order in which the caller passes the
    // groups decides which ones these are.
    constexpr std::size_t leading = 20;
    constexpr std::size_t perMeasure = 8;
    std::unordered_set<std::string> selected;
    for (std::size_t i = 0; i < groups.size() && i < leading; ++i) selected.insert(groups[i].bundlePath);
    using Measure = std::optional<double> (*)(const AppGroup&);
    const Measure measures[] = {
        [](const AppGroup& g) -> std::optional<double> { return g.cpuPercent; },
        [](const AppGroup& g) -> std::optional<double> { return static_cast<double>(g.memoryBytes); },
        [](const AppGroup& g) -> std::optional<double> {
            // A missing value stays distinct from 0 here, though the ranking below skips both.
            return g.realBytes ? std::optional<double>(static_cast<double>(*g.realBytes)) : std::nullopt;
        },
        [](const AppGroup& g) -> std::optional<double> {
            return g.privateBytes ? std::optional<double>(static_cast<double>(*g.privateBytes)) : std::nullopt;
        },
        [](const AppGroup& g) -> std::optional<double> { return g.diskPerSec; },
    };
    // Each measure ranks all groups, including those already selected, so its top 8 may add
    // nothing new. At most 20 + 5 * 8 = 60 different paths are selected.
    for (Measure measure : measures) {
        std::vector<std::pair<double, std::size_t>> keyed;
        for (std::size_t i = 0; i < groups.size(); ++i)
            if (auto v = measure(groups[i]); v && *v > 0) keyed.emplace_back(*v, i);
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (std::size_t i = 0; i < keyed.size() && i < perMeasure; ++i) selected.insert(groups[keyed[i].second].bundlePath);
    }
    std::vector<AppGroup> out;
    // Membership goes by bundlePath, so groups that share a selected path are all kept, in input
    // order.
    for (const auto& g : groups)
        if (selected.count(g.bundlePath)) out.push_back(g);
    return out;
}

}  // namespace mirat
