// The only writer of "simulators.json": the locked read-modify-write, the claims and the reconcile
// that rebuilds the devices from one process sample.
#include <algorithm>
#include <cmath>

#include "MiratCore/Advice/ProcessTrees.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Simulators/QueueCoders.hpp"
#include "MiratCore/Simulators/SimLedger.hpp"
#include "MiratCore/Simulators/SimulatorUse.hpp"
#include "Support/Files.hpp"
#include "Support/Paths.hpp"
#include "Support/SetAside.hpp"

namespace mirat {

using Json = nlohmann::json;

namespace {

constexpr double kOwnersKept = 600;
constexpr double kCatchUpAge = 60;
constexpr double kNamesAge = 60;
// Seconds after firstSeen during which a device can still be recognized as an agent's.
constexpr double kAiWindow = 20;
// Together these bound a boot claim around firstSeen: a claim made at 1000 fits a device first
// seen from 995 to 1090.
constexpr double kBootClaimBefore = 90;
constexpr double kBootClaimAfter = 5;
// The word boundaries keep "simctl bootstatus" and "xcodebuild build-for-testing" from matching,
// while "xcodebuild -scheme X test" does.
constexpr const char* kBootOrTest = R"(\bsimctl\s+boot\b|\bxcodebuild\b.*\btest(-without-building)?\b)";

// Changes ASCII letters only, which is enough for hexadecimal UDIDs and does not depend on the
// locale.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Writes the bytes to a new file beside the ledger, never over an earlier one; the name does not end
// in ".json" so nothing takes it for a record.
void keepAside(const std::string& bytes, Date now) {
    const auto seconds = static_cast<long long>(std::floor(now.secondsSince1970));
    support::files::keepAside(bytes, MiratStore::path("simulators.unreadable-" + std::to_string(seconds)));
}

// What can be saved of a file that does not decode whole: each claim and owner entry that decodes.
SimLedger salvage(const std::string& bytes) {
    // Devices are not saved and updated stays at distantPast. The next reconcile therefore takes
    // its catch-up step and, finding no old AI record, treats the devices booted then as the
    // user's.
    SimLedger ledger;
    Json j = Json::parse(bytes, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return ledger;
    if (auto claims = j.find("claims"); claims != j.end() && claims->is_array()) {
        for (const auto& c : *claims) {
            // Caught per element, so one bad claim costs only itself.
            try {
                SimLedger::Claim claim;
                from_json(c, claim);
                ledger.claims.push_back(std::move(claim));
            } catch (const std::exception&) {
            }
        }
    }
    if (auto owners = j.find("owners"); owners != j.end() && owners->is_object()) {
        std::map<std::string, Date> kept;
        for (auto o = owners->begin(); o != owners->end(); ++o)
            if (o.value().is_number() && std::isfinite(o.value().get<double>()))
                kept[o.key()] = Date::fromSecondsSince1970(o.value().get<double>());
        if (!kept.empty()) ledger.owners = std::move(kept);
    }
    return ledger;
}

}  // namespace

// Wraps the text in a made-up sample so that launchdSimUDID does the parsing here too.
std::optional<std::string> SimLedger::deviceFolderUDID(std::string_view commandLine) {
    ProcessSample sample;
    sample.name = "launchd_sim";
    sample.arguments = std::string(commandLine);
    return launchdSimUDID(sample);
}

// The body runs with the lock held and other writers wait for it, so slow work belongs before the
// call. A missing file gives the body a default ledger.
SimLedger SimLedger::modify(const std::function<void(SimLedger&)>& body) {
    support::files::createDirectories(MiratStore::folder());
    // An unopenable lock file leaves the change unlocked rather than lost.
    support::files::FileLock lock(MiratStore::path("simulators.lock"), support::files::FileLock::Mode::exclusiveWaiting);
    const std::string file = MiratStore::path(fileName);
    SimLedger ledger;
    if (auto bytes = support::files::readFile(file)) {
        try {
            ledger = JobQueue::decoder().decode<SimLedger>(*bytes);
        } catch (const std::exception&) {
            // The copy must be made before the write below, which replaces the damaged file whole.
            keepAside(*bytes, Date::now());
            ledger = salvage(*bytes);
        }
    }
    body(ledger);
    // If encoding yields nothing, the file stays as it was.
    if (auto bytes = JobQueue::encoder().encode(ledger)) support::files::writeAtomicallyOrSay(file, *bytes);
    return ledger;
}

// Each call also prunes and rewrites the file, even when it adds nothing, as with no keys and
// boots false. New claims go to the end, which keeps the newest last; reconcile relies on that
// when it takes back().
void SimLedger::claim(const std::vector<std::string>& keys, std::optional<std::int32_t> agent, bool boots, Date now) {
    modify([&](SimLedger& ledger) {
        std::erase_if(ledger.claims, [&](const Claim& c) { return now - c.at > idleSeconds; });
        std::vector<std::string> list = keys;
        if (list.empty() && boots) list.push_back("");
        for (const auto& key : list)
            ledger.claims.push_back(Claim{key, agent, now, boots ? std::nullopt : std::optional<bool>(false)});
    });
}

// Steps 1 to 9 read the devices, owners and updated of the previous reconcile, so these may be
// replaced only in step 10. The new state is gathered in local maps until then.
void SimLedger::reconcile(const std::vector<ProcessSample>& processes, const std::map<std::string, std::string>& names,
                          const std::vector<Job>& jobs, Date now) {
    // 1. Booted devices: UDID to the pid of its launchd_sim.
    std::map<std::string, std::int32_t> launchd;
    for (const auto& s : processes)
        if (s.name == "launchd_sim")
            if (auto udid = deviceFolderUDID(s.arguments)) launchd[upper(*udid)] = s.pid;

    // 2. Known names.
    std::map<std::string, std::string> known;
    for (const auto& [udid, name] : names) known[upper(udid)] = name;
    const std::set<std::string> unique = SimulatorUse::uniqueNames(known);

    // 3. Children by parent.
    std::map<std::int32_t, std::vector<const ProcessSample*>> children;
    for (const auto& s : processes) children[s.ppid].push_back(&s);

    // 4. The processes of jobs that run their commands themselves.
    PidSet jobProcesses;
    // Only jobs whose commands descend from the holder can be found through the process tree.
    // Turn-only jobs are matched by agent in step 9.
    for (const auto& job : jobs)
        if (!job.turnOnly) jobProcesses.merge(processTreePids({job.holder}, processes));

    // 5. Command lines that name booted devices.
    std::map<std::string, std::optional<std::int32_t>> cmdAgents;
    std::set<std::string> referenced, jobDevices;
    for (const auto& s : processes) {
        bool inJob = jobProcesses.count(s.pid) > 0;
        // Only AI tasks and job processes count as evidence; a command line of the user's own says
        // nothing about an agent.
        if (s.category != ProcessCategory::aiTask && !inJob) continue;
        if (s.arguments.empty() || s.name == "launchd_sim") continue;
        auto named = SimulatorUse::devices({s.arguments}, known);
        std::string upperArgs;
        // The upper-case copy and the pattern search are made at most once per sample, and only
        // when it names a booted device.
        bool bootsOrTests = false, tested = false;
        for (const auto& [udid, name] : named) {
            if (!launchd.count(udid)) continue;
            if (upperArgs.empty()) upperArgs = upper(s.arguments);
            if (!tested) {
                bootsOrTests = SimulatorUse::search(kBootOrTest, s.arguments);
                tested = true;
            }
            // Evidence for calling a device an agent's is stricter than being named: the line must
            // hold the UDID or be a boot or test command. A command that merely mentions a
            // device's name still updates cmdAgents.
            if (upperArgs.find(udid) != std::string::npos || bootsOrTests) referenced.insert(udid);
            // The key's presence says the device was named in this sample; the value says by which
            // agent, if known.
            cmdAgents[udid] = s.agentPid;
            if (inJob) jobDevices.insert(udid);
        }
    }

    // 6. Owners seen in the last 600 s.
    std::map<std::string, Date> ownerMap = owners.value_or(std::map<std::string, Date>{});
    std::erase_if(ownerMap, [&](const auto& entry) { return now - entry.second > kOwnersKept; });

    // 7. Catch-up: devices booted while nobody watched are the user's.
    if (now - updated > kCatchUpAge) {
        for (const auto& [udid, pid] : launchd) {
            auto it = devices.find(udid);
            if (it == devices.end() || !it->second.ai) ownerMap[udid] = now;
        }
    }

    // 8. How many devices are new to both the ledger and the owners.
    int newDevices = 0;
    for (const auto& [udid, pid] : launchd)
        if (!devices.count(udid) && !ownerMap.count(udid)) ++newDevices;

    // 9. Each booted device's new record.
    std::map<std::string, Device> rebuilt;
    for (const auto& [udid, pid] : launchd) {
        auto knownName = known.find(udid);
        const std::string name = knownName != known.end() ? knownName->second : "Simulator";
        const bool nameUnique = unique.count(name) > 0;

        std::vector<const Claim*> matched;
        // A UDID matches in either letter case, a name only exactly and only if it is unique, as a
        // shared name would not tell which device was meant. The pointers lead into claims, which
        // must not change before the loop ends.
        for (const auto& c : claims)
            if (!c.key.empty() && now - c.at <= idleSeconds && (upper(c.key) == udid || (nameUnique && c.key == name)))
                matched.push_back(&c);

        Device record;
        auto old = devices.find(udid);
        // The launchd_sim pid identifies one boot. If root was 500 and the pid is now 730, the
        // device was restarted and gets a new record with a new firstSeen and no agent. A record
        // without a root is carried over.
        if (old != devices.end() && (!old->second.root || *old->second.root == pid)) {
            record = old->second;
        } else {
            record = Device{udid, name, false, std::nullopt, now, now, false, 0, std::nullopt};
        }
        record.root = pid;
        record.name = name;

        std::vector<const Claim*> bootClaims;
        auto considerBoot = [&](const Claim* c) {
            double lead = record.firstSeen - c->at;
            // An absent boots compares unequal to false, so it passes as a boot. With a claim at
            // 1000, a device first seen at 1030 has a lead of 30 and fits; at 1100 the lead is 100
            // and it does not.
            if (c->boots != false && lead >= -kBootClaimAfter && lead <= kBootClaimBefore) bootClaims.push_back(c);
        };
        for (const Claim* c : matched) considerBoot(c);
        if (newDevices == 1)
            for (const auto& c : claims)
                if (c.key.empty()) considerBoot(&c);

        bool agentStep = record.ai;
        // Once set, ai stays for as long as the record is carried over; only a device not yet
        // marked is judged here.
        if (!record.ai) {
            // Needs all three: no owner entry, first seen at most 20 s ago, and either a command
            // line that refers to it or a fitting boot claim.
            if (!ownerMap.count(udid) && now - record.firstSeen <= kAiWindow &&
                (referenced.count(udid) || !bootClaims.empty())) {
                record.ai = true;
                record.agent = bootClaims.empty() ? std::nullopt : bootClaims.back()->agent;
                agentStep = true;
            } else if (now - record.firstSeen > kAiWindow) {
                // No evidence came in time, so the device is the user's. Renewing the entry at
                // each reconcile keeps it from expiring while the device stays booted.
                ownerMap[udid] = now;
            }
        }
        if (agentStep) {
            auto cmd = cmdAgents.find(udid);
            // An agent whose command runs now outranks the one of the newest matching claim; if
            // neither is known, the agent found so far stays.
            if (cmd != cmdAgents.end() && cmd->second) {
                record.agent = cmd->second;
            } else if (!matched.empty() && matched.back()->agent) {
                record.agent = matched.back()->agent;
            }
        }

        record.inJob = jobDevices.count(udid) > 0;
        if (!record.inJob) {
            // The commands of these jobs are not in the holder's tree, so the agent links them to
            // the device, through a claim or as its recorded agent. This must follow the choice of
            // record.agent above.
            for (const auto& job : jobs) {
                if (!job.turnOnly || !job.agent) continue;
                bool claimed = std::any_of(matched.begin(), matched.end(),
                                           [&](const Claim* c) { return c->agent == job.agent; });
                if (claimed || record.agent == job.agent) {
                    record.inJob = true;
                    break;
                }
            }
        }

        if (cmdAgents.count(udid) || record.inJob) {
            record.lastNamed = now;
        } else {
            // A claim can only move lastNamed forward: with 1000 recorded and a claim at 1200 it
            // becomes 1200, and stays so after the claim has expired.
            Date latest = Date::distantPast();
            for (const Claim* c : matched) latest = std::max(latest, c->at);
            record.lastNamed = std::max(record.lastNamed, latest);
        }

        // The launchd_sim tree's memory; a sample is counted once even if the sample's links loop.
        std::uint64_t bytes = 0;
        std::vector<const ProcessSample*> stack;
        std::set<const ProcessSample*> seen;
        for (const auto& s : processes)
            if (s.pid == pid) stack.push_back(&s);
        while (!stack.empty()) {
            const ProcessSample* s = stack.back();
            stack.pop_back();
            if (!seen.insert(s).second) continue;
            bytes += s->memoryBytes;
            if (auto it = children.find(s->pid); it != children.end())
                stack.insert(stack.end(), it->second.begin(), it->second.end());
        }
        record.bytes = bytes;

        rebuilt[udid] = std::move(record);
    }

    // 10. Finish.
    devices = std::move(rebuilt);
    owners = ownerMap.empty() ? std::nullopt : std::optional(std::move(ownerMap));
    // Comes after the loop, whose matched lists point into claims.
    std::erase_if(claims, [&](const Claim& c) { return now - c.at > idleSeconds; });
    // Set last because the catch-up step needs the time of the previous reconcile.
    updated = now;
}

SimLedger SimKeeper::update(const std::vector<ProcessSample>& processes, const std::vector<QueueTicket>& tickets,
                            Date now) {
    // The device folder is read again only while some launchd_sim runs, and then if the names are
    // over 60 s old or a running UDID is not among them. The first reason found ends the search.
    bool anyLaunchd = false, reread = false;
    for (const auto& s : processes) {
        if (s.name != "launchd_sim") continue;
        anyLaunchd = true;
        if (now - namesRead > kNamesAge) {
            reread = true;
            break;
        }
        auto udid = SimLedger::deviceFolderUDID(s.arguments);
        if (udid && (names.empty() || !names.count(*udid))) {
            reread = true;
            break;
        }
    }
    if (anyLaunchd && reread) {
        namesRead = now;
        names = simulatorDeviceNames(support::paths::homeFolder() + "/Library/Developer/CoreSimulator/Devices");
    }

    std::vector<SimLedger::Job> jobs;
    // Tickets that are not running or have a runner are left out, so their devices do not count as
    // in a job here.
    for (const auto& ticket : tickets)
        if (ticket.state == QueueTicket::State::running && !ticket.runner) jobs.emplace_back(ticket);

    // The names were read before this call, outside the lock. The reconcile runs inside it, on the
    // ledger just read, so claims other programs have added are kept.
    return SimLedger::modify([&](SimLedger& ledger) { ledger.reconcile(processes, names, jobs, now); });
}

}  // namespace mirat
