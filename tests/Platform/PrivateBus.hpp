#pragma once
// A bus of the test's own: a dbus-daemon on a socket in a temporary folder, with
// DBUS_SYSTEM_BUS_ADDRESS pointing at it while it runs, so the code under test never reaches the
// machine's system bus. Its configuration names no service folders, so nothing real is activated on it.
// Fake services are served on it from threads of their own.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <systemd/sd-bus.h>

#include "TestSupport.hpp"

namespace testsupport {

class PrivateBus {
public:
    PrivateBus();  // starts the daemon; check running()
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool running() const { return pid_ > 0; }
    const std::string& address() const { return address_; }
    // Ends the daemon, as when the system bus goes away; start() brings up a new one at the same address.
    void stop();
    void start();

private:
    TempDir dir_;
    std::string address_;
    pid_t pid_ = -1;
    int output_ = -1;
    std::optional<std::string> oldAddress_;
};

// While it lives, the bus's rests after a time-out are measured on a clock that moves only when the test
// advances it.
class RestClock {
public:
    RestClock();
    ~RestClock();
    RestClock(const RestClock&) = delete;
    RestClock& operator=(const RestClock&) = delete;
    void advance(std::chrono::steady_clock::duration by) { passed_ += by.count(); }

private:
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::atomic<std::chrono::steady_clock::rep> passed_{0};
};

// Objects served under a well-known name from a thread of its own until the service goes. `setup` adds
// the objects (sd_bus_add_object_vtable and the like) on the service's connection before the name is
// taken, so callers find everything in place once the constructor returns.
class FakeService {
public:
    FakeService(const std::string& address, const std::string& name, const std::function<void(sd_bus*)>& setup);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    bool serving() const { return bus_ != nullptr; }
    // While paused the service reads nothing, as a service that hangs.
    void pause(bool paused) { paused_ = paused; }

private:
    sd_bus* bus_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::thread thread_;
};

}  // namespace testsupport
