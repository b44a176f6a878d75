/*
 * Takes one application from its source to an outcome. checkOne picks the checker; the App Store
 * and appcast checkers download through fetchWithRetry, which pauses through the given Wait, while
 * the TestFlight checker asks through its client. Failures travel as empty optionals or exceptions
 * and end as an outcome. Cancellation shares one mutex-guarded flag between threads and is felt
 * here through the pauses.
 */
#include "MiratCore/Updates/UpdateCheck.hpp"

#include <thread>

#include "MiratCore/Foundation/URLError.hpp"
#include "MiratCore/Updates/Appcast.hpp"

namespace mirat::AppUpdates {

void Cancellation::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    // Notified after the lock is released, so a woken sleeper does not run straight into a held
    // mutex. All sleepers are woken because several checks may wait on the same flag.
    changed_.notify_all();
}

bool Cancellation::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool Cancellation::sleep(std::chrono::seconds duration) const {
    std::unique_lock lock(mutex_);
    // wait_for returns the predicate's value, so true means cancelled and is negated. The
    // predicate also absorbs spurious wake-ups and ends the sleep at once when the flag was set
    // before it began.
    return !changed_.wait_for(lock, duration, [this] { return cancelled_; });
}

Wait Cancellation::wait() const {
    return [this](std::chrono::seconds duration) { return sleep(duration); };
}

bool sleepUncancelled(std::chrono::seconds duration) {
    std::this_thread::sleep_for(duration);
    return true;
}

std::optional<std::string> fetchWithRetry(const std::string& url, const Fetch& fetch, const Wait& wait) {
    std::chrono::seconds delay{3};
    for (int attempt = 0;; ++attempt) {
        try {
            return fetch(url);
        } catch (...) {
        }
        // Tested before the wait, so the last failure costs no pause: attempt 0 fails and waits 3
        // s, attempt 1 fails and waits 6 s, attempt 2 fails and returns.
        if (attempt == 2) return std::nullopt;
        if (!wait(delay)) return std::nullopt;
        delay *= 2;
    }
}

namespace {

Outcome checkAppStore(const Candidate& candidate, std::string_view country, const SystemVersion& system,
                      const Fetch& fetch, const Wait& wait) {
    const std::string& name = candidate.app.name;
    // Candidates of this source always carry one; without it there is nothing to look up.
    if (!candidate.app.bundleID) return Outcome::none();
    std::optional<std::string> answer = fetchWithRetry(lookupAddress(*candidate.app.bundleID, country), fetch, wait);
    if (!answer) return Outcome::failed(name);
    // A Fetch has to return text, so an empty result of the retries is turned into an exception
    // here. The page gets its own three attempts, apart from those of the lookup.
    Fetch fetchPage = [&](const std::string& url) -> std::string {
        std::optional<std::string> page = fetchWithRetry(url, fetch, wait);
        if (!page) throw URLError(URLError::Code::unknown, "the store page could not be read");
        return std::move(*page);
    };
    return appStoreOutcome(candidate, parseLookup(*answer), country, system, fetchPage);
}

Outcome checkAppcast(const Candidate& candidate, const SystemVersion& system, const Fetch& fetch, const Wait& wait) {
    if (!candidate.feed) return Outcome::none();
    std::optional<std::string> data = fetchWithRetry(*candidate.feed, fetch, wait);
    if (!data) return Outcome::failed(candidate.app.name);
    return appcastOutcome(candidate, parseAppcast(*data, system));
}

Outcome checkTestFlight(const Candidate& candidate, const std::optional<TestFlight::Client>& client) {
    if (!client || !candidate.app.bundleID) return Outcome::unchecked(candidate.app.name);
    std::optional<TestFlight::Build> build;
    try {
        build = TestFlight::latestBuild(*candidate.app.bundleID, *client);
    } catch (...) {
        return Outcome::failed(candidate.app.name);
    }
    return TestFlight::outcome(candidate, build);
}

}  // namespace

Outcome checkOne(const Candidate& candidate, std::string_view country, const SystemVersion& system,
                 const std::optional<TestFlight::Client>& client, const Fetch& fetch, const Wait& wait) {
    try {
        switch (candidate.source) {
            case Source::appStore: return checkAppStore(candidate, country, system, fetch, wait);
            case Source::sparkle:
            case Source::velko: return checkAppcast(candidate, system, fetch, wait);
            case Source::testFlight: return checkTestFlight(candidate, client);
        }
    } catch (...) {
        // Decisions do not throw; an allocation failure still ends as this application's failure.
    }
    // Reached after a caught exception, and also when the source matches no case of the switch.
    return Outcome::failed(candidate.app.name);
}

}  // namespace mirat::AppUpdates
