#pragma once
// Who uses the simulators right now, and the restart of the simulator service: stop its process,
// note the restart in the action log, reset the health record and probe again.
#include <map>
#include <string>
#include <vector>

#include "MiratCore/Simulators/QueueRecords.hpp"
#include "MiratCore/Simulators/SimHealth.hpp"
#include "Support/Clock.hpp"

namespace mirat::SimService {

inline constexpr const char* serviceName = "com.apple.CoreSimulator.CoreSimulatorService";

struct Users {
    std::vector<std::string> devices;  // booted devices by name (UDID when unknown), each once, sorted
    std::vector<std::string> jobs;     // running local queue jobs that need a simulator, in ticket order
    std::vector<std::string> apps;     // out of "Claude", "Simulator", "Xcode", sorted

    Users() = default;
    Users(std::vector<std::string> devices, std::vector<std::string> jobs, std::vector<std::string> apps)
        : devices(std::move(devices)), jobs(std::move(jobs)), apps(std::move(apps)) {}
    bool isEmpty() const { return devices.empty() && jobs.empty() && apps.empty(); }
    bool operator==(const Users&) const = default;
};

// `names` maps UDID to device name (may be empty). Reads the process list (bounded).
Users users(const std::vector<QueueTicket>& tickets, const std::map<std::string, std::string>& names);
// The same on a given "ps -axo comm=,args=" text (nothing: ps gave no output).
Users users(const std::optional<std::string>& listing, const std::vector<QueueTicket>& tickets,
            const std::map<std::string, std::string>& names);

// Restarts the simulator service and returns the health record after it. Blocks for well over a
// minute at worst; its waits go through JobProbe's sleeper and its signals through JobProbe's sender.
SimHealth restart(const std::string& actor, const support::Clock& clock = support::SystemClock());

}  // namespace mirat::SimService
