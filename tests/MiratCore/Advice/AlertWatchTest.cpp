// The alert watch over successive snapshots: holds, stretches that clear or are disabled, the drive
// events, and the order of what fires together.
#include <gtest/gtest.h>

#include <functional>

#include "MiratCore/Advice/AlertWatch.hpp"
#include "MiratCore/Advice/MiratSnapshot.hpp"

using namespace mirat;
using support::Date;
using Fired = AlertWatch::Fired;

namespace mirat {
// Feeds an AlertWatch successive snapshots at made-up times and compares what each evaluate() call
// returns. run() plays a table of looks through one watch, so what a call leaves behind (since
// when a condition has held, what has already fired) decides the next result, and the looks must
// be in time order. The drive and ordering tests call evaluate() directly, so that they can also
// inspect or prepare that state. PrintTo stands in namespace mirat because GoogleTest finds it
// there by argument-dependent lookup when it prints a mismatch.
void PrintTo(const Fired& f, std::ostream* os) {
    *os << f.rule.rawValue() << " \"" << f.detail << "\"";
    if (f.diskLevel) *os << " " << nlohmann::json(*f.diskLevel).dump();
}
}  // namespace mirat

namespace alertwatchtest {
namespace {

// Every time is this instant plus some seconds, so no test waits or reads the clock.
const Date t0{1'800'000'000};

std::set<AlertRule> allRules() { return {AlertRule::allCases().begin(), AlertRule::allCases().end()}; }

MiratSnapshot usage(double u) {
    MiratSnapshot s;
    s.metrics.cpu.usage = u;
    return s;
}
MiratSnapshot pressure(const char* p) {
    MiratSnapshot s;
    s.metrics.memory.pressure = p;
    return s;
}
MiratSnapshot hotCPU(double maxCelsius) {
    MiratSnapshot s;
    s.sensors.emplace().cpuMaxCelsius = maxCelsius;
    return s;
}
MiratSnapshot battery(std::int64_t percent, bool charging = false) {
    MiratSnapshot s;
    SensorReport::Battery b;
    b.percent = percent;
    b.charging = charging;
    s.sensors.emplace().battery = b;
    return s;
}

// One call of evaluate() and its whole expected result, order included. Leaving `enabled` out
// turns every rule on, whereas an explicit {} turns every rule off.
struct Look {
    double at;  // seconds after t0
    MiratSnapshot snapshot;
    std::vector<Fired> expected;
    std::set<AlertRule> enabled = allRules();
};

// The watch is new for each scenario, so scenarios cannot influence one another.
void run(const char* name, const std::vector<Look>& looks) {
    AlertWatch watch;
    for (const auto& look : looks)
        EXPECT_EQ(watch.evaluate(look.snapshot, look.enabled, t0 + look.at), look.expected) << name << " at " << look.at;
}

// For every rule but drive, whose expected entries carry a disk level and are written out in full.
Fired fired(AlertRule rule, std::string detail) { return {rule, std::move(detail), std::nullopt}; }

}  // namespace

TEST(AlertWatch, HoldsAndStretches) {
    const auto busy = usage(0.93), calm = usage(0.5);
    const std::vector<Fired> none;
    const auto cpu = fired(AlertRule::cpuBusy, "93 %");
    // The hold runs from the first busy look: 0 + 120 fires at 120. A stretch fires once, and 0.9
    // at 600 still meets the limit, so it belongs to the same stretch and stays silent.
    run("busy for two minutes", {{0, busy, none}, {60, busy, none}, {120, busy, {cpu}}, {180, busy, none},
                                 {600, usage(0.9), none}});
    // The calm look at 90 discards the start at 0. The new stretch begins at 120, so 239 is one
    // second short and 240 fires.
    run("a dip restarts the hold", {{0, busy, none}, {60, busy, none}, {90, calm, none}, {120, busy, none},
                                    {239, busy, none}, {240, busy, {cpu}}});
    // Clearing at 130 permits another alert, but only after a full new hold: 140 + 120 = 260.
    run("fires again after clearing", {{0, busy, none}, {120, busy, {cpu}}, {130, calm, none}, {140, busy, none},
                                       {260, busy, {cpu}}});
    // Usage stays high throughout; the empty set at 60 alone ends the stretch, which starts afresh
    // at 120.
    run("disabling clears the stretch",
        {{0, busy, none}, {60, busy, none, {}}, {120, busy, none}, {239, busy, none}, {240, busy, {cpu}}});
    // At 121 only offline is enabled, which drops the cpuBusy stretch together with its fired
    // mark. It restarts at 122 and fires at 242.
    run("disabling after firing lets it fire again",
        {{0, busy, none}, {120, busy, {cpu}}, {121, busy, none, {AlertRule::offline}}, {122, busy, none},
         {242, busy, {cpu}}});
    run("warning pressure never fires", {{0, pressure("warning"), none}, {3600, pressure("warning"), none}});
    run("critical pressure after 30 s", {{0, pressure("critical"), none},
                                         {29, pressure("critical"), none},
                                         {30, pressure("critical"), {fired(AlertRule::memoryPressure, "critical")}}});
    run("94.6 °C never fires", {{0, hotCPU(94.6), none}, {600, hotCPU(94.6), none}});
    run("95.0 °C after a minute",
        {{0, hotCPU(95.0), none}, {59, hotCPU(95.0), none}, {60, hotCPU(95.0), {fired(AlertRule::hot, "95 \u00B0C")}}});
    // With a hold of 0 the first low look fires. Charging at 20 ends the stretch, so 18 % is told
    // as a new one, with the level of that moment.
    run("low battery at once, again after charging",
        {{0, battery(20), {fired(AlertRule::batteryLow, "20 %")}},
         {10, battery(19), none},
         {20, battery(19, true), none},
         {30, battery(18), {fired(AlertRule::batteryLow, "18 %")}}});
    run("21 % is not low", {{0, battery(21), none}});
    run("a rule that is not enabled never fires", {{0, battery(5), none, {AlertRule::cpuBusy}}});
}

TEST(AlertWatch, OfflineFiresOnTheThirdFailure) {
    auto failures = [](std::int64_t n) {
        MiratSnapshot s;
        Latency l;
        l.failures = n;
        s.extras.emplace().latency = l;
        return s;
    };
    std::string targets;
    for (const auto& t : Latency::targets()) targets += (targets.empty() ? "" : ", ") + t;
    // Offline has no hold either; the count of failures does the waiting. The fourth failure
    // continues the stretch told at the third.
    run("offline", {{0, failures(2), {}}, {10, failures(3), {fired(AlertRule::offline, targets)}}, {20, failures(4), {}}});
}

namespace {

// An SSD with media errors (fail), an SSD that is hot and worn (fail now, watch steadily) and a disk
// whose moved sectors just grew (fail now, watch steadily).
MonitorExtras ailingDrives() {
    DriveHealth broken;
    broken.name = "Broken SSD";
    broken.serial = "S1";
    // Spare far above its threshold, which leaves the media errors as the reason for this drive's
    // level.
    broken.availableSpare = 100;
    broken.spareThreshold = 10;
    broken.mediaErrors = 2;
    DriveHealth hotWorn;
    hotWorn.name = "Hot SSD";
    hotWorn.serial = "S2";
    hotWorn.availableSpare = 100;
    hotWorn.spareThreshold = 10;
    hotWorn.percentUsed = 85;
    hotWorn.criticalWarning = 2;
    HDDHealth hdd;
    hdd.id = "H1";
    hdd.name = "Backup HDD";
    hdd.passed = true;
    // The growth is the difference between the two counts, 3 - 1 = 2 sectors, while pending and
    // uncorrectable stay at 0.
    hdd.reallocated = 3;
    hdd.reallocatedBefore = 1;
    hdd.pending = 0;
    hdd.uncorrectable = 0;
    MonitorExtras e;
    e.drives = {{broken, hotWorn}};
    e.hdds = {{hdd}};
    return e;
}

}  // namespace

TEST(AlertWatch, DriveEventsAndTheirLevels) {
    MiratSnapshot s;
    s.extras = ailingDrives();
    AlertWatch watch;

    // Disabled: nothing told and nothing remembered, so enabling it later still tells.
    EXPECT_TRUE(watch.evaluate(s, {AlertRule::cpuBusy}, t0).empty());
    EXPECT_TRUE(watch.disks.disks.empty());

    // Entries follow the snapshot's lists, `drives` before `hdds`, with the drive's name as the
    // detail.
    const std::vector<Fired> expected{{AlertRule::drive, "Broken SSD", DiskLevel::fail},
                                      {AlertRule::drive, "Hot SSD", DiskLevel::watch},
                                      {AlertRule::drive, "Backup HDD", DiskLevel::fail}};
    EXPECT_EQ(watch.evaluate(s, {AlertRule::drive}, t0 + 1), expected);
    // All three drives are now remembered, which is why the same snapshot a second later tells
    // nothing.
    EXPECT_EQ(watch.disks.disks.size(), 3u);
    EXPECT_TRUE(watch.evaluate(s, {AlertRule::drive}, t0 + 2).empty());

    // No extras: no alert, and the drive state stays as it was.
    const auto before = watch.disks;
    // Missing extras mean that nothing is known, not that the drives are gone. Forgetting them
    // here could make the next full snapshot tell the same drives again.
    EXPECT_TRUE(watch.evaluate(MiratSnapshot{}, {AlertRule::drive}, t0 + 3).empty());
    EXPECT_EQ(watch.disks, before);
}

TEST(AlertWatch, RecordsComeOutInRuleOrderDrivesLast) {
    MiratSnapshot s = usage(0.95);
    s.metrics.memory.pressure = "critical";
    auto& sensors = s.sensors.emplace();
    // No maximum is set, so the hot rule falls back on this figure, and 97 is above its limit.
    sensors.cpuCelsius = 97;
    SensorReport::Battery b;
    b.percent = 7;
    sensors.battery = b;
    s.extras = ailingDrives();
    DeviceBattery mouse;
    mouse.name = "Mouse";
    mouse.percent = 4;
    s.extras->devices = {{mouse}};
    Latency l;
    l.failures = 5;
    s.extras->latency = l;

    AlertWatch watch;
    // Stretches that began long ago, as a watch kept across many snapshots holds them.
    for (const auto& rule : AlertRule::allCases()) watch.since[rule] = t0 - 1000;
    std::vector<std::string> order;
    for (const auto& f : watch.evaluate(s, allRules(), t0)) order.emplace_back(f.rule.rawValue());
    EXPECT_EQ(order, (std::vector<std::string>{"cpuBusy", "memoryPressure", "hot", "batteryLow", "deviceBattery",
                                               "offline", "drive", "drive", "drive"}));
    EXPECT_TRUE(watch.evaluate(s, allRules(), t0 + 1).empty());
    // Six of the seven rules: drive is not marked here, since its memory is kept in `disks`.
    EXPECT_EQ(watch.fired.size(), 6u);
}
}  // namespace alertwatchtest
