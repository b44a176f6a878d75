/*
 * Feeds the power history from sensor reports. Each report goes through openHistory first, which
 * takes the folder's writer lock when it is free. The watts are then put together from the report,
 * the UPS poller and the charger read, recorded, and saved in the same call. flush only saves a
 * history that is already open.
 */
#include "MiratCore/Power/PowerRecorder.hpp"

#include <cstdlib>

#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Sensors/Sensors.hpp"
#include "Support/Paths.hpp"

namespace mirat {

namespace files = support::files;

PowerRecorder::PowerRecorder(std::string directory, std::optional<bool> wanted, const std::string& bundlePath)
    : directory_(std::move(directory)),
      wanted_(wanted ? *wanted : recordingWanted(bundlePath)),
      meter_(std::make_unique<UPSMeter::Poller>()),
      chargerRead_([] { return Sensors::chargerWatts(); }) {}

PowerRecorder::~PowerRecorder() {
    history_.reset();
    lock_.reset();
}

bool PowerRecorder::recordingWanted(const std::string& bundlePath) {
    // Installed programs record; one run from a build folder only when asked. Linux installs below /usr,
    // /opt or the home's .local as well as in Applications folders.
    for (const char* installed : {"/Applications/", "/usr/", "/usr/local/", "/opt/"})
        if (bundlePath.starts_with(installed)) return true;
    // An empty home would shorten the prefixes to "/Applications/" and "/.local/" at the root, so
    // "/.local/x" would wrongly count as installed.
    if (const std::string home = support::paths::homeFolder(); !home.empty()) {
        for (const char* installed : {"/Applications/", "/.local/"})
            if (bundlePath.starts_with(home + installed)) return true;
    }
    const char* flag = std::getenv("VELKO_POWER_RECORD");
    return flag && std::string_view(flag) == "1";
}

PowerHistory* PowerRecorder::openHistory() {
    if (history_) return history_.get();
    if (!wanted_) return nullptr;
    files::createDirectories(directory_);
    // Nothing of a failed attempt is kept: the next sample tries again, and takes over once the other
    // writer has gone.
    files::FileLock lock(files::join(directory_, "writer.lock"), files::FileLock::Mode::exclusiveNonBlocking, 0600);
    if (!lock.locked()) return nullptr;
    // The lock is kept before the history is built, because the history's constructor already
    // reads the outages file.
    lock_.emplace(std::move(lock));
    history_ = std::make_unique<PowerHistory>(directory_);
    return history_.get();
}

void PowerRecorder::record(const std::optional<SensorReport>& report, support::Date now, double uptime) {
    PowerHistory* history = openHistory();
    if (!history) return;

    std::optional<double> charger;
    if (report && report->battery) charger = chargerRead_();
    const std::optional<PowerReading> ups = report ? report->ups : std::nullopt;
    // Polled on every sample, with false when the report has no UPS, so the poller also learns of
    // its absence.
    const auto reading = meter_->poll(ups.has_value(), uptime);

    PowerSample sample;
    if (ups && reading) {
        sample.ups = reading->watts;
        sample.upsEstimated = !reading->measured;
    }
    if (report) sample.mac = report->systemWatts;
    sample.charger = charger;
    sample.onUPSBattery = ups && ups->onBattery;

    history->record(sample, ups, now, uptime);
    // The 60 s limit holds back the day files only; changed outages are written at once.
    history->save(now, false, 60);
}

void PowerRecorder::record(const std::optional<SensorReport>& report) {
    record(report, ReadingSources::now(), ReadingSources::hostStatistics()->uptime());
}

void PowerRecorder::flush(bool force) {
    // Without an open history this does nothing, not even try for the lock.
    if (history_) history_->save(ReadingSources::now(), force, 300);
}

}  // namespace mirat
