/*
 * Runs the update checks and folds their results into a sorted Report. A small pool of threads
 * shares one index and one outcome list under a mutex, and joins before anything is counted. The
 * fold then runs on the calling thread alone, followed by the host's own check and the sort.
 * Outcomes arrive in the order the checks finish, so sorting comes last, once every list is
 * complete.
 */
#include "MiratCore/Updates/CheckRun.hpp"

#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "MiratCore/Foundation/SelfUpdate.hpp"
#include "MiratCore/Updates/UpdateCandidates.hpp"

namespace mirat::AppUpdates {
namespace {

constexpr std::size_t width = 4;
constexpr const char* hostName = "Velko Quenda";

icu::UnicodeString unicode(const std::string& s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// Outcomes of the candidates, in the order the checks finished.
std::vector<Outcome> runChecks(const std::vector<Candidate>& candidates, std::string_view country,
                               const SystemVersion& system, const std::optional<TestFlight::Client>& client,
                               const Fetch& fetch, const Wait& wait) {
    // Guards both next and outcomes. It is not held during checkOne, so a slow download doesn't
    // hold up the other workers.
    std::mutex mutex;
    std::size_t next = 0;
    std::vector<Outcome> outcomes;
    outcomes.reserve(candidates.size());
    // Each worker takes the next candidate in list order as soon as its previous check finished.
    auto worker = [&] {
        for (;;) {
            // The inner block releases the lock before the check; the second lock_guard below
            // would otherwise lock a mutex this thread already holds.
            std::size_t index;
            {
                std::lock_guard lock(mutex);
                if (next == candidates.size()) return;
                index = next++;
            }
            Outcome outcome = checkOne(candidates[index], country, system, client, fetch, wait);
            std::lock_guard lock(mutex);
            outcomes.push_back(std::move(outcome));
        }
    };
    std::vector<std::thread> workers;
    // Two candidates get two threads, ten get four, none get none.
    std::size_t n = std::min(width, candidates.size());
    for (std::size_t i = 0; i < n; ++i) {
        try {
            workers.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // out of threads: fewer workers, or the calling thread alone
        }
    }
    // Also runs for an empty list, where worker returns at once because next already equals the
    // size.
    if (workers.empty()) worker();
    // The threads use this function's locals by reference, so they must end before it returns.
    for (auto& t : workers) t.join();
    return outcomes;
}

void checkHost(Report& report, const Host& host, const Fetch& fetch) {
    // Counted before the download, so a host whose check fails appears both in checked and in
    // failed.
    ++report.checked;
    std::optional<SelfUpdate::Release> release;
    try {
        release = SelfUpdate::parseRelease(fetch(SelfUpdate::Product::host().feed));
    } catch (...) {
    }
    if (!release) {
        report.failed.emplace_back(hostName);
        return;
    }
    // Either a newer build or a newer version is enough for an update.
    if (!isNewer(release->build, host.build) && !isNewer(release->version, host.version)) return;
    Update u;
    u.name = hostName;
    u.path = host.bundlePath;
    u.installed = host.version;
    u.available = release->version;
    u.source = Source::velko;
    u.link = std::string(homepage);
    // Moved last, since the version above is still read from it.
    u.release = std::move(release);
    report.updates.push_back(std::move(u));
}

// Sorts by a normalized key but keeps each name as written. An é stored as one code point and an e
// with a combining accent both get the key bytes C3 A9, so they count as equal and stay in their
// earlier order. If the normalizer is not available, the name itself is the key.
void sortByCodePoints(std::vector<std::string>& names) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(names.size());
    for (auto& name : names) {
        std::string key;
        UErrorCode s = status;
        icu::UnicodeString normalized = U_SUCCESS(s) ? nfc->normalize(unicode(name), s) : unicode(name);
        (U_SUCCESS(s) ? normalized : unicode(name)).toUTF8String(key);
        keyed.emplace_back(std::move(key), std::move(name));
    }
    // UTF-8 byte order is code point order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = std::move(keyed[i].second);
}

}  // namespace

void sortReport(Report& report) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::getDefault();
    // The C locale maps to en_US_POSIX, whose collation puts every capital before every small letter
    // at the first level; names are compared without letter case, so it falls back to the root order.
    if (std::string_view(locale.getName()) == "en_US_POSIX") locale = icu::Locale::getRoot();
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    // Without a collator the updates stay in the order they came in; the name lists are still
    // sorted.
    if (collator && U_SUCCESS(status)) {
        // Secondary strength ignores letter case but still tells accented letters apart.
        collator->setStrength(icu::Collator::SECONDARY);
        std::stable_sort(report.updates.begin(), report.updates.end(), [&](const Update& a, const Update& b) {
            UErrorCode s = U_ZERO_ERROR;
            return collator->compareUTF8(a.name, b.name, s) == UCOL_LESS;
        });
    }
    sortByCodePoints(report.failed);
    sortByCodePoints(report.tooNew);
    if (report.testFlight) sortByCodePoints(*report.testFlight);
}

Report check(const std::vector<Uninstall::App>& apps, const std::optional<Host>& host, std::string_view country,
             const SystemVersion& system, const std::optional<TestFlight::Client>& client, const Fetch& fetch,
             const Wait& wait, const Clock& now) {
    std::vector<Candidate> chosen = candidates(apps);
    std::vector<Outcome> outcomes = runChecks(chosen, country, system, client, fetch, wait);

    Report report;
    report.date = now();
    report.checked = static_cast<std::int64_t>(chosen.size());
    // For ten applications with seven chosen, notChecked is 3 and checked starts at 7. Two
    // Unchecked outcomes lower checked to 5, and the host's check raises it to 6.
    report.notChecked = static_cast<std::int64_t>(apps.size()) - static_cast<std::int64_t>(chosen.size());
    // Must exist before the loop, which appends through it; with no such names the report carries
    // an empty list, not a missing one.
    report.testFlight.emplace();
    for (auto& outcome : outcomes) {
        std::visit(
            [&](auto& v) {
                using T = std::decay_t<decltype(v)>;
                // None matches no branch: that application counts as checked and is named nowhere.
                if constexpr (std::is_same_v<T, Update>) report.updates.push_back(std::move(v));
                else if constexpr (std::is_same_v<T, Outcome::Failed>) report.failed.push_back(std::move(v.name));
                else if constexpr (std::is_same_v<T, Outcome::TooNew>) report.tooNew.push_back(std::move(v.name));
                else if constexpr (std::is_same_v<T, Outcome::Unchecked>) {
                    report.testFlight->push_back(std::move(v.name));
                    --report.checked;
                }
            },
            outcome.value);
    }

    if (host) checkHost(report, *host, fetch);
    sortReport(report);
    return report;
}

}  // namespace mirat::AppUpdates
