#pragma once
// The writing end of the power history: turns each sensor report into one PowerSample (the UPS's
// output through the UPS meter's poller, the machine's own power, the charger's input, whether the UPS
// is on battery) and hands it to the history. Only the holder of the folder's "writer.lock" records, so
// one process of the suite writes a folder; a recorder that cannot take the lock records nothing and
// tries again at its next sample. Whether this process records at all is settled once, at creation.
//
// `uptime` must come from one clock that stops while the machine sleeps (the host statistics' uptime,
// CLOCK_MONOTONIC): the history tells a sleep from a gap by comparing it with the wall clock.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "MiratCore/Power/PowerHistory.hpp"
#include "MiratCore/Power/UPSMeter.hpp"
#include "MiratCore/Sensors/SensorReport.hpp"
#include "Support/Date.hpp"
#include "Support/Files.hpp"

namespace mirat {

class PowerRecorder {
public:
    using ChargerRead = std::function<std::optional<double>()>;

    // `bundlePath` is the running program's bundle (its executable on Linux); an installed program
    // records unless `wanted` says otherwise. Opens no file.
    PowerRecorder(std::string directory, std::optional<bool> wanted, const std::string& bundlePath);
    PowerRecorder(const PowerRecorder&) = delete;
    PowerRecorder& operator=(const PowerRecorder&) = delete;
    // Releases the lock; saves nothing (flush with force first to keep unsaved samples).
    ~PowerRecorder();

    // The switch when `wanted` is not given: a program under "/Applications/", "/usr/", "/opt/", or the
    // home folder's "Applications/" or ".local/", else VELKO_POWER_RECORD exactly "1".
    static bool recordingWanted(const std::string& bundlePath);

    void record(const std::optional<SensorReport>& report, support::Date now, double uptime);
    // With the reading sources' clock and the host statistics' awake-time uptime.
    void record(const std::optional<SensorReport>& report);
    // Saves with the reading sources' clock.
    void flush(bool force);
    // The history once this process holds the writer lock; tries to take it when not yet held.
    PowerHistory* openHistory();

    bool wanted() const { return wanted_; }
    bool holdsLock() const { return lock_ && lock_->locked(); }
    const std::string& directory() const { return directory_; }
    UPSMeter::Poller& meter() { return *meter_; }
    // Replaces the charger reading (Sensors::chargerWatts to begin with).
    void setChargerRead(ChargerRead read) { chargerRead_ = std::move(read); }

private:
    std::string directory_;
    bool wanted_ = false;
    std::unique_ptr<UPSMeter::Poller> meter_;
    ChargerRead chargerRead_;
    // Declared before the history so the history goes first and the lock last.
    std::optional<support::files::FileLock> lock_;
    std::unique_ptr<PowerHistory> history_;
};

}  // namespace mirat
