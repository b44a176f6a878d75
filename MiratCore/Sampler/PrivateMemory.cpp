// Private memory of the processes that matter most. Walking a process's memory regions is slow, so
// beyond the top processes by memory the reads are bounded by a time budget and spared by a cache.
#include <algorithm>

#include "MiratCore/Sampler/Sampler.hpp"

namespace mirat {

Sampler::PrivateMemory Sampler::privateMemory(const std::vector<ProcessSample>& samples,
                                              const ProcessTable::Readings& readings,
                                              const std::set<std::int32_t>& wanted,
                                              const std::set<std::int32_t>& hung, double now) {
    struct Candidate {
        const ProcessSample* sample;
        std::string key;
    };
    // 1.
    std::vector<Candidate> candidates;
    for (const auto& s : samples) {
        if (!s.realBytes || hung.count(s.pid)) continue;
        const bool other = privateBudget > 0 &&
                           (s.category == ProcessCategory::aiAgent || s.category == ProcessCategory::userApp);
        if (wanted.count(s.pid) || other) candidates.push_back({&s, processKey(s.pid, readings)});
    }
    // 2.
    std::map<std::string, PrivateEntry> cache;
    for (const auto& c : candidates)
        if (auto it = privateCache_.find(c.key); it != privateCache_.end()) cache.insert(*it);
    // 3. Not limited by the budget.
    for (const auto& c : candidates)
        if (wanted.count(c.sample->pid)) cache[c.key] = {ProcessTable::privateBytes(c.sample->pid), now};
    // 4-5. Unmeasured before stale, each largest resident first.
    std::vector<const Candidate*> unmeasured, stale;
    for (const auto& c : candidates) {
        if (wanted.count(c.sample->pid)) continue;
        auto it = cache.find(c.key);
        if (it == cache.end())
            unmeasured.push_back(&c);
        else if (now - it->second.at > privateCacheSeconds)
            stale.push_back(&c);
    }
    const auto largestFirst = [](const Candidate* a, const Candidate* b) {
        return *a->sample->realBytes > *b->sample->realBytes;
    };
    std::stable_sort(unmeasured.begin(), unmeasured.end(), largestFirst);
    std::stable_sort(stale.begin(), stale.end(), largestFirst);
    unmeasured.insert(unmeasured.end(), stale.begin(), stale.end());
    // 6. The budget is checked before each read; the read under way when it runs out is finished.
    const std::uint64_t start = clock_();
    for (const Candidate* c : unmeasured) {
        const std::uint64_t nowNanos = clock_();
        const double passed = nowNanos > start ? static_cast<double>(nowNanos - start) / 1e9 : 0;
        if (!(privateBudget > passed)) break;
        cache[c->key] = {ProcessTable::privateBytes(c->sample->pid), now};
    }
    // 7-8.
    privateCache_ = std::move(cache);
    PrivateMemory result;
    for (const auto& c : candidates)
        if (auto it = privateCache_.find(c.key); it != privateCache_.end()) result[c.sample->pid] = it->second.bytes;
    return result;
}

}  // namespace mirat
