/*
 * Decides whether an agent session may stop a sampled process, and converts samples and
 * application groups to and from JSON. Each pair of converters must use the same keys, as they are
 * the only link between what is written and what is read back. Values that may be unmeasured are
 * optional, which keeps "unknown" apart from a measured 0.
 */
#include "MiratCore/Processes/ProcessSample.hpp"

namespace mirat {

using support::json::optional;
using support::json::putOptional;
using support::json::required;

bool ProcessSample::killableByAI(std::optional<std::int32_t> session) const {
    if (category != ProcessCategory::aiTask) return false;
    // An orphaned task may be stopped by any session, even when none is given. Otherwise both pids
    // must be present and equal: a task of agent 500 yields to session 500 but not to 501. The
    // presence checks come first because an empty optional must not be dereferenced.
    return orphaned || (agentPid && session && *agentPid == *session);
}

void to_json(nlohmann::json& j, const ProcessSample& s) {
    j = nlohmann::json::object();
    j["pid"] = s.pid;
    j["ppid"] = s.ppid;
    j["name"] = s.name;
    j["path"] = s.path;
    j["arguments"] = s.arguments;
    j["cpuPercent"] = s.cpuPercent;
    j["memoryBytes"] = s.memoryBytes;
    // Stored as the category's raw text, such as "ai_task", so reordering the enum leaves stored
    // samples readable.
    j["category"] = s.category;
    putOptional(j, "appName", s.appName);
    putOptional(j, "realBytes", s.realBytes);
    putOptional(j, "privateBytes", s.privateBytes);
    putOptional(j, "diskReadPerSec", s.diskReadPerSec);
    putOptional(j, "diskWritePerSec", s.diskWritePerSec);
    putOptional(j, "bundleID", s.bundleID);
    putOptional(j, "agentPid", s.agentPid);
    j["orphaned"] = s.orphaned;
    putOptional(j, "readyThreads", s.readyThreads);
}

void from_json(const nlohmann::json& j, ProcessSample& s) {
    required(j, "pid", s.pid);
    required(j, "ppid", s.ppid);
    required(j, "name", s.name);
    required(j, "path", s.path);
    required(j, "arguments", s.arguments);
    required(j, "cpuPercent", s.cpuPercent);
    required(j, "memoryBytes", s.memoryBytes);
    required(j, "category", s.category);
    optional(j, "appName", s.appName);
    optional(j, "realBytes", s.realBytes);
    optional(j, "privateBytes", s.privateBytes);
    optional(j, "diskReadPerSec", s.diskReadPerSec);
    optional(j, "diskWritePerSec", s.diskWritePerSec);
    optional(j, "bundleID", s.bundleID);
    optional(j, "agentPid", s.agentPid);
    // Required although the struct defaults it to false: a sample without it is rejected, not
    // taken as owned. A field added later as required would likewise reject samples stored before
    // it.
    required(j, "orphaned", s.orphaned);
    optional(j, "readyThreads", s.readyThreads);
}

void to_json(nlohmann::json& j, const AppGroup& g) {
    j = nlohmann::json::object();
    j["name"] = g.name;
    j["bundlePath"] = g.bundlePath;
    putOptional(j, "bundleID", g.bundleID);
    j["mainPid"] = g.mainPid;
    j["processCount"] = g.processCount;
    j["cpuPercent"] = g.cpuPercent;
    j["memoryBytes"] = g.memoryBytes;
    j["category"] = g.category;
    putOptional(j, "realBytes", g.realBytes);
    putOptional(j, "privateBytes", g.privateBytes);
    // Here the combined disk rate is a stored field, whereas a process sample stores reads and
    // writes apart and sums them on demand.
    putOptional(j, "diskPerSec", g.diskPerSec);
}

void from_json(const nlohmann::json& j, AppGroup& g) {
    required(j, "name", g.name);
    required(j, "bundlePath", g.bundlePath);
    optional(j, "bundleID", g.bundleID);
    required(j, "mainPid", g.mainPid);
    required(j, "processCount", g.processCount);
    required(j, "cpuPercent", g.cpuPercent);
    required(j, "memoryBytes", g.memoryBytes);
    required(j, "category", g.category);
    optional(j, "realBytes", g.realBytes);
    optional(j, "privateBytes", g.privateBytes);
    optional(j, "diskPerSec", g.diskPerSec);
}

}  // namespace mirat
