// Lend signals on Linux: logind's session and inhibitors served by a fake logind on a private bus, the
// lid from a fixture /proc.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "PrivateBus.hpp"
#include "Support/Files.hpp"
#include "TestSupport.hpp"
#include "linux/LendSignalsLinux.hpp"

using platform::LinuxLendSignals;

namespace {

struct Inhibitor {
    std::string what, who, why, mode;
    std::uint32_t uid = 0, pid = 0;
};

// What the fake logind serves; the test changes it between calls.
struct Login {
    std::mutex mutex;
    std::uint32_t uid = 1000;    // the one logged-in user
    std::string display = "c2";  // the user's graphical session; empty: none
    bool idleHint = false;
    std::uint64_t idleSinceHint = 0;  // microseconds since 1970
    bool lockedHint = false;
    std::vector<Inhibitor> inhibitors;
    bool refuseInhibitors = false;
    // A logind that takes calls but never answers them, or answers each after a while.
    bool answers = true;
    std::chrono::milliseconds delay{0};
    int calls = 0;  // method calls taken
};

Login& login(void* userdata) { return *static_cast<Login*>(userdata); }

// Counts the call; false when it is to go unanswered. Slow answers come after the delay.
bool take(Login& l) {
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(l.mutex);
        ++l.calls;
        if (!l.answers) return false;
        delay = l.delay;
    }
    std::this_thread::sleep_for(delay);
    return true;
}

int getUser(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    if (!take(login(userdata))) return 1;
    std::uint32_t uid = 0;
    if (int r = sd_bus_message_read(m, "u", &uid); r < 0) return r;
    auto& l = login(userdata);
    std::lock_guard lock(l.mutex);
    if (uid != l.uid)
        return sd_bus_error_setf(error, "org.freedesktop.login1.NoSuchUser", "User ID %u is not logged in", uid);
    return sd_bus_reply_method_return(m, "o", ("/org/freedesktop/login1/user/_" + std::to_string(uid)).c_str());
}

int listInhibitors(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto& l = login(userdata);
    if (!take(l)) return 1;
    std::lock_guard lock(l.mutex);
    if (l.refuseInhibitors) return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied", "refused");
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ssssuu)");
    for (const auto& i : l.inhibitors)
        if (r >= 0)
            r = sd_bus_message_append(reply, "(ssssuu)", i.what.c_str(), i.who.c_str(), i.why.c_str(), i.mode.c_str(),
                                      i.uid, i.pid);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int userDisplay(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& l = login(userdata);
    take(l);  // a property read is answered by the bus library itself
    std::lock_guard lock(l.mutex);
    if (l.display.empty()) return sd_bus_message_append(reply, "(so)", "", "/");
    return sd_bus_message_append(reply, "(so)", l.display.c_str(),
                                 ("/org/freedesktop/login1/session/" + l.display).c_str());
}

int sessionProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                    sd_bus_error*) {
    auto& l = login(userdata);
    std::lock_guard lock(l.mutex);
    const std::string p = property;
    if (p == "IdleHint") return sd_bus_message_append(reply, "b", int(l.idleHint));
    if (p == "IdleSinceHint") return sd_bus_message_append(reply, "t", l.idleSinceHint);
    if (p == "LockedHint") return sd_bus_message_append(reply, "b", int(l.lockedHint));
    if (p == "User") return sd_bus_message_append(reply, "(uo)", l.uid, "/org/freedesktop/login1/user/_1000");
    return sd_bus_message_append(reply, "s", l.display.c_str());  // Id
}

const sd_bus_vtable managerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetUser", "u", "o", getUser, 0),
    SD_BUS_METHOD("ListInhibitors", "", "a(ssssuu)", listInhibitors, 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable userVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Display", "(so)", userDisplay, 0, 0),
    SD_BUS_VTABLE_END,
};

// Properties of other types around the ones read, as logind's session has dozens.
const sd_bus_vtable sessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Id", "s", sessionProperty, 0, 0),
    SD_BUS_PROPERTY("User", "(uo)", sessionProperty, 0, 0),
    SD_BUS_PROPERTY("IdleHint", "b", sessionProperty, 0, 0),
    SD_BUS_PROPERTY("IdleSinceHint", "t", sessionProperty, 0, 0),
    SD_BUS_PROPERTY("LockedHint", "b", sessionProperty, 0, 0),
    SD_BUS_VTABLE_END,
};

class LendSignalsLinuxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.running()) << "dbus-daemon (scripts/deps) did not start";
        options.procRoot = dir.path() + "/proc";
        options.uid = 1000;
        options.now = [] { return 1'700'000'100.0; };
    }
    void serve() {
        logind = std::make_unique<testsupport::FakeService>(bus.address(), "org.freedesktop.login1", [this](sd_bus* b) {
            sd_bus_add_object_vtable(b, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     managerVtable, &state);
            sd_bus_add_object_vtable(b, nullptr, "/org/freedesktop/login1/user/_1000", "org.freedesktop.login1.User",
                                     userVtable, &state);
            sd_bus_add_object_vtable(b, nullptr, "/org/freedesktop/login1/session/c2",
                                     "org.freedesktop.login1.Session", sessionVtable, &state);
        });
        ASSERT_TRUE(logind->serving());
    }
    void session(bool idle, std::uint64_t idleSince, bool locked) {
        std::lock_guard lock(state.mutex);
        state.idleHint = idle;
        state.idleSinceHint = idleSince;
        state.lockedHint = locked;
    }
    void lid(const std::string& name, const std::string& lidState) {
        support::files::createDirectories(dir.path() + "/proc/acpi/button/lid/" + name);
        testsupport::writeText(dir.path() + "/proc/acpi/button/lid/" + name + "/state",
                               "state:      " + lidState + "\n");
    }

    testsupport::TempDir dir;
    testsupport::PrivateBus bus;
    testsupport::RestClock restClock;
    Login state;
    std::unique_ptr<testsupport::FakeService> logind;
    LinuxLendSignals::Options options;
};

}  // namespace

TEST_F(LendSignalsLinuxTest, IdleAndLockFromTheGraphicalSession) {
    serve();
    LinuxLendSignals s(options);
    session(true, 1'700'000'095'000'000, true);
    EXPECT_EQ(s.idleSeconds(), 5.0);
    EXPECT_EQ(s.screenLocked(), true);

    // Not idle in the desktop's sense yet: no idle time, whatever the since-hint says.
    session(false, 1'700'000'000'000'000, false);
    EXPECT_EQ(s.idleSeconds(), 0.0);
    EXPECT_EQ(s.screenLocked(), false);

    // A clock behind the hint gives 0, not a negative time; an idle session without a since-hint, nothing.
    session(true, 1'700'000'200'000'000, false);
    EXPECT_EQ(s.idleSeconds(), 0.0);
    session(true, 0, false);
    EXPECT_FALSE(s.idleSeconds());
}

TEST_F(LendSignalsLinuxTest, UnreadableSessionsGiveNothing) {
    session(true, 1'700'000'095'000'000, true);
    struct Case {
        const char* name;
        std::uint32_t uid;
        const char* display;
        bool served;
    };
    for (const Case& c : {Case{"logind not on the bus", 1000, "c2", false}, Case{"user not logged in", 1001, "c2", true},
                          Case{"no graphical session", 1000, "", true},
                          Case{"session gone", 1000, "c9", true}}) {
        if (c.served && !logind) serve();
        {
            std::lock_guard lock(state.mutex);
            state.display = c.display;
        }
        options.uid = c.uid;
        LinuxLendSignals s(options);
        EXPECT_FALSE(s.idleSeconds()) << c.name;
        EXPECT_FALSE(s.screenLocked()) << c.name;
    }
}

TEST_F(LendSignalsLinuxTest, NoBusGivesNothing) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.path() + "/missing").c_str(), 1);
    LinuxLendSignals s(options);
    EXPECT_FALSE(s.idleSeconds());
    EXPECT_FALSE(s.screenLocked());
    EXPECT_FALSE(s.assertionStatus());
    EXPECT_FALSE(s.assertionsByProcess());
}

// A logind that hangs costs one time-out, and is then left alone for 30 s: it is not asked, even once
// it answers again, and the readings give nothing as with no bus.
TEST_F(LendSignalsLinuxTest, AHangingLogindIsLeftAloneFor30Seconds) {
    serve();
    session(true, 1'700'000'095'000'000, true);
    LinuxLendSignals s(options);
    ASSERT_EQ(s.screenLocked(), true);
    logind->pause(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.screenLocked());
    // Far below the library's own default of 25 s, which a sample must not wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    logind->pause(false);
    EXPECT_FALSE(s.screenLocked());
    EXPECT_FALSE(s.assertionStatus());
    restClock.advance(std::chrono::seconds(29));
    EXPECT_FALSE(s.idleSeconds());
    restClock.advance(std::chrono::seconds(1));
    EXPECT_EQ(s.screenLocked(), true);
    EXPECT_EQ(s.idleSeconds(), 5.0);
}

// A sample asks logind for several signals. One that takes calls but never answers costs the first
// reading one time-out; the readings after it answer at once, as with no bus, without asking again.
TEST_F(LendSignalsLinuxTest, ALogindThatNeverAnswersCostsASampleOneTimeOut) {
    serve();
    session(true, 1'700'000'095'000'000, true);
    LinuxLendSignals s(options);
    {
        std::lock_guard lock(state.mutex);
        state.answers = false;
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.idleSeconds());
    const auto first = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.screenLocked());
    EXPECT_FALSE(s.assertionStatus());
    EXPECT_FALSE(s.assertionsByProcess());
    const auto rest = std::chrono::steady_clock::now();
    EXPECT_LT(first - start, std::chrono::seconds(15));
    // No bus traffic at all: a busy machine still does that in far less.
    EXPECT_LT(rest - first, std::chrono::milliseconds(500));
    std::lock_guard lock(state.mutex);
    EXPECT_EQ(state.calls, 1);
}

// Every call answered within the second, but the reading's calls together (the user, then the session's
// name, then its properties) not: the reading gives nothing.
TEST_F(LendSignalsLinuxTest, OneSecondForAllCallsOfAReading) {
    serve();
    session(true, 1'700'000'095'000'000, true);
    LinuxLendSignals s(options);
    {
        std::lock_guard lock(state.mutex);
        state.delay = std::chrono::milliseconds(600);
    }
    EXPECT_FALSE(s.screenLocked());
}

TEST_F(LendSignalsLinuxTest, ABusThatCameBackIsUsedAgain) {
    serve();
    session(false, 0, true);
    LinuxLendSignals s(options);
    ASSERT_EQ(s.screenLocked(), true);
    logind.reset();
    bus.stop();
    EXPECT_FALSE(s.screenLocked());
    bus.start();
    ASSERT_TRUE(bus.running());
    serve();
    EXPECT_EQ(s.screenLocked(), true);
    // Also when the bus went away unnoticed, between two readings.
    logind.reset();
    bus.stop();
    bus.start();
    serve();
    EXPECT_EQ(s.screenLocked(), true);
}

TEST_F(LendSignalsLinuxTest, ReadFromManyThreadsAtOnce) {
    serve();
    session(true, 1'700'000'090'000'000, true);
    LinuxLendSignals s(options);
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) right += s.idleSeconds() == 10.0 && s.screenLocked() == true;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(right, 40);
}

TEST_F(LendSignalsLinuxTest, LidFromAcpi) {
    LinuxLendSignals s(options);
    EXPECT_FALSE(s.lidClosed());  // no lid
    lid("LID0", "open");
    EXPECT_EQ(s.lidClosed(), false);
    lid("LID1", "closed");
    EXPECT_EQ(s.lidClosed(), true);
    EXPECT_FALSE(s.thermalPressureLevel());
}

TEST_F(LendSignalsLinuxTest, BlockingIdleInhibitorsKeepTheDisplayAwake) {
    LinuxLendSignals s(options);
    EXPECT_FALSE(s.assertionStatus());
    EXPECT_FALSE(s.assertionsByProcess());

    serve();
    {
        std::lock_guard lock(state.mutex);
        state.inhibitors = {{"sleep:idle", "Video", "playing", "block", 1000, 4242},
                            {"idle", "Lazy", "later", "delay", 1000, 5000},
                            {"sleep", "Updater", "busy", "block", 0, 6000},
                            {"handle-lid-switch:idle", "Call", "call", "block", 1000, 4243},
                            {"idle", "Odd", "pid beyond the signed range", "block", 0, 3'000'000'000u},
                            {"idleness", "Near", "not idle", "block", 0, 7000}};
    }
    EXPECT_EQ(s.assertionStatus(), (std::map<std::string, std::int64_t>{{"PreventUserIdleDisplaySleep", 2}}));
    auto byProcess = s.assertionsByProcess();
    ASSERT_TRUE(byProcess);
    EXPECT_EQ(byProcess->size(), 2u);
    EXPECT_EQ(byProcess->at(4242), (std::vector<platform::PowerAssertion>{{"PreventUserIdleDisplaySleep", 1}}));
    EXPECT_EQ(byProcess->at(4243), (std::vector<platform::PowerAssertion>{{"PreventUserIdleDisplaySleep", 1}}));

    {
        std::lock_guard lock(state.mutex);
        state.inhibitors.clear();
    }
    EXPECT_EQ(s.assertionStatus(), (std::map<std::string, std::int64_t>{{"PreventUserIdleDisplaySleep", 0}}));
    {
        std::lock_guard lock(state.mutex);
        state.refuseInhibitors = true;
    }
    EXPECT_FALSE(s.assertionStatus());
    EXPECT_FALSE(s.assertionsByProcess());
}
