#pragma once
// Lend signals on Linux:
//  - idle time and lock from logind: `loginctl show-session` of the user's graphical session
//    (IdleHint, IdleSinceHint, LockedHint). The desktop sets IdleHint only after its own idle delay, so
//    the idle time reads 0 until then and grows from the moment the hint was set.
//  - the lid from /proc/acpi/button/lid/*/state; no such file means no lid.
//  - display-keeping assertions: logind's blocking inhibitors of "idle" (busctl ListInhibitors), each
//    counted as a display-sleep assertion of its pid.
//  - no thermal pressure level: callers fall back to the host's thermal state.
// Commands come from the tool table, so tests point them at fakes; the clock and the /proc root are
// settable for the same reason.
#include <chrono>
#include <functional>
#include <string>

#include "platform/LendSignals.hpp"

namespace platform {

class LinuxLendSignals : public LendSignals {
public:
    struct Options {
        std::string procRoot = "/proc";
        std::uint32_t uid;  // whose graphical session; the caller's by default
        std::function<double()> now;  // seconds since 1970; the wall clock by default
        std::chrono::milliseconds timeout{3000};
        Options();
    };

    LinuxLendSignals() : LinuxLendSignals(Options()) {}
    explicit LinuxLendSignals(Options options);

    std::optional<double> idleSeconds() override;
    std::optional<bool> screenLocked() override;
    std::optional<bool> lidClosed() override;
    std::optional<std::map<std::string, std::int64_t>> assertionStatus() override;
    std::optional<std::map<std::int32_t, std::vector<PowerAssertion>>> assertionsByProcess() override;
    std::optional<std::uint64_t> thermalPressureLevel() override { return std::nullopt; }

private:
    // The session's properties, name -> value; nothing when logind cannot be asked.
    std::optional<std::map<std::string, std::string>> sessionProperties();
    // pid of every blocking "idle" inhibitor, once per inhibitor.
    std::optional<std::vector<std::int32_t>> idleInhibitors();

    Options options_;
};

}  // namespace platform
