#pragma once
// Process lists and trees for the queue and the simulator bookkeeping: a bounded run of ps, the parent
// and stopped-state listings, a process's descendants, the two-phase end of a tree, and the start-time
// guard that keeps a later SIGKILL off a process that merely reuses an old pid.
//
// Start times are microseconds since 1970 read through ReadingSources::processInfo(), so tests can fake
// a reused pid; 0 means unreadable and is never signalled. Nothing here throws or keeps state between
// calls, apart from the two seams below that tests install.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MiratCore/Simulators/JobActivity.hpp"

namespace mirat {

using ParentMap = std::map<std::int32_t, std::int32_t>;
// pid -> (parent, stopped)
using ProcessStateMap = std::map<std::int32_t, std::pair<std::int32_t, bool>>;

// ps (from the tool table) with exactly these arguments, stderr discarded, bounded by `limit` seconds.
// Its standard output (empty when it printed nothing), or nothing when it could not start or ran past
// the limit (it then gets SIGTERM, then SIGKILL, and the call returns without waiting on it).
std::optional<std::string> runPS(const std::vector<std::string>& arguments, double limit);

// `ps -axo pid=,ppid=`; empty when ps gave nothing.
ParentMap processParents();
// `ps -axo pid=,ppid=,stat=`; stopped when the state begins with "T".
ProcessStateMap processStates();

// The listings' parsers: lines split at "\n", fields at " " only (a tab does not separate), a line
// with the wrong shape or a value that is not a 32-bit decimal is skipped; a later line for the same
// pid wins.
ParentMap parseParents(std::string_view output);
ProcessStateMap parseStates(std::string_view output);

// root first, then its children, their children, ... (breadth first), each pid once.
std::vector<std::int32_t> descendants(std::int32_t root, const ParentMap& parents);

// SIGTERM from the last pid to the first, then SIGCONT from the first to the last, so stopped
// processes wake to act on it. Pids below 2 are never signalled (0 and -1 would reach whole groups).
void terminateTree(const std::vector<std::int32_t>& pids);

namespace JobProbe {

using StartTimes = std::map<std::int32_t, std::uint64_t>;

// The process's start in microseconds since 1970; 0 when it is gone, or has exited and waits to be
// reaped.
std::uint64_t startTime(std::int32_t pid);
// A pid listed twice keeps its first entry.
StartTimes startTimes(const std::vector<std::int32_t>& pids);
// SIGKILL to each pid whose current start time is still the recorded, non-zero one.
void killUnchanged(const StartTimes& starts);
bool anyUnchanged(const StartTimes& starts);
// terminateTree of root's tree, sleep `grace`, then SIGKILL what is unchanged, including children the
// root started meanwhile when the root itself survived. Roots below 2 are left alone.
void stopTree(std::int32_t root, double grace);

// One sample of root's tree for the queue guard, and the tree it covered. `outputs` are descriptors of
// this process for the job's output files (empty: no outputBytes). `paused`, when given, stands for the
// pids the suite holds stopped; otherwise they are the overload guard's paused trees (guard.json)
// together with the pids that guest jobs list as paused. CPU counts each process's reaped children;
// processes whose counters cannot be read add nothing.
std::pair<JobActivitySample, std::vector<std::int32_t>> sample(std::int32_t root, const std::vector<std::int32_t>& outputs,
                                                              const std::optional<std::set<std::int32_t>>& paused);
// The size of a regular file open on the descriptor; nothing otherwise.
std::optional<std::uint64_t> fileSize(int fd);
// The memory the pids are charged for; unreadable pids add 0.
std::uint64_t footprint(const std::vector<std::int32_t>& pids);
// Whether the pids run simulator tools, and the devices (upper-case UDID -> name) their command lines
// name. `known` is asked only when a command line names a device.
std::pair<bool, std::map<std::string, std::string>> simulatorUse(
    const std::vector<std::int32_t>& pids, const std::function<std::map<std::string, std::string>()>& known);

// Seams for tests. The sleeper blocks the calling thread for the given seconds (used by stopTree and
// by the queue's delayed kill); the signal sender stands for kill(2). nullptr restores the real ones.
using Sleeper = std::function<void(double seconds)>;
using SignalSender = std::function<int(std::int32_t pid, int signal)>;
void setSleeper(Sleeper sleeper);
void setSignalSender(SignalSender sender);
void sleep(double seconds);
int sendSignal(std::int32_t pid, int signal);
// Whether the pid names a process that runs (platform::isLivePid: an exited one that waits to be reaped
// does not); while a signal sender is installed, whether it takes signal 0 (or refuses it with EPERM).
bool isLive(std::int32_t pid);

}  // namespace JobProbe

}  // namespace mirat
