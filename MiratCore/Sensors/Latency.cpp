/*
 * Times TCP handshakes to a list of resolvers and folds the outcomes into a running record. A
 * probe takes the configured targets, tries the first alone and, if that fails, starts one
 * detached thread per remaining target and waits for the first success or the last failure. The
 * targets and port live in one mutex-guarded object for the whole process, while each race has its
 * own shared state. The record itself is plain data without a lock.
 */
#include "MiratCore/Sensors/Latency.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

namespace mirat {

namespace js = support::json;

namespace {

const std::vector<std::string> kTargets{"1.1.1.1", "8.8.8.8", "9.9.9.9", "208.67.222.222"};
constexpr int kPort = 443;

struct Endpoints {
    std::mutex mutex;
    std::vector<std::string> targets = kTargets;
    int port = kPort;
};

Endpoints& endpoints() {
    static Endpoints e;
    return e;
}

// Monotonic, so a change of the wall clock during a handshake cannot bend the measured time.
std::uint64_t monotonicNanos() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

void Latency::record(std::optional<double> ms, support::Date at) {
    lastMs = ms;
    date = at;
    ++attempts;
    if (ms) {
        failures = 0;
        samples.push_back(*ms);
        // Drops from the front so that the newest 40 stay: with 41 samples, the end minus 40 is
        // index 1 and one goes.
        if (samples.size() > keep) samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(keep));
    } else {
        ++failures;
    }
}

std::optional<double> Latency::average() const {
    if (samples.empty()) return std::nullopt;
    double sum = 0;
    for (double s : samples) sum += s;
    return sum / static_cast<double>(samples.size());
}

// Mean absolute difference between neighbours, so it takes two samples: 10, 14, 11 gives (4 + 3) /
// 2 = 3.5 ms.
std::optional<double> Latency::jitter() const {
    if (samples.size() < 2) return std::nullopt;
    double sum = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) sum += std::abs(samples[i] - samples[i - 1]);
    return sum / static_cast<double>(samples.size() - 1);
}

std::string Latency::primary() { return targets().front(); }

std::vector<std::string> Latency::fallbacks() {
    auto all = targets();
    // begin() + 1 needs at least one target, which holds because setTargets replaces an empty list
    // with the built-in one.
    return {all.begin() + 1, all.end()};
}

std::vector<std::string> Latency::targets() {
    auto& e = endpoints();
    std::lock_guard lock(e.mutex);
    return e.targets;
}

int Latency::port() {
    auto& e = endpoints();
    std::lock_guard lock(e.mutex);
    return e.port;
}

void Latency::setTargets(std::vector<std::string> targets, int port) {
    auto& e = endpoints();
    std::lock_guard lock(e.mutex);
    e.targets = targets.empty() ? kTargets : std::move(targets);
    e.port = port > 0 ? port : kPort;
}

bool Latency::isValidLimit(double limitSeconds) {
    // The upper bound is the largest int, so the millisecond cast for poll in connectTime cannot
    // overflow.
    return std::isfinite(limitSeconds) && limitSeconds > 0 && limitSeconds * 1000.0 <= 2147483647.0;
}

std::optional<double> Latency::connectTime(const std::string& address, int port, double limitSeconds) {
    if (!isValidLimit(limitSeconds) || port <= 0 || port > 65535) return std::nullopt;
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return std::nullopt;

    // Non-blocking from the start, so the handshake is bounded by poll; nothing is ever written, so
    // there is no SIGPIPE to guard against.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return std::nullopt;
    const std::uint64_t start = monotonicNanos();
    if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd);
            return std::nullopt;
        }
        struct pollfd p {fd, POLLOUT, 0};
        // Truncates: 2.5 s becomes 2500 ms, and a limit under 1 ms becomes 0, which makes poll
        // return at once.
        const int timeoutMs = static_cast<int>(limitSeconds * 1000.0);
        int error = 0;
        socklen_t length = sizeof error;
        // poll returns 0 on timeout and -1 on error. A refused connection also makes the socket
        // ready, so only a zero SO_ERROR proves that the handshake succeeded.
        if (::poll(&p, 1, timeoutMs) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            ::close(fd);
            return std::nullopt;
        }
    }
    const std::uint64_t end = monotonicNanos();
    ::close(fd);
    return static_cast<double>(end - start) / 1'000'000.0;
}

std::optional<double> Latency::race(const std::vector<std::string>& targets, double limitSeconds, Connector connect) {
    if (targets.empty() || !isValidLimit(limitSeconds)) return std::nullopt;
    if (!connect) {
        // The port is read once, so all attempts of this race use the same one even if setTargets
        // runs meanwhile.
        const int p = port();
        connect = [p](const std::string& address, double limit) { return connectTime(address, p, limit); };
    }
    if (auto ms = connect(targets.front(), limitSeconds)) return ms;
    if (targets.size() < 2) return std::nullopt;

    auto race = std::make_shared<Race>();
    // Set before any thread starts, since each attempt decrements it and the one that reaches 0
    // must be the last.
    race->left = targets.size() - 1;
    // Counted from the failure of the first target, so with a limit of 2 s the whole call can take
    // about 4.5 s.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(limitSeconds + 0.5));
    for (std::size_t i = 1; i < targets.size(); ++i) {
        std::thread([race, connect, address = targets[i], limitSeconds] {
            const auto ms = connect(address, limitSeconds);
            bool signal = false;
            {
                std::lock_guard lock(race->lock);
                --race->left;
                // The waiter is signalled at most once: by the first success, or by the last
                // failure when nothing succeeded.
                if (ms && !race->first) {
                    race->first = ms;
                    signal = true;
                } else if (race->left == 0 && !race->first) {
                    signal = true;
                }
            }
            if (signal) race->done.release();
        }).detach();
    }
    (void)race->done.try_acquire_until(deadline);
    // Needed even after a timeout, as a late attempt may be writing the result at this moment.
    std::lock_guard lock(race->lock);
    return race->first;
}

std::optional<double> Latency::probe(double limitSeconds) { return race(targets(), limitSeconds); }

void to_json(nlohmann::json& j, const Latency& l) {
    j = nlohmann::json::object();
    js::putOptional(j, "lastMs", l.lastMs);
    j["samples"] = l.samples;
    j["failures"] = l.failures;
    j["attempts"] = l.attempts;
    j["date"] = l.date;
}

void from_json(const nlohmann::json& j, Latency& l) {
    if (!j.is_object()) throw support::Error("expected an object");
    js::optional(j, "lastMs", l.lastMs);
    const auto& samples = j.at("samples");
    if (!samples.is_array()) throw support::Error("expected an array");
    l.samples.clear();
    for (const auto& s : samples) l.samples.push_back(js::strictGet<double>(s));
    js::required(j, "failures", l.failures);
    js::required(j, "attempts", l.attempts);
    l.date = j.at("date").get<support::Date>();
}

}  // namespace mirat
