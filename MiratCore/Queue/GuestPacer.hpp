#pragma once
// The pacer of one guest job: one step at a time it lets the job run, pauses it while the owner uses
// the Mac or while it is hot, resumes it, or gives it back to the Mac that sent it. A plain value
// without input or output; the caller keeps it between steps (JSON below) and carries out the order.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "MiratCore/Queue/LendRule.hpp"
#include "Support/Date.hpp"

namespace mirat {

struct GuestPacer {
    enum class PauseReason { owner, heat };

    struct Running {
        bool operator==(const Running&) const = default;
    };
    struct Paused {
        PauseReason reason = PauseReason::owner;
        support::Date since;
        bool operator==(const Paused&) const = default;
    };
    using Mode = std::variant<Running, Paused>;

    struct Span {
        support::Date start;
        support::Date end;
        bool operator==(const Span&) const = default;
    };

    struct Pause {
        PauseReason reason = PauseReason::owner;
        bool operator==(const Pause&) const = default;
    };
    struct GiveBack {
        std::string text;
        bool operator==(const GiveBack&) const = default;
    };
    struct Resume {
        bool operator==(const Resume&) const = default;
    };
    using Action = std::variant<Pause, GiveBack, Resume>;

    struct Limits {
        double shortTouch = 15;
        double quietToResume = 60;
        double ownerGrace = 120;
        std::int64_t maxOwnerPauses = 3;
        double coolAtLeast = 180;
        double longestCool = 600;
        double heatShare = 0.5;
        double heatWindow = 1800;
        std::uint64_t pausedBytes = std::uint64_t{1} << 32;
        bool operator==(const Limits&) const = default;
        static const Limits& standard();
    };

    Limits limits;
    Mode mode = Running{};
    std::int64_t ownerPauses = 0;
    std::int64_t heatPauseCount = 0;
    std::vector<Span> heatPauses;  // finished heat pauses still touching the heat window, oldest first
    double pausedDone = 0;          // seconds of all finished pauses

    GuestPacer() = default;
    explicit GuestPacer(const Limits& l) : limits(l) {}
    bool operator==(const GuestPacer&) const = default;

    // Empty, or exactly one order.
    std::vector<Action> step(const LendInputs& inputs, std::uint64_t heldBytes, support::Date now);

    bool isPaused() const { return std::holds_alternative<Paused>(mode); }
    std::optional<PauseReason> pauseReason() const;
    std::int64_t pauses() const { return ownerPauses + heatPauseCount; }
    double pausedTime(support::Date now) const;
    void endPause(support::Date now);

    // Why no guest job may run at all now; nothing when one may.
    static std::optional<std::string> stopReason(const LendInputs& inputs);
    static bool ownerPresent(const LendInputs& inputs);
};

std::string_view rawValue(GuestPacer::PauseReason r);

// Every key required. A mode is an object with exactly one of "running" and "paused"; dates use the
// store's date coding.
void to_json(nlohmann::json& j, const GuestPacer::Limits& v);
void from_json(const nlohmann::json& j, GuestPacer::Limits& v);
void to_json(nlohmann::json& j, const GuestPacer::Span& v);
void from_json(const nlohmann::json& j, GuestPacer::Span& v);
void to_json(nlohmann::json& j, const GuestPacer::Mode& v);
void from_json(const nlohmann::json& j, GuestPacer::Mode& v);
void to_json(nlohmann::json& j, const GuestPacer& v);
void from_json(const nlohmann::json& j, GuestPacer& v);

}  // namespace mirat
