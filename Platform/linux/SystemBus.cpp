#include "linux/SystemBus.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

namespace platform::systembus {

namespace {

constexpr std::uint64_t usec(std::chrono::microseconds d) { return static_cast<std::uint64_t>(d.count()); }

// Opens a client connection and waits for its start (authentication, Hello) until the reading's
// deadline: the library would wait for the Hello reply as long as its default call time-out. Gives 0,
// -ETIMEDOUT when the deadline came first (a reading already out of time starts nothing), or another
// negative errno.
int open(const std::string& where, const Deadline& deadline, sd_bus** out) {
    *out = nullptr;
    if (deadline.left().count() <= 0) return -ETIMEDOUT;
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r < 0) return r;
    // Our calls always pass their own time-out; this bounds anything the library sends by itself.
    if ((r = sd_bus_set_address(bus, where.c_str())) < 0 || (r = sd_bus_set_bus_client(bus, 1)) < 0 ||
        (r = sd_bus_set_method_call_timeout(bus, usec(readingTimeout))) < 0 || (r = sd_bus_start(bus)) < 0) {
        sd_bus_close_unref(bus);
        return r;
    }
    for (;;) {
        r = sd_bus_is_ready(bus);
        if (r > 0) {
            *out = bus;
            return 0;
        }
        if (r < 0) break;
        r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        const auto left = deadline.left();
        if (left.count() <= 0) {
            r = -ETIMEDOUT;
            break;
        }
        r = sd_bus_wait(bus, usec(left));
        if (r < 0) break;
    }
    sd_bus_close_unref(bus);
    return r;
}

struct Connection {
    sd_bus* bus = nullptr;
    std::string address;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { drop(); }

    void drop() {
        if (bus) bus = sd_bus_close_unref(bus);
    }

    // The connection to `where`, opened when there is none; else nothing and the reason.
    sd_bus* get(const std::string& where, const Deadline& deadline, int* error) {
        if (bus && where != address) drop();
        *error = 0;
        if (!bus) {
            *error = open(where, deadline, &bus);
            address = where;
        }
        return bus;
    }
};

// One per thread: an sd-bus connection must not be used from two threads at once.
Connection& connection() {
    thread_local Connection c;
    return c;
}

// Services left alone after a time-out, by bus address and name, shared by every thread: a service
// that stalled one reader stalls them all.
struct Rests {
    std::mutex mutex;
    RestClock clock;
    std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> until;

    std::chrono::steady_clock::time_point now() const {
        return clock ? clock() : std::chrono::steady_clock::now();
    }
};

Rests& rests() {
    static Rests* r = new Rests;  // never destroyed: threads may still read during exit
    return *r;
}

bool resting(const std::string& where, const std::string& service) {
    auto& r = rests();
    std::lock_guard lock(r.mutex);
    auto it = r.until.find({where, service});
    if (it == r.until.end()) return false;
    if (r.now() < it->second) return true;
    r.until.erase(it);
    return false;
}

void putToRest(const std::string& where, const std::string& service) {
    auto& r = rests();
    std::lock_guard lock(r.mutex);
    r.until[{where, service}] = r.now() + restAfterTimeout;
}

std::optional<Value> readBasic(sd_bus_message* m, char type) {
    switch (type) {
    case 'b': {
        int v = 0;
        if (sd_bus_message_read_basic(m, type, &v) < 0) return std::nullopt;
        return Value(v != 0);
    }
    case 'y': {
        std::uint8_t v = 0;
        if (sd_bus_message_read_basic(m, type, &v) < 0) return std::nullopt;
        return Value(std::uint64_t(v));
    }
    case 'n': {
        std::int16_t v = 0;
        if (sd_bus_message_read_basic(m, type, &v) < 0) return std::nullopt;
        return Value(std::int64_t(v));
    }
    case 'q': {
        std::uint16_t v = 0;
        if (sd_bus_message_read_basic(m, type, &v) < 0) return std::nullopt;
        return Value(std::uint64_t(v));
    }
    case 'i': {
        std::int32_t v = 0;
        if (sd_bus_message_read_basic(m, type, &v) < 0) return std::nullopt;
        return Value(std::int64_t(v));
    }
    case 'u': {
        std::uint32_t v = 0;
        if (sd_bus_message_read_basic(m, type, &v) < 0) return std::nullopt;
        return Value(std::uint64_t(v));
    }
    case 'x': {
        std::int64_t v = 0;
        if (sd_bus_message_read_basic(m, type, &v) < 0) return std::nullopt;
        return Value(v);
    }
    case 't': {
        std::uint64_t v = 0;
        if (sd_bus_message_read_basic(m, type, &v) < 0) return std::nullopt;
        return Value(v);
    }
    case 'd': {
        double v = 0;
        if (sd_bus_message_read_basic(m, type, &v) < 0) return std::nullopt;
        return Value(v);
    }
    case 's':
    case 'o':
    case 'g': {
        const char* v = nullptr;
        if (sd_bus_message_read_basic(m, type, &v) < 0 || !v) return std::nullopt;
        return Value(std::string(v));
    }
    default:
        return std::nullopt;
    }
}

bool isBasic(const char* signature) {
    return signature && std::strlen(signature) == 1 && std::strchr("bynqiuxtdsog", signature[0]);
}

// The a{sv} of GetAll; nothing when the reply has another shape.
std::optional<Properties> readProperties(sd_bus_message* m) {
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return std::nullopt;
    Properties out;
    for (;;) {
        int r = sd_bus_message_enter_container(m, 'e', "sv");
        if (r < 0) return std::nullopt;
        if (r == 0) break;
        const char* name = nullptr;
        if (sd_bus_message_read_basic(m, 's', &name) < 0 || !name) return std::nullopt;
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v') return std::nullopt;
        if (isBasic(contents)) {
            const std::string signature(contents);
            if (sd_bus_message_enter_container(m, 'v', signature.c_str()) <= 0) return std::nullopt;
            auto value = readBasic(m, signature[0]);
            if (!value) return std::nullopt;
            out.insert_or_assign(name, std::move(*value));
            if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
        } else if (sd_bus_message_skip(m, "v") < 0) {
            return std::nullopt;
        }
        if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
    }
    if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
    return out;
}

template <class T>
std::optional<T> alternative(const Properties& p, const std::string& name) {
    auto it = p.find(name);
    if (it == p.end()) return std::nullopt;
    if (const T* v = std::get_if<T>(&it->second)) return *v;
    return std::nullopt;
}

}  // namespace

std::chrono::microseconds Deadline::left() const {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(at_ - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::microseconds(0));
}

void setRestClock(RestClock clock) {
    auto& r = rests();
    std::lock_guard lock(r.mutex);
    r.clock = std::move(clock);
}

std::string address() {
    // As sd_bus_open_system finds it.
    const char* set = ::secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return set && *set ? std::string(set) : std::string("unix:path=/run/dbus/system_bus_socket");
}

bool resting(const std::string& service) { return resting(address(), service); }

Message call(const Deadline& deadline, const std::string& service, const std::string& path,
             const std::string& interface, const std::string& member,
             const std::function<int(sd_bus_message*)>& append) {
    const std::string where = address();
    if (resting(where, service)) return nullptr;
    auto& c = connection();
    for (int attempt = 0; attempt < 2; ++attempt) {
        int r = 0;
        sd_bus* bus = c.get(where, deadline, &r);
        if (!bus) {
            // A bus that stalls its start is this service's stall as far as the reading can tell.
            if (r == -ETIMEDOUT) putToRest(where, service);
            return nullptr;
        }
        sd_bus_message* raw = nullptr;
        r = sd_bus_message_new_method_call(bus, &raw, service.c_str(), path.c_str(), interface.c_str(),
                                           member.c_str());
        Message request(raw);
        if (r >= 0 && append) r = append(request.get());
        sd_bus_message* reply = nullptr;
        if (r >= 0) {
            // A time-out of 0 would mean the library's default of 25 s.
            const auto left = deadline.left();
            if (left.count() <= 0) {
                r = -ETIMEDOUT;
            } else {
                sd_bus_error error = SD_BUS_ERROR_NULL;
                r = sd_bus_call(bus, request.get(), usec(left), &error, &reply);
                sd_bus_error_free(&error);
            }
        }
        if (r >= 0) return Message(reply);
        // Also the bus's own word that the service did not answer (NoReply, Timeout).
        if (r == -ETIMEDOUT) {
            putToRest(where, service);
            return nullptr;
        }
        // An error reply leaves the connection open; a bus that went away (restarted, or this is a
        // forked child) does not.
        if (sd_bus_is_open(bus) > 0) return nullptr;
        c.drop();
    }
    return nullptr;
}

std::optional<Properties> allProperties(const Deadline& deadline, const std::string& service,
                                        const std::string& path, const std::string& interface) {
    auto reply = call(deadline, service, path, "org.freedesktop.DBus.Properties", "GetAll",
                      [&](sd_bus_message* m) { return sd_bus_message_append_basic(m, 's', interface.c_str()); });
    if (!reply) return std::nullopt;
    return readProperties(reply.get());
}

std::optional<bool> boolean(const Properties& p, const std::string& name) { return alternative<bool>(p, name); }

std::optional<std::int64_t> integer(const Properties& p, const std::string& name) {
    if (auto v = alternative<std::int64_t>(p, name)) return v;
    if (auto v = alternative<std::uint64_t>(p, name);
        v && *v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(*v);
    return std::nullopt;
}

std::optional<std::uint64_t> unsignedInteger(const Properties& p, const std::string& name) {
    return alternative<std::uint64_t>(p, name);
}

std::optional<double> number(const Properties& p, const std::string& name) { return alternative<double>(p, name); }

std::optional<std::string> text(const Properties& p, const std::string& name) {
    return alternative<std::string>(p, name);
}

}  // namespace platform::systembus
