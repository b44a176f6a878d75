/*
 * Gives a test a message bus of its own: a dbus-daemon in a temporary directory, with
 * DBUS_SYSTEM_BUS_ADDRESS pointing at it until the old value is put back. The bus can be stopped
 * and started again at the same address. A fake service connects once, in its constructor, so the
 * bus must be running by then; it answers from its own thread until destroyed. The replaceable
 * clock lets a test move time forward without waiting.
 */
#include "PrivateBus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "linux/SystemBus.hpp"

extern char** environ;

namespace testsupport {

namespace {

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";

}  // namespace

PrivateBus::PrivateBus() {
    // Kept as a copy, because setenv in start() may invalidate the pointer. No value means the
    // variable was unset, and the destructor unsets it again.
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) oldAddress_ = old;
    writeText(dir_.path() + "/bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>session</type>\n"
              "  <listen>unix:path=" + dir_.path() + "/bus</listen>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <policy context=\"default\">\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "    <allow eavesdrop=\"true\"/>\n"
              "    <allow own=\"*\"/>\n"
              "  </policy>\n"
              "</busconfig>\n");
    address_ = "unix:path=" + dir_.path() + "/bus";
    start();
}

PrivateBus::~PrivateBus() {
    stop();
    if (oldAddress_) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", oldAddress_->c_str(), 1);
    else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

void PrivateBus::start() {
    if (pid_ > 0) return;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy at descriptor 1 stays open across exec. The parent closes its own write end after
    // the spawn; otherwise the read loop would never see the end of a daemon that failed.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string config = "--config-file=" + dir_.path() + "/bus.conf";
    // Without --nofork the daemon could go on under another process id than the one stop() signals
    // and waits for.
    char* argv[] = {const_cast<char*>(kDaemon), const_cast<char*>(config.c_str()), const_cast<char*>("--nofork"),
                    const_cast<char*>("--print-address"), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, kDaemon, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return;
    }
    // The daemon prints its address once it listens; if it fails, it exits and the pipe ends.
    std::string line;
    char c = 0;
    for (;;) {
        const auto n = ::read(pipeFds[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        line += c;
    }
    if (line.rfind("unix:", 0) != 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(pipeFds[0]);
        return;
    }
    pid_ = pid;
    output_ = pipeFds[0];
}

void PrivateBus::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting for the exit makes sure the old daemon is gone before its socket is unlinked and a
    // new start() listens there.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    ::close(output_);
    output_ = -1;
    ::unlink((dir_.path() + "/bus").c_str());
}

RestClock::RestClock() {
    platform::systembus::setRestClock(
        [this] { return start_ + std::chrono::steady_clock::duration(passed_.load()); });
}

// The installed function captures this object, so it has to go first.
RestClock::~RestClock() { platform::systembus::setRestClock({}); }

FakeService::FakeService(const std::string& address, const std::string& name,
                         const std::function<void(sd_bus*)>& setup) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_close_unref(bus);
        return;
    }
    // Objects are added before the name is requested, so a client that sees the name finds them in
    // place.
    setup(bus);
    if (sd_bus_request_name(bus, name.c_str(), 0) < 0) {
        sd_bus_close_unref(bus);
        return;
    }
    bus_ = bus;
    thread_ = std::thread([this] {
        while (!stop_) {
            // While paused, the connection and the name stay, but calls go unanswered.
            if (paused_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            const int r = sd_bus_process(bus_, nullptr);
            if (r < 0) break;
            if (r > 0) continue;
            // Short waits, so that a stop or a pause is seen soon.
            sd_bus_wait(bus_, 50'000);
        }
    });
}

FakeService::~FakeService() {
    stop_ = true;
    // The thread uses the bus until it ends, so it is joined before the bus is closed.
    if (thread_.joinable()) thread_.join();
    if (bus_) sd_bus_close_unref(bus_);
}

}  // namespace testsupport
