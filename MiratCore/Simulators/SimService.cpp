/*
 * Builds a summary of who occupies the simulators from a process listing and the job queue, and
 * restarts the simulator service. The shorter users overload only runs ps and passes the text on;
 * the longer one classifies each line, adds the queue's jobs and puts devices and apps in a fixed
 * order. Text is compared in composed form when sorting. In restart the order of calls matters:
 * start times are read before the first signal, and the blank health record is saved before the
 * probe.
 */
#include "MiratCore/Simulators/SimService.hpp"

#include <unicode/normalizer2.h>

#include <algorithm>
#include <csignal>
#include <set>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Simulators/JobProbe.hpp"
#include "MiratCore/Simulators/SimText.hpp"
#include "MiratCore/Simulators/SimulatorUse.hpp"

namespace mirat::SimService {

namespace {

constexpr double kListingLimit = 10;

// The composed form's UTF-8 bytes: comparing them bytewise compares code points.
std::string composed(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // If ICU fails the raw bytes are used, so sorting still works. Normally "e" plus U+0301 (65 CC
    // 81) and the single "é" (C3 A9) both become C3 A9 and compare equal.
    if (U_FAILURE(status) || nfc == nullptr) return text;
    icu::UnicodeString out = nfc->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) return text;
    std::string bytes;
    out.toUTF8String(bytes);
    return bytes;
}

void sortPlain(std::vector<std::string>& texts) {
    std::stable_sort(texts.begin(), texts.end(),
                     [](const std::string& a, const std::string& b) { return composed(a) < composed(b); });
}

bool isLaunchdSimLine(std::string_view line) {
    // The comm column comes first, so a bare name starts the line, while a full path is recognised
    // by the slash before it and the space after it. On a line shorter than 11 bytes substr
    // returns what there is and does not throw.
    return line.substr(0, 11) == "launchd_sim" || line.find("/launchd_sim ") != std::string_view::npos;
}

}  // namespace

Users users(const std::optional<std::string>& listing, const std::vector<QueueTicket>& tickets,
            const std::map<std::string, std::string>& names) {
    std::vector<std::string> devices;
    std::set<std::string> apps;
    // Without a listing devices and apps stay empty, but the queue's jobs are still reported.
    if (listing) {
        std::string text = simtext::lossyUTF8(*listing);
        simtext::forEachLine(text, [&](std::string_view line) {
            if (isLaunchdSimLine(line)) {
                auto found = SimulatorUse::uuids(line);
                // The return leaves only the lambda, so a line without a UDID is skipped and the
                // next one is read.
                if (found.empty()) return;
                // uuids returns upper case, so `names` must be keyed by upper-case UDIDs for a
                // name to be found.
                auto it = names.find(found.front());
                devices.push_back(it != names.end() ? it->second : found.front());
            } else if (line.find("/Xcode.app/Contents/MacOS/Xcode") != std::string_view::npos) {
                apps.insert("Xcode");
            } else if (line.find("/Simulator.app/Contents/MacOS/Simulator") != std::string_view::npos) {
                apps.insert("Simulator");
            } else if (line.find("claude-ios-sim") != std::string_view::npos ||
                       line.find("FBSimulatorControl") != std::string_view::npos) {
                apps.insert("Claude");
            }
        });
    }
    std::vector<std::string> jobs;
    for (const auto& ticket : tickets) {
        if (ticket.state != QueueTicket::State::running || ticket.runner || !ticket.needsSimulator()) continue;
        std::string folder = ticket.folderName();
        jobs.push_back(folder.empty() ? ticket.label : folder + ": " + ticket.label);
    }
    sortPlain(devices);
    // unique drops only neighbours, so the sort has to come first. Two booted devices that share a
    // name become one entry.
    devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
    std::vector<std::string> appList(apps.begin(), apps.end());
    sortPlain(appList);
    return Users(std::move(devices), std::move(jobs), std::move(appList));
}

Users users(const std::vector<QueueTicket>& tickets, const std::map<std::string, std::string>& names) {
    return users(runPS({"-axo", "comm=,args="}, kListingLimit), tickets, names);
}

SimHealth restart(const std::string& actor, const support::Clock& clock) {
    if (auto pid = SimHealth::servicePID()) {
        // Read while the process is still there: after SIGTERM the pid may be gone, and
        // killUnchanged works from this earlier reading.
        auto starts = JobProbe::startTimes({*pid});
        JobProbe::sendSignal(*pid, SIGTERM);
        // Allows up to 50 waits of 0.1, about 5 seconds, and stops early once the process is gone.
        for (int poll = 0; poll < 50 && JobProbe::isLive(*pid); ++poll) JobProbe::sleep(0.1);
        JobProbe::killUnchanged(starts);
        MiratStore::appendAction(MiratStore::Action{clock.now(), actor, "simulators_restarted", *pid, serviceName,
                                                    "simulator service restarted"});
    }
    // Done even when no pid was found, so the reset does not depend on a process having been
    // stopped.
    SimHealth().save();
    SimHealth result = SimHealth::probe({}, true, clock);
    // A clear answer is returned at once. Any other, such as ok with misses above zero, gets one
    // more probe after a pause, and that second result is returned whatever it says.
    if (result.state == SimHealth::State::notResponding || (result.state == SimHealth::State::ok && result.misses <= 0))
        return result;
    JobProbe::sleep(30);
    return SimHealth::probe({}, true, clock);
}

}  // namespace mirat::SimService
