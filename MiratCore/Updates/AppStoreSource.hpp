#pragma once
// The Mac App Store as an update source: the lookup service's answer for a bundle identifier, and for
// answers of the iOS kind the Mac version read from the application's store page instead. Nothing here
// throws: an unreadable answer is none, and the decision says what none means.
//
// The two hosts are build settings (VELKO_STORE_LOOKUP_HOST, VELKO_STORE_PAGE_HOST) so a build can
// point them elsewhere; tests point them at a local server.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "MiratCore/Updates/AppUpdateRecords.hpp"
#include "MiratCore/Foundation/AppUpdates.hpp"

namespace mirat::AppUpdates {

// The running system's version.
struct SystemVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
};

std::string storeLookupHost();
std::string storePageHost();
// Host, optionally with ":port"; an empty text restores the build setting.
void setStoreHostsForTesting(const std::string& lookupHost, const std::string& pageHost);

// The first result of a lookup answer.
struct Lookup {
    std::string version;
    std::optional<std::string> trackViewUrl;
    std::optional<std::string> minimumOsVersion;
    std::optional<std::int64_t> trackId;
    bool iOSRecord = false;  // "kind" is exactly "software"

    bool operator==(const Lookup&) const = default;
};

// What the store page shows for the Mac.
struct StorePage {
    std::string version;
    std::optional<std::string> minimumOS;
    bool minimumNamed = false;

    bool operator==(const StorePage&) const = default;
};

// https://<lookup host>/lookup?bundleId=…&country=…&entity=macSoftware, values percent-encoded.
std::string lookupAddress(std::string_view bundleID, std::string_view country);
// https://<page host>/<country, lower-cased>/app/id<trackId>?platform=mac; none when the country
// would not make a plain path segment.
std::optional<std::string> storePageAddress(std::string_view country, std::int64_t trackId);

std::optional<Lookup> parseLookup(std::string_view data);
std::optional<StorePage> scrapeStorePage(std::string_view data);

// "14.5.0" for 14, 5, 0.
std::string osVersionString(std::int64_t major, std::int64_t minor, std::int64_t patch);
inline std::string osVersionString(const SystemVersion& v) { return osVersionString(v.major, v.minor, v.patch); }

// The outcome for an appStore candidate. `fetchPage` reads the store page when the lookup is of the iOS
// kind; the per-app check hands its retrying fetch, and any throw from it means the page could not be
// had. The update's link is the lookup's trackViewUrl only when that is an https address.
Outcome appStoreOutcome(const Candidate& candidate, const std::optional<Lookup>& lookup, std::string_view country,
                        const SystemVersion& system, const Fetch& fetchPage);

// Query-value percent-encoding: everything but letters, digits and "-._~!$'()*,;:@/?" is escaped,
// so "&", "=" and "+" inside a value never split or change the query.
std::string percentEncodeQueryValue(std::string_view value);

}  // namespace mirat::AppUpdates
