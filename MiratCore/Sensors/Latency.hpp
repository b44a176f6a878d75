#pragma once
// The running record of connect-time probes to public DNS resolvers, and the probe itself: one TCP
// handshake to the primary resolver and, when it fails, a race of the fallbacks on their own threads
// whose first answer wins. Nothing is sent; a failed probe is an absent result, which the record counts.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace mirat {

struct Latency {
    static constexpr std::size_t keep = 40;

    std::optional<double> lastMs;
    std::vector<double> samples;  // oldest first
    std::int64_t failures = 0;
    std::int64_t attempts = 0;
    support::Date date;

    bool operator==(const Latency&) const = default;

    void record(std::optional<double> ms, support::Date at);
    std::optional<double> average() const;
    std::optional<double> jitter() const;

    // Shared by the attempts of one race and its waiter; attempts that finish after the waiter gave up
    // still hold it.
    struct Race {
        std::counting_semaphore<> done{0};
        std::mutex lock;
        std::optional<double> first;
        std::size_t left = 0;
    };

    // The resolvers, primary first, and the port probed on each. Tests point them at 127.0.0.1.
    static std::string primary();
    static std::vector<std::string> fallbacks();
    static std::vector<std::string> targets();
    static int port();
    // Empty targets or a port of 0 restore the built-in ones.
    static void setTargets(std::vector<std::string> targets, int port = 0);

    // Milliseconds one handshake took; nothing when the address is not IPv4 text, the connection fails,
    // or the limit (seconds, positive, at most 2147483647 ms) passes or is out of range.
    static std::optional<double> connectTime(const std::string& address, int port, double limitSeconds);
    using Connector = std::function<std::optional<double>(const std::string& address, double limitSeconds)>;
    // The first target alone, then the others in parallel; `connect` defaults to connectTime on port().
    static std::optional<double> race(const std::vector<std::string>& targets, double limitSeconds,
                                      Connector connect = nullptr);
    static std::optional<double> probe(double limitSeconds);
    // Positive, finite and no more than 2147483647 ms.
    static bool isValidLimit(double limitSeconds);
};

void to_json(nlohmann::json& j, const Latency& l);
void from_json(const nlohmann::json& j, Latency& l);

}  // namespace mirat
