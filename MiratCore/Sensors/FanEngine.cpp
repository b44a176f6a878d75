/*
 * Controls fans by writing SMC keys and reading them back, since an accepted write alone does not
 * prove that the mode changed. `setManual` first asks for manual mode directly, turns to the
 * unlock key only when refused, and writes the target speed last. `setAuto` and `resetAll` undo
 * this and end in `releaseUnlock`, which relies on the flag `setManual` left behind. Retries are
 * bounded, so a stubborn controller ends in a failed result and not in an endless wait.
 */
#include "MiratCore/Sensors/FanEngine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

namespace mirat {

namespace {

constexpr const char* kUnlockKey = "Ftst";

// Fan 0 with suffix "Tg" gives "F0Tg".
std::string fanKey(std::int64_t fan, const char* suffix) {
    std::string key(1, 'F');
    key.append(std::to_string(fan)).append(suffix);
    return key;
}

// The whole part as decimal digits, without a conversion to an integer type that a huge speed would
// overflow; "-0" is written as "0".
std::string whole(double rpm) { return fmt::format("{:.0f}", std::trunc(rpm) + 0.0); }

}  // namespace

FanEngine::FanEngine(std::shared_ptr<SMC> smc) : smc_(std::move(smc)) {
    sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
}

// For a range of 1200 to 6000, a request of 500 becomes 1200 and 7000 becomes 6000. If the maximum
// is not above the minimum, the minimum is used whatever was asked. Without a minimum the maximum
// is not applied either.
double FanEngine::clampRPM(double rpm, double minRPM, double maxRPM) {
    if (minRPM > 0) {
        if (maxRPM > minRPM) return std::min(std::max(rpm, minRPM), maxRPM);
        return minRPM;
    }
    return rpm <= 0 ? 0 : rpm;
}

std::vector<FanInfo> FanEngine::fans() { return smc_->fans(); }

std::string FanEngine::modeKey(std::int64_t fan) {
    const std::string lower = fanKey(fan, "md");
    if (smc_->read(lower)) return lower;
    return fanKey(fan, "Md");
}

// A mode that cannot be read matches no value, so such a fan counts as neither manual nor
// automatic.
bool FanEngine::modeReads(const std::string& key, double value) {
    auto mode = smc_->number(key);
    return mode && *mode == value;
}

bool FanEngine::modeAttempt(const std::string& key) { return smc_->writeNumber(key, 1) && modeReads(key, 1); }

bool FanEngine::anyFanManual() {
    // Judged by the mode key the engine writes, so a controller with only "F<n>md" counts too.
    for (const auto& f : fans())
        if (modeReads(modeKey(f.id), 1)) return true;
    return false;
}

FanEngine::Result FanEngine::setManual(std::int64_t fan, double rpm) {
    const std::string n = std::to_string(fan);
    if (!std::isfinite(rpm)) return {false, "rpm not finite for fan " + n};
    // The fan's existence and range are settled before the first write, so an unknown fan number
    // changes nothing in the controller.
    const auto all = fans();
    const auto info = std::find_if(all.begin(), all.end(), [&](const FanInfo& f) { return f.id == fan; });
    if (info == all.end()) return {false, "no fan " + n};
    const double target = clampRPM(rpm, info->minRPM, info->maxRPM);
    // A range read as infinite would make the target so.
    if (!std::isfinite(target)) return {false, "rpm not finite for fan " + n};

    const std::string key = modeKey(fan);
    // A fan that is already manual skips the mode writes and the unlock, and only gets a new
    // target.
    bool manual = modeReads(key, 1);
    for (int i = 0; i < 3 && !manual; ++i) {
        manual = modeAttempt(key);
        if (!manual) sleep(0.05);
    }
    if (!manual) {
        // Without this key there is no other way to manual mode, so the refusal is final.
        auto unlock = smc_->read(kUnlockKey);
        if (!unlock) return {false, "manual mode refused for fan " + n};
        auto current = unlock->number();
        // If the key already reads 1, it is neither written nor waited for, and `unlockedByUs_` is
        // left alone, so a later `setAuto` does not release an unlock that someone else made.
        if (!current || *current != 1) {
            bool written = false;
            for (int i = 0; i < 100 && !written; ++i) {
                written = smc_->writeNumber(kUnlockKey, 1);
                if (!written) sleep(0.05);
            }
            if (!written) return {false, "Ftst unlock failed"};
            unlockedByUs_ = true;
            log("Ftst=1, waiting for thermalmonitord to yield");
            sleep(3.0);
        }
        // Up to 100 more tries, about ten seconds of sleep, as the daemon may take its time to let
        // go.
        for (int i = 0; i < 100 && !manual; ++i) {
            manual = modeAttempt(key);
            if (!manual) sleep(0.1);
        }
        if (!manual) return {false, "manual mode refused for fan " + n};
    }

    const std::string targetKey = fanKey(fan, "Tg");
    bool written = false;
    for (int i = 0; i < 10 && !written; ++i) {
        written = smc_->writeNumber(targetKey, target);
        if (!written) sleep(0.05);
    }
    // Even when no write was reported as successful, a read-back within 50 rpm counts as set: for
    // a target of 3000, 2960 passes and 2950 does not.
    const double readBack = smc_->number(targetKey).value_or(0);
    // A read-back that is not a number confirms nothing.
    if (!written && !(std::fabs(readBack - target) < 50)) return {false, "target write failed for fan " + n};

    const std::string t = whole(target);
    log("fan " + n + " manual " + t + " rpm (asked " + whole(rpm) + ")");
    return {true, "fan " + n + ": " + t + " rpm"};
}

FanEngine::Result FanEngine::setAuto(std::int64_t fan) {
    const std::string n = std::to_string(fan);
    const std::string key = modeKey(fan);
    bool automatic = false;
    for (int i = 0; i < 10 && !automatic; ++i) {
        automatic = smc_->writeNumber(key, 0) && modeReads(key, 0);
        if (!automatic) sleep(0.05);
    }
    // The unlock serves all fans at once, so it is kept while another fan, or this one after a
    // refusal, is still manual.
    if (!anyFanManual()) releaseUnlock(false);
    log("fan " + n + " auto: " + (automatic ? "true" : "false"));
    if (!automatic) return {false, "auto mode refused for fan " + n};
    return {true, "fan " + n + ": auto"};
}

bool FanEngine::resetAll() {
    bool all = true;
    // `setAuto` stands before `&&`, so it runs for each manual fan even after an earlier one has
    // failed.
    for (const auto& f : fans())
        if (modeReads(modeKey(f.id), 1)) all = setAuto(f.id).success && all;
    // Forced, so that an unlock this object did not set, such as one left by an earlier run, is
    // cleared too.
    releaseUnlock(true);
    return all;
}

void FanEngine::releaseUnlock(bool force) {
    if (!force && !unlockedByUs_) return;
    auto current = smc_->number(kUnlockKey);
    if (!current || *current == 0) return;
    bool written = false;
    for (int i = 0; i < 10 && !written; ++i) {
        written = smc_->writeNumber(kUnlockKey, 0);
        if (!written) sleep(0.05);
    }
    unlockedByUs_ = false;
    log("Ftst=0");
}

}  // namespace mirat
