// The UPS meter: fields of a Power Device turned into a reading, the choice of elements over the
// simulated HID devices, and the poller's pacing, back-off, presence periods and hung reads, with a
// fake read and a simulated uptime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "MiratCore/Power/UPSMeter.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Sensors/SensorSources.hpp"
#include "sim/HostStatisticsSim.hpp"
#include "sim/SensorsSim.hpp"

namespace {

using mirat::UPSMeter::Field;
using mirat::UPSMeter::Poller;
using mirat::UPSMeter::Reading;
namespace meter = mirat::UPSMeter;

// Usages on this line, collections on the next. A Field takes usage, collection, value and
// exponent in that order, and all are plain integers, so swapped arguments still compile.
constexpr std::uint32_t AP = 0x33, W = 0x34, LOAD = 0x35, RATED = 0x44;
constexpr std::uint32_t OUT = 0x1C, FLOW = 0x1E, SUMMARY = 0x24;

// Works on hand-built fields, with no device behind them. A value counts as value × 10^(exponent −
// 7) watts, so 2350 with exponent 6 is 235 W. A plausible measurement is taken first, then rated
// power times load, and otherwise there is no reading.
TEST(UPSMeterReading, FieldsToReading) {
    // An expected Reading lists the watts, true for a measurement or false for an estimate, the
    // load in percent and the rated watts.
    struct Case {
        const char* name;
        std::vector<Field> fields;
        std::optional<Reading> expected;
    };
    // With exponent 7 this is 2^63 − 1 watts. As a double it rounds up to 2^63, which no signed
    // 64-bit integer holds, so the range has to be checked before any conversion.
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    // With 900 W rated the limit is 1.2 × 900 = 1080 W: 1080 is kept, while 1200 is refused and
    // replaced by 900 × 50 % = 450 when a load is known. A tiny measurement falls only to a load
    // that contradicts it: 0.2 W at 12 % of 1000 W gives 120, at 0 % it stays. In the row on
    // preferred collections 60 % of 1000 W gives 600, although 40 % and 500 W stand earlier in the
    // list.
    const Case cases[] = {
        {"measured in tenths of a watt, rated in watts, no load",
         {{W, OUT, 2350, 6}, {RATED, FLOW, 900, 7}}, Reading{235, true, std::nullopt, 900}},
        {"only the low nibble of the exponent counts", {{W, OUT, 235, 0x17}}, Reading{235, true, std::nullopt, std::nullopt}},
        {"a high nibble counts as negative", {{W, OUT, 2350, 0xF}}, Reading{2.35e-5, true, std::nullopt, std::nullopt}},
        {"over 1.2 × rated, no load: nothing", {{W, OUT, 1200, 7}, {RATED, FLOW, 900, 7}}, std::nullopt},
        {"over 1.2 × rated, load 50 %: estimate", {{W, OUT, 1200, 7}, {RATED, FLOW, 900, 7}, {LOAD, SUMMARY, 50, 0}},
         Reading{450, false, 50, 900}},
        {"1.2 × rated exactly is believed", {{W, OUT, 1080, 7}, {RATED, FLOW, 900, 7}}, Reading{1080, true, std::nullopt, 900}},
        {"0.2 W at 12 % load: estimate", {{W, OUT, 2, 6}, {RATED, OUT, 1000, 7}, {LOAD, OUT, 12, 0}},
         Reading{120, false, 12, 1000}},
        {"0.2 W at 0 % load: measured", {{W, OUT, 2, 6}, {RATED, OUT, 1000, 7}, {LOAD, OUT, 0, 0}},
         Reading{0.2, true, 0, 1000}},
        {"apparent 300 VA rejects 320 W", {{W, OUT, 320, 7}, {AP, OUT, 300, 7}}, std::nullopt},
        {"apparent 0 VA does not", {{W, OUT, 320, 7}, {AP, OUT, 0, 7}}, Reading{320, true, std::nullopt, std::nullopt}},
        {"apparent power of another collection is not a limit", {{W, OUT, 320, 7}, {AP, SUMMARY, 300, 7}},
         Reading{320, true, std::nullopt, std::nullopt}},
        {"no measurement outside Output", {{W, SUMMARY, 320, 7}, {RATED, FLOW, 1000, 7}, {LOAD, SUMMARY, 30, 0}},
         Reading{300, false, 30, 1000}},
        {"negative measurement", {{W, OUT, -5, 7}}, std::nullopt},
        {"over 24000 W without a rating", {{W, OUT, 24001, 7}}, std::nullopt},
        {"load 151 % is unusable", {{RATED, FLOW, 900, 7}, {LOAD, SUMMARY, 151, 0}}, std::nullopt},
        {"rated 20001 W is unusable", {{RATED, FLOW, 20001, 7}, {LOAD, SUMMARY, 50, 0}}, std::nullopt},
        {"rated 599.5 W rounds to 600", {{RATED, FLOW, 5995, 6}, {LOAD, SUMMARY, 50, 0}}, Reading{300, false, 50, 600}},
        {"rated 49.5 W rounds to 50", {{RATED, FLOW, 495, 6}, {LOAD, SUMMARY, 10, 0}}, Reading{5, false, 10, 50}},
        {"rated beyond 64 bits never reaches the cast", {{RATED, FLOW, huge, 7}, {LOAD, SUMMARY, 50, 0}}, std::nullopt},
        {"load of zero estimates 0 W", {{RATED, FLOW, 900, 7}, {LOAD, SUMMARY, 0, 0}}, Reading{0, false, 0, 900}},
        {"preferred collections before the order kept",
         {{LOAD, OUT, 40, 0}, {LOAD, SUMMARY, 60, 0}, {RATED, SUMMARY, 500, 7}, {RATED, FLOW, 1000, 7}},
         Reading{600, false, 60, 1000}},
        {"any collection when no preferred one has it", {{LOAD, 0x10, 40, 0}, {RATED, 0, 1000, 7}},
         Reading{400, false, 40, 1000}},
        {"nothing at all", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(meter::reading(c.fields), c.expected) << c.name;
}

// The default exponent 7 makes the value whole watts; a percentage has to pass exponent 0, as the
// load element below does. An empty value stands for an element that cannot be read.
platform::HidPowerElement element(std::uint32_t usage, std::uint32_t collection, std::optional<std::int64_t> value,
                                  bool feature = true, std::uint32_t exponent = 7, std::uint32_t page = 0x84) {
    return platform::HidPowerElement{page, usage, collection, feature, exponent, value};
}

class UPSMeterRead : public ::testing::Test {
protected:
    void SetUp() override { mirat::SensorSources::setHid(hid); }
    // The simulation is set outside the fixture and would otherwise stay in place for the tests
    // that follow.
    void TearDown() override { mirat::SensorSources::setHid(nullptr); }
    std::shared_ptr<platform::SimHid> hid = std::make_shared<platform::SimHid>();
};

TEST_F(UPSMeterRead, ChoosesDevicesAndElementsInOrder) {
    struct Case {
        const char* name;
        std::vector<platform::HidPowerDevice> devices;
        // Only the watts are compared: candidates within a row carry different powers, so the
        // number alone tells which element was chosen.
        std::optional<double> watts;
    };
    // The first row lists usb-2 before usb-1 and still expects 100, so the order comes from the
    // location and not from the list. An unreadable element does not use up its place: the 300
    // behind it is taken, whereas a readable 300 shuts out the 400 behind it.
    const Case cases[] = {
        {"devices by location, the first with a reading",
         {{"usb-2", {element(W, OUT, 200)}}, {"usb-1", {element(W, OUT, 100)}}}, 100},
        {"a device without a reading is passed over",
         {{"usb-1", {element(LOAD, SUMMARY, 50, true, 0)}}, {"usb-2", {element(W, OUT, 200)}}}, 200},
        {"feature before input",
         {{"usb-1", {element(W, OUT, 100, false), element(W, OUT, 200, true)}}}, 200},
        {"an unreadable element leaves room for the next of its kind",
         {{"usb-1", {element(W, OUT, std::nullopt), element(W, OUT, 300)}}}, 300},
        {"the first readable element of a usage and collection wins",
         {{"usb-1", {element(W, OUT, 300), element(W, OUT, 400)}}}, 300},
        {"elements of another page are not ours",
         {{"usb-1", {element(W, OUT, 500, true, 7, 0x85), element(W, OUT, 250)}}}, 250},
        {"no device", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        hid->powerDeviceList = c.devices;
        auto r = meter::read();
        EXPECT_EQ(r ? std::optional(r->watts) : std::nullopt, c.watts) << c.name;
    }
    // An absent list is a different state from the empty list in the last row; both have to end
    // without a reading.
    hid->powerDeviceList = std::nullopt;
    EXPECT_FALSE(meter::read());
}

TEST_F(UPSMeterRead, ReadsGoToTheDevicesOneAtATime) {
    hid->powerDeviceList = std::vector<platform::HidPowerDevice>{{"usb-1", {element(W, OUT, 100)}}};
    // Has to come before the first read starts, or that read could run through without being held.
    hid->holdPowerReads();
    // The async policy is needed: a deferred read would not start before get(), and the wait below
    // would never end.
    auto first = std::async(std::launch::async, [] { return meter::read(); });
    hid->waitUntilPowerReadHeld();
    auto second = std::async(std::launch::async, [] { return meter::read(); });
    // If the second read is late the test still passes, because the two then run one after the
    // other anyway.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the second read reach the lock
    hid->releasePowerReads();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    // Two reads show that the second caller went to the device itself and did not share the first
    // one's answer.
    EXPECT_EQ(hid->powerReads(), 2);
    EXPECT_EQ(hid->mostPowerReadsAtOnce(), 1);
}

// A read the test lets go of; its duration on the simulated uptime is set before it returns.
struct Gate {
    std::mutex mutex;
    std::condition_variable wake;
    // Stays true once set, so a later pass through the same gate does not stop; a test that wants
    // to hold another read makes a new gate.
    bool open = false;
    bool entered = false;
    void waitEntered() {
        std::unique_lock lock(mutex);
        // The flag is kept, so this returns at once when the read has already arrived.
        wake.wait(lock, [&] { return entered; });
    }
    void release() {
        {
            // The flag changes under the mutex so that a waiter cannot check it, miss the
            // notification and then sleep for good.
            std::lock_guard lock(mutex);
            open = true;
        }
        wake.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex);
        entered = true;
        // One condition variable serves both the test and the read, so everyone is woken and each
        // checks its own flag.
        wake.notify_all();
        wake.wait(lock, [&] { return open; });
    }
};

class UPSMeterPoller : public ::testing::Test {
protected:
    void SetUp() override {
        mirat::ReadingSources::setHostStatistics(host);
        // The read runs on another thread and uses the fixture's members through this, so no read
        // may outlive the fixture. The poller judges its length by the host's uptime, which is
        // separate from the times given to poll().
        poller.setRead([this]() -> std::optional<Reading> {
            // Counted before the gate, so a read that hangs is already in the total.
            ++reads;
            if (gate) gate->pass();
            host->uptimeSeconds += readSeconds;
            return result;
        });
    }
    void TearDown() override {
        // A read still held would make the wait below endless, so the gate opens first.
        if (gate) gate->release();
        poller.waitForReads();
        mirat::ReadingSources::setHostStatistics(nullptr);
    }
    // Polls with the UPS present and lets any read it starts finish; true when a read started.
    bool pollAndSettle(double uptime) {
        const int before = reads;
        (void)poller.poll(true, uptime);
        // Once this returns the outcome is stored, and the next poll can show it. The value from
        // the poll above is dropped because it dates from before this read.
        poller.waitForReads();
        return reads > before;
    }

    std::shared_ptr<platform::SimHostStatistics> host = std::make_shared<platform::SimHostStatistics>();
    // The members declared after the poller are destroyed before it, which is why TearDown waits
    // for the reads first.
    Poller poller;
    std::atomic<int> reads{0};
    // Not guarded by a lock; tests change it, readSeconds and gate only while no read is running.
    std::optional<Reading> result = Reading{120, true, std::nullopt, std::nullopt};
    double readSeconds = 0.5;
    std::shared_ptr<Gate> gate;
};

// The first poll at 100 opens the presence period, so the first read is due at 110. The next is
// due ten seconds after that start, at 120.
TEST_F(UPSMeterPoller, FirstReadAfterTenSecondsOfPresence) {
    EXPECT_FALSE(poller.poll(true, 100));
    EXPECT_FALSE(pollAndSettle(109.9));
    EXPECT_TRUE(pollAndSettle(110));
    EXPECT_EQ(poller.poll(true, 111), result);
    EXPECT_FALSE(pollAndSettle(119.9));
    EXPECT_TRUE(pollAndSettle(120));
}

TEST_F(UPSMeterPoller, BacksOffAfterFailuresAndRecovers) {
    result.reset();
    (void)poller.poll(true, 0);
    // Reads start at 10, 20, 30 (third failure), then 30, 120 and 600 s after the one before.
    for (double start : {10, 20, 30, 60, 180, 780, 1380}) {
        SCOPED_TRACE(start);
        EXPECT_FALSE(pollAndSettle(start - 0.1));
        EXPECT_TRUE(pollAndSettle(start));
    }
    EXPECT_EQ(poller.failures(), 7);
    // An estimate counts as success just as a measurement does.
    result = Reading{100, false, 10, 1000};
    EXPECT_TRUE(pollAndSettle(1980));
    EXPECT_EQ(poller.failures(), 0);
    EXPECT_EQ(poller.poll(true, 1981), result);
    // Ten seconds after the read at 1980: one success brings back the normal pace at once.
    EXPECT_TRUE(pollAndSettle(1990));
}

// The limit lies between the two lengths tried: 3 s is accepted, 4 s is not, although both reads
// return a value. The slow one also takes away the value shown since the read at 10.
TEST_F(UPSMeterPoller, SlowReadIsAFailure) {
    (void)poller.poll(true, 0);
    readSeconds = 3;
    EXPECT_TRUE(pollAndSettle(10));
    EXPECT_EQ(poller.poll(true, 11), result);
    readSeconds = 4;
    EXPECT_TRUE(pollAndSettle(20));
    EXPECT_FALSE(poller.poll(true, 21));
    EXPECT_EQ(poller.failures(), 1);
}

TEST_F(UPSMeterPoller, UPSGoneDuringARead) {
    (void)poller.poll(true, 0);
    gate = std::make_shared<Gate>();
    (void)poller.poll(true, 10);
    // Makes sure the read is under way before the UPS disappears.
    gate->waitEntered();
    EXPECT_FALSE(poller.poll(false, 11));
    gate->release();
    poller.waitForReads();
    EXPECT_FALSE(poller.busy());
    // The read returned a good value, but for a period that had ended, so it counts neither as a
    // failure nor as a reading.
    EXPECT_EQ(poller.failures(), 0);
    gate.reset();
    // A new presence period: its own ten seconds before the next read, and the old result never shows.
    EXPECT_FALSE(pollAndSettle(12));
    // The old pace would have allowed a read from 20 on; the new period began at 12, so the first
    // is due at 22.
    EXPECT_FALSE(pollAndSettle(21.9));
    EXPECT_TRUE(pollAndSettle(22));
}

TEST_F(UPSMeterPoller, HungReadDropsTheValueAndStartsNoOther) {
    (void)poller.poll(true, 0);
    EXPECT_TRUE(pollAndSettle(10));
    gate = std::make_shared<Gate>();
    (void)poller.poll(true, 20);
    gate->waitEntered();
    // The read began at 20. For thirty seconds the earlier value stands; just past that, at 50.1,
    // it is gone.
    EXPECT_EQ(poller.poll(true, 50), result);
    EXPECT_FALSE(poller.poll(true, 50.1));
    // A new read is long overdue by now, but none may start beside the one that hangs.
    EXPECT_FALSE(poller.poll(true, 700));
    EXPECT_EQ(reads, 2);
    gate->release();
    poller.waitForReads();
    gate.reset();
    EXPECT_TRUE(pollAndSettle(710));
}

// The owner going away never waits for a hung device; the read cleans up after itself.
TEST(UPSMeterPollerLifetime, ReleasedWhileAReadHangs) {
    auto host = std::make_shared<platform::SimHostStatistics>();
    mirat::ReadingSources::setHostStatistics(host);
    // Shared with the read function, so the gate lasts as long as the read needs it.
    auto gate = std::make_shared<Gate>();
    // The promise goes with the sentinel, so the read's thread never touches this test's stack.
    auto freed = std::make_shared<std::promise<void>>();
    // Taken now because the promise moves into the sentinel below.
    auto whenFreed = freed->get_future();
    // Its destructor fulfils the promise, which happens when the last copy of the read function
    // that owns it is gone.
    struct Sentinel {
        explicit Sentinel(std::shared_ptr<std::promise<void>> p) : freed(std::move(p)) {}
        // A copy would fulfil the same promise a second time, and the exception from its
        // destructor would end the program.
        Sentinel(const Sentinel&) = delete;
        ~Sentinel() { freed->set_value(); }
        std::shared_ptr<std::promise<void>> freed;
    };
    {
        Poller poller;
        auto sentinel = std::make_shared<Sentinel>(std::move(freed));
        poller.setRead([gate, sentinel]() -> std::optional<Reading> {
            gate->pass();
            return Reading{};
        });
        // Drops the test's own share, so only the read function keeps the sentinel alive.
        sentinel.reset();
        (void)poller.poll(true, 0);
        (void)poller.poll(true, 10);
        // Without this the poller could be destroyed before the read had begun, and the case would
        // not be tested.
        gate->waitEntered();
    }
    // Opened only after the poller is gone: a destructor that waited for its read would never get
    // this far.
    gate->release();
    whenFreed.wait();
    mirat::ReadingSources::setHostStatistics(nullptr);
}

}  // namespace
