#pragma once
// Lend signals on Linux:
//  - idle time and lock from logind over the system bus: the properties IdleHint, IdleSinceHint and
//    LockedHint of the user's graphical session (the user's Display). The desktop sets IdleHint only
//    after its own idle delay, so the idle time reads 0 until then and grows from the moment the hint
//    was set.
//  - the lid from /proc/acpi/button/lid/*/state; no such file means no lid.
//  - display-keeping assertions: logind's blocking inhibitors of "idle" (ListInhibitors), each
//    counted as a display-sleep assertion of its pid.
//  - no thermal pressure level: callers fall back to the host's thermal state.
// No bus, no logind or no graphical session reads as nothing, and so does a logind that let a reading run
// out of time, until its rest is over (SystemBus). Tests serve logind on a bus of their own
// (DBUS_SYSTEM_BUS_ADDRESS); the clock and the /proc root are settable for the same reason.
#include <functional>
#include <string>

#include "linux/SystemBus.hpp"
#include "platform/LendSignals.hpp"

namespace platform {

class LinuxLendSignals : public LendSignals {
public:
    struct Options {
        std::string procRoot = "/proc";
        std::uint32_t uid;  // whose graphical session; the caller's by default
        std::function<double()> now;  // seconds since 1970; the wall clock by default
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
    // The graphical session's properties; nothing when logind cannot be asked or there is no such session.
    std::optional<systembus::Properties> sessionProperties();
    // pid of every blocking "idle" inhibitor, once per inhibitor.
    std::optional<std::vector<std::int32_t>> idleInhibitors();

    Options options_;
};

}  // namespace platform
