/*
 * Builds process keys and completes a short reading with the details read later.
 */
#include "MiratCore/Processes/ProcessReading.hpp"

#include <charconv>

#include "MiratCore/Processes/ProcessTable.hpp"

namespace mirat {

std::string processKey(std::int32_t pid, std::uint64_t startTime) {
    char text[40];
    // A 32-bit pid takes at most 11 characters and the start time at most 20, so with the colon 32
    // of the 40 suffice.
    char* end = std::to_chars(text, text + 12, pid).ptr;
    *end++ = ':';
    end = std::to_chars(end, text + sizeof text, startTime).ptr;
    return std::string(text, end);
}

// The explicit copy is a temporary, which selects the moving overload; passing `details` itself
// would recurse forever.
void ProcessReading::apply(const ProcessTable::Details& details) { apply(ProcessTable::Details(details)); }

void ProcessReading::apply(ProcessTable::Details&& details) {
    path = std::move(details.path);
    arguments = std::move(details.arguments);
    // Without a path the short reading's name stays; "/usr/bin/python3" gives "python3".
    if (!path.empty()) {
        auto slash = path.rfind('/');
        name = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    cpuNanos = details.cpuNanos;
    footprintBytes = details.footprint;
    residentBytes = details.resident;
    diskReadBytes = details.diskRead;
    diskWriteBytes = details.diskWrite;
    // Needs `pid` set beforehand: a process with no known responsible process answers for itself.
    responsiblePid = details.responsiblePid.value_or(pid);
    readyThreads = details.readyThreads;
    controlGroup = std::move(details.controlGroup);
}

}  // namespace mirat
