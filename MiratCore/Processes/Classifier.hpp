#pragma once
// Gives every process of one table its category, the AI agent it belongs to, and whether that agent
// has ended. Built once per table; immutable afterwards, so any thread may classify with it.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MiratCore/Processes/MiratConfig.hpp"
#include "MiratCore/Processes/ProcessCategory.hpp"
#include "MiratCore/Processes/ProcessTable.hpp"

namespace mirat {

struct Classifier {
    struct Result {
        ProcessCategory category = ProcessCategory::system;
        std::optional<std::int32_t> agentPid;
        bool orphaned = false;
        bool operator==(const Result&) const = default;
    };

    MiratConfig config;
    ProcessTable::Readings readings;
    std::uint32_t me = 0;
    std::set<std::int32_t> selfChain;
    std::optional<std::int32_t> myAgent;
    std::set<std::int32_t> agents;
    std::set<std::string> commands;
    std::set<std::string> apps;  // lower-cased
    std::set<std::int32_t> guestTree;

    static const std::vector<std::string>& interpreters();
    static const std::vector<std::string>& systemPrefixes();
    static const std::string& simulatorAppPath();

    // startPid: the running program's own pid; guestPids: the live guest jobs (GuestJobs::pids).
    Classifier(MiratConfig config, ProcessTable::Readings readings, std::int32_t startPid,
               const std::set<std::int32_t>& guestPids);

    // remembered: the agent that lineage.json holds under the reading's process key.
    Result classify(const ProcessReading& reading, std::optional<std::int32_t> remembered = std::nullopt) const;

    bool isAgentCommand(const ProcessReading& reading) const;
    bool isAIApp(const ProcessReading& reading) const;
    std::optional<std::int32_t> agentAncestor(const ProcessReading& reading) const;

    // The application bundle that owns a process (its responsible process's first), if any; on a Linux
    // desktop, the desktop entry of the application whose unit the process runs in.
    static std::optional<std::string> owningBundle(const ProcessReading& reading, const ProcessTable::Readings& readings);

    // A diagnostic text about one pid; reads the table, the configuration and the guest jobs itself.
    static std::string explain(std::int32_t pid);

private:
    // Lower-cased name of the bundle a path lies in, when it lies in one.
    static std::optional<std::string> bundleName(const std::string& path);
    bool isAIBundle(const std::string& path) const;
};

namespace Session {
// The AI agent the running program works under; worked out once per process.
std::optional<std::int32_t> myAgent();
}  // namespace Session

}  // namespace mirat
