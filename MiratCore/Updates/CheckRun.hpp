#pragma once
// One update check run over the installed applications: candidates first, then at most four per-app
// checks at once on worker threads, their outcomes folded into one report, then the host application
// alone against the suite's own feed. Blocking; never throws.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MiratCore/Cleanup/Uninstall.hpp"
#include "MiratCore/Updates/UpdateCheck.hpp"

namespace mirat::AppUpdates {

// The suite's web site, the link of the host's own update.
inline constexpr std::string_view homepage = "https://velko.app";

// The running host application.
struct Host {
    std::string version;
    std::string build;
    std::string bundlePath;  // the running program's bundle
};

using Clock = std::function<support::Date()>;

// `wait` is the pause between download attempts (a Cancellation's wait to make the run cancellable);
// `now` gives the report's date, read once the per-app checks have finished, before the host's check.
Report check(const std::vector<Uninstall::App>& apps, const std::optional<Host>& host, std::string_view country,
             const SystemVersion& system, const std::optional<TestFlight::Client>& client, const Fetch& fetch,
             const Wait& wait = sleepUncancelled, const Clock& now = support::Date::now);

// The report's orders: updates by name under the user's locale, ignoring letter case; the name lists
// by code points of their canonical composed form. Both stable.
void sortReport(Report& report);

}  // namespace mirat::AppUpdates
