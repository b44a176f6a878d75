#pragma once
// How much power a UPS on USB delivers, from its HID Power Device reports (usage page 0x84). Its own
// output measurement is preferred; when that is missing or implausible the power is estimated from the
// rated power and the percent load, and the result says which it is. A read talks to the device and
// may take seconds or hang, so callers ask a Poller, which reads on its own queue at a paced rate,
// backs off after failures and answers at once with its latest result. Whether a UPS is present is
// the caller's to say. Every read in the process goes to the devices one at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace mirat {
class SerialQueue;
}

namespace mirat::UPSMeter {

struct Reading {
    double watts = 0;
    bool measured = false;  // the UPS's ActivePower measurement; else rated power × load
    std::optional<std::int64_t> percentLoad;  // only when plausible (0 to 150)
    std::optional<std::int64_t> ratedWatts;   // only when plausible (50 to 20000)
    bool operator==(const Reading&) const = default;
};

// One value read from one element of page 0x84.
struct Field {
    std::uint32_t usage = 0;
    std::uint32_t collection = 0;  // usage of the parent collection; 0 without one
    std::int64_t raw = 0;
    std::uint32_t exponent = 0;  // unit exponent as reported; its low nibble is a signed power of ten
    bool operator==(const Field&) const = default;
};

inline constexpr std::uint32_t apparentPower = 0x33;
inline constexpr std::uint32_t activePower = 0x34;
inline constexpr std::uint32_t percentLoad = 0x35;
inline constexpr std::uint32_t configActivePower = 0x44;
inline constexpr std::uint32_t outputCollection = 0x1C;
inline constexpr std::uint32_t flowCollection = 0x1E;
inline constexpr std::uint32_t powerSummaryCollection = 0x24;

// One blocking read of the attached Power Devices through the installed HID source: the first device
// (by location) whose fields give a reading.
std::optional<Reading> read();
// The choice and plausibility rules over the fields kept from one device, in the order kept.
std::optional<Reading> reading(const std::vector<Field>& fields);

class Poller {
public:
    using ReadFunction = std::function<std::optional<Reading>()>;

    Poller();
    // Does not wait for a read in progress: the read keeps what it needs alive until it returns.
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Replaces the read operation (UPSMeter::read to begin with).
    void setRead(ReadFunction read);
    // `uptime` is the caller's system uptime, from one clock across calls. Never waits for a read.
    std::optional<Reading> poll(bool upsPresent, double uptime);
    // Waits until the reads started so far have finished (for owners going away and for tests).
    void waitForReads();

    std::int64_t failures() const;
    bool busy() const;

private:
    struct State;
    static void finish(const std::shared_ptr<State>& state, std::int64_t generation);
    std::shared_ptr<State> state_;
};

}  // namespace mirat::UPSMeter
