// The simulator health probe: bounded simctl commands under "sim-probe.lock", their outcomes folded
// into "sim-health.json".
#include <charconv>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Simulators/JobProbe.hpp"
#include "MiratCore/Simulators/Bounded.hpp"
#include "MiratCore/Simulators/SimHealth.hpp"
#include "MiratCore/Simulators/SimService.hpp"
#include "MiratCore/Simulators/SimText.hpp"
#include "Support/Files.hpp"
#include "Support/Tools.hpp"

namespace mirat {

using support::Date;

namespace {

constexpr double kListingLimit = 10;

std::string trimmed(std::string_view text) {
    const char* space = " \t\n\r\v\f";
    auto first = text.find_first_not_of(space);
    // Text of nothing but white space ends here; substr would throw on npos.
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// Maps one bounded run to three outcomes: a timeout is no answer, exit status 0 is answered, and
// any other status is failed with a reason. Output is passed on for the last two.
SimHealth::CommandResult SimHealth::simctl(const std::vector<std::string>& arguments, double timeout) {
    std::vector<std::string> args{"simctl"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    auto r = Bounded::run(support::tools::path("xcrun"), args, timeout);
    if (r.timedOut) {
        CommandResult out{Outcome::noAnswer(), {}, std::nullopt};
        // The pid goes out only for a run reported as stuck. probe stores it, so a later round can
        // see that the process is still there and hold back a new command.
        if (r.stuck) out.pid = r.pid;
        return out;
    }
    if (r.status == 0) return {Outcome::answered(), std::move(r.output), std::nullopt};
    // The cut at 300 bytes may fall inside a UTF-8 sequence, so the conversion comes after it.
    std::string why = trimmed(simtext::lossyUTF8(std::string_view(r.errors).substr(0, 300)));
    if (why.empty()) why = "simctl exit " + std::to_string(r.status);
    return {Outcome::failed(std::move(why)), std::move(r.output), std::nullopt};
}

// Parsing is told not to throw, so broken JSON arrives as a discarded value. A wrong shape at any
// level empties the whole result rather than giving part of it, while a device without a text udid
// is merely skipped.
std::set<std::string> SimHealth::bootedDevices(std::string_view output) {
    std::set<std::string> out;
    nlohmann::json j = nlohmann::json::parse(output, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return {};
    auto devices = j.find("devices");
    if (devices == j.end() || !devices->is_object()) return {};
    for (const auto& [runtime, list] : devices->items()) {
        if (!list.is_array()) return {};
        for (const auto& device : list) {
            if (!device.is_object()) return {};
            auto udid = device.find("udid");
            if (udid != device.end() && udid->is_string()) out.insert(udid->get<std::string>());
        }
    }
    return out;
}

// A pid alone may have been reused, so the start time must match too; 0 stands for an unknown one.
// Start times are microseconds since 1970: 1,700,000,000,000,000 is second 1,700,000,000. Once
// probeLifetime has passed, even a living process no longer counts, which lets a new command be
// tried.
bool SimHealth::probeStillRunning(std::optional<std::int32_t> pid, std::optional<std::uint64_t> start, Date now) {
    if (!pid || !start || *start == 0) return false;
    std::uint64_t current = JobProbe::startTime(*pid);
    if (current == 0 || current != *start) return false;
    return now.secondsSince1970 - static_cast<double>(*start) / 1'000'000 < probeLifetime;
}

std::optional<std::int32_t> SimHealth::servicePID(std::string_view listing) {
    std::optional<std::int32_t> found;
    simtext::forEachLine(listing, [&](std::string_view line) {
        // The callback cannot end the walk, so the first match is kept by ignoring the lines after
        // it.
        if (found) return;
        std::string_view name(SimService::serviceName);
        // The length test comes first because the subtraction would wrap around on a shorter line.
        if (line.size() < name.size() || line.substr(line.size() - name.size()) != name) return;
        // from_chars accepts no leading blanks, so the padding before the pid has to go. The whole
        // first word must be a number: "512" is taken, "512x" is not.
        std::string text = trimmed(line);
        std::string first = text.substr(0, text.find(' '));
        std::int32_t pid = 0;
        auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), pid);
        if (ec == std::errc() && end == first.data() + first.size() && !first.empty()) found = pid;
    });
    return found;
}

std::optional<std::int32_t> SimHealth::servicePID() {
    auto bytes = runPS({"-xo", "pid=,comm="}, kListingLimit);
    if (!bytes) return std::nullopt;
    return servicePID(simtext::lossyUTF8(*bytes));
}

// Works in the order cached record, lock, record read again, listing, devices, save. With force it
// ignores a fresh record, waits for the lock and starts commands even if earlier ones still run.
SimHealth SimHealth::probe(const std::map<std::string, std::string>& devices, bool force,
                           const support::Clock& clock) {
    SimHealth first = load().value_or(SimHealth());

    Date now = clock.now();
    if (now - first.checked < freshness) {
        bool stale = false;
        for (const auto& [udid, name] : devices) {
            auto it = first.devices.find(udid);
            // A recent record is not enough by itself: each device asked about needs its own
            // recent entry, and one without an entry makes the record stale.
            if (first.devices.empty() || it == first.devices.end() || now - it->second.checked >= freshness) {
                stale = true;
                break;
            }
        }
        if (!stale && !force) return first;
    }

    support::files::createDirectories(MiratStore::folder());
    // Without force, a lock held elsewhere means a probe is already under way, so the record read
    // above is returned instead of waiting.
    support::files::FileLock lock(MiratStore::path("sim-probe.lock"),
                                  force ? support::files::FileLock::Mode::exclusiveWaiting
                                        : support::files::FileLock::Mode::exclusiveNonBlocking);
    if (!lock.locked()) return first;

    // Read again under the lock, since the previous holder may have saved newer results. The time
    // is taken again because waiting may have been long.
    SimHealth record = load().value_or(SimHealth());
    now = clock.now();
    // The last listing still hangs: that counts as one more missing answer, and no second process
    // is put beside it.
    if (!force && probeStillRunning(record.probePID, record.probeStart, now)) {
        record = record.applying(Outcome::noAnswer(), now);
        record.save();
        return record;
    }

    // Forgets the earlier process; the fields are set again below only if this run leaves a stuck
    // one.
    record.probePID.reset();
    record.probeStart.reset();
    auto list = simctl({"list", "-j", "devices", "booted"}, commandTimeout);
    record = record.applying(list.outcome, clock.now());
    if (list.pid) {
        record.probePID = list.pid;
        record.probeStart = JobProbe::startTime(*list.pid);
    }

    // Devices are asked and pruned only after an answered listing; otherwise nothing shows which
    // of them are booted.
    if (list.outcome.kind == Outcome::Kind::answered) {
        auto booted = bootedDevices(list.output);
        for (const auto& [udid, name] : devices) {
            if (!booted.count(udid)) continue;
            // Taken anew for each device, as every command before it may have used up its whole
            // timeout.
            now = clock.now();
            auto entry = record.devices.find(udid);
            if (!force && entry != record.devices.end() &&
                probeStillRunning(entry->second.probePID, entry->second.probeStart, now)) {
                record = record.applying(udid, name, Outcome::noAnswer(), now);
                continue;
            }
            // Only the outcome matters here; the printed value is not used.
            auto run = simctl({"getenv", udid, "HOME"}, commandTimeout);
            record = record.applying(udid, name, run.outcome, clock.now());
            // Looked up after the assignment to record, which would have invalidated an earlier
            // reference. Writing both fields also clears the traces of an older run.
            auto& device = record.devices[udid];
            device.probePID = run.pid;
            device.probeStart = run.pid ? std::optional<std::uint64_t>(JobProbe::startTime(*run.pid)) : std::nullopt;
            // One stuck command ends the round, so a hanging service does not collect one process
            // per device.
            if (run.pid) break;
        }
        // Drops entries of devices no longer booted. erase already returns the next position, so
        // only the other branch advances.
        for (auto it = record.devices.begin(); it != record.devices.end();) {
            if (booted.count(it->first)) {
                ++it;
            } else {
                it = record.devices.erase(it);
            }
        }
    }

    record.save();
    return record;
}

}  // namespace mirat
