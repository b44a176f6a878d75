/*
 * Turns periodic power samples into energy totals per time bucket and a list of mains outages,
 * both kept as JSON: one file per UTC day and one for the outages. record() updates memory,
 * loading a day's file at first use, and marks what changed. save() writes the marked parts, trims
 * memory and at intervals runs compact(), which coarsens older days and deletes the oldest. A file
 * that cannot be loaded or set aside is not overwritten. The range queries can also work from a
 * directory alone.
 */
#include "MiratCore/Power/PowerHistory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>

#include <unicode/gregocal.h>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "Support/Files.hpp"
#include "Support/SetAside.hpp"

namespace mirat {

namespace {

using support::Date;
namespace files = support::files;

constexpr double kDay = 86400;

// Rounds down below zero too: floorTo(754, 300) is 600 and floorTo(-1, 300) is -300, where an
// integer cast would give 0.
double floorTo(double seconds, double step) { return std::floor(seconds / step) * step; }

// The whole file; nothing for a read error, with ENOENT told apart as a missing file.
struct ReadResult {
    std::optional<std::string> text;
    bool missing = false;
};

ReadResult readWhole(const std::string& path) {
    ReadResult result;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.missing = errno == ENOENT;
        return result;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // An interrupted read is tried again. Any other error leaves result.text empty even after
        // a partial read, so a cut-off file is not taken for a damaged one.
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return result;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    result.text = std::move(text);
    return result;
}

// Serves the range queries: a missing, unreadable or damaged file gives an empty list, and nothing
// is set aside as in loadArray().
template <class T>
std::vector<T> decodeOrEmpty(const std::string& path) {
    auto text = files::readFile(path);
    if (!text) return {};
    return support::json::tryDecode<std::vector<T>>(*text).value_or(std::vector<T>{});
}

std::string outagesPath(const std::string& directory) { return files::join(directory, "outages.json"); }

std::string dayFilePath(const std::string& directory, const std::string& key) {
    return files::join(files::join(directory, "days"), key + ".json");
}

std::string sameFolderForm(const std::string& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return path;
    auto canonical = std::filesystem::weakly_canonical(absolute, ec);
    auto form = (ec ? absolute : canonical).lexically_normal();
    // "a/power/" and "a/power" are one folder.
    if (form.filename().empty() && form.has_parent_path()) form = form.parent_path();
    return form.string();
}

// Keeps sample() out of a folder already in use. The link itself is checked, so a dangling
// outages.json counts too.
bool holdsHistory(const std::string& directory) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(outagesPath(directory), ec))) return true;
    std::filesystem::directory_iterator it(files::join(directory, "days"), ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) return true;  // cannot tell: treat as holding history
        const std::string name = it->path().filename().string();
        if (name.size() > 5 && name.ends_with(".json")) return true;
    }
    // A failed increment turns the iterator into the end one, so the loop stops and the error is
    // seen here.
    return ec ? true : false;
}

}  // namespace

// When the file cannot be loaded or set aside, the list starts empty and blocked: outages are
// still tracked in memory, and save() tries the load again before writing.
PowerHistory::PowerHistory(std::string directory) : directory_(std::move(directory)) {
    auto loaded = loadArray<PowerOutage>(outagesPath(directory_), Date::now());
    if (loaded) {
        outages_ = std::move(*loaded);
    } else {
        outagesBlocked_ = true;
    }
}

std::optional<std::string>& PowerHistory::directoryOverride() {
    static std::optional<std::string> value;
    return value;
}

std::string PowerHistory::defaultDirectory() {
    if (directoryOverride()) return *directoryOverride();
    return files::join(MiratStore::folder(), "power");
}

std::string PowerHistory::dayKey(Date date) {
    long long days = static_cast<long long>(std::floor(date.secondsSince1970 / kDay));
    long long y = 0;
    unsigned m = 0, d = 0;
    support::civilFromDays(days, y, m, d);
    char text[32];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u", y, m, d);
    return text;
}

// Gives the day's UTC midnight, the reverse of dayKey(). It is strict because compact() deletes
// files by the result; a name that gives nothing is left alone.
std::optional<Date> PowerHistory::parseDayKey(const std::string& key) {
    if (key.size() != 10 || key[4] != '-' || key[7] != '-') return std::nullopt;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (key[i] < '0' || key[i] > '9') return std::nullopt;
    const long long y = std::stoll(key.substr(0, 4));
    const unsigned m = static_cast<unsigned>(std::stoul(key.substr(5, 2)));
    const unsigned d = static_cast<unsigned>(std::stoul(key.substr(8, 2)));
    if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
    const long long days = support::daysFromCivil(y, m, d);
    // 2025-02-30 is no day: it must read back as itself.
    long long y2 = 0;
    unsigned m2 = 0, d2 = 0;
    support::civilFromDays(days, y2, m2, d2);
    if (y2 != y || m2 != m || d2 != d) return std::nullopt;
    return Date::fromSecondsSince1970(static_cast<double>(days) * kDay);
}

std::string PowerHistory::dayPath(const std::string& key) const { return dayFilePath(directory_, key); }

// No value means the file may hold data that was not taken over, so the caller must not write to
// that path. A missing file gives an empty list. Text that does not decode is first moved aside,
// with the stamp in whole seconds (1000.7 gives ".damaged-1000"); only if that works is the list
// empty.
template <class T>
std::optional<std::vector<T>> PowerHistory::loadArray(const std::string& path, Date stamp) {
    ReadResult read = readWhole(path);
    if (!read.text) {
        if (read.missing) return std::vector<T>{};
        return std::nullopt;
    }
    if (auto list = support::json::tryDecode<std::vector<T>>(*read.text)) return list;
    const auto seconds = static_cast<long long>(std::floor(stamp.secondsSince1970));
    if (files::setAside(path, path + ".damaged-" + std::to_string(seconds))) return std::vector<T>{};
    return std::nullopt;
}

template <class T>
bool PowerHistory::writeArray(const std::vector<T>& list, const std::string& path) {
    const std::string folder = files::parentPath(path);
    if (!folder.empty() && !files::createDirectories(folder)) return false;
    auto bytes = MiratStore::encoder().encode(list);
    if (!bytes) return false;
    return files::writeAtomically(path, *bytes);
}

// The template bodies are in this source file, so other sources can link only to the element types
// instantiated here.
template std::optional<std::vector<PowerBucket>> PowerHistory::loadArray<PowerBucket>(const std::string&, Date);
template std::optional<std::vector<PowerOutage>> PowerHistory::loadArray<PowerOutage>(const std::string&, Date);
template bool PowerHistory::writeArray<PowerBucket>(const std::vector<PowerBucket>&, const std::string&);
template bool PowerHistory::writeArray<PowerOutage>(const std::vector<PowerOutage>&, const std::string&);

PowerOutage* PowerHistory::openOutage() {
    for (auto it = outages_.rbegin(); it != outages_.rend(); ++it)
        if (!it->end) return &*it;
    return nullptr;
}

void PowerHistory::trackOutage(const std::optional<PowerReading>& reading, Date now) {
    // Only a UPS tells of mains power; without its reading an open outage stays open.
    if (!reading || reading->kind != PowerReading::Kind::ups) return;
    PowerOutage* open = openOutage();
    if (reading->onBattery) {
        if (open && now - open->lastSeen <= outageGap) {
            if (reading->percent < open->lowest) {
                open->lowest = reading->percent;
                outagesDirty_ = true;
            }
            open->lastSeen = now;
            seenDirty_ = true;
            // lastSeen changes with each on-battery reading, so it asks for a write only when
            // seenWriteInterval has passed since the last one; before that, seenDirty_ lets a
            // forced save include it. The absolute value also covers a clock set back.
            if (std::abs(now - seenSaved_) >= seenWriteInterval) outagesDirty_ = true;
            return;
        }
        if (open) {
            // The machine was off for more than a day: what happened meanwhile is unknown.
            open->end = open->lastSeen;
            outagesDirty_ = true;
        }
        PowerOutage outage;
        outage.start = now;
        outage.ups = reading->name;
        outage.startPercent = reading->percent;
        outage.lowest = reading->percent;
        outage.lastSeen = now;
        outages_.push_back(std::move(outage));
        outagesDirty_ = true;
        return;
    }
    if (!open) return;
    open->end = now;
    open->endPercent = reading->percent;
    // end is when mains was first seen again, perhaps long after it returned. offFrom then keeps
    // the last on-battery time, marking where the unobserved stretch began.
    if (now - open->lastSeen > offFromAfter) open->offFrom = open->lastSeen;
    outagesDirty_ = true;
}

// Credits the time since the previous call to one bucket, at this sample's watts. last_ moves on
// at every exit, so a stretch that was skipped is not counted later.
void PowerHistory::record(const PowerSample& sample, const std::optional<PowerReading>& reading, Date now,
                          double uptime) {
    trackOutage(reading, now);
    const Last current{now, uptime};
    // The first call has no interval yet. An empty sample still counts when on UPS battery,
    // because covered and onBattery must grow.
    if (!last_ || (sample.isEmpty() && !sample.onUPSBattery)) {
        last_ = current;
        return;
    }
    const double dt = now - last_->wall;
    const double awake = uptime - last_->uptime;
    // A long gap, a clock set back or a sleep (wall time went on, uptime did not) credits nothing.
    if (!(dt > 0 && dt <= longestInterval && std::abs(dt - awake) < clockSlack)) {
        last_ = current;
        return;
    }
    // The interval is not split at a bucket border; all of it goes where its midpoint lies. With a
    // step of 300, the 30 s from 590 to 620 have their midpoint at 605 and go to the bucket
    // starting at 600.
    const Date midpoint = last_->wall + dt / 2;
    const double bucketStart = floorTo(midpoint.secondsSince1970, bucketSeconds);
    const std::string key = dayKey(Date{bucketStart});

    auto day = days_.find(key);
    if (day == days_.end()) {
        auto loaded = loadArray<PowerBucket>(dayPath(key), Date::now());
        // The day's file could not be read or set aside. Going on with an empty list would
        // overwrite it at the next save, so this interval is given up.
        if (!loaded) {
            last_ = current;
            return;
        }
        day = days_.emplace(key, std::move(*loaded)).first;
    }
    auto& buckets = day->second;
    auto found = std::find_if(buckets.begin(), buckets.end(),
                              [&](const PowerBucket& b) { return b.start.secondsSince1970 == bucketStart; });
    const bool isNew = found == buckets.end();
    PowerBucket bucket = isNew ? PowerBucket::make(Date{bucketStart}, static_cast<std::int64_t>(bucketSeconds)) : *found;

    bucket.covered += dt;
    for (PowerMeasure m : allPowerMeasures) {
        const auto& watts = sample.value(m);
        if (!watts) continue;
        auto& meter = bucket.meter(m);
        if (!meter) meter = PowerBucket::Meter{};
        // Watts times seconds over 3600 are watt-hours: 12 W for 30 s add 0.1 Wh.
        meter->wh += *watts * dt / 3600.0;
        meter->seconds += dt;
        meter->maxW = std::max(meter->maxW, *watts);
    }
    if (sample.ups && sample.upsEstimated) bucket.upsEstimated = true;
    if (sample.onUPSBattery) bucket.onBattery = bucket.onBattery.value_or(0) + dt;

    if (isNew) {
        buckets.push_back(std::move(bucket));
        std::stable_sort(buckets.begin(), buckets.end(),
                         [](const PowerBucket& a, const PowerBucket& b) { return a.start < b.start; });
    } else {
        *found = std::move(bucket);
    }
    dirty_.insert(key);
    last_ = current;
}

// Marked outages are written at each call, whatever minimumInterval says; day files wait for it
// unless force is set. What could not be written stays marked for a later call.
void PowerHistory::save(Date now, bool force, double minimumInterval) {
    if (outagesDirty_ || (force && seenDirty_)) {
        // The file may hold outages that were not loaded at the start. Once it can be read, they
        // are joined in, and for an equal start the entry in memory wins. Until then nothing is
        // written.
        if (outagesBlocked_) {
            if (auto file = loadArray<PowerOutage>(outagesPath(directory_), now)) {
                std::vector<PowerOutage> joined;
                for (auto& stored : *file) {
                    const bool known = std::any_of(outages_.begin(), outages_.end(),
                                                   [&](const PowerOutage& o) { return o.start == stored.start; });
                    if (!known) joined.push_back(std::move(stored));
                }
                joined.insert(joined.end(), outages_.begin(), outages_.end());
                std::stable_sort(joined.begin(), joined.end(),
                                 [](const PowerOutage& a, const PowerOutage& b) { return a.start < b.start; });
                outages_ = std::move(joined);
                outagesBlocked_ = false;
            }
        }
        const Date oldest = now - keptSeconds;
        std::erase_if(outages_, [&](const PowerOutage& o) { return o.end.value_or(o.lastSeen) < oldest; });
        if (!outagesBlocked_ && writeArray(outages_, outagesPath(directory_))) {
            outagesDirty_ = false;
            seenDirty_ = false;
            seenSaved_ = now;
        }
    }

    // A clock set back before the last save lets the save go on.
    if (!force && now >= lastSave_ && now - lastSave_ < minimumInterval) return;
    // Set before the writes, so a day that fails waits for the next interval instead of being
    // tried at each unforced call.
    lastSave_ = now;
    for (auto it = dirty_.begin(); it != dirty_.end();) {
        auto day = days_.find(*it);
        if (day == days_.end()) {
            it = dirty_.erase(it);
            continue;
        }
        if (writeArray(day->second, dayPath(*it))) {
            it = dirty_.erase(it);
        } else {
            ++it;
        }
    }
    // Comes after the writes: a day that failed is still in dirty_ and must stay, since its
    // changes exist only in memory. Yesterday stays because an interval across midnight can have
    // its midpoint there.
    const std::string today = dayKey(now), yesterday = dayKey(now - kDay);
    std::erase_if(days_, [&](const auto& entry) {
        return entry.first != today && entry.first != yesterday && !dirty_.contains(entry.first);
    });
    if (now < lastCompaction_ || now - lastCompaction_ > compactionInterval) {
        lastCompaction_ = now;
        compact(now);
    }
}

void PowerHistory::compact(Date now) {
    std::error_code ec;
    const std::string daysFolder = files::join(directory_, "days");
    // Names are gathered first because the loop below deletes, rewrites and sets aside files,
    // which could make a running listing skip or repeat entries.
    std::vector<std::string> names;
    std::filesystem::directory_iterator it(daysFolder, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        names.push_back(it->path().filename().string());
    }
    for (const auto& name : names) {
        if (name.size() <= 5 || !name.ends_with(".json")) continue;
        const std::string key = name.substr(0, name.size() - 5);
        auto midnight = parseDayKey(key);
        if (!midnight) continue;
        const std::string path = files::join(daysFolder, name);
        const double age = (now - *midnight) / kDay;
        if (age > deleteAfterDays) {
            ::unlink(path.c_str());
            continue;
        }
        if (!(age > compactAfterDays) || compacted_.contains(key)) continue;
        auto buckets = loadArray<PowerBucket>(path, now);
        // A dirty day has newer buckets in memory that save() will write over this file, so it
        // waits for a later round.
        if (!buckets || dirty_.contains(key)) continue;
        const bool finer = std::any_of(buckets->begin(), buckets->end(),
                                      [](const PowerBucket& b) { return b.length < compactedLength; });
        if (finer && !writeArray(regroup(*buckets, compactedLength), path)) continue;
        compacted_.insert(key);
    }
}

// A bucket goes whole into the group its start falls in: with a length of 3600, starts 7200 and
// 10500 join group 7200, while 10800 opens the next. The map keeps the result sorted by start.
std::vector<PowerBucket> PowerHistory::regroup(const std::vector<PowerBucket>& buckets, std::int64_t length) {
    std::map<double, PowerBucket> groups;
    const double step = static_cast<double>(length);
    for (const auto& bucket : buckets) {
        const double start = floorTo(bucket.start.secondsSince1970, step);
        auto [it, inserted] = groups.try_emplace(start, PowerBucket::make(Date{start}, length));
        it->second.add(bucket);
    }
    std::vector<PowerBucket> result;
    result.reserve(groups.size());
    for (auto& [start, group] : groups) result.push_back(std::move(group));
    return result;
}

// Looks in the cache before the file, as it can hold unsaved changes. From 90000 to 180000 the
// loop visits the days starting at 86400 and 172800. A bucket is chosen by its start alone, with
// lower included and to excluded.
std::vector<PowerBucket> PowerHistory::bucketsBetween(Date from, Date to, const std::string& directory,
                                                      const DayCache& cache) {
    std::vector<PowerBucket> result;
    const Date lower = std::max(from, to - keptSeconds);
    // An infinite or NaN bound would give dayKey() a number it cannot convert to a day.
    if (!std::isfinite(lower.secondsSince1970) || !std::isfinite(to.secondsSince1970)) return result;
    for (Date day{floorTo(lower.secondsSince1970, kDay)}; day < to; day = day + kDay) {
        const std::string key = dayKey(day);
        std::vector<PowerBucket> loaded;
        const std::vector<PowerBucket>* buckets = nullptr;
        if (auto cached = cache.find(key); cached != cache.end()) {
            buckets = &cached->second;
        } else {
            loaded = decodeOrEmpty<PowerBucket>(dayFilePath(directory, key));
            buckets = &loaded;
        }
        for (const auto& b : *buckets)
            if (b.start >= lower && b.start < to) result.push_back(b);
    }
    return result;
}

std::vector<PowerBucket> PowerHistory::bucketsBetween(Date from, Date to) const {
    return bucketsBetween(from, to, directory_, days_);
}

// Infinity lets an outage still going on overlap ranges that begin after its last reading. One not
// seen for longer than staleOutage counts as ended at lastSeen, so it does not reach into the
// present.
Date PowerHistory::effectiveEnd(const PowerOutage& outage, Date now) {
    if (outage.end) return *outage.end;
    if (now - outage.lastSeen > staleOutage) return outage.lastSeen;
    return Date{std::numeric_limits<double>::infinity()};
}

// Reads the file, not outages_, so unsaved changes do not show. An outage that ends exactly at
// from is left out.
std::vector<PowerOutage> PowerHistory::outagesBetween(Date from, Date to, Date now, const std::string& directory) {
    auto all = decodeOrEmpty<PowerOutage>(outagesPath(directory));
    std::erase_if(all, [&](const PowerOutage& o) { return !(o.start < to && effectiveEnd(o, now) > from); });
    return all;
}

// Fills a folder with 35 days of invented history by driving record() and save() with simulated
// clocks, so the files come from the same code as real ones.
bool PowerHistory::sample(const std::string& directory, Date now, bool withUPS) {
    if (holdsHistory(directory)) return false;
    if (sameFolderForm(directory) == sameFolderForm(files::join(MiratStore::folder(), "power"))) return false;

    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(status);
    if (U_FAILURE(status)) return false;

    struct Outage {
        double start, length;
        bool contains(double t) const { return t >= start && t < start + length; }
    };
    const double nowS = now.secondsSince1970;
    const Outage shortOutage{nowS - 183600, 292};
    const Outage longOutage{nowS - 1666800, 5400};
    double t = floorTo(nowS - 3024000, bucketSeconds);
    double uptime = 1000;

    PowerHistory history(directory);
    while (t < nowS) {
        status = U_ZERO_ERROR;
        calendar.setTime(t * 1000.0, status);
        const int hour = calendar.get(UCAL_HOUR_OF_DAY, status);
        const int dayOfMonth = calendar.get(UCAL_DATE, status);
        bool off;
        if (withUPS) {
            off = (dayOfMonth % 7 == 3 && (hour == 20 || hour == 21)) ||
                  (t >= longOutage.start + 3000 && t < longOutage.start + longOutage.length);
        } else {
            off = hour <= 6 || hour == 23;
        }
        if (off) {
            // Only wall time moves while the machine is off; uptime stands still, as record()
            // expects of a sleep.
            t += 300;
            continue;
        }
        const double s = 0.5 * std::sin(t / 1700) + 0.5;
        const double macWatts = 9 + s * ((hour >= 9 && hour <= 18) ? 14 : 4.2);
        PowerSample sample;
        sample.mac = macWatts;
        if (withUPS) {
            sample.ups = 1.2 * macWatts + 6;
        } else {
            sample.charger = macWatts + (hour < 10 ? 18 : 2);
        }
        for (int i = 0; i < 10; ++i) {
            const Outage* during = nullptr;
            if (withUPS) {
                if (shortOutage.contains(t)) during = &shortOutage;
                else if (longOutage.contains(t)) during = &longOutage;
            }
            sample.onUPSBattery = during != nullptr;
            std::optional<PowerReading> reading;
            if (withUPS) {
                std::int64_t charge = 100;
                // One point is lost per 40 s. A block begun just before the long outage's 3000 s
                // mark runs to almost 3270 s, where 100 - 81 would give 19, so the limit of 21
                // applies.
                if (during) charge = std::max<std::int64_t>(21, 100 - static_cast<std::int64_t>(std::floor((t - during->start) / 40)));
                reading = PowerReading{PowerReading::Kind::ups, "Eaton 5E", charge, sample.onUPSBattery,
                                       !sample.onUPSBattery, std::nullopt, std::nullopt};
            }
            history.record(sample, reading, Date{t}, uptime);
            t += 30;
            uptime += 30;
        }
    }
    history.save(now, true, 300);
    return true;
}

}  // namespace mirat
