#pragma once
// One process as read from the kernel, and the key that names a process across samples and files.
#include <cstdint>
#include <optional>
#include <string>

namespace mirat {

namespace ProcessTable {
struct Details;
}

// "pid:startTime" in decimal: a pid reused by a later process gets another key.
std::string processKey(std::int32_t pid, std::uint64_t startTime);

struct ProcessReading {
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    std::uint32_t uid = 0;
    std::string name;
    std::string path;
    std::string arguments;
    std::uint64_t startTime = 0;
    std::optional<std::uint64_t> cpuNanos;
    std::optional<std::uint64_t> footprintBytes;
    std::optional<std::uint64_t> residentBytes;
    std::optional<std::uint64_t> diskReadBytes;
    std::optional<std::uint64_t> diskWriteBytes;
    std::int32_t responsiblePid = 0;
    std::optional<std::int64_t> readyThreads;
    // Linux: the control group the process runs in, where a desktop's application units are found;
    // read with the details, for processes of the running user only. Empty when unknown.
    std::string controlGroup{};

    std::string key() const { return processKey(pid, startTime); }
    // Folds the slow details into the short reading.
    void apply(const ProcessTable::Details& details);
    void apply(ProcessTable::Details&& details);

    bool operator==(const ProcessReading&) const = default;
};

}  // namespace mirat
