#include "MiratCore/Sensors/TimeMachineStatus.hpp"

#include <atomic>
#include <chrono>

#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"

namespace mirat {

namespace TimeMachineStatus {

namespace {
std::atomic<double> limit{0};
}

double limitSeconds() {
    const double v = limit.load();
    return v > 0 ? v : 10.0;
}

void setLimitSeconds(double seconds) { limit.store(seconds > 0 ? seconds : 0); }

std::optional<bool> parse(const std::string& text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        // White space here includes line breaks, as in a text trimmed of "whitespace and newlines".
        std::size_t b = 0;
        while (b < line.size() && (line[b] == ' ' || line[b] == '\t' || line[b] == '\r')) ++b;
        if (line.compare(b, 9, "Running =") == 0) return line.find("= 1") != std::string::npos;
    }
    return std::nullopt;
}

std::optional<bool> isRunning() {
    support::spawn::Options options;
    options.boundedReap = true;
    options.terminateBeforeKill = true;
    const auto ms = std::chrono::milliseconds(static_cast<long long>(limitSeconds() * 1000));
    auto result = support::spawn::run(support::tools::path("tmutil"), {"status"}, ms, options);
    if (!result.started || result.timedOut) return std::nullopt;
    // The exit status says nothing here: tmutil may fail and still have printed the state.
    std::string text = std::move(result.stdoutText);
    return parse(text);
}

}  // namespace TimeMachineStatus

}  // namespace mirat
