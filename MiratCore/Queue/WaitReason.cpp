/*
 * Reduces the advisor's list of reasons to one code, then turns codes into phrases. Both JobQueue
 * functions search through anyContains, which matches case-sensitive substrings, so a reason may
 * carry extra words around the text looked for. WaitReason::text works on the code alone and needs
 * no assessment.
 */
#include "MiratCore/Queue/WaitReason.hpp"

#include <algorithm>
#include <initializer_list>

namespace mirat {

namespace {

// Adds the plural "s" for every number but 1: 0 gives "0 jobs running", 1 gives "1 job running".
std::string counted(std::int64_t n, std::string_view noun, std::string_view rest) {
    std::string out = std::to_string(n);
    out += ' ';
    out += noun;
    if (n != 1) out += 's';
    out += rest;
    return out;
}

bool anyContains(const std::vector<std::string>& reasons, std::initializer_list<std::string_view> parts) {
    return std::any_of(reasons.begin(), reasons.end(), [&](const std::string& reason) {
        return std::any_of(parts.begin(), parts.end(),
                           [&](std::string_view part) { return reason.find(part) != std::string::npos; });
    });
}

}  // namespace

std::string WaitReason::text(std::string_view code, std::optional<std::int64_t> count) {
    const std::int64_t n = count.value_or(0);
    if (code == running) return counted(n, "job", " running");
    if (code == outsideSimulators) return counted(n, "simulator", " outside the queue");
    if (code == settling) return "the job just started has not shown in the load yet";
    if (code == cpu) return "the CPU is full";
    if (code == thermal) return "the Mac is hot";
    if (code == memory) return "memory is short";
    if (code == disk) return "the disk is almost full";
    if (code == simulatorService) return "the simulator service is not responding";
    if (code == simulatorCap) return "the limit of simulator jobs is reached";
    // "load" has no line of its own above, so it lands here together with unknown codes.
    return "the Mac is busy";
}

std::string JobQueue::waitReason(const Assessment& assessment) {
    const auto& reasons = assessment.reasons;
    // The order of these checks is the priority: with both "CPU saturated" and "memory pressure
    // critical" present, the answer is memory.
    if (anyContains(reasons, {"memory pressure"})) return std::string(WaitReason::memory);
    if (anyContains(reasons, {"disk almost full", "boot disk low"})) return std::string(WaitReason::disk);
    if (anyContains(reasons, {"thermal state critical", "thermal state serious"})) return std::string(WaitReason::thermal);
    if (anyContains(reasons, {"CPU"})) return std::string(WaitReason::cpu);
    return std::string(WaitReason::load);
}

bool JobQueue::isHardBlocked(const Assessment& assessment) {
    // Narrower than waitReason: "boot disk low" or a memory pressure that is not critical yields a
    // code there but does not block here.
    return anyContains(assessment.reasons, {"memory pressure critical", "disk almost full", "CPU saturated",
                                            "thermal state critical", "thermal state serious"});
}

}  // namespace mirat
