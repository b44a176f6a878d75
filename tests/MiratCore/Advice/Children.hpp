#pragma once
// Processes the test starts and reaps itself, and a /proc reader that shows only this test's own
// process and its descendants, so nothing a test does can reach another process of the machine.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "linux/ProcessInfoLinux.hpp"

extern char** environ;

namespace advicetest {

// Starts argv[0] (an absolute path) as a child of the test; -1 when it cannot start.
inline pid_t startChild(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    return pid;
}

// This process and every process whose chain of parents leads to it.
class OwnTree : public platform::LinuxProcessInfo {
public:
    std::vector<std::int32_t> listPids() override {
        std::map<std::int32_t, std::int32_t> parents;
        for (std::int32_t pid : LinuxProcessInfo::listPids())
            if (auto b = basics(pid)) parents[pid] = b->ppid;
        const std::int32_t self = ::getpid();
        std::vector<std::int32_t> out;
        for (const auto& [pid, ppid] : parents) {
            std::int32_t p = pid;
            for (int depth = 0; depth < 64 && p > 1 && p != self; ++depth) {
                auto it = parents.find(p);
                p = it == parents.end() ? 0 : it->second;
            }
            if (p == self) out.push_back(pid);
        }
        return out;
    }

    // The pids of the children of `pid` as the kernel sees them now.
    std::vector<std::int32_t> childrenOf(std::int32_t pid) {
        std::vector<std::int32_t> out;
        for (std::int32_t p : listPids())
            if (auto b = basics(p); b && b->ppid == pid) out.push_back(p);
        return out;
    }
};

// Polls until the condition holds (true) or 10 s pass (false).
inline bool eventually(const std::function<bool()>& condition) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Reaps every child of the test (orphans included while it is their subreaper) on its own thread for
// as long as it lives: a process that has ended but is not reaped still answers as alive.
class Reaper {
public:
    explicit Reaper(bool adoptOrphans = false) : adopt_(adoptOrphans) {
        if (adopt_) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        thread_ = std::thread([this] {
            while (!stop_) {
                int status = 0;
                pid_t pid = ::waitpid(-1, &status, WNOHANG);
                if (pid > 0) {
                    std::lock_guard lock(mutex_);
                    reaped_.insert(pid);
                    continue;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~Reaper() {
        stop_ = true;
        thread_.join();
        if (adopt_) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    bool reaped(pid_t pid) {
        std::lock_guard lock(mutex_);
        return reaped_.count(pid) > 0;
    }

private:
    bool adopt_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::set<pid_t> reaped_;
    std::thread thread_;
};

}  // namespace advicetest
