// The power recorder: the recording switch, one writer per folder across recorders and processes, and
// how a sensor report becomes a sample (with a fake UPS meter read and charger reading).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "MiratCore/Power/PowerRecorder.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "TestSupport.hpp"
#include "sim/HostStatisticsSim.hpp"

namespace {

using mirat::PowerBucket;
using mirat::PowerReading;
using mirat::PowerRecorder;
using mirat::SensorReport;
using support::Date;
namespace fs = std::filesystem;

// Near the real time: a forced flush saves at the real time and compacts days older than a month.
const double kStart = std::floor(Date::now().secondsSince1970 / 300) * 300 + 10;

// A default SensorBattery is enough, since these tests depend on whether a battery is present and
// not on its values.
SensorReport report(std::optional<PowerReading> ups, bool battery, std::optional<double> systemWatts) {
    SensorReport r;
    r.ups = std::move(ups);
    if (battery) r.battery = mirat::SensorBattery{};
    r.systemWatts = systemWatts;
    return r;
}

PowerReading upsOnBattery(bool onBattery) {
    return PowerReading{PowerReading::Kind::ups, "Eaton 5E", 80, onBattery, !onBattery, std::nullopt, std::nullopt};
}

// Every bucket merged into one, from the recorder's open history.
PowerBucket recorded(PowerRecorder& r) {
    // Starting from a bucket of zero length makes the sums the totals of the whole recording, and
    // gives zero coverage when no history is open. Going through the open history includes buckets
    // that have not been saved yet.
    PowerBucket all = PowerBucket::make(Date{0}, 0);
    if (auto* h = r.openHistory())
        for (const auto& b : h->bucketsBetween(Date{kStart - 86400}, Date{kStart + 86400})) all.add(b);
    return all;
}

class PowerRecorderTest : public testsupport::TempHome {
protected:
    std::string dir() const { return root + "/power"; }
};

// A program in an install location records by default, and one elsewhere needs the variable set to
// exactly "1". The value "0" does not switch an installed program off.
TEST_F(PowerRecorderTest, RecordingSwitch) {
    const char* old = std::getenv("VELKO_POWER_RECORD");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    struct Case {
        std::string bundle;
        const char* env;  // nullptr: unset
        bool wanted;
    };
    // Several paths share only the beginning of an install folder's name, such as /usrlocal, or
    // are the folder itself. They show that the match needs a whole path component with something
    // below it.
    const Case cases[] = {
        {"/Applications/Velko.app", nullptr, true},
        {home + "/Applications/Velko.app", "0", true},
        // Where Linux installs programs.
        {"/usr/bin/velmirat", nullptr, true},
        {"/usr/local/bin/velmirat", "0", true},
        {"/opt/velko/bin/velmirat", nullptr, true},
        {home + "/.local/bin/velmirat", nullptr, true},
        {"/usr", nullptr, false},
        {"/usrlocal/velmirat", nullptr, false},
        {"/home/other/.local/bin/velmirat", nullptr, false},
        {home + "/.localx/velmirat", nullptr, false},
        // A build folder records only when asked.
        {home + "/src/velko/build/ci/velmirat", nullptr, false},
        {home + "/src/velko/build/ci/velmirat", "1", true},
        {"/Applications", nullptr, false},
        {"/build/Velko.app", "1", true},
        {"/build/Velko.app", "true", false},
        {"/build/Velko.app", "01", false},
        {"/build/Velko.app", "1 ", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        if (c.env) ::setenv("VELKO_POWER_RECORD", c.env, 1);
        else ::unsetenv("VELKO_POWER_RECORD");
        EXPECT_EQ(PowerRecorder(dir(), std::nullopt, c.bundle).wanted(), c.wanted) << c.bundle << " / " << (c.env ? c.env : "unset");
        // An explicit false wins over both the location and the variable, even when the variable
        // is "1".
        EXPECT_FALSE(PowerRecorder(dir(), false, c.bundle).wanted());
    }
    // The environment belongs to the whole process, so the old state is restored, including the
    // state of not being set.
    if (saved) ::setenv("VELKO_POWER_RECORD", saved->c_str(), 1);
    else ::unsetenv("VELKO_POWER_RECORD");
}

TEST_F(PowerRecorderTest, NotWantedTouchesNothing) {
    // Atomic because the meter may run its read on another thread.
    std::atomic<int> reads{0};
    PowerRecorder r(dir(), false, "/Applications/Velko.app");
    r.meter().setRead([&]() -> std::optional<mirat::UPSMeter::Reading> {
        ++reads;
        return mirat::UPSMeter::Reading{40, true, std::nullopt, std::nullopt};
    });
    // On battery and 20 s apart, these reports would be credited, open an outage and start a meter
    // read if recording were wanted.
    for (int i = 0; i < 3; ++i) r.record(report(upsOnBattery(true), true, 10), Date{kStart + 20.0 * i}, 20.0 * i);
    // Without waiting, a read still under way could be missed by the count below.
    r.meter().waitForReads();
    r.flush(true);
    EXPECT_EQ(reads, 0);
    EXPECT_FALSE(r.openHistory());
    EXPECT_FALSE(fs::exists(dir()));

    // This recorder is allowed to record but has had no sample. Opening happens on record, so
    // flushing leaves no folder or lock behind.
    PowerRecorder idle(dir(), true, "");
    idle.flush(true);
    EXPECT_FALSE(fs::exists(dir())) << "a flush never opens the history";
}

TEST_F(PowerRecorderTest, OneWriterPerFolderWithinAProcess) {
    auto first = std::make_unique<PowerRecorder>(dir(), true, "");
    // Even an absent report opens the history and takes the lock.
    first->record(std::nullopt, Date{kStart}, 0);
    ASSERT_TRUE(first->holdsLock());
    struct stat st {};
    ASSERT_EQ(::stat((dir() + "/writer.lock").c_str(), &st), 0);
    // Readable and writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    PowerRecorder second(dir(), true, "");
    // The lock must also exclude a second recorder in the same process, which a POSIX record lock
    // alone would not do, as it belongs to the process.
    second.record(report(std::nullopt, false, 10), Date{kStart}, 0);
    EXPECT_FALSE(second.holdsLock());
    EXPECT_FALSE(second.openHistory());
    // Destroying the holder releases the lock. The other recorder does not notice by itself; it
    // tries again when it next records.
    first.reset();
    second.record(report(std::nullopt, false, 10), Date{kStart + 20}, 20);
    EXPECT_TRUE(second.holdsLock()) << "takes over at its next sample";
}

TEST_F(PowerRecorderTest, OneWriterPerFolderAcrossProcesses) {
    // One pipe tells the parent that the child has recorded, the other keeps the child alive, and
    // so holding the lock, until the parent has made its attempt.
    int toParent[2], toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PowerRecorder r(dir(), true, "");
        r.record(report(std::nullopt, false, 36), Date{kStart}, 100);
        r.record(report(std::nullopt, false, 36), Date{kStart + 20}, 120);
        r.flush(true);
        const char state = r.holdsLock() ? 'L' : 'N';
        char go = 0;
        // The read blocks until the parent sends its byte. The _exit that follows skips
        // destructors and the test framework's exit handlers, so the lock is released by the end
        // of the process itself.
        bool ok = ::write(toParent[1], &state, 1) == 1 && ::read(toChild[0], &go, 1) == 1;
        ::_exit(ok ? 0 : 1);
    }
    char state = 0;
    ASSERT_EQ(::read(toParent[0], &state, 1), 1);
    ASSERT_EQ(state, 'L');

    PowerRecorder r(dir(), true, "");
    // These two samples would add 20 s at 50 W if the parent were wrongly allowed to write.
    r.record(report(std::nullopt, false, 50), Date{kStart + 40}, 140);
    r.record(report(std::nullopt, false, 50), Date{kStart + 60}, 160);
    r.flush(true);
    EXPECT_FALSE(r.holdsLock());
    auto onDisk = [&] {
        PowerBucket all = PowerBucket::make(Date{0}, 0);
        for (const auto& b : mirat::PowerHistory::bucketsBetween(Date{kStart - 86400}, Date{kStart + 86400}, dir(), {})) all.add(b);
        return all;
    };
    EXPECT_EQ(onDisk().covered, 20) << "only the child wrote";

    const char go = 'g';
    ASSERT_EQ(::write(toChild[1], &go, 1), 1);
    int status = 0;
    // Waiting for the child to end guarantees that its lock is gone before the parent records
    // again.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);

    // Takes the lock but is credited nothing: the refused samples left no previous point to
    // measure from.
    r.record(report(std::nullopt, false, 50), Date{kStart + 80}, 180);
    EXPECT_TRUE(r.holdsLock());
    r.record(report(std::nullopt, false, 50), Date{kStart + 100}, 200);
    r.flush(true);
    // The child's 20 s plus the parent's 20 s. All samples lie within 110 s of a bucket boundary
    // and share one bucket, so the parent must have loaded the saved bucket and added to it rather
    // than replaced it.
    EXPECT_EQ(onDisk().covered, 40);
    EXPECT_DOUBLE_EQ(onDisk().mac->maxW, 50);
}

TEST_F(PowerRecorderTest, ReportsBecomeSamples) {
    PowerRecorder r(dir(), true, "");
    int chargerReads = 0;
    r.setChargerRead([&] {
        ++chargerReads;
        return std::optional<double>(30);
    });
    // The reading is 42 W and not a direct measurement, which is what later sets upsEstimated.
    r.meter().setRead([] { return std::optional<mirat::UPSMeter::Reading>(mirat::UPSMeter::Reading{42, false, 70, 600}); });

    // A UPS on battery whose meter has no reading yet, on a machine with an internal battery.
    r.record(report(upsOnBattery(true), true, 12), Date{kStart}, 100);
    r.record(report(upsOnBattery(true), true, 12), Date{kStart + 20}, 120);
    auto b = recorded(r);
    EXPECT_EQ(b.covered, 20);
    EXPECT_EQ(b.onBattery, 20);
    EXPECT_FALSE(b.ups);
    EXPECT_EQ(b.mac->seconds, 20);
    EXPECT_EQ(b.charger->maxW, 30);
    // One charger read per report with an internal battery, including the first report, which is
    // credited nothing.
    EXPECT_EQ(chargerReads, 2);

    // The meter's read is in: an estimate. No internal battery: no charger reading is tried.
    r.meter().waitForReads();
    r.record(report(upsOnBattery(false), false, 12), Date{kStart + 40}, 140);
    b = recorded(r);
    ASSERT_TRUE(b.ups);
    // The interval takes the values of the sample that ends it: 42 W for 20 s.
    EXPECT_DOUBLE_EQ(b.ups->wh, 42.0 * 20 / 3600);
    EXPECT_EQ(b.upsEstimated, true);
    // Unchanged, because this sample reports mains power; the same reading also closes the outage.
    EXPECT_EQ(b.onBattery, 20);
    // Still the 20 s from the first interval, as the reports without an internal battery add no
    // charger time.
    EXPECT_EQ(b.charger->seconds, 20);
    EXPECT_EQ(chargerReads, 2);
    ASSERT_EQ(r.openHistory()->outages().size(), 1u);
    EXPECT_TRUE(r.openHistory()->outages()[0].end);

    // The internal battery as main source: no UPS measure, and the meter starts over.
    r.record(report(std::nullopt, false, 12), Date{kStart + 60}, 160);
    r.record(report(upsOnBattery(false), false, 12), Date{kStart + 80}, 180);
    b = recorded(r);
    EXPECT_DOUBLE_EQ(b.ups->seconds, 20) << "a fresh presence waits for the meter again";
    // Time is still covered through the mac watts, so four intervals of 20 s count although the
    // UPS was metered in only one.
    EXPECT_EQ(b.covered, 80);

    // An absent report still moves the history's last sample on.
    r.record(std::nullopt, Date{kStart + 200}, 300);
    // The 120 s before the absent report are too long to count, but the 20 s after it do, giving
    // 80 + 20 = 100. Measured from the sample at 80 s, the gap would be 140 s and nothing would be
    // added.
    r.record(report(std::nullopt, false, 12), Date{kStart + 220}, 320);
    EXPECT_EQ(recorded(r).covered, 100);
}

TEST_F(PowerRecorderTest, OwnClockAndAwakeUptime) {
    namespace sources = mirat::ReadingSources;
    auto host = std::make_shared<platform::SimHostStatistics>();
    Date wall{kStart};
    sources::setHostStatistics(host);
    // The clock refers to a local variable, so it must be removed before the test returns.
    sources::setClock([&] { return wall; });
    PowerRecorder r(dir(), true, "");
    auto step = [&](double seconds, double awake) {
        wall = wall + seconds;
        host->uptimeSeconds += awake;
        // Without explicit times the recorder takes the wall time and the uptime from the sources
        // installed above.
        r.record(report(std::nullopt, false, 10));
    };
    step(0, 0);
    step(20, 20);
    step(20, 2);  // the machine slept: wall time went on, the awake-time uptime did not
    step(20, 20);
    // Two of the three steps count: the middle one has 20 s of wall time against 2 s awake, beyond
    // the allowed difference.
    EXPECT_EQ(recorded(r).covered, 40);
    r.flush(true);
    // The recording runs from 10 to 70 s past a bucket boundary, so it fills a single bucket. The
    // range begins 300 s early because that bucket starts before kStart.
    EXPECT_EQ(mirat::PowerHistory::bucketsBetween(Date{kStart - 300}, Date{kStart + 600}, dir(), {}).size(), 1u);
    // Both sources are global, so they are reset here to keep later tests off this test's clock
    // and host.
    sources::setClock(nullptr);
    sources::setHostStatistics(nullptr);
}

}  // namespace
