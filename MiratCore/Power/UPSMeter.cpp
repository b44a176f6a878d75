/*
 * Finds a UPS's output power in its HID fields and keeps the latest answer ready for callers that
 * must not block. `read` gathers one device's fields at a time and passes them to `reading`, which
 * picks a measurement or an estimate. `Poller::poll` decides under a lock whether a read is due
 * and queues `finish`, which calls the read function without the lock and then stores the outcome.
 * Both sides share one `State`, whose generation number tells a finishing read whether the UPS it
 * was started for has since gone.
 */
#include "MiratCore/Power/UPSMeter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

#include "MiratCore/Foundation/SerialQueue.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Sensors/SensorSources.hpp"

namespace mirat::UPSMeter {

namespace {

constexpr std::uint32_t powerDevicePage = 0x84;

// The low nibble is a signed exponent, 8 to 15 meaning -8 to -1. HID's base unit of power is 10^-7
// W, so 7 is subtracted to get watts: nibble 7 leaves the raw value as it is, and nibble 6 turns
// 2350 into 235.
double scaled(const Field& f) {
    int e = static_cast<int>(f.exponent & 0xF);
    if (e >= 8) e -= 16;
    const int power = e - 7;
    // Dividing by an exact power of ten keeps 2350 × 10^-1 at exactly 235.
    if (power < 0) return static_cast<double>(f.raw) / std::pow(10.0, -power);
    return static_cast<double>(f.raw) * std::pow(10.0, power);
}

// Tries the preferred collections in the order given, then takes the first field with the usage in
// any collection. The pointer refers into `fields` and lasts only as long as that vector stays
// unchanged.
const Field* lookup(const std::vector<Field>& fields, std::uint32_t usage, std::initializer_list<std::uint32_t> preferred) {
    for (std::uint32_t collection : preferred)
        for (const auto& f : fields)
            if (f.usage == usage && f.collection == collection) return &f;
    for (const auto& f : fields)
        if (f.usage == usage) return &f;
    return nullptr;
}

// Unlike `lookup` this has no fallback, so a power reported in another collection is never taken
// for the output.
const Field* inOutput(const std::vector<Field>& fields, std::uint32_t usage) {
    for (const auto& f : fields)
        if (f.usage == usage && f.collection == outputCollection) return &f;
    return nullptr;
}

bool wanted(std::uint32_t usage) {
    return usage == apparentPower || usage == activePower || usage == percentLoad || usage == configActivePower;
}

std::mutex& readLock() {
    static std::mutex m;
    return m;
}

double uptimeNow() { return ReadingSources::hostStatistics()->uptime(); }

// Seconds: the wait after a UPS is first seen, the longest read whose result is still kept, and
// the time after which an unfinished read makes the previous value stale.
constexpr double firstReadAfter = 10;
constexpr double slowRead = 3;
constexpr double hungRead = 30;

// Up to two failures keep the normal pace of 10 s; the third gives 30 s, the fourth 120 s and
// later ones 600 s.
double retryInterval(std::int64_t failures) {
    if (failures < 3) return 10;
    if (failures == 3) return 30;
    if (failures == 4) return 120;
    return 600;
}

}  // namespace

std::optional<Reading> reading(const std::vector<Field>& fields) {
    std::optional<std::int64_t> load;
    if (const Field* f = lookup(fields, percentLoad, {powerSummaryCollection, outputCollection}))
        if (f->raw >= 0 && f->raw <= 150) load = f->raw;

    std::optional<std::int64_t> rated;
    if (const Field* f = lookup(fields, configActivePower, {flowCollection, outputCollection, powerSummaryCollection})) {
        // The range is checked before the cast, so no value out of range or not finite reaches it.
        const double watts = std::round(scaled(*f));
        if (std::isfinite(watts) && watts >= 50 && watts <= 20000) rated = static_cast<std::int64_t>(watts);
    }

    if (const Field* f = inOutput(fields, activePower)) {
        const double watts = scaled(*f);
        bool ok = watts >= 0;
        // A load above 0 % with under half a watt of output is not believed.
        if (watts < 0.5 && load && *load != 0) ok = false;
        // With a rating of 900 W the ceiling is 1080 W; without one it is 24000 W, the same 1.2
        // times the highest rating accepted.
        if (watts > (rated ? 1.2 * static_cast<double>(*rated) : 24000.0)) ok = false;
        if (const Field* apparent = inOutput(fields, apparentPower)) {
            const double va = scaled(*apparent);
            // Active power cannot exceed apparent power, and 5 % is allowed for inexact reports:
            // 100 VA admits up to 105 W. An apparent power of zero is not used as a limit.
            if (va > 0 && watts > 1.05 * va) ok = false;
        }
        if (ok) return Reading{watts, true, load, rated};
    }
    // Also reached when a measurement was rejected above. A rating of 900 W at 35 % load gives 900
    // * 35 / 100 = 315 W.
    if (load && rated) return Reading{static_cast<double>(*rated * *load) / 100.0, false, load, rated};
    return std::nullopt;
}

std::optional<Reading> read() {
    // Held for the whole exchange with the devices, so a read that hangs also holds back those of
    // other pollers.
    std::lock_guard serial(readLock());
    auto hid = SensorSources::hid();
    auto devices = hid->powerDevices({apparentPower, activePower, percentLoad, configActivePower});
    if (!devices) return std::nullopt;
    // Sorting by location makes the choice between several UPSs independent of the order in which
    // they were listed.
    std::stable_sort(devices->begin(), devices->end(),
                     [](const auto& a, const auto& b) { return a.location < b.location; });
    for (const auto& device : *devices) {
        std::vector<Field> kept;
        // Feature elements first, then inputs; the first readable element per usage and collection wins.
        for (bool feature : {true, false}) {
            for (const auto& element : device.elements) {
                if (element.feature != feature || element.usagePage != powerDevicePage || !wanted(element.usage))
                    continue;
                const bool have = std::any_of(kept.begin(), kept.end(), [&](const Field& f) {
                    return f.usage == element.usage && f.collection == element.collection;
                });
                // An element without a value does not claim its place, so an input element can
                // still supply what a feature element could not.
                if (have || !element.value) continue;
                kept.push_back(Field{element.usage, element.collection, *element.value, element.unitExponent});
            }
        }
        if (auto r = reading(kept)) return r;
    }
    return std::nullopt;
}

// Owned jointly by the Poller and each queued read. `lock` guards the changing fields; it must not
// be held while the read function runs.
struct Poller::State {
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("mirat.ups.meter");
    mutable std::mutex lock;
    std::optional<Reading> value;
    // Minus infinity makes the first read due as soon as the UPS has been seen long enough.
    double asked = -std::numeric_limits<double>::infinity();
    std::optional<double> seenSince;
    std::int64_t failures = 0;
    bool busy = false;
    std::int64_t generation = 0;
    ReadFunction read = [] { return UPSMeter::read(); };
};

Poller::Poller() : state_(std::make_shared<State>()) {}

// A running read holds the state (and its queue) until it returns; the queue then goes away on its own
// thread, so a hung device never holds up the owner.
Poller::~Poller() = default;

void Poller::setRead(ReadFunction read) {
    std::lock_guard lock(state_->lock);
    state_->read = std::move(read);
}

std::optional<Reading> Poller::poll(bool upsPresent, double uptime) {
    State& s = *state_;
    std::lock_guard lock(s.lock);
    if (!upsPresent) {
        // A read still running for the UPS that left now has an old generation, so `finish` will
        // drop its result. `busy` stays set, and no new read starts until that one returns.
        if (s.seenSince) ++s.generation;
        s.seenSince.reset();
        s.value.reset();
        s.failures = 0;
        return std::nullopt;
    }
    if (!s.seenSince) s.seenSince = uptime;
    // An `asked` later than `uptime` means the clock went back; without that test the next read
    // could be held off for a long time.
    if (!s.busy && uptime - *s.seenSince >= firstReadAfter &&
        (s.asked > uptime || uptime - s.asked >= retryInterval(s.failures))) {
        s.busy = true;
        s.asked = uptime;
        s.queue->async([state = state_, generation = s.generation] { finish(state, generation); });
    }
    // The old value is withdrawn, but `busy` stays true so that reads do not pile up behind the
    // hung one.
    if (s.busy && uptime - s.asked > hungRead) s.value.reset();
    return s.value;
}

void Poller::finish(const std::shared_ptr<State>& state, std::int64_t generation) {
    // The function is copied under the lock and called without it, so `poll` can answer while the
    // device is slow.
    ReadFunction read;
    {
        std::lock_guard lock(state->lock);
        read = state->read;
    }
    const double started = uptimeNow();
    std::optional<Reading> result = read ? read() : std::nullopt;
    const double took = uptimeNow() - started;
    std::lock_guard lock(state->lock);
    if (generation == state->generation) {
        // A slow read counts as a failure even when it brought a result. The time includes any
        // wait for `readLock`.
        const bool slow = took > slowRead;
        state->value = slow ? std::nullopt : result;
        state->failures = (!result || slow) ? state->failures + 1 : 0;
    }
    // Cleared for an outdated generation too; otherwise no read would ever start again after a UPS
    // had left during one.
    state->busy = false;
}

// The queue is serial, so this empty job runs only after the reads queued before it.
void Poller::waitForReads() { state_->queue->sync([] {}); }

std::int64_t Poller::failures() const {
    std::lock_guard lock(state_->lock);
    return state_->failures;
}

bool Poller::busy() const {
    std::lock_guard lock(state_->lock);
    return state_->busy;
}

}  // namespace mirat::UPSMeter
