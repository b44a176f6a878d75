#pragma once
// The system bus through sd-bus, for what logind and UPower publish. Each thread keeps one connection,
// opened on first use at DBUS_SYSTEM_BUS_ADDRESS when that is set (else the standard socket), and opened
// again when that address changes or the connection broke. A reading (one answer of a caller, often
// several calls) carries one Deadline through all its calls: the connection's start, each call and the
// retry on a broken connection all end by it, so a stuck bus or service costs a reading at most
// readingTimeout. A service that ran a reading out of time is then left alone for restAfterTimeout:
// calls to it answer at once as with no bus, so that the readings after it do not wait again.
// Nothing throws: a bus or service that cannot be reached, or an error reply, gives nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <systemd/sd-bus.h>

namespace platform::systembus {

inline constexpr std::chrono::milliseconds readingTimeout{1000};
inline constexpr std::chrono::seconds restAfterTimeout{30};

// The end of one reading's time, on the monotonic clock (the bus library waits in real time).
class Deadline {
public:
    Deadline() : Deadline(readingTimeout) {}
    explicit Deadline(std::chrono::steady_clock::duration budget) : at_(std::chrono::steady_clock::now() + budget) {}
    // Never negative.
    std::chrono::microseconds left() const;

private:
    std::chrono::steady_clock::time_point at_;
};

// The clock the rests after a time-out are measured on; an empty function restores the monotonic clock.
// Tests set it so as to pass the rest without waiting for it.
using RestClock = std::function<std::chrono::steady_clock::time_point()>;
void setRestClock(RestClock clock);

// The address this process's connections go to.
std::string address();

// Whether `service` on this process's bus is being left alone after a time-out.
bool resting(const std::string& service);

struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Calls a method on the system bus within the reading's deadline; `append` adds the arguments to the
// call (a negative result drops it). Gives the reply, ready to read, or nothing. A connection that turns
// out to be broken is opened once more and the call made again. A call that runs out of time puts the
// service to rest; a call to a resting service gives nothing without reaching the bus.
Message call(const Deadline& deadline, const std::string& service, const std::string& path, const std::string& interface,
             const std::string& member, const std::function<int(sd_bus_message*)>& append = {});

// One property value of the basic types; object paths and signatures read as text, every integer
// type as one of the two integer alternatives by its signedness.
using Value = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;
using Properties = std::map<std::string, Value>;

// Every property of one interface of an object (Properties.GetAll), leaving out those of other
// types; nothing when the call fails.
std::optional<Properties> allProperties(const Deadline& deadline, const std::string& service, const std::string& path,
                                        const std::string& interface);

// Typed look-ups; nothing when the property is missing or of another kind. `integer` takes either
// integer alternative that fits an int64.
std::optional<bool> boolean(const Properties& p, const std::string& name);
std::optional<std::int64_t> integer(const Properties& p, const std::string& name);
std::optional<std::uint64_t> unsignedInteger(const Properties& p, const std::string& name);
std::optional<double> number(const Properties& p, const std::string& name);
std::optional<std::string> text(const Properties& p, const std::string& name);

}  // namespace platform::systembus
