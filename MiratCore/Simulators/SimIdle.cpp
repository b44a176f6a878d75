// Shutting down AI simulators nobody used for 15 minutes: the pick under the keeper's lock, and the
// shutdowns on the keeper's worker after a last look at a fresh ledger.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Simulators/JobProbe.hpp"
#include "MiratCore/Simulators/Bounded.hpp"
#include "MiratCore/Simulators/SimLedger.hpp"
#include "MiratCore/Simulators/SimText.hpp"
#include "MiratCore/Simulators/SimulatorUse.hpp"
#include "Support/Tools.hpp"

namespace mirat {

namespace {

// Least time between two picks of the same device, counted from the pick and not from the end of
// the shutdown.
constexpr double kRetrySeconds = 600;
constexpr double kShutdownLimit = 15;
constexpr double kListingLimit = 10;

// Changes ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The length check together with the comparison means the UUID has to be the whole text, not just
// a part of it; lower-case input passes.
bool isUDID(const std::string& text) {
    if (text.size() != 36) return false;
    auto found = SimulatorUse::uuids(text);
    return !found.empty() && found.front() == upper(text);
}

bool isLaunchdSimLine(std::string_view line) {
    return line.substr(0, 11) == "launchd_sim" || line.find("/launchd_sim ") != std::string_view::npos;
}

}  // namespace

std::vector<SimLedger::Device> SimLedger::idleDevices(Date now) const {
    auto list = aiDevicesOutsideJobs();
    // A device named exactly idleSeconds ago counts as idle; a lastNamed in the future gives a
    // negative age and keeps the device out.
    std::erase_if(list, [&](const Device& d) { return now - d.lastNamed < idleSeconds; });
    return list;
}

// Compares the picked candidate with a newer ledger. Any change of lastNamed means the device was
// named since the pick, so it is left running.
bool SimLedger::isStillIdle(const Device& candidate, Date now) const {
    auto it = devices.find(candidate.udid);
    if (it == devices.end()) return false;
    const Device& fresh = it->second;
    if (!fresh.ai || fresh.inJob || fresh.lastNamed != candidate.lastNamed) return false;
    const std::string udid = upper(candidate.udid);
    for (const auto& c : claims) {
        // Claims up to the candidate's last naming say nothing new. A later one without a key
        // could mean any device, so it vetoes the shutdown whatever its age; one with a key counts
        // only while recent and when it matches the UDID, in any letter case, or the exact device
        // name.
        if (c.at <= candidate.lastNamed) continue;
        if (c.key.empty()) return false;
        if (now - c.at <= idleSeconds && (upper(c.key) == udid || c.key == fresh.name)) return false;
    }
    return true;
}

void SimLedger::shutDownEach(const std::vector<Device>& candidates, Date now,
                             const std::function<std::optional<SimLedger>()>& reload,
                             const std::function<bool(const std::string&)>& shutDown) {
    for (const auto& candidate : candidates) {
        // The ledger is read again for each candidate, because earlier shutdowns in the loop take
        // time in which a job may have taken the next device. Without a ledger the device is
        // skipped, and only a successful shutdown is recorded as an action.
        auto fresh = reload();
        if (!fresh || !fresh->isStillIdle(candidate, now)) continue;
        if (!shutDown(candidate.udid)) continue;
        MiratStore::appendAction(
            MiratStore::Action{Date::now(), "mirat", "simulator_shutdown", 0, candidate.name, "unused for 15 min"});
    }
}

bool SimLedger::shutDown(const std::string& udid) {
    // simctl also accepts words such as "all" or "booted" in place of a UDID, and those would
    // reach far more than one device.
    if (!isUDID(udid)) return false;
    auto r = Bounded::run(support::tools::path("xcrun"), {"simctl", "shutdown", udid}, kShutdownLimit);
    return !r.timedOut && r.status == 0;
}

std::set<std::string> SimLedger::runningDevices(std::string_view listing) {
    std::set<std::string> out;
    simtext::forEachLine(listing, [&](std::string_view line) {
        if (!isLaunchdSimLine(line)) return;
        auto at = line.find("/Devices/");
        if (at == std::string_view::npos) return;
        // The first 36 characters (code points) after the folder, upper-cased.
        icu::UnicodeString rest = icu::UnicodeString::fromUTF8(
            icu::StringPiece(line.data() + at + 9, static_cast<int32_t>(line.size() - at - 9)));
        // Counts code points, so a surrogate pair is never split, and stops at the end of a
        // shorter text, which then fails the UUID comparison below.
        std::int32_t end = rest.moveIndex32(0, 36);
        std::string text;
        rest.tempSubString(0, end).toUpper(icu::Locale::getRoot()).toUTF8String(text);
        auto found = SimulatorUse::uuids(text);
        if (!found.empty() && found.front() == text) out.insert(text);
    });
    return out;
}

std::optional<std::set<std::string>> SimLedger::runningDevices() {
    auto bytes = runPS({"-axo", "comm=,args="}, kListingLimit);
    // ps always lists at least itself: an empty listing is a failed one, not a machine without devices.
    if (!bytes || bytes->empty()) return std::nullopt;
    return runningDevices(simtext::lossyUTF8(*bytes));
}

std::vector<std::string> SimLedger::aiDevicesAdded(const std::set<std::string>& earlier,
                                                   const std::set<std::string>& current,
                                                   const std::set<std::string>& named,
                                                   const std::optional<SimLedger>& ledger,
                                                   const std::set<std::string>& keep,
                                                   std::optional<std::int32_t> agent, Date now) {
    // An old ledger could credit devices to the wrong agent, so nothing is reported from it.
    if (!ledger || now - ledger->updated > freshSeconds) return {};
    // With neither names nor an agent there is nothing to tie a device to the caller; the
    // comparison below would otherwise run against an absent agent.
    if (named.empty() && !agent) return {};
    std::vector<std::string> out;
    for (const auto& udid : current) {
        if (earlier.count(udid) || keep.count(udid)) continue;
        auto it = ledger->devices.find(udid);
        if (it == ledger->devices.end() || !it->second.ai) continue;
        // Names take precedence: once any are given, a device of the same agent that is not among
        // them is left out.
        if (!named.empty() ? named.count(udid) > 0 : it->second.agent == agent) out.push_back(udid);
    }
    return out;  // a set's order is plain byte order
}

// Reads and writes tried, so the caller must hold the lock, as shutDownIdle does. A device picked
// at 1000 s is passed over at 1599 s and picked again at 1600 s if still idle.
std::vector<SimLedger::Device> SimKeeper::idleCandidates(const SimLedger& ledger, Date now) {
    std::vector<SimLedger::Device> kept;
    for (const auto& device : ledger.idleDevices(now)) {
        auto it = tried.find(device.udid);
        Date last = it != tried.end() ? it->second : Date::distantPast();
        if (now - last >= kRetrySeconds) kept.push_back(device);
    }
    // Marked at the pick, before the shutdown has run, so a pass made while the worker is still
    // busy does not queue the same device again.
    for (const auto& device : kept) tried[device.udid] = now;
    return kept;
}

void SimKeeper::shutDownIdle(const SimLedger& ledger, bool enabled, Date now, const std::optional<SimHealth>& health,
                             std::function<std::optional<SimLedger>()> reload,
                             std::function<bool(const std::string&)> shutDown) {
    if (!enabled) return;
    // With the service not responding, each shutdown would likely just run into its time limit.
    if (health && health->blocksSimulators(now)) return;
    std::vector<SimLedger::Device> candidates;
    std::shared_ptr<SerialQueue> worker;
    {
        std::lock_guard guard(lock);
        candidates = idleCandidates(ledger, now);
        if (candidates.empty()) return;
        if (!worker_) worker_ = std::make_shared<SerialQueue>("simulator shutdowns");
        // The copied pointer lets the job be queued after the lock is released and keeps the
        // worker alive meanwhile.
        worker = worker_;
    }
    // The job owns its captures and may run after this call returns, so whatever reload and
    // shutDown refer to must live until then. The time stays that of the pick; claims made later
    // give a negative age and still count as recent.
    worker->async([candidates = std::move(candidates), now, reload = std::move(reload), shutDown = std::move(shutDown)] {
        SimLedger::shutDownEach(candidates, now, reload, shutDown);
    });
}

void SimKeeper::waitForShutdowns() {
    std::shared_ptr<SerialQueue> worker;
    {
        std::lock_guard guard(lock);
        worker = worker_;
    }
    // An empty job on the serial queue finishes only after those queued before it. The lock is
    // already released, so other passes are not held up during the wait; with no worker yet there
    // is nothing to wait for.
    if (worker) worker->sync([] {});
}

}  // namespace mirat
