#pragma once
// Switches fans between manual control at a target speed and automatic control through the SMC. The
// controller often refuses manual mode while the system's thermal daemon holds the fans; the engine then
// sets the unlock key "Ftst", waits for the daemon to yield and tries again, and gives the key back once
// no fan is manual any more. Fan modes and targets live in the controller and are read afresh on every
// call; the only state kept here is whether this engine set the unlock. Calls block their thread for up
// to several seconds between tries, through an injectable sleeper. No lock: drive it from one thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MiratCore/Sensors/SMC.hpp"

namespace mirat {

class FanEngine {
public:
    struct Result {
        bool success = false;
        std::string message;
        bool operator==(const Result&) const = default;
    };

    explicit FanEngine(std::shared_ptr<SMC> smc);

    // Silent until the owner sets it.
    std::function<void(const std::string& line)> log = [](const std::string&) {};
    // Blocks for the given seconds; the real sleep until a test replaces it.
    std::function<void(double seconds)> sleep;

    bool unlockedByUs() const { return unlockedByUs_; }

    std::vector<FanInfo> fans();
    // "F<n>md" where the controller has that key, else "F<n>Md".
    std::string modeKey(std::int64_t fan);
    Result setManual(std::int64_t fan, double rpm);
    Result setAuto(std::int64_t fan);
    // Every manual fan back to automatic, then the unlock given back whoever set it.
    bool resetAll();
    void releaseUnlock(bool force);

    // The speed bounded by the fan's range; a fan without a minimum only keeps speeds above 0.
    static double clampRPM(double rpm, double minRPM, double maxRPM);

private:
    bool modeReads(const std::string& key, double value);
    bool modeAttempt(const std::string& key);
    bool anyFanManual();

    std::shared_ptr<SMC> smc_;
    bool unlockedByUs_ = false;
};

}  // namespace mirat
