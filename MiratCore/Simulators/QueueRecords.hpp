#pragma once
// The records of the heavy-job queue: a ticket (one job, waiting or running) in queue.json, another
// Mac's offer in runners.json, an ended job in the two history files, and the load summary kept with
// each. Every queue file stores dates as seconds since 1970 with fraction, leaves an optional field
// out when it has no value, and ignores keys it does not know (another suite version may add some).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace mirat {

using support::Date;

enum class RemoteState { sending, running, lost, returning };
SUPPORT_JSON_ENUM(RemoteState, {RemoteState::sending, "sending"}, {RemoteState::running, "running"},
                  {RemoteState::lost, "lost"}, {RemoteState::returning, "returning"})

// One summary of the machine's load at a job's start, peak or end.
struct JobLoad {
    std::int64_t cpu = 0;                      // percent, whole machine
    std::optional<std::int64_t> performance;   // percent, performance cores
    std::optional<std::int64_t> efficiency;    // percent, efficiency cores
    std::string level;                         // "ok", "busy", "overloaded", "critical"
    std::string pressure;                      // "normal", "warning", "critical"
    std::int64_t swapMB = 0;
    std::int64_t simulators = 0;
    std::int64_t outsideSimulators = 0;

    bool operator==(const JobLoad&) const = default;
};

struct QueueTicket {
    enum class State { waiting, running };

    std::string id;
    std::int32_t holder = 0;
    std::optional<std::int32_t> agent;
    std::string label;
    std::string folder;
    State state = State::waiting;
    Date created;
    std::optional<Date> started;
    std::optional<Date> leaseUntil;
    bool forced = false;
    bool cancelled = false;
    Date seen;
    std::optional<bool> runsCommand;
    std::optional<std::int64_t> silentSeconds;
    std::optional<std::int64_t> limitSeconds;
    std::optional<double> rank;
    std::optional<bool> remoteOK;
    std::optional<std::vector<std::string>> needs;
    std::optional<std::string> runner;
    std::optional<std::string> runnerName;
    std::optional<RemoteState> remoteState;
    std::optional<std::int64_t> attempts;
    std::optional<std::string> guest;
    std::optional<bool> preferRemote;
    std::optional<std::string> remotePaused;
    std::optional<std::string> waitReason;
    std::optional<std::int64_t> waitCount;
    std::optional<std::vector<std::string>> waitReasons;
    std::optional<bool> loadSeen;
    std::optional<JobLoad> startLoad;
    std::optional<JobLoad> peakLoad;
    // The holder's start as the kernel counts it on this boot (see platform::ProcessBasics): a pid that
    // was reused since the ticket was made shows another value, so its process is never signalled.
    std::optional<std::string> holderStart;

    // Running tickets first, oldest first (rank ignored); then waiting ones by orderValue; then id.
    static bool queueOrder(const QueueTicket& a, const QueueTicket& b);
    double orderValue() const { return rank ? *rank : created.secondsSince1970; }
    bool needsSimulator() const;
    std::string folderName() const;
    std::optional<std::int64_t> silentMinutes() const;

    bool operator==(const QueueTicket&) const = default;
};
SUPPORT_JSON_ENUM(QueueTicket::State, {QueueTicket::State::waiting, "waiting"},
                  {QueueTicket::State::running, "running"})

struct QueueRecord {
    enum class Result { done, failed, removed, gaveUp, timedOut, stoppedSilent, simulatorDown };

    std::string id;
    std::string label;
    std::string folder;
    Date created;
    std::optional<Date> started;
    Date ended;
    Result result = Result::done;
    std::optional<std::int32_t> status;
    std::optional<std::string> runnerName;
    std::optional<std::vector<std::string>> waitedFor;
    std::optional<JobLoad> startLoad;
    std::optional<JobLoad> peakLoad;
    std::optional<JobLoad> endLoad;

    static QueueRecord fromTicket(const QueueTicket& ticket, Date ended, Result result,
                                  std::optional<std::int32_t> status = std::nullopt,
                                  std::optional<JobLoad> endLoad = std::nullopt);
    std::string folderName() const;

    bool operator==(const QueueRecord&) const = default;
};
SUPPORT_JSON_ENUM(QueueRecord::Result, {QueueRecord::Result::done, "done"}, {QueueRecord::Result::failed, "failed"},
                  {QueueRecord::Result::removed, "removed"}, {QueueRecord::Result::gaveUp, "gaveUp"},
                  {QueueRecord::Result::timedOut, "timedOut"},
                  {QueueRecord::Result::stoppedSilent, "stoppedSilent"},
                  {QueueRecord::Result::simulatorDown, "simulatorDown"})

// Another Mac that offers to run jobs.
struct RunnerOffer {
    static constexpr double freshSeconds = 45;
    static constexpr std::string_view noLink = "no link";

    std::string id;
    std::string name;
    bool free = false;
    std::vector<std::string> capabilities;
    Date seen;
    std::optional<std::string> reason;
    std::optional<std::int64_t> guestCeilingMB;

    // Free and renewed at most 45 s ago (a `seen` in the future passes).
    bool isAvailable(Date now) const { return free && now - seen <= freshSeconds; }

    bool operator==(const RunnerOffer&) const = default;
};

// The last component of a folder path ("" for ""), as the platform reads a file path.
std::string lastPathComponent(std::string_view path);

// Codings of the queue files (dates as seconds since 1970). A record that does not fit throws.
void to_json(nlohmann::json& j, const JobLoad& v);
void from_json(const nlohmann::json& j, JobLoad& v);
void to_json(nlohmann::json& j, const QueueTicket& v);
void from_json(const nlohmann::json& j, QueueTicket& v);
// A result newer readers know beyond the first five goes out as "failed" with the real one in `reason`.
void to_json(nlohmann::json& j, const QueueRecord& v);
void from_json(const nlohmann::json& j, QueueRecord& v);
void to_json(nlohmann::json& j, const RunnerOffer& v);
void from_json(const nlohmann::json& j, RunnerOffer& v);

namespace queuecoding {
// Date fields of the queue files: a JSON number of seconds since 1970.
void putDate(nlohmann::json& j, const char* key, const Date& d);
void putDate(nlohmann::json& j, const char* key, const std::optional<Date>& d);
Date requiredDate(const nlohmann::json& j, const char* key);
std::optional<Date> optionalDate(const nlohmann::json& j, const char* key);
// A record's object: anything else throws.
void expectObject(const nlohmann::json& j);
}  // namespace queuecoding

}  // namespace mirat
