#pragma once
// The process table: every process of the machine in one call that comes back within its budget even
// when the kernel stalls on one process. Slow details are read on a private pool; a detail read still
// running 5 s after it began marks its process as hung in "hung-v2.json", so every program of the
// suite stops asking about it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MiratCore/Processes/ProcessReading.hpp"
#include "platform/ProcessInfo.hpp"

namespace mirat::ProcessTable {

using Readings = std::map<std::int32_t, ProcessReading>;

// The slow details of one process.
struct Details {
    std::string path;
    std::string arguments;
    std::optional<std::uint64_t> cpuNanos;
    std::optional<std::uint64_t> footprint;
    std::optional<std::uint64_t> resident;
    std::optional<std::uint64_t> diskRead;
    std::optional<std::uint64_t> diskWrite;
    std::optional<std::int32_t> responsiblePid;
    std::optional<std::int64_t> readyThreads;
    std::string controlGroup{};  // read afresh every time: a launcher moves its child in after the start

    bool operator==(const Details&) const = default;
};

// The whole table; waits at most `seconds` for the details it hands out.
Readings read(double seconds);

// Every pid of the machine, 0 and negatives left out.
std::vector<std::int32_t> allPids();
// The short reading of one process: no path, arguments or counters.
std::optional<ProcessReading> readPid(std::int32_t pid);
// One process read whole, without the command cache.
std::optional<ProcessReading> readWithDetails(std::int32_t pid);
// The ".app" bundle a path lies in (answers are cached).
std::optional<std::string> appBundlePath(const std::string& path);
// Private resident memory of a process.
std::optional<std::uint64_t> privateBytes(std::int32_t pid);

// The details of one process. Path, arguments and the responsible process are kept per process key
// unless `skipCache`; `name` is the kernel's name of the process at this reading: a cached entry made
// under another name belongs to the program before an exec and is read again. Given no exec stamp to
// tell an exec apart, it reads the command line of the running user's process each time and keeps a
// cached entry while that matches.
Details details(std::int32_t pid, std::uint32_t uid, std::uint64_t startTime, bool skipCache,
                const std::string& name = {});
// Path and the joined argument vector (cut to 400 characters), both empty when unreadable.
std::pair<std::string, std::string> commandLine(std::int32_t pid);
// Arguments joined by single spaces, repaired to UTF-8 and cut to 400 characters with "…".
std::string joinArguments(const std::vector<std::string>& arguments);

// Process key -> name of the processes the latest table read marked as hung.
std::map<std::string, std::string> hung();
void setHung(std::map<std::string, std::string> marks);
// The zombies the latest table read found, with their parents (pid, ppid, state and the kernel's short
// name), so a sampler makes its zombie report without walking the process list again.
std::vector<platform::ProcessBasics> zombies();
// When set, a hung mark stops blocking its process once it is 120 s old. Nothing in this system sets it.
bool retryHung();
void setRetryHung(bool retry);

// Forgets all process-wide state (in-flight reads, marks, caches, last write). Tests only.
void resetForTesting();
// Number of entries in the command cache. Tests only.
std::size_t commandCacheSizeForTesting();

}  // namespace mirat::ProcessTable
