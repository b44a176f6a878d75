#include "MiratCore/Queue/GuestPacer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Support/Json.hpp"

namespace mirat {

namespace {

constexpr const char* kOwnerBack = "the owner is back";

bool hot(Thermal t) { return t == Thermal::serious || t == Thermal::critical; }

// longestCool / 60 toward zero; limits that do not fit (or are no number) are written at the nearest
// end of the range rather than converted undefinedly.
std::string wholeMinutes(double seconds) {
    double m = std::trunc(seconds / 60);
    if (std::isnan(m)) return "0";
    if (m >= 9223372036854775807.0) return std::to_string(std::numeric_limits<std::int64_t>::max());
    if (m <= -9223372036854775808.0) return std::to_string(std::numeric_limits<std::int64_t>::min());
    return std::to_string(static_cast<std::int64_t>(m));
}

}  // namespace

const GuestPacer::Limits& GuestPacer::Limits::standard() {
    static const Limits l;
    return l;
}

std::string_view rawValue(GuestPacer::PauseReason r) { return r == GuestPacer::PauseReason::owner ? "owner" : "heat"; }

std::optional<GuestPacer::PauseReason> GuestPacer::pauseReason() const {
    if (auto p = std::get_if<Paused>(&mode)) return p->reason;
    return std::nullopt;
}

double GuestPacer::pausedTime(support::Date now) const {
    if (auto p = std::get_if<Paused>(&mode)) return pausedDone + std::max(0.0, now - p->since);
    return pausedDone;
}

void GuestPacer::endPause(support::Date now) {
    auto p = std::get_if<Paused>(&mode);
    if (!p) return;
    pausedDone += std::max(0.0, now - p->since);
    if (p->reason == PauseReason::heat) heatPauses.push_back({p->since, now});
    mode = Running{};
}

bool GuestPacer::ownerPresent(const LendInputs& in) { return in.idleSeconds < LendRule::presenceSeconds && !in.screenLocked; }

std::optional<std::string> GuestPacer::stopReason(const LendInputs& in) {
    if (!in.lidOpen) return "the lid was closed";
    if (!in.onAC) return "on battery";
    if (in.displayAssertion) return "a call or a video";
    if (in.memoryPressure == MemoryPressureLevel::critical) return "memory critical";
    if (in.ownQueueBusy) return "this Mac's own AI work";
    if (in.thermal == Thermal::critical) return "too hot";
    return std::nullopt;
}

std::vector<GuestPacer::Action> GuestPacer::step(const LendInputs& in, std::uint64_t heldBytes, support::Date now) {
    auto giveBack = [](std::string text) { return std::vector<Action>{GiveBack{std::move(text)}}; };

    std::erase_if(heatPauses, [&](const Span& s) { return now - s.end > limits.heatWindow; });

    if (auto reason = stopReason(in)) return giveBack(*reason);
    const bool present = ownerPresent(in);

    // Ends the pause and either resumes or, while still hot, holds the job for heat from now.
    auto resumeOrHeat = [&]() -> std::vector<Action> {
        endPause(now);
        if (!hot(in.thermal)) return {Resume{}};
        ++heatPauseCount;
        mode = Paused{PauseReason::heat, now};
        return {};
    };

    auto* paused = std::get_if<Paused>(&mode);
    if (!paused) {
        if (present) {
            if (ownerPauses >= limits.maxOwnerPauses) return giveBack(kOwnerBack);
            ++ownerPauses;
            mode = Paused{PauseReason::owner, now - std::max(in.idleSeconds, 0.0)};
            return {Pause{PauseReason::owner}};
        }
        if (hot(in.thermal)) {
            ++heatPauseCount;
            mode = Paused{PauseReason::heat, now};
            return {Pause{PauseReason::heat}};
        }
        return {};
    }

    const double pausedFor = now - paused->since;
    if (in.memoryPressure != MemoryPressureLevel::normal) return giveBack("memory pressure while paused");
    if (heldBytes > limits.pausedBytes)
        return giveBack("the paused job holds " + std::to_string(heldBytes / (std::uint64_t{1} << 20)) + " MB");

    if (paused->reason == PauseReason::heat) {
        if (present) {
            if (ownerPauses >= limits.maxOwnerPauses) return giveBack(kOwnerBack);
            endPause(now);
            ++ownerPauses;
            mode = Paused{PauseReason::owner, now - std::clamp(in.idleSeconds, 0.0, LendRule::presenceSeconds)};
            return {};
        }
        if (pausedFor >= limits.longestCool) return giveBack("too hot for " + wholeMinutes(limits.longestCool) + " min");
        if (in.thermal == Thermal::nominal || (in.thermal == Thermal::fair && pausedFor >= limits.coolAtLeast)) {
            endPause(now);
            const support::Date windowStart = now - limits.heatWindow;
            double sum = 0;
            for (const auto& s : heatPauses) sum += std::max(0.0, s.end - std::max(s.start, windowStart));
            if (sum > limits.heatShare * limits.heatWindow) return giveBack("too hot too often");
            return {Resume{}};
        }
        return {};
    }

    // An owner pause.
    if (in.screenLocked) return resumeOrHeat();
    const double active = pausedFor - in.idleSeconds;
    if (active > limits.shortTouch) return giveBack(kOwnerBack);
    if (in.idleSeconds >= limits.quietToResume) return resumeOrHeat();
    if (pausedFor >= limits.ownerGrace) return giveBack(kOwnerBack);
    return {};
}

// ---- JSON ----

void to_json(nlohmann::json& j, const GuestPacer::Limits& v) {
    j = nlohmann::json::object();
    j["shortTouch"] = v.shortTouch;
    j["quietToResume"] = v.quietToResume;
    j["ownerGrace"] = v.ownerGrace;
    j["maxOwnerPauses"] = v.maxOwnerPauses;
    j["coolAtLeast"] = v.coolAtLeast;
    j["longestCool"] = v.longestCool;
    j["heatShare"] = v.heatShare;
    j["heatWindow"] = v.heatWindow;
    j["pausedBytes"] = v.pausedBytes;
}

void from_json(const nlohmann::json& j, GuestPacer::Limits& v) {
    using support::json::required;
    if (!j.is_object()) throw support::Error("expected an object");
    required(j, "shortTouch", v.shortTouch);
    required(j, "quietToResume", v.quietToResume);
    required(j, "ownerGrace", v.ownerGrace);
    required(j, "maxOwnerPauses", v.maxOwnerPauses);
    required(j, "coolAtLeast", v.coolAtLeast);
    required(j, "longestCool", v.longestCool);
    required(j, "heatShare", v.heatShare);
    required(j, "heatWindow", v.heatWindow);
    required(j, "pausedBytes", v.pausedBytes);
}

void to_json(nlohmann::json& j, const GuestPacer::Span& v) {
    j = nlohmann::json::object();
    j["start"] = v.start;
    j["end"] = v.end;
}

void from_json(const nlohmann::json& j, GuestPacer::Span& v) {
    if (!j.is_object()) throw support::Error("expected an object");
    v.start = j.at("start").get<support::Date>();
    v.end = j.at("end").get<support::Date>();
}

void to_json(nlohmann::json& j, const GuestPacer::Mode& v) {
    j = nlohmann::json::object();
    if (auto p = std::get_if<GuestPacer::Paused>(&v)) {
        nlohmann::json inner = nlohmann::json::object();
        inner["_0"] = rawValue(p->reason);
        inner["since"] = p->since;
        j["paused"] = std::move(inner);
    } else {
        j["running"] = nlohmann::json::object();
    }
}

void from_json(const nlohmann::json& j, GuestPacer::Mode& v) {
    if (!j.is_object()) throw support::Error("expected an object");
    const bool running = j.contains("running");
    const bool paused = j.contains("paused");
    if (running == paused) throw support::Error("Invalid number of keys found, expected one.");
    if (running) {
        if (!j["running"].is_object()) throw support::Error("running: expected an object");
        v = GuestPacer::Running{};
        return;
    }
    const auto& p = j["paused"];
    if (!p.is_object()) throw support::Error("paused: expected an object");
    const auto& reason = p.at("_0");
    GuestPacer::Paused out;
    if (reason == "owner")
        out.reason = GuestPacer::PauseReason::owner;
    else if (reason == "heat")
        out.reason = GuestPacer::PauseReason::heat;
    else
        throw support::Error("unknown pause reason");
    out.since = p.at("since").get<support::Date>();
    v = out;
}

void to_json(nlohmann::json& j, const GuestPacer& v) {
    j = nlohmann::json::object();
    j["limits"] = v.limits;
    j["mode"] = v.mode;
    j["ownerPauses"] = v.ownerPauses;
    j["heatPauseCount"] = v.heatPauseCount;
    j["heatPauses"] = v.heatPauses;
    j["pausedDone"] = v.pausedDone;
}

void from_json(const nlohmann::json& j, GuestPacer& v) {
    using support::json::required;
    if (!j.is_object()) throw support::Error("expected an object");
    v.limits = j.at("limits").get<GuestPacer::Limits>();
    v.mode = j.at("mode").get<GuestPacer::Mode>();
    required(j, "ownerPauses", v.ownerPauses);
    required(j, "heatPauseCount", v.heatPauseCount);
    const auto& spans = j.at("heatPauses");
    if (!spans.is_array()) throw support::Error("heatPauses: expected an array");
    v.heatPauses.clear();
    for (const auto& s : spans) v.heatPauses.push_back(s.get<GuestPacer::Span>());
    required(j, "pausedDone", v.pausedDone);
}

}  // namespace mirat
