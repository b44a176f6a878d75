#pragma once
// Stopping a process that an AI agent started (and, when asked, the processes below it) on behalf of an
// agent or of the owner. Every other process is refused with one sentence that tells an agent what to
// do instead. Each pid's start time is checked again right before its signal, so a pid taken over since
// the table was read is never signalled; signals go through ReadingSources::processControl().
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MiratCore/Processes/Classifier.hpp"
#include "MiratCore/Processes/MiratConfig.hpp"
#include "MiratCore/Processes/ProcessTable.hpp"
#include "Support/Json.hpp"

namespace mirat {

struct StopResult {
    bool ok = false;
    std::string message;
    std::vector<std::int32_t> stopped;       // signalled and gone by the end of the wait
    std::vector<std::int32_t> stillRunning;  // signalled and still there; on a refusal the refused pid

    bool operator==(const StopResult&) const = default;
};
// The agent tool server answers with these keys in this order ("ok", "message", "stopped",
// "stillRunning"), so the record has its own ordered coding rather than the store's sorted one.
nlohmann::ordered_json toJSON(const StopResult& result);
std::string encodeJSON(const StopResult& result);

namespace AIProcessControl {

// Process key ("pid:startTime") -> pid of the AI agent that started that process.
using Lineage = std::map<std::string, std::int32_t>;
// Pid -> its children, in table order.
using Children = std::map<std::int32_t, std::vector<std::int32_t>>;

// lineage.json of the store folder; missing or damaged: empty.
Lineage loadLineage();

// The classifier's verdict on one reading, with the agent lineage remembers for its key.
Classifier::Result verdict(const ProcessReading& reading, const Classifier& classifier, const Lineage& lineage);

// An AI task, and the caller is the owner (no agentPid), or the task is orphaned, or it is the
// caller's own.
bool mayStop(const Classifier::Result& verdict, std::optional<std::int32_t> agentPid);

// Appends, deepest first, every descendant of `pid` that may be stopped; a descendant that may not is
// skipped while its own descendants are still walked.
void stoppableDescendants(std::int32_t pid, const Children& children, const ProcessTable::Readings& table,
                          std::optional<std::int32_t> agentPid, const Classifier& classifier, const Lineage& lineage,
                          std::vector<std::int32_t>& out);

// SIGTERM (SIGKILL with `force`) to the process and, with `includeDescendants`, the stoppable ones
// below it, deepest first and the target last; waits up to 3 s (1 s with `force`) for them to end and
// logs one action per signalled pid. Blocks for the table read plus that wait.
StopResult stop(std::int32_t pid, bool force, bool includeDescendants, const std::string& reason,
                std::optional<std::int32_t> agentPid, const MiratConfig& config);

}  // namespace AIProcessControl

}  // namespace mirat
