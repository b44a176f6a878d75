// The processes of each application bundle summed into one group, and the bundle's identifier (of a
// desktop application, its application id).
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "MiratCore/Foundation/InfoPlist.hpp"
#include "MiratCore/Processes/Classifier.hpp"
#include "MiratCore/Processes/DesktopApps.hpp"
#include "MiratCore/Sampler/Sampler.hpp"

namespace mirat {

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Works in two passes. The first adds each accepted sample to the group of its bundle; the second
// rounds the CPU sum, looks up the identifier and drops private sums that are not complete.
// Rounding waits for the second pass so that the errors of many small processes do not add up.
std::vector<AppGroup> Sampler::appGroups(const std::vector<ProcessSample>& samples,
                                         const ProcessTable::Readings& readings,
                                         const std::set<std::int32_t>& measured,
                                         const std::unordered_map<std::int32_t, std::string>* bundles) {
    // Groups in the order their bundles first appear; that order breaks ties of the final sort.
    std::vector<AppGroup> groups;
    // Holds positions in `groups`, not pointers, because push_back may move the elements.
    std::unordered_map<std::string, std::size_t> index;
    // Has an entry only for bundles with at least one sample that carries realBytes.
    std::unordered_map<std::string, bool> complete;
    for (const auto& s : samples) {
        if (s.category != ProcessCategory::userApp && s.category != ProcessCategory::aiAgent) continue;
        auto reading = readings.find(s.pid);
        if (reading == readings.end()) continue;
        std::optional<std::string> bundle;
        if (bundles) {
            // When a table is given it is the only source: a pid it lacks is skipped, and
            // owningBundle is not tried for it.
            if (auto known = bundles->find(s.pid); known != bundles->end()) bundle = known->second;
        } else {
            bundle = Classifier::owningBundle(reading->second, readings);
        }
        if (!bundle) continue;
        // groups.size() is the position a new group is about to get; for a known bundle
        // try_emplace leaves the stored position alone.
        auto [slot, added] = index.try_emplace(*bundle, groups.size());
        if (added) {
            AppGroup g;
            g.name = s.appName.value_or(*bundle);
            g.bundlePath = *bundle;
            g.category = s.category;
            groups.push_back(std::move(g));
        }
        AppGroup& g = groups[slot->second];
        g.processCount += 1;
        g.cpuPercent += s.cpuPercent;
        g.memoryBytes += s.memoryBytes;
        if (s.realBytes) {
            g.realBytes = g.realBytes.value_or(0) + *s.realBytes;
            auto [flag, fresh] = complete.try_emplace(*bundle, true);
            // One pid outside `measured` turns the flag false for good, whatever the later samples
            // say.
            flag->second = flag->second && measured.count(s.pid) > 0;
            if (s.privateBytes) g.privateBytes = g.privateBytes.value_or(0) + *s.privateBytes;
        }
        // With neither rate known diskPerSec stays unset, which keeps "unknown" apart from a
        // measured 0.
        if (s.diskReadPerSec || s.diskWritePerSec)
            g.diskPerSec = s.diskReadPerSec.value_or(0) + s.diskWritePerSec.value_or(0) + g.diskPerSec.value_or(0);
        // The lowest pid started from Contents/MacOS wins and 0 means none found yet, so helpers
        // elsewhere in the bundle are never the main process.
        if (startsWith(s.path, *bundle + "/Contents/MacOS/") && (g.mainPid == 0 || g.mainPid > s.pid))
            g.mainPid = s.pid;
        // One agent process marks the whole group, in whatever order the samples come.
        if (s.category == ProcessCategory::aiAgent) g.category = ProcessCategory::aiAgent;
    }
    for (auto& g : groups) {
        g.cpuPercent = roundOneDecimal(g.cpuPercent);
        g.bundleID = bundleIdentifier(g.bundlePath);
        if (g.name == "claude") g.name = "Claude Code";
        auto flag = complete.find(g.bundlePath);
        // A sum that misses some processes would read as a small total, so no figure is given
        // instead.
        if (flag == complete.end() || !flag->second) g.privateBytes.reset();
    }
    // One percent of CPU weighs as much as 50,000,000 bytes.
    const auto weight = [](const AppGroup& g) { return static_cast<double>(g.memoryBytes) + g.cpuPercent * 50'000'000.0; };
    // A group with 1,000,000,000 bytes and 10 % CPU weighs 1,500,000,000 and comes before an idle
    // one with 1,400,000,000.
    std::stable_sort(groups.begin(), groups.end(),
                     [&](const AppGroup& a, const AppGroup& b) { return weight(a) > weight(b); });
    return groups;
}

std::optional<std::string> Sampler::bundleIdentifier(const std::string& applicationPath) {
    // Process-wide and never emptied; samplers on different threads share it, hence the lock.
    static std::mutex mutex;
    static std::unordered_map<std::string, std::optional<std::string>> cache;
    {
        // The lock is let go before the property list is read, so slow file access does not hold
        // up other threads.
        std::lock_guard lock(mutex);
        if (auto it = cache.find(applicationPath); it != cache.end()) return it->second;
    }
    std::optional<std::string> answer;
    if (DesktopApps::isEntryPath(applicationPath)) {
        answer = DesktopApps::identifier(applicationPath);
    } else {
        auto plist = InfoPlist::read(applicationPath + "/Contents/Info.plist");
        if (!plist) plist = InfoPlist::read(applicationPath + "/Info.plist");
        answer = plist ? plist->text("CFBundleIdentifier") : std::nullopt;
    }
    std::lock_guard lock(mutex);
    // Two threads may have read the same bundle meanwhile; the first stored answer stays and both
    // return it. A missing identifier is stored too, so it is not looked up again.
    return cache.try_emplace(applicationPath, std::move(answer)).first->second;
}

}  // namespace mirat
