#pragma once
// Checking one installed application against its source, with the retry policy of its downloads.
// Every failure becomes an outcome naming the application; nothing here throws.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "MiratCore/Updates/AppStoreSource.hpp"
#include "MiratCore/Updates/AppUpdateRecords.hpp"
#include "MiratCore/Foundation/AppUpdates.hpp"
#include "MiratCore/Updates/TestFlight.hpp"

namespace mirat::AppUpdates {

// Sleeps for the given time; false when the sleep was interrupted because the run was cancelled.
// Called from several checks at once.
using Wait = std::function<bool(std::chrono::seconds)>;

// A run's cancellation flag. Its waits end early, reporting the interruption, once it is set.
class Cancellation {
public:
    void cancel();
    bool cancelled() const;
    bool sleep(std::chrono::seconds duration) const;
    // A wait on this flag; the flag must outlive every use of it.
    Wait wait() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool cancelled_ = false;
};

// Sleeps the whole time; never interrupted.
bool sleepUncancelled(std::chrono::seconds duration);

// Up to three attempts, waiting 3 s before the second and 6 s before the third. None when all three
// failed or a wait was interrupted; the errors themselves are dropped.
std::optional<std::string> fetchWithRetry(const std::string& url, const Fetch& fetch, const Wait& wait);

// One application's outcome: appStore through the lookup (and the store page for iOS-kind records),
// sparkle and velko through the appcast, testFlight through one App Store Connect request without
// retry (unchecked without a client or bundle identifier). Never throws.
Outcome checkOne(const Candidate& candidate, std::string_view country, const SystemVersion& system,
                 const std::optional<TestFlight::Client>& client, const Fetch& fetch, const Wait& wait = sleepUncancelled);

}  // namespace mirat::AppUpdates
