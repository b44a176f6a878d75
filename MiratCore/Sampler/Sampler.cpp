/*
 * Takes one reading of the whole machine per call of sample() and turns it into a snapshot.
 * Process readings are classified into samples, the samples are ranked, measured and grouped, and
 * the advisor, sensors and health steps work on the results. Rates come from differences against
 * the system, process and sensor readings kept from the call before, so a first call has no CPU or
 * disk rates for processes. The steps depend on their order: several move data that earlier ones
 * still refer to.
 */
#include "MiratCore/Sampler/Sampler.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>
#include <unordered_map>
#include <utility>

#include "MiratCore/Advice/Advisor.hpp"
#include "MiratCore/Advice/Health.hpp"
#include "MiratCore/Advice/ZombieReport.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Advice/StatusFiles.hpp"
#include "MiratCore/Processes/Classifier.hpp"
#include "MiratCore/Processes/DesktopApps.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Processes/SystemMetrics.hpp"
#include "MiratCore/Processes/GuestJobs.hpp"
#include "MiratCore/Queue/JobQueue.hpp"
#include "MiratCore/Queue/QueueGuardSettings.hpp"
#include "MiratCore/Sensors/Network.hpp"
#include "MiratCore/Sensors/Sensors.hpp"
#include "platform/Preferences.hpp"

namespace mirat {

namespace {

// The default clock of the private-memory budget. Its zero point is arbitrary, so only differences
// between two calls mean anything.
std::uint64_t steadyNanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The file name of a bundle without its extension: ".../Safari.app" gives "Safari". A desktop
// application goes by its entry's name, as the desktop's menus show it.
std::string bundleName(const std::string& bundlePath) {
    if (DesktopApps::isEntryPath(bundlePath))
        if (auto name = DesktopApps::name(bundlePath)) return *name;
    // Trailing slashes go first; otherwise "/Applications/Safari.app/" would leave an empty name
    // after the cut at the last slash.
    std::string name = bundlePath;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    // Only the last extension is cut, "Foo.tar.app" giving "Foo.tar", and a name whose only dot
    // comes first stays whole.
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

// Reads the pid in front of the first colon: "812:1700" gives 812, and so does "812" alone. The
// whole part must be a number that fits, so "12a:5" and ":5" give nothing.
std::optional<std::int32_t> pidOfKey(const std::string& key) {
    const auto colon = key.find(':');
    const std::string_view part(key.data(), colon == std::string::npos ? key.size() : colon);
    std::int32_t pid = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), pid);
    if (error != std::errc() || end != part.data() + part.size() || part.empty()) return std::nullopt;
    return pid;
}

}  // namespace

// The preferences are kept as a plain pointer and used on every sample, so they must outlive the
// sampler's last call.
Sampler::Sampler(MiratConfig configuration, double budget, platform::Preferences* preferences)
    : config(std::move(configuration)), privateBudget(budget), preferences_(preferences), clock_(steadyNanos) {}

std::string Sampler::processKey(std::int32_t pid, const ProcessTable::Readings& readings) {
    auto it = readings.find(pid);
    return mirat::processKey(pid, it == readings.end() ? 0 : it->second.startTime);
}

// One decimal by scaling: 12.34 becomes 123.4, then 123, then 12.3.
double Sampler::roundOneDecimal(double value) { return std::round(value * 10) / 10; }

// 250,000,000 ns over 2 s is 2.5e8 / 2e7 = 12.5 %. A process busy on several cores can exceed 100.
double Sampler::cpuPercent(std::uint64_t nanos, double elapsed) {
    // Written as a negation so that NaN gives 0 as well as zero and negative times.
    if (!(elapsed > 0)) return 0;
    // nanos / (1e9 × elapsed) × 100 in one division, so that exact quarters (0.25 %) stay exact and
    // round up rather than falling just below the half.
    return roundOneDecimal(static_cast<double>(nanos) / (1e7 * elapsed));
}

std::int64_t Sampler::runningLocalJobs(const std::vector<QueueTicket>& tickets, support::Date now,
                                       const std::function<bool(std::int32_t)>& alive) {
    std::int64_t count = 0;
    // The queue's own live test drops dead tickets first; of the rest, waiting ones and those that
    // carry a runner are not counted.
    for (const auto& t : JobQueue::live(tickets, now, alive))
        if (t.state == QueueTicket::State::running && !t.runner) ++count;
    return count;
}

MiratSnapshot Sampler::sample() {
    // 1-2.
    const double now = ReadingSources::hostStatistics()->uptime();
    const SystemReading current = SystemReading::now();
    ProcessTable::Readings table = ProcessTable::read(2.0);
    // Right after our own table read, so the hung marks and the zombies belong to it.
    const auto hungMap = ProcessTable::hung();
    const auto zombieStates = ProcessTable::zombies();
    // 3-4.
    SystemMetrics metrics = SystemMetrics::read(lastSystem_ ? *lastSystem_ : current, current);
    // 0 marks the first call. Every later test of elapsed > 0 relies on it to skip rates, the
    // long-CPU watch and the slot smoothing, and it keeps the divisions below from dividing by
    // zero.
    const double elapsed = lastSystem_ ? now - lastTime_ : 0;
    // 5-6.
    using Lineage = std::map<std::string, std::int32_t>;
    const Lineage oldLineage = MiratStore::readJSON<Lineage>(MiratStore::path("lineage.json")).value_or(Lineage{});
    // Built afresh from the processes seen now, so entries of processes that have ended drop out
    // when it is saved.
    Lineage newLineage;
    // The classifier keeps the table; the sample reads it from there.
    Classifier classifier(config, std::move(table), static_cast<std::int32_t>(::getpid()), GuestJobs::pids());
    // Refers into the classifier, so it may be used only until the table is moved into
    // lastReadings_ further down.
    const ProcessTable::Readings& readings = classifier.readings;

    // 7.
    std::vector<ProcessSample> samples;
    samples.reserve(readings.size());
    std::vector<std::pair<std::string, ProcessSample>> longCPUInput;
    std::unordered_map<std::int32_t, std::string> bundles;
    for (const auto& [pid, r] : readings) {
        const std::string key = r.key();
        std::optional<std::int32_t> remembered;
        // The agent remembered from an earlier sample is offered to the classifier together with
        // the current reading.
        if (auto it = oldLineage.find(key); it != oldLineage.end()) remembered = it->second;
        const auto result = classifier.classify(r, remembered);
        if (result.category == ProcessCategory::aiTask && result.agentPid) newLineage[key] = *result.agentPid;

        const ProcessReading* previous = nullptr;
        if (elapsed > 0) {
            auto it = lastReadings_.find(pid);
            // The same pid with another start time is a different process that reuses the number;
            // comparing the two would give false rates.
            if (it != lastReadings_.end() && it->second.startTime == r.startTime) previous = &it->second;
        }
        ProcessSample s;
        s.pid = r.pid;
        s.ppid = r.ppid;
        s.name = r.name;
        s.path = r.path;
        s.arguments = r.arguments;
        // A missing or shrunken counter leaves the percentage at its default, as the unsigned
        // difference would otherwise wrap to a huge value.
        if (previous && previous->cpuNanos && r.cpuNanos && *r.cpuNanos >= *previous->cpuNanos)
            s.cpuPercent = cpuPercent(*r.cpuNanos - *previous->cpuNanos, elapsed);
        // An unknown footprint counts as 0 here, whereas realBytes below stays absent when
        // unknown, and privateMemory skips such samples.
        s.memoryBytes = r.footprintBytes.value_or(0);
        s.category = result.category;
        if (auto bundle = Classifier::owningBundle(r, readings)) {
            s.appName = bundleName(*bundle);
            // Moved only after the name has been taken from it. The map spares appGroups a second
            // search for the bundles.
            bundles.emplace(pid, std::move(*bundle));
        }
        s.realBytes = r.residentBytes;
        if (previous && previous->diskReadBytes && previous->diskWriteBytes && r.diskReadBytes && r.diskWriteBytes) {
            // A counter that went backwards (a reset) gives 0, not a huge unsigned difference.
            const auto rate = [elapsed](std::uint64_t before, std::uint64_t after) {
                return after < before ? 0.0 : static_cast<double>(after - before) / elapsed;
            };
            s.diskReadPerSec = rate(*previous->diskReadBytes, *r.diskReadBytes);
            s.diskWritePerSec = rate(*previous->diskWriteBytes, *r.diskWriteBytes);
        }
        s.agentPid = result.agentPid;
        s.orphaned = result.orphaned;
        s.readyThreads = r.readyThreads;
        // Only what the watch looks at: busy processes and those it follows.
        if (elapsed > 0 && (s.cpuPercent >= LongCPUWatch::busyPercent || longCPUWatch_.tracks.count(key)))
            longCPUInput.emplace_back(key, s);
        samples.push_back(std::move(s));
    }
    // 8.
    if (newLineage != oldLineage) MiratStore::saveLineage(newLineage);
    // 9. The table itself becomes the previous one at the end.
    lastSystem_ = current;
    lastTime_ = now;

    // 10-13.
    const auto byMemory = memoryRanking(samples);
    std::set<std::int32_t> hungPids;
    for (const auto& [key, name] : hungMap)
        if (auto pid = pidOfKey(key)) hungPids.insert(*pid);
    // Hung processes among the first ten are left out without replacement: with two of them hung,
    // eight are wanted.
    std::set<std::int32_t> wanted;
    for (std::size_t i = 0; i < byMemory.size() && i < alwaysMeasured; ++i)
        if (!hungPids.count(byMemory[i])) wanted.insert(byMemory[i]);
    const PrivateMemory measured = privateMemory(samples, readings, wanted, hungPids, now);
    for (auto& s : samples)
        if (auto it = measured.find(s.pid); it != measured.end()) s.privateBytes = it->second;

    // 14-17.
    std::set<std::int32_t> measuredPids;
    // Holds also the pids whose measurement failed, since those have an entry without bytes.
    for (const auto& [pid, bytes] : measured) measuredPids.insert(pid);
    // Must run before the next two lines, which move the samples and the readings away.
    lastApps_ = appGroups(samples, readings, measuredPids, &bundles);
    lastSamples_ = shareOrder(std::move(samples), metrics);
    lastReadings_ = std::move(classifier.readings);
    std::vector<ProcessSample> processes = snapshotProcesses(lastSamples_);
    std::vector<ProcessSample> aiTasks;
    for (const auto& s : lastSamples_)
        if (s.category == ProcessCategory::aiTask) aiTasks.push_back(s);

    // 18. The queue's own decoder and live test, so both agree on which tickets live.
    const support::Date date = ReadingSources::now();
    // Counted before the assessment, which takes the jobs already running into account.
    const std::int64_t runningJobs = runningLocalJobs(JobQueue::tickets(), date, JobQueue::isLivePid);
    // 19.
    std::vector<std::string> hungNames;
    // The map is ordered by key, so the names are sorted to give the advisor a stable alphabetical
    // list.
    hungNames.reserve(hungMap.size());
    for (const auto& [key, name] : hungMap) hungNames.push_back(name);
    std::sort(hungNames.begin(), hungNames.end());
    // 20. Opened anew each time: another program of the suite may have changed it.
    QueueGuardSettings settings;
    if (preferences_) {
        if (auto* domain = preferences_->domain(QueueGuardSettings::suite)) {
            domain->synchronize();
            settings = QueueGuardSettings(domain);
        }
    }
    // 21-22.
    Assessment assessment = Advisor::assess(metrics, lastApps_, aiTasks, hungNames, config.neverSuggest,
                                            settings.slotCeiling, runningJobs);
    // The first sample stays out of the smoother, because its metrics compare a system reading
    // with itself.
    if (elapsed > 0) assessment.admissionSlots = slots_.add(assessment.recommendedParallelJobs, now);
    // 23.
    SensorCounters counters;
    std::tie(counters.diskRead, counters.diskWrite) = Sensors::diskBytes();
    counters.time = ReadingSources::hostStatistics()->uptime();
    // The set must exist before the next line dereferences it to have it filled.
    counters.outsideLinks.emplace();
    counters.interfaces = Network::interfaceCounters(&*counters.outsideLinks);
    // Compares with the counters of the previous call, so these may be replaced only afterwards.
    SensorReport sensors = Sensors::report(lastCounters_, counters);
    lastCounters_ = std::move(counters);
    // 24-25.
    std::vector<LongCPUProcess> longCPU;
    if (elapsed > 0) longCPU = longCPUWatch_.update(longCPUInput, date);
    ZombieReport zombies = ZombieReport::of(zombieStates);
    // Reads metrics, sensors, zombies and long-CPU rows, so it has to come before they are moved
    // into the snapshot.
    Health health = Health::compute(metrics, static_cast<std::int64_t>(assessment.hungProcesses.size()), sensors,
                                    zombies, longCPU);
    // 26-27.
    if (aiTasks.size() > aiTaskLimit) aiTasks.resize(aiTaskLimit);
    MiratSnapshot snapshot;
    snapshot.metrics = std::move(metrics);
    snapshot.assessment = std::move(assessment);
    snapshot.processes = std::move(processes);
    snapshot.apps = snapshotApps(lastApps_);
    snapshot.aiTasks = std::move(aiTasks);
    snapshot.sensors = std::move(sensors);
    snapshot.health = std::move(health);
    snapshot.zombies = std::move(zombies);
    snapshot.longCPU = std::move(longCPU);
    return snapshot;
}

MiratSnapshot Sampler::snapshotOnce(const MiratConfig& config, double interval, platform::Preferences* preferences) {
    // With a budget of 0, privateMemory measures only the wanted processes. The first sample
    // serves as the baseline for the second one's rates.
    Sampler sampler(config, 0, preferences);
    (void)sampler.sample();
    // An interval of 0.02, a negative one or NaN fails the comparison and becomes 0.1 s, so the
    // rates always span a usable time.
    const double pause = interval > 0.1 ? interval : 0.1;  // NaN too
    std::this_thread::sleep_for(std::chrono::duration<double>(pause));
    return sampler.sample();
}

}  // namespace mirat
