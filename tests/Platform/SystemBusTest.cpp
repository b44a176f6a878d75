// The system bus's time limits: one deadline per reading, its start and retry included, and the rest of
// a service that ran a reading out of time. Services are fakes on a private bus; a bus that never
// finishes a connection's start is a plain listening socket that nobody answers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PrivateBus.hpp"
#include "TestSupport.hpp"
#include "linux/SystemBus.hpp"

namespace systembus = platform::systembus;

namespace {

// A service with one method, Ping, answered with "pong", left unanswered, or refused with an error.
struct Ping {
    enum class Mode { answer, hold, refuse };
    std::mutex mutex;
    Mode mode = Mode::answer;
    int calls = 0;

    void set(Mode m) {
        std::lock_guard lock(mutex);
        mode = m;
    }
    int taken() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

int ping(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto& p = *static_cast<Ping*>(userdata);
    std::lock_guard lock(p.mutex);
    ++p.calls;
    switch (p.mode) {
    case Ping::Mode::answer: return sd_bus_reply_method_return(m, "s", "pong");
    case Ping::Mode::hold: return 1;
    case Ping::Mode::refuse: return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied", "refused");
    }
    return 1;
}

const sd_bus_vtable pingVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Ping", "", "s", ping, 0),
    SD_BUS_VTABLE_END,
};

// A socket that takes connections and never says a word, so a connection's start never ends.
class SilentBus {
public:
    explicit SilentBus(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
    }
    ~SilentBus() {
        for (int fd : taken_) ::close(fd);
        if (fd_ >= 0) ::close(fd_);
    }
    bool listening() const { return fd_ >= 0; }
    // Connections made since the last look, taken without waiting (kept open, and never answered).
    int connections() {
        int n = 0;
        for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0; ++n)
            taken_.push_back(fd);
        return n;
    }

private:
    int fd_ = -1;
    std::vector<int> taken_;
};

class SystemBusTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.running()) << "dbus-daemon (scripts/deps) did not start"; }

    std::unique_ptr<testsupport::FakeService> serve(const std::string& name, Ping& state) {
        auto service = std::make_unique<testsupport::FakeService>(bus.address(), name, [&state](sd_bus* b) {
            sd_bus_add_object_vtable(b, nullptr, "/test", "test.Ping", pingVtable, &state);
        });
        EXPECT_TRUE(service->serving());
        return service;
    }

    static std::optional<std::string> call(const std::string& service) {
        auto reply = systembus::call(systembus::Deadline(), service, "/test", "test.Ping", "Ping");
        const char* text = nullptr;
        if (!reply || sd_bus_message_read_basic(reply.get(), 's', &text) < 0 || !text) return std::nullopt;
        return std::string(text);
    }

    testsupport::TempDir dir;
    testsupport::PrivateBus bus;
    testsupport::RestClock restClock;
};

}  // namespace

// A time-out rests that service alone for 30 s, whether it answers meanwhile or not; an error reply
// rests nothing, and the other services on the bus are asked as ever.
TEST_F(SystemBusTest, AServiceThatRanOutOfTimeRestsAloneFor30Seconds) {
    Ping stalled, other;
    auto a = serve("test.Stalled", stalled);
    auto b = serve("test.Other", other);
    stalled.set(Ping::Mode::hold);
    EXPECT_FALSE(call("test.Stalled"));
    EXPECT_TRUE(systembus::resting("test.Stalled"));
    EXPECT_EQ(stalled.taken(), 1);

    stalled.set(Ping::Mode::answer);
    EXPECT_FALSE(call("test.Stalled"));
    EXPECT_EQ(call("test.Other"), "pong");
    other.set(Ping::Mode::refuse);
    EXPECT_FALSE(call("test.Other"));
    EXPECT_FALSE(call("test.Other"));
    EXPECT_EQ(other.taken(), 3);
    EXPECT_FALSE(systembus::resting("test.Other"));

    restClock.advance(std::chrono::seconds(29));
    EXPECT_FALSE(call("test.Stalled"));
    EXPECT_EQ(stalled.taken(), 1);
    restClock.advance(std::chrono::seconds(1));
    EXPECT_EQ(call("test.Stalled"), "pong");
    EXPECT_FALSE(systembus::resting("test.Stalled"));
}

// The connection's start is part of the reading: a reading out of time starts none, and a start that
// never ends is the service's time-out, so the next reading does not try again.
TEST_F(SystemBusTest, AConnectionStartKeepsToTheReadingsDeadline) {
    SilentBus silent(dir.path() + "/silent");
    ASSERT_TRUE(silent.listening());
    EXPECT_FALSE(systembus::call(systembus::Deadline(std::chrono::seconds(0)), "test.Spent", "/test", "test.Ping",
                                 "Ping"));
    EXPECT_EQ(silent.connections(), 0);
    EXPECT_TRUE(systembus::resting("test.Spent"));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(call("test.Stalled"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(silent.connections(), 1);
    EXPECT_FALSE(call("test.Stalled"));
    EXPECT_EQ(silent.connections(), 0);
}

// A connection that broke is opened again within the reading; when that start never ends, the
// service rests as after any time-out.
TEST_F(SystemBusTest, TheRetryOnABrokenConnectionIsPartOfTheReading) {
    Ping state;
    auto service = serve("test.Stalled", state);
    ASSERT_EQ(call("test.Stalled"), "pong");
    service.reset();
    bus.stop();
    // The same address, now a bus that never answers.
    SilentBus silent(bus.address().substr(std::strlen("unix:path=")));
    ASSERT_TRUE(silent.listening());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(call("test.Stalled"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(silent.connections(), 1);
    EXPECT_TRUE(systembus::resting("test.Stalled"));
    EXPECT_FALSE(call("test.Stalled"));
    EXPECT_EQ(silent.connections(), 0);
}
