/*
 * Answers each reading by asking logind over the system bus or by reading lid files under the proc
 * root, and returns nothing when the source gives no usable answer. Idle time and screen lock both
 * start from sessionProperties, which walks from the user id to the user object, then to its
 * display session and that session's properties. Both assertion readings are built from
 * idleInhibitors. No result is kept between calls, so two readings may describe different moments.
 */
#include "linux/LendSignalsLinux.hpp"

#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "Support/Date.hpp"
#include "Support/Files.hpp"
#include "linux/SystemBus.hpp"

namespace platform {

namespace {

constexpr const char* kDisplaySleep = "PreventUserIdleDisplaySleep";
constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

}  // namespace

LinuxLendSignals::Options::Options() : uid(::getuid()), now([] { return support::Date::now().secondsSince1970; }) {}

LinuxLendSignals::LinuxLendSignals(Options options) : options_(std::move(options)) {}

std::optional<systembus::Properties> LinuxLendSignals::sessionProperties() {
    // One deadline goes to all three bus calls, so they share a time limit instead of each
    // starting its own.
    const systembus::Deadline deadline;
    const std::uint32_t uid = options_.uid;
    auto user = systembus::call(deadline, kLogin, kManagerPath, kManager, "GetUser",
                                [uid](sd_bus_message* m) { return sd_bus_message_append_basic(m, 'u', &uid); });
    // The string read below points into the reply, so user must stay alive until the next call has
    // used the path.
    const char* userPath = nullptr;
    if (!user || sd_bus_message_read_basic(user.get(), 'o', &userPath) < 0 || !userPath) return std::nullopt;
    auto display = systembus::call(deadline, kLogin, userPath, "org.freedesktop.DBus.Properties", "Get", [](sd_bus_message* m) {
        return sd_bus_message_append(m, "ss", "org.freedesktop.login1.User", "Display");
    });
    const char* id = nullptr;
    const char* sessionPath = nullptr;
    // The property arrives as a variant around a struct of id and object path, so the variant is
    // entered first. Zero means there was nothing to read and counts as failure, like a negative
    // error.
    if (!display || sd_bus_message_enter_container(display.get(), 'v', "(so)") <= 0 ||
        sd_bus_message_read(display.get(), "(so)", &id, &sessionPath) <= 0)
        return std::nullopt;
    // Without a graphical session logind names none: an empty id and the root path.
    if (!id || !*id || !sessionPath || std::string_view(sessionPath) == "/") return std::nullopt;
    return systembus::allProperties(deadline, kLogin, sessionPath, "org.freedesktop.login1.Session");
}

std::optional<double> LinuxLendSignals::idleSeconds() {
    auto p = sessionProperties();
    if (!p) return std::nullopt;
    auto hint = systembus::boolean(*p, "IdleHint");
    if (!hint) return std::nullopt;
    if (!*hint) return 0.0;
    auto micros = systembus::unsignedInteger(*p, "IdleSinceHint");
    if (!micros || *micros == 0) return std::nullopt;
    // The hint is in microseconds since 1970, the clock in seconds: now at 1000 and a hint of
    // 940000000 give 60. A clock set back behind the hint gives 0, not a negative time.
    return std::max(0.0, options_.now() - static_cast<double>(*micros) / 1e6);
}

std::optional<bool> LinuxLendSignals::screenLocked() {
    auto p = sessionProperties();
    if (!p) return std::nullopt;
    return systembus::boolean(*p, "LockedHint");
}

std::optional<bool> LinuxLendSignals::lidClosed() {
    const std::string pattern = options_.procRoot + "/acpi/button/lid/*/state";
    glob_t found{};
    // Stays empty when no state file matches or none can be understood. With several lids one
    // closed lid decides, in whichever order the files come: "open" is taken only while nothing
    // has been found yet.
    std::optional<bool> closed;
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i) {
            auto text = support::files::readFile(found.gl_pathv[i]);
            if (!text) continue;
            // "state:      open" or "state:      closed"
            if (text->find("closed") != std::string::npos) closed = true;
            else if (text->find("open") != std::string::npos && !closed) closed = false;
        }
    }
    ::globfree(&found);
    return closed;
}

std::optional<std::vector<std::int32_t>> LinuxLendSignals::idleInhibitors() {
    auto reply = systembus::call(systembus::Deadline(), kLogin, kManagerPath, kManager, "ListInhibitors");
    if (!reply) return std::nullopt;
    sd_bus_message* m = reply.get();
    if (sd_bus_message_enter_container(m, 'a', "(ssssuu)") <= 0) return std::nullopt;
    std::vector<std::int32_t> pids;
    for (;;) {
        const char* what = nullptr;
        const char* who = nullptr;
        const char* why = nullptr;
        const char* mode = nullptr;
        std::uint32_t uid = 0;
        std::uint32_t pid = 0;
        int r = sd_bus_message_read(m, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
        // An error midway drops the whole list, since a partial one would pass for a complete,
        // lower count. Zero is the normal end of the array, so no inhibitors gives an empty list,
        // not nothing.
        if (r < 0) return std::nullopt;
        if (r == 0) break;
        if (std::string_view(mode) != "block") continue;
        // What is a colon-separated list such as "sleep:idle".
        const std::string whats = ":" + std::string(what) + ":";
        // The added colons make this match whole words only: "sleep:idle" becomes ":sleep:idle:"
        // and matches at the end, while a longer word containing "idle" does not.
        if (whats.find(":idle:") == std::string::npos) continue;
        // The pid arrives unsigned; zero and values beyond the signed 32-bit range are dropped
        // before the cast could turn them negative.
        if (pid > 0 && pid <= 2147483647u) pids.push_back(static_cast<std::int32_t>(pid));
    }
    return pids;
}

std::optional<std::map<std::string, std::int64_t>> LinuxLendSignals::assertionStatus() {
    auto pids = idleInhibitors();
    if (!pids) return std::nullopt;
    return std::map<std::string, std::int64_t>{{kDisplaySleep, static_cast<std::int64_t>(pids->size())}};
}

std::optional<std::map<std::int32_t, std::vector<PowerAssertion>>> LinuxLendSignals::assertionsByProcess() {
    auto pids = idleInhibitors();
    if (!pids) return std::nullopt;
    std::map<std::int32_t, std::vector<PowerAssertion>> out;
    // A pid holding several inhibitors gets one assertion for each: pids 812, 812 and 40 give two
    // entries under 812 and one under 40, where assertionStatus would count 3.
    for (std::int32_t pid : *pids) out[pid].push_back({kDisplaySleep, 1});
    return out;
}

}  // namespace platform
