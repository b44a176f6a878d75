/*
 * Judges drives from their latest records: `all` sends NVMe records through `ssd` and hard disk
 * records through `hdd`, and both fill the same kind of verdict. Each first sets aside readings
 * with implausible values, then works out `level`, `steady` and one reason. The order of the tests
 * matters, since it decides which reason is given when several apply.
 */
#include "MiratCore/Sensors/DriveVerdict.hpp"

#include <algorithm>
#include <limits>

namespace mirat {

std::string DiskVerdict::counterName(Counter c) {
    switch (c) {
        case Counter::reallocated: return "reallocated";
        case Counter::pending: return "pending";
        case Counter::uncorrectable: return "uncorrectable";
        case Counter::media: return "media";
    }
    return "";
}

// Must stay in ascending order, because `wearStep` keeps the last step that was reached.
const std::vector<int>& DiskVerdict::wearSteps() {
    static const std::vector<int> steps{80, 90, 100};
    return steps;
}

std::vector<DiskVerdict> DiskVerdict::all(const std::optional<MonitorExtras>& extras) {
    std::vector<DiskVerdict> out;
    if (!extras) return out;
    if (extras->drives)
        for (const auto& d : *extras->drives) out.push_back(ssd(d));
    if (extras->hdds)
        for (const auto& h : *extras->hdds) out.push_back(hdd(h));
    return out;
}

DiskVerdict DiskVerdict::ssd(const DriveHealth& d) {
    DiskVerdict v;
    // The prefix keeps an SSD and a hard disk apart even if their serials or names are equal.
    v.id = "ssd:" + (d.serial ? *d.serial : d.name);
    v.name = d.name;
    v.isSSD = true;
    v.smartFailed = false;
    v.complete = true;
    // A percentage above 100 or a count at the limit makes the reading unfit to judge, so level,
    // steady and counts all stay empty.
    if (d.availableSpare > 100 || d.spareThreshold > 100 || d.mediaErrors >= mediaErrorLimit) return v;
    v.counts[Counter::media] = d.mediaErrors;
    v.spare = d.availableSpare;
    v.wear = d.percentUsed;
    // Tested before wear and warnings, as this damage is lasting and fails `steady` too. Media
    // errors win over low spare as the reason.
    if (d.availableSpare < d.spareThreshold || d.mediaErrors > 0) {
        v.level = v.steady = DiskLevel::fail;
        v.reason = d.mediaErrors > 0 ? DiskReason::media : DiskReason::spare;
        return v;
    }
    // A decoded record may hold any threshold: double it without overflowing.
    const std::int64_t doubled = d.spareThreshold >= 50 ? 100
                                 : d.spareThreshold < std::numeric_limits<std::int64_t>::min() / 2
                                     ? std::numeric_limits<std::int64_t>::min()
                                     : 2 * d.spareThreshold;
    // Low means under twice the threshold: with a threshold of 10, a spare of 15 is low and 20 is
    // not.
    const bool low = d.availableSpare < std::min<std::int64_t>(doubled, 100);
    const bool worn = d.percentUsed >= 80;
    const DiskLevel base = low || worn ? DiskLevel::watch : DiskLevel::ok;
    const auto cw = d.criticalWarning;
    v.level = cw == 0 ? base : DiskLevel::fail;
    // Value 2 is the temperature warning alone, which passes, so `steady` ignores it. With a
    // warning of 2 and 85 percent used, level is fail, steady is watch and the reason is wear.
    v.steady = cw == 0 || cw == 2 ? base : DiskLevel::fail;
    if (cw != 0 && cw != 2)
        v.reason = DiskReason::critical;
    else if (low)
        v.reason = DiskReason::spare;
    else if (worn)
        v.reason = DiskReason::wear;
    else if (cw == 2)
        v.reason = DiskReason::critical;
    return v;
}

DiskVerdict DiskVerdict::hdd(const HDDHealth& disk) {
    DiskVerdict v;
    v.id = "hdd:" + disk.id;
    v.name = disk.name;
    v.isSSD = false;
    // An absent status compares unequal to false, so an unknown result is not taken as a failure.
    v.smartFailed = disk.passed == false;
    if (disk.reallocated) v.counts[Counter::reallocated] = *disk.reallocated;
    if (disk.pending) v.counts[Counter::pending] = *disk.pending;
    if (disk.uncorrectable) v.counts[Counter::uncorrectable] = *disk.uncorrectable;
    // One count at the limit discredits the whole set, so all are dropped. A failed SMART status
    // does not depend on them and still gives a verdict.
    if (std::any_of(v.counts.begin(), v.counts.end(), [](const auto& c) { return c.second >= hddCountLimit; })) {
        v.counts.clear();
        v.complete = false;
        if (v.smartFailed) {
            v.level = v.steady = DiskLevel::fail;
            v.reason = DiskReason::smart;
        }
        return v;
    }
    v.complete = disk.passed && disk.reallocated && disk.pending && disk.uncorrectable;
    const bool bad = disk.pending.value_or(0) > 0 || disk.uncorrectable.value_or(0) > 0;
    const bool moved = disk.reallocated.value_or(0) > 0;
    // Looks at standing values, not growth. An incomplete reading with nothing bad and nothing
    // grown leaves `steady` absent.
    if (v.smartFailed || bad)
        v.steady = DiskLevel::fail;
    else if (moved)
        v.steady = DiskLevel::watch;
    else if (!disk.isUnknown())
        v.steady = DiskLevel::ok;
    // Growth enters here: reallocated sectors going from 3 to 5 make level fail while steady is
    // only watch.
    if (disk.isFailing())
        v.level = DiskLevel::fail;
    else if (disk.isWorrying())
        v.level = DiskLevel::watch;
    else
        v.level = v.steady;
    if (v.smartFailed)
        v.reason = DiskReason::smart;
    else if (bad)
        v.reason = DiskReason::unreadable;
    else if (moved)
        v.reason = DiskReason::sectors;
    return v;
}

int DiskVerdict::wearStep() const {
    int step = 0;
    if (!wear) return 0;
    // A wear of 95 passes 80 and 90 and gives 90; below 80 the step stays 0.
    for (int s : wearSteps())
        if (*wear >= s) step = s;
    return step;
}

std::vector<std::pair<std::string, std::uint64_t>> DiskVerdict::namedCounts() const {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& [c, value] : counts) out.emplace_back(counterName(c), value);
    return out;
}

}  // namespace mirat
