// Any content of guard.json: what decodes is a whole record that writes and reads back unchanged, and
// the step, applied to it, neither crashes nor overflows on the figures it holds.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "MiratCore/Advice/OverloadGuard.hpp"
#include "fuzz/FuzzStore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file = fuzzing::storeFolder() + "/guard.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto guard = mirat::OverloadGuard::load();
    if (!guard) return 0;
    auto text = guard->encode();
    if (!text) std::abort();
    if (mirat::OverloadGuard::decode(*text) != guard) std::abort();

    std::vector<mirat::ProcessSample> processes;
    for (std::int32_t pid : guard->demoted) {
        mirat::ProcessSample s;
        s.pid = pid;
        s.ppid = pid > INT32_MIN ? pid - 1 : 0;
        s.category = mirat::ProcessCategory::aiTask;
        s.memoryBytes = 1ull << 40;
        processes.push_back(s);
    }
    for (const auto& [pid, entry] : guard->limited) {
        if (pid % 2) continue;  // the odd ones have ended
        mirat::ProcessSample s;
        s.pid = pid;
        s.category = mirat::ProcessCategory::aiTask;
        s.memoryBytes = entry.bytes;
        processes.push_back(s);
    }
    auto now = guard->hotSince.value_or(support::Date{}) + 10;
    guard->step(mirat::LoadLevel::critical, "critical", processes, true, guard->ceilingMB, 2000,
                guard->guestCeilingMB.value_or(0), true, {}, {}, mirat::PidSet{}, now, {},
                [](std::int32_t pid) -> std::optional<std::uint64_t> { return static_cast<std::uint64_t>(pid) & 7; });
    return 0;
}
