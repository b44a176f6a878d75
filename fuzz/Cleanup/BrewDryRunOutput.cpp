// Homebrew's dry-run output: any bytes give paths with an estimate or nothing; every path comes from a
// line that begins with the marker, and the estimate is never negative.
#include <cstdint>
#include <string>

#include "MiratCore/Cleanup/CleanupExtras.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto r = mirat::Cleanup::parseBrewDryRun(text);
    if (r) {
        if (r->first.empty() || r->second < 0) __builtin_trap();
        for (const auto& p : r->first)
            if (p.find('\n') != std::string::npos || p.find(" (") != std::string::npos) __builtin_trap();
    }
    if (mirat::Cleanup::brewEstimate(text) < 0) __builtin_trap();
    return 0;
}
