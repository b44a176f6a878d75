#pragma once
// What the benchmarks share: a store folder of their own, a crowd of sleeping children, and the
// timing helpers.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "MiratCore/Foundation/MiratStore.hpp"

extern char** environ;

namespace benchsupport {

using Clock = std::chrono::steady_clock;

// Readings write into the store (hung marks, lineage, queue files): keep them away from the real one.
struct TempStore {
    TempStore() {
        char tmpl[] = "/tmp/velko-bench-XXXXXX";
        path = ::mkdtemp(tmpl);
        ::setenv("VELMIRAT_STORE_DIR", path.c_str(), 1);
        mirat::MiratStore::resetFolderForTesting();
    }
    ~TempStore() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempStore(const TempStore&) = delete;
    TempStore& operator=(const TempStore&) = delete;
    std::string path;
};

// Sleeping children in one process group of their own, their output on /dev/null (a pipe they held
// would outlive a benchmark that crashed); killed together and reaped at the end.
struct SleepingChildren {
    explicit SleepingChildren(int count) {
        char sleepPath[] = "/bin/sleep";
        char arg[] = "300";
        char* argv[] = {sleepPath, arg, nullptr};
        posix_spawn_file_actions_t files;
        ::posix_spawn_file_actions_init(&files);
        ::posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attr;
        ::posix_spawnattr_init(&attr);
        ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        for (int i = 0; i < count; ++i) {
            ::posix_spawnattr_setpgroup(&attr, group);
            pid_t pid = 0;
            if (::posix_spawn(&pid, sleepPath, &files, &attr, argv, environ) != 0) break;
            if (group == 0) group = pid;
            pids.push_back(pid);
        }
        ::posix_spawnattr_destroy(&attr);
        ::posix_spawn_file_actions_destroy(&files);
    }
    ~SleepingChildren() {
        if (group > 0) ::kill(-group, SIGKILL);
        for (pid_t p : pids) ::kill(p, SIGKILL);
        for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    }
    SleepingChildren(const SleepingChildren&) = delete;
    SleepingChildren& operator=(const SleepingChildren&) = delete;
    pid_t group = 0;
    std::vector<pid_t> pids;
};

inline double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// User plus system CPU time of RUSAGE_SELF or RUSAGE_CHILDREN.
inline double cpuMilliseconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace benchsupport
