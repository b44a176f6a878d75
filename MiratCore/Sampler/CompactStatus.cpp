/*
 * Builds the status an AI agent reads about the Mac: load, memory, disks, sensors, processes and
 * written advice. status starts from the diskLow view and adds the other parts, each made by its
 * own function. The caller's agent pid runs through advice and the process rows, where it
 * separates the caller's own processes from those of other sessions. Unknown optional readings
 * leave their keys out, and non-finite numbers are dropped one by one because a single one would
 * make json give up the whole view.
 */
#include "MiratCore/Sampler/CompactStatus.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "MiratCore/Advice/Assessment.hpp"
#include "MiratCore/Advice/OverloadGuard.hpp"
#include "MiratCore/Disk/DiskHistory.hpp"
#include "MiratCore/Processes/Classifier.hpp"
#include "MiratCore/Processes/TextRepair.hpp"

namespace mirat::Compact {

namespace {

// One byte below 30 GiB, which is 32,212,254,720. The test lets only larger values pass, so
// exactly 30 GiB free is not low.
constexpr std::int64_t kDiskLowAtMost = 32212254719;  // less than 30 GiB free
constexpr double kFreeChangeDays = 7;
constexpr std::size_t kLongCPURows = 8;
constexpr std::size_t kLongCPUNamed = 4;
constexpr std::size_t kHeavyNamed = 5;
constexpr std::size_t kCommandCharacters = 160;

// Both pids must be known: a process without an agent does not belong to a caller without one.
bool sameAgent(std::optional<std::int32_t> agentPid, Agent myAgent) {
    return agentPid && myAgent && *agentPid == *myAgent;
}

// Names at most four processes, in list order, and gives no hint of the rest. The pointers must
// refer to entries that outlive the call. An average of 97.8 over 12 minutes reads "(97% for 12
// min)".
std::string longCPUList(const std::vector<const LongCPUProcess*>& list) {
    std::string text;
    for (std::size_t i = 0; i < list.size() && i < kLongCPUNamed; ++i) {
        const LongCPUProcess& p = *list[i];
        if (i) text += ", ";
        text += p.name + " pid " + std::to_string(p.pid) + " (" + std::to_string(truncatedWhole(p.averageCPU)) +
                "% for " + std::to_string(p.minutes) + " min)";
    }
    return text;
}

// Same form as longCPUList but with up to five names; CPU is cut to a whole percent and memory to
// whole MiB.
std::string heavyList(const std::vector<const ProcessSample*>& list) {
    std::string text;
    for (std::size_t i = 0; i < list.size() && i < kHeavyNamed; ++i) {
        const ProcessSample& p = *list[i];
        if (i) text += ", ";
        text += p.name + " pid " + std::to_string(p.pid) + " (" + std::to_string(truncatedWhole(p.cpuPercent)) +
                "% CPU, " + std::to_string(megabytes(p.memoryBytes)) + " MB)";
    }
    return text;
}

View volumeRow(const SystemMetrics::Volume& volume) {
    View row = View::object();
    row["path"] = volume.path;
    row["name"] = volume.name;
    row["free_gb"] = gb(volume.freeBytes);
    row["total_gb"] = gb(volume.totalBytes);
    return row;
}

View cpuView(const SystemMetrics::CPU& cpu) {
    View view = View::object();
    // usage is a fraction, so 0.42 is shown as 42.
    putRounded(view, "usage_percent", cpu.usage * 100);
    putDecimal(view, "free_cores", cpu.freeCores);
    view["cores"] = cpu.logicalCores;
    view["performance_cores"] = cpu.performanceCores;
    putDecimal(view, "load_1m", cpu.loadAverage1m);
    putDecimal(view, "load_5m", cpu.loadAverage5m);
    return view;
}

View memoryView(const SystemMetrics::Memory& memory) {
    View view = View::object();
    view["total_gb"] = gb(memory.totalBytes);
    view["used_gb"] = gb(memory.usedBytes);
    view["available_gb"] = gb(memory.availableBytes);
    view["cached_gb"] = gb(memory.cachedBytes);
    view["compressed_gb"] = gb(memory.compressedBytes);
    view["pressure"] = memory.pressure;
    view["swap_used_gb"] = gb(memory.swapUsedBytes);
    putTruncated(view, "swapouts_per_s", memory.swapOutsPerSecond);
    return view;
}

}  // namespace

// Fills in the caller's agent and the wall clock; the longer overload takes both as arguments, so
// its result can be repeated for a chosen time and agent.
View status(const MiratSnapshot& snapshot, std::int64_t n) {
    return status(snapshot, n, Session::myAgent(), support::Date::now());
}

View status(const MiratSnapshot& snapshot, std::int64_t n, Agent myAgent, support::Date now) {
    const SystemMetrics& m = snapshot.metrics;
    const Assessment& a = snapshot.assessment;
    // Starts as an empty object, or as one holding only "disk_low" when space is short, and must
    // come first because it creates the view the other keys go into.
    View view = diskLow(snapshot, now);
    view["time"] = dateText(m.timestamp);
    view["level"] = std::string(rawValue(a.level));
    view["reasons"] = a.reasons;
    view["recommended_parallel_jobs"] = a.recommendedParallelJobs;
    view["recommended_build_threads"] = a.recommendedBuildThreads;
    view["advice"] = advice(snapshot, myAgent);
    view["cpu"] = cpuView(m.cpu);
    view["memory"] = memoryView(m.memory);
    View disks = View::array();
    for (const auto& volume : m.volumes) disks.push_back(volumeRow(volume));
    view["disks"] = std::move(disks);
    view["thermal"] = m.thermalState;
    view["hung_processes"] = static_cast<std::int64_t>(a.hungProcesses.size());
    view["low_power_mode"] = m.lowPowerMode;

    if (snapshot.sensors) view["sensors"] = sensors(*snapshot.sensors);
    if (snapshot.health) {
        View deductions = View::array();
        for (const auto& d : snapshot.health->deductions) {
            View row = View::object();
            row["points"] = d.points;
            row["reason"] = d.reason;
            deductions.push_back(std::move(row));
        }
        View health = View::object();
        health["score"] = snapshot.health->score;
        health["deductions"] = std::move(deductions);
        view["health"] = std::move(health);
    }
    if (snapshot.zombies) {
        View parents = View::array();
        for (const auto& p : snapshot.zombies->parents) {
            View row = View::object();
            row["pid"] = p.pid;
            row["name"] = p.name;
            row["count"] = p.count;
            parents.push_back(std::move(row));
        }
        View zombies = View::object();
        zombies["count"] = snapshot.zombies->count;
        zombies["parents"] = std::move(parents);
        view["zombies"] = std::move(zombies);
    }
    // An empty list is treated like a missing one, so "long_cpu" never appears without rows.
    if (snapshot.longCPU && !snapshot.longCPU->empty()) {
        View rows = View::array();
        for (std::size_t i = 0; i < snapshot.longCPU->size() && i < kLongCPURows; ++i)
            rows.push_back(longCPURow((*snapshot.longCPU)[i], myAgent));
        view["long_cpu"] = std::move(rows);
    }
    // With n at 0 or below all process lists are left out, including the quit candidates, which n
    // does not shorten when they are shown.
    if (n > 0) {
        // Shared by both lists so that n limits each of them separately: n = 5 can give up to ten
        // rows. It keeps the order of the snapshot.
        auto firstRows = [&](const std::vector<ProcessSample>& list) {
            View rows = View::array();
            for (std::size_t i = 0; i < list.size() && static_cast<std::int64_t>(i) < n; ++i)
                rows.push_back(processRow(list[i], myAgent));
            return rows;
        };
        view["top_processes"] = firstRows(snapshot.processes);
        view["ai_tasks"] = firstRows(snapshot.aiTasks);
        // Lets the agent compare this pid with "agent_pid" in the rows; left out when the caller
        // is not known to be an agent.
        if (myAgent) view["your_agent_pid"] = *myAgent;
        View quit = View::array();
        for (const auto& group : a.quitCandidates) quit.push_back(appRow(group));
        view["owner_apps_quit_candidates"] = std::move(quit);
    }
    return view;
}

// Collects the lines in a fixed order: the guard's note, the assessment's own advice, long CPU
// use, then heavy AI work. The last part appears only from the busy level upwards.
View advice(const MiratSnapshot& snapshot, Agent myAgent) {
    const Assessment& a = snapshot.assessment;
    std::vector<std::string> lines;
    if (auto guard = OverloadGuard::load())
        if (auto note = guard->agentNote()) lines.push_back(*note);
    lines.insert(lines.end(), a.advice.begin(), a.advice.end());

    // These point into snapshot.longCPU and are used only within this call, while the snapshot is
    // unchanged.
    std::vector<const LongCPUProcess*> mine, others;
    if (snapshot.longCPU) {
        std::set<std::int32_t> minePids;
        for (const auto& p : *snapshot.longCPU) {
            // Only AI tasks can count as the caller's, and an orphaned one counts for every
            // caller. A busy process of another category goes to `others` even if it hangs under
            // the caller's agent.
            if (p.category == ProcessCategory::aiTask && (p.orphaned || sameAgent(p.agentPid, myAgent))) {
                mine.push_back(&p);
                minePids.insert(p.pid);
            }
        }
        // The second pass takes whatever the first did not claim, so each process ends up in
        // exactly one of the two lines.
        for (const auto& p : *snapshot.longCPU)
            if (!minePids.count(p.pid)) others.push_back(&p);
    }
    if (!mine.empty())
        lines.push_back("Your AI processes have kept a core busy for minutes: " + longCPUList(mine) +
                        ". If one is stuck or no longer needed, stop it (kill_ai_process).");
    if (!others.empty())
        lines.push_back("Busy for minutes (not yours to stop): " + longCPUList(others) +
                        ". If it slows your work, tell the owner.");

    // Relies on LoadLevel being declared in rising order of load.
    if (a.level >= LoadLevel::busy) {
        std::vector<const ProcessSample*> yours, orphaned, other;
        for (const auto& p : a.heavyAITasks) {
            // Orphaned is tested before ownership, so a task whose agent has exited is not listed
            // as the session's own even when the pids match.
            if (p.orphaned)
                orphaned.push_back(&p);
            else if (sameAgent(p.agentPid, myAgent))
                yours.push_back(&p);
            else
                other.push_back(&p);
        }
        if (!yours.empty())
            lines.push_back("Your session's heavy processes: " + heavyList(yours) +
                            ". Stop those you no longer need (kill_ai_process).");
        if (!orphaned.empty())
            lines.push_back("Orphaned AI processes (their agent exited): " + heavyList(orphaned) + ". Safe to stop.");
        if (!other.empty()) {
            // The set removes repeats: three processes under agents 410 and 520 give two pids in
            // the text but a count of 3.
            std::set<std::string> agents;  // text order: "1000" before "999"
            for (const auto* p : other)
                if (p->agentPid) agents.insert(std::to_string(*p->agentPid));
            std::string pids;
            // The separator goes before every pid but the first, which is recognised by the text
            // still being empty.
            for (const auto& pid : agents) pids += (pids.empty() ? "" : ", ") + pid;
            lines.push_back("Other AI sessions (agent pid " + pids + ") are running heavy work (" +
                            std::to_string(other.size()) + " processes): do not stop them; pace yourself.");
        }
    }
    View result = View::array();
    for (auto& line : lines) result.push_back(std::move(line));
    return result;
}

View diskLow(const MiratSnapshot& snapshot) { return diskLow(snapshot, support::Date::now()); }

// Returns the warning wrapped in its own key, so that status can use the result as its starting
// object and others can use it alone.
View diskLow(const MiratSnapshot& snapshot, support::Date now) {
    View result = View::object();
    auto root = snapshot.metrics.rootVolume();
    // An unknown root volume gives the same empty object as a disk with enough space.
    if (!root || root->freeBytes > kDiskLowAtMost) return result;
    View low = View::object();
    low["free_gb"] = gb(root->freeBytes);
    low["total_gb"] = gb(root->totalBytes);
    low["next"] =
        "Tell the owner the disk is filling up. Call disk_usage: grew_recently says what took the space lately "
        "and advice what can safely go; then suggest_cleanup / suggest_uninstall. Never delete files yourself.";
    // Compares the current free space with the history of the last 7 days; both keys are missing
    // when the history has nothing to compare with.
    if (auto change = DiskHistory::freeChange(root->path, root->freeBytes, now, kFreeChangeDays)) {
        low["free_change_gb"] = gb(change->first);
        low["free_change_since"] = dateText(change->second);
    }
    result["disk_low"] = std::move(low);
    return result;
}

View sensors(const SensorReport& report) {
    View view = View::object();
    view["model"] = report.model;
    // Seconds to hours: 5400 becomes 1.5.
    putDecimal(view, "uptime_hours", report.uptimeSeconds / 3600);
    // mbPerSecond would pass a non-finite rate on into the view, so the check has to come before
    // the conversion.
    auto putRate = [&](const char* key, double bytesPerSecond) {
        if (std::isfinite(bytesPerSecond)) view[key] = mbPerSecond(bytesPerSecond);
    };
    putRate("net_in_mb_s", report.networkInBytesPerSec);
    putRate("net_out_mb_s", report.networkOutBytesPerSec);
    putRate("disk_read_mb_s", report.diskReadBytesPerSec);
    putRate("disk_write_mb_s", report.diskWriteBytesPerSec);
    if (report.cpuCelsius) putDecimal(view, "cpu_c", *report.cpuCelsius);
    if (report.cpuMaxCelsius) putDecimal(view, "cpu_max_c", *report.cpuMaxCelsius);
    if (report.gpuCelsius) putDecimal(view, "gpu_c", *report.gpuCelsius);
    if (report.systemWatts) putDecimal(view, "system_watts", *report.systemWatts);
    if (report.gpuPercent) view["gpu_percent"] = *report.gpuPercent;
    // "fans" is a list on a Mac with fans and a plain text on one without, so a reader has to look
    // at the type first.
    if (report.hasFans) {
        View fans = View::array();
        for (const auto& fan : report.fans) fans.push_back(fanRow(fan));
        view["fans"] = std::move(fans);
    } else {
        view["fans"] = "none (passive cooling)";
    }
    if (report.battery) {
        const auto& b = *report.battery;
        View battery = View::object();
        battery["percent"] = b.percent;
        battery["charging"] = b.charging;
        battery["on_ac"] = b.onAC;
        // Health, cycles and time left are separate readings, so each one may be missing while the
        // battery itself is shown.
        if (b.healthPercent) battery["health_percent"] = *b.healthPercent;
        if (b.cycleCount) battery["cycles"] = *b.cycleCount;
        if (b.minutesLeft) battery["minutes_left"] = *b.minutesLeft;
        view["battery"] = std::move(battery);
    }
    // An empty list is still written, which keeps "no connections" apart from "connections not
    // read".
    if (report.connections) {
        View rows = View::array();
        for (const auto& c : *report.connections) rows.push_back(connectionRow(c));
        view["network_connections"] = std::move(rows);
    }
    return view;
}

View longCPURow(const LongCPUProcess& process, Agent myAgent) {
    View row = View::object();
    row["pid"] = process.pid;
    row["name"] = process.name;
    row["category"] = std::string(rawValue(process.category));
    putDecimal(row, "average_cpu_percent", process.averageCPU);
    row["minutes"] = process.minutes;
    if (process.appName) row["app"] = *process.appName;
    // The session is given for AI tasks only. Orphaned comes first, then the caller's own; an
    // unknown agent on either side reads as "other".
    if (process.category == ProcessCategory::aiTask)
        row["session"] = process.orphaned ? "orphaned" : sameAgent(process.agentPid, myAgent) ? "yours" : "other";
    return row;
}

View processRow(const ProcessSample& process, Agent myAgent) {
    View row = View::object();
    row["pid"] = process.pid;
    row["name"] = process.name;
    putDecimal(row, "cpu_percent", process.cpuPercent);
    row["memory_mb"] = megabytes(process.memoryBytes);
    row["category"] = std::string(rawValue(process.category));
    // Asked for this caller, so the same process can be true for one agent and false for another.
    row["killable_by_ai"] = process.killableByAI(myAgent);
    if (process.appName) row["app"] = *process.appName;
    // Here a known agent pid decides whether a session is shown, not the category as in
    // longCPURow. An orphaned process without an agent pid therefore has no session key.
    if (process.agentPid) {
        row["agent_pid"] = *process.agentPid;
        row["session"] = process.orphaned ? "orphaned" : sameAgent(process.agentPid, myAgent) ? "yours" : "other";
    }
    // The text is repaired to UTF-8 before it is cut, so that the cut counts whole characters and
    // does not work on broken bytes.
    if (!process.arguments.empty())
        row["command"] = TextRepair::cutCharacters(TextRepair::utf8(process.arguments), kCommandCharacters);
    return row;
}

View appRow(const AppGroup& group) {
    View row = View::object();
    row["name"] = group.name;
    putDecimal(row, "cpu_percent", group.cpuPercent);
    row["memory_mb"] = megabytes(group.memoryBytes);
    row["processes"] = group.processCount;
    // Sampler::appGroups leaves this at 0 when no process of the bundle runs from its
    // Contents/MacOS folder, so 0 is not a pid to act on.
    row["main_pid"] = group.mainPid;
    row["category"] = std::string(rawValue(group.category));
    if (group.bundleID) row["bundle_id"] = *group.bundleID;
    return row;
}

View fanRow(const FanInfo& fan) {
    View row = View::object();
    putTruncated(row, "rpm", fan.rpm);
    putTruncated(row, "min", fan.minRPM);
    putTruncated(row, "max", fan.maxRPM);
    // The speeds may be missing when they are not finite, but this flag is always there.
    row["manual"] = fan.manual;
    return row;
}

View connectionRow(const NetworkConnection& connection) {
    View row = View::object();
    row["interface"] = connection.bsdName;
    row["name"] = connection.name;
    row["kind"] = View(connection.kind);
    row["primary"] = connection.primary;
    // Checked here for the same reason as the rates in sensors: an unusable rate costs its own key
    // and not the whole view.
    if (std::isfinite(connection.inBytesPerSec)) row["in_mb_s"] = mbPerSecond(connection.inBytesPerSec);
    if (std::isfinite(connection.outBytesPerSec)) row["out_mb_s"] = mbPerSecond(connection.outBytesPerSec);
    // Bits per second to megabits: 866,700,000 gives 866.7 and is shown as 867.
    if (connection.linkBitsPerSec) putRounded(row, "link_mbit_s", *connection.linkBitsPerSec / 1000000);
    // Each radio figure is tested by itself, so a partly read Wi-Fi state still gives the values
    // that are known.
    if (connection.wifi) {
        const auto& w = *connection.wifi;
        if (w.standard) row["standard"] = *w.standard;
        if (w.bandGHz) row["band_ghz"] = *w.bandGHz;
        if (w.channel) row["channel"] = *w.channel;
        if (w.widthMHz) row["width_mhz"] = *w.widthMHz;
        if (w.rssi) row["rssi_dbm"] = *w.rssi;
        if (w.noise) row["noise_dbm"] = *w.noise;
    }
    return row;
}

}  // namespace mirat::Compact
