#pragma once
// A child of the test whose main thread has ended (pthread_exit in main) while a second thread sleeps
// on, holding kHeldBytes: the kernel shows the leader as a zombie ("Zl" in ps), yet the process runs
// and answers signal 0.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

class EndedLeaderChild {
public:
    static constexpr std::size_t kHeldBytes = 32 * 1024 * 1024;
    // Its program, whose name is longer than the 15 bytes the kernel keeps, and its arguments.
    static constexpr const char* kProgram = VELKO_ENDED_LEADER_PROGRAM;
    static std::vector<std::string> arguments() { return {kProgram, std::to_string(kHeldBytes)}; }

    // Starts the child and waits until its leader shows Z with the other thread still counted.
    EndedLeaderChild() {
        auto words = arguments();
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, kProgram, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        ready_ = pid_ > 0 && waitFor([this] { return stat() == std::make_pair('Z', 2); });
    }
    ~EndedLeaderChild() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    EndedLeaderChild(const EndedLeaderChild&) = delete;
    EndedLeaderChild& operator=(const EndedLeaderChild&) = delete;

    pid_t pid() const { return pid_; }
    // The leader shows Z while the other thread runs on.
    bool ready() const { return ready_; }

    // Kills the whole process and waits until it has exited, leaving it to be reaped: it still answers
    // signal 0 then. False when it did not end that way.
    bool killLeavingUnreaped() {
        siginfo_t info{};
        return ::kill(pid_, SIGKILL) == 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0 &&
               ::kill(pid_, 0) == 0;
    }
    // Reaps it; true when it was there to be reaped, killed by SIGKILL.
    bool reap() {
        int status = 0;
        const bool killed = ::waitpid(pid_, &status, 0) == pid_ && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        pid_ = -1;
        return killed;
    }

    // The state letter and thread count of its /proc/<pid>/stat, read here on its own.
    std::pair<char, int> stat() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) return {'?', 0};
        std::istringstream fields(text.substr(close + 1));
        std::string field;
        char state = '?';
        int threads = 0;
        for (int n = 3; n <= 20 && fields >> field; ++n) {
            if (n == 3) state = field[0];
            if (n == 20) threads = std::stoi(field);
        }
        return {state, threads};
    }

private:
    template <class Condition>
    static bool waitFor(Condition condition) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace testsupport
