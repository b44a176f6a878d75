#include "MiratCore/Simulators/Bounded.hpp"

#include <chrono>
#include <cmath>

#include "Support/Spawn.hpp"

namespace mirat::Bounded {

Result run(const std::string& path, const std::vector<std::string>& arguments, double timeout) {
    // NaN and negative bounds kill at once; a bound beyond a year is as good as none.
    double seconds = timeout > 0 ? std::min(timeout, 365.0 * 86400) : 0;
    support::spawn::Options options;
    options.boundedReap = true;
    options.killChildAfterGroup = true;
    auto r = support::spawn::run(path, arguments,
                                 std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000))),
                                 options);
    Result result;
    if (!r.started) {
        if (!r.noPipes) result.errors = "cannot start " + path;
        return result;
    }
    result.pid = r.pid;
    result.output = std::move(r.stdoutText);
    result.errors = std::move(r.stderrText);
    if (r.timedOut) {
        result.timedOut = true;
        result.stuck = r.stuck;
        return result;
    }
    // A wait that failed leaves neither a code nor a signal: -1, never a success.
    if (r.signal > 0) {
        result.status = 128 + r.signal;
    } else if (r.exitCode >= 0) {
        result.status = r.exitCode;
    }
    return result;
}

}  // namespace mirat::Bounded
