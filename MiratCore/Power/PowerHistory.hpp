#pragma once
// The power history of this machine in a folder of JSON files: 300 s buckets of the energy that the UPS,
// the machine and the charger used, one file per UTC day in "days/", and the mains outages seen on a UPS
// in "outages.json". An interval between two samples counts only when the samples are close and the
// machine did not sleep in between (wall clock and awake-time uptime advanced alike), so a gap is never
// filled with guesses. One instance per folder and process, owned by the holder of the folder's writer
// lock and used from one thread; readers in other processes see whole files, as every write is atomic.
// A file that does not decode is moved aside, never overwritten; an outages file that could not be read
// is not written again until a later read succeeds.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MiratCore/Sensors/PowerReading.hpp"
#include "MiratCore/Power/PowerRecords.hpp"
#include "Support/Date.hpp"

namespace mirat {

class PowerHistory {
public:
    static constexpr double bucketSeconds = 300;
    static constexpr double longestInterval = 30;
    static constexpr double clockSlack = 5;
    static constexpr double seenWriteInterval = 30;
    static constexpr double offFromAfter = 120;
    static constexpr double staleOutage = 600;
    static constexpr double outageGap = 86400;
    static constexpr double compactionInterval = 21600;
    static constexpr std::int64_t compactedLength = 3600;
    static constexpr double compactAfterDays = 32;
    static constexpr double deleteAfterDays = 730;
    static constexpr double keptSeconds = 157680000;  // 1825 days
    static constexpr double recentDays = 31;

    using DayCache = std::map<std::string, std::vector<PowerBucket>>;

    // Reads the outages file; creates nothing.
    explicit PowerHistory(std::string directory);
    PowerHistory(const PowerHistory&) = delete;
    PowerHistory& operator=(const PowerHistory&) = delete;

    // The override when set, else "power" inside the store folder.
    static std::string defaultDirectory();
    static std::optional<std::string>& directoryOverride();

    // UTC "yyyy-MM-dd" of a point in time, and the UTC midnight of such a key (nothing when it is not one).
    static std::string dayKey(support::Date date);
    static std::optional<support::Date> parseDayKey(const std::string& key);

    void record(const PowerSample& sample, const std::optional<PowerReading>& reading, support::Date now,
                double uptime);
    // Writes the outages whenever they changed; the day files unless the last save is less than
    // `minimumInterval` ago (force writes them anyway). Compacts at most every six hours.
    void save(support::Date now, bool force, double minimumInterval);
    void compact(support::Date now);

    // A missing file is an empty list; another read error, or a damaged file that could not be moved
    // aside, is nothing. A damaged file is renamed "<name>.damaged-<seconds of stamp>", with "-1", "-2"…
    // after it when an earlier copy already has that name.
    template <class T>
    static std::optional<std::vector<T>> loadArray(const std::string& path, support::Date stamp);
    template <class T>
    static bool writeArray(const std::vector<T>& list, const std::string& path);
    static std::vector<PowerBucket> regroup(const std::vector<PowerBucket>& buckets, std::int64_t length);

    // Readers for summaries: they never write or move a file; a file that cannot be read counts as empty.
    static std::vector<PowerBucket> bucketsBetween(support::Date from, support::Date to, const std::string& directory,
                                                   const DayCache& cache);
    // With this history's unsaved buckets.
    std::vector<PowerBucket> bucketsBetween(support::Date from, support::Date to) const;
    static std::vector<PowerOutage> outagesBetween(support::Date from, support::Date to, support::Date now,
                                                   const std::string& directory);
    // When an outage counts as ended, for readers: its end; for an open one its lastSeen once it is
    // older than 600 s, else never.
    static support::Date effectiveEnd(const PowerOutage& outage, support::Date now);

    // Demonstration data, about 35 days of it. Only into a folder that holds no history and is not the
    // store's own power folder, so made-up readings never mix with real ones; false otherwise.
    static bool sample(const std::string& directory, support::Date now, bool withUPS);

    const std::string& directory() const { return directory_; }
    const std::vector<PowerOutage>& outages() const { return outages_; }
    bool outagesBlocked() const { return outagesBlocked_; }
    const std::set<std::string>& dirtyDays() const { return dirty_; }
    const DayCache& cachedDays() const { return days_; }

private:
    struct Last {
        support::Date wall;
        double uptime = 0;
    };
    void trackOutage(const std::optional<PowerReading>& reading, support::Date now);
    PowerOutage* openOutage();
    std::string dayPath(const std::string& key) const;

    std::string directory_;
    std::optional<Last> last_;
    DayCache days_;
    std::set<std::string> dirty_;
    std::vector<PowerOutage> outages_;
    bool outagesDirty_ = false;
    bool seenDirty_ = false;
    support::Date seenSaved_ = support::Date::distantPast();
    bool outagesBlocked_ = false;
    std::set<std::string> compacted_;
    support::Date lastSave_ = support::Date::distantPast();
    support::Date lastCompaction_ = support::Date::distantPast();
};

}  // namespace mirat
