#include "linux/LendSignalsLinux.hpp"

#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "Support/Date.hpp"
#include "Support/Files.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"

namespace platform {

namespace {

constexpr const char* kDisplaySleep = "PreventUserIdleDisplaySleep";

std::string trimmed(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(blanks) - b + 1));
}

// A session id as logind names them; anything else (an option-like text above all) is not passed on.
bool plainId(const std::string& id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    });
}

}  // namespace

LinuxLendSignals::Options::Options() : uid(::getuid()), now([] { return support::Date::now().secondsSince1970; }) {}

LinuxLendSignals::LinuxLendSignals(Options options) : options_(std::move(options)) {}

std::optional<std::map<std::string, std::string>> LinuxLendSignals::sessionProperties() {
    const std::string loginctl = support::tools::path("loginctl");
    auto user = support::spawn::run(loginctl, {"show-user", std::to_string(options_.uid), "-p", "Display", "--value"},
                                    options_.timeout);
    if (!user.ok()) return std::nullopt;
    const std::string session = trimmed(user.stdoutText);
    if (!plainId(session)) return std::nullopt;
    auto shown = support::spawn::run(
        loginctl, {"show-session", session, "-p", "IdleHint", "-p", "IdleSinceHint", "-p", "LockedHint"},
        options_.timeout);
    if (!shown.ok()) return std::nullopt;
    std::map<std::string, std::string> out;
    std::string_view text(shown.stdoutText);
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (auto eq = line.find('='); eq != std::string_view::npos)
            out[std::string(line.substr(0, eq))] = trimmed(line.substr(eq + 1));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

std::optional<double> LinuxLendSignals::idleSeconds() {
    auto p = sessionProperties();
    if (!p) return std::nullopt;
    auto hint = p->find("IdleHint");
    if (hint == p->end()) return std::nullopt;
    if (hint->second == "no") return 0.0;
    if (hint->second != "yes") return std::nullopt;
    auto since = p->find("IdleSinceHint");
    if (since == p->end()) return std::nullopt;
    std::uint64_t micros = 0;
    const auto& v = since->second;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), micros);
    if (ec != std::errc() || end != v.data() + v.size() || micros == 0) return std::nullopt;
    return std::max(0.0, options_.now() - static_cast<double>(micros) / 1e6);
}

std::optional<bool> LinuxLendSignals::screenLocked() {
    auto p = sessionProperties();
    if (!p) return std::nullopt;
    auto locked = p->find("LockedHint");
    if (locked == p->end()) return std::nullopt;
    if (locked->second == "yes") return true;
    if (locked->second == "no") return false;
    return std::nullopt;
}

std::optional<bool> LinuxLendSignals::lidClosed() {
    const std::string pattern = options_.procRoot + "/acpi/button/lid/*/state";
    glob_t found{};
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
    auto r = support::spawn::run(support::tools::path("busctl"),
                                 {"--json=short", "call", "org.freedesktop.login1", "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "ListInhibitors"},
                                 options_.timeout);
    if (!r.ok()) return std::nullopt;
    try {
        auto j = nlohmann::json::parse(r.stdoutText);
        const auto& data = j.at("data");
        if (!data.is_array() || data.empty() || !data[0].is_array()) return std::nullopt;
        std::vector<std::int32_t> pids;
        // Each entry: what (colon-separated), who, why, mode, uid, pid.
        for (const auto& e : data[0]) {
            if (!e.is_array() || e.size() < 6 || !e[0].is_string() || !e[3].is_string() ||
                !e[5].is_number_unsigned())
                continue;
            if (e[3].get<std::string>() != "block") continue;
            std::string what = ":" + e[0].get<std::string>() + ":";
            if (what.find(":idle:") == std::string::npos) continue;
            auto pid = e[5].get<std::uint64_t>();
            if (pid > 0 && pid <= 2147483647u) pids.push_back(static_cast<std::int32_t>(pid));
        }
        return pids;
    } catch (const std::exception&) {
        return std::nullopt;
    }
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
    for (std::int32_t pid : *pids) out[pid].push_back({kDisplaySleep, 1});
    return out;
}

}  // namespace platform
