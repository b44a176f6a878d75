/*
 * Rebuilds the set of tracks at each update: a process's old track is looked up by key, extended
 * if the process is busy now, and carried over unless its dip has lasted too long. Whatever is not
 * carried over is forgotten when the new map replaces the old one. Reports are made from the
 * tracks that survive.
 */
#include "MiratCore/Advice/LongCPUWatch.hpp"

#include <algorithm>
#include <cmath>

#include "MiratCore/Advice/Assessment.hpp"

namespace mirat {

using support::json::optional;
using support::json::putOptional;
using support::json::required;

namespace {
constexpr double kBusyPercent = LongCPUWatch::busyPercent;
constexpr double kDipSeconds = 15;
constexpr double kReportSeconds = 300;
}  // namespace

std::vector<LongCPUProcess> LongCPUWatch::update(const std::vector<std::pair<std::string, ProcessSample>>& processes,
                                                 support::Date now) {
    std::map<std::string, Track> kept;
    std::vector<LongCPUProcess> reported;
    for (const auto& [key, sample] : processes) {
        std::optional<Track> track;
        if (auto it = tracks.find(key); it != tracks.end()) track = it->second;
        // Only busy samples move `lastAbove` and enter the mean: readings of 90, 20 and 100
        // average 95.
        if (sample.cpuPercent >= kBusyPercent) {
            if (!track) track = Track{now, now, 0, 0};
            track->lastAbove = now;
            track->cpuSum += sample.cpuPercent;
            track->samples += 1;
        }
        if (!track) continue;
        // Not carrying the track over ends it, so the next busy sample starts a new five minutes.
        if (now - track->lastAbove > kDipSeconds) continue;
        kept[key] = *track;
        // The time runs from the first busy sample, dips included, so a process in a short dip is
        // still reported.
        if (now - track->since >= kReportSeconds) {
            LongCPUProcess p;
            p.pid = sample.pid;
            p.name = sample.name;
            p.category = sample.category;
            p.appName = sample.appName;
            p.agentPid = sample.agentPid;
            p.orphaned = sample.orphaned;
            const double mean = track->cpuSum / static_cast<double>(std::max<std::int64_t>(track->samples, 1));
            // Rounds to one decimal: 93.46 becomes 934.6, then 935, then 93.5.
            p.averageCPU = std::round(mean * 10) / 10;
            // Whole minutes, rounded down: 350 seconds give 5.
            p.minutes = truncatedWhole((now - track->since) / 60);
            reported.push_back(std::move(p));
        }
    }
    // Replacing the map is what drops processes absent from this sample.
    tracks = std::move(kept);
    std::stable_sort(reported.begin(), reported.end(),
                     [](const LongCPUProcess& a, const LongCPUProcess& b) { return a.minutes > b.minutes; });
    return reported;
}

void to_json(nlohmann::json& j, const LongCPUProcess& p) {
    j = nlohmann::json::object();
    j["pid"] = p.pid;
    j["name"] = p.name;
    j["category"] = p.category;
    putOptional(j, "appName", p.appName);
    putOptional(j, "agentPid", p.agentPid);
    j["orphaned"] = p.orphaned;
    j["averageCPU"] = p.averageCPU;
    j["minutes"] = p.minutes;
}

void from_json(const nlohmann::json& j, LongCPUProcess& p) {
    required(j, "pid", p.pid);
    required(j, "name", p.name);
    required(j, "category", p.category);
    optional(j, "appName", p.appName);
    optional(j, "agentPid", p.agentPid);
    required(j, "orphaned", p.orphaned);
    required(j, "averageCPU", p.averageCPU);
    required(j, "minutes", p.minutes);
}

}  // namespace mirat
