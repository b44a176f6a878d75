// Folder sizes and the developer disk report against du itself.
//  - FolderSizeVsDu: folderKilobytes and `du -sk` started directly, on the same tree of 20,000 files,
//    alternating, median of seven runs each (target: ratio at least 0.9, ours within 1.1x of du).
//  - DiskReportVsSlowestDu: DiskReport::scan over six fixture folders against the slowest of the six
//    measured alone with `du -sk` (target: ratio at least 0.83, the scan within 1.2x of that du); and,
//    for what the machine allows, against the six du started together by a plain parent.
// Each prints `NAME: ours X ms, du Y ms, ratio R` with R = du time / ours.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "MiratCore/Advice/DiskReport.hpp"
#include "MiratCore/Advice/FolderSize.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"

extern char** environ;

namespace {

using namespace mirat;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRuns = 7;

// A temporary home (and store) so that the report reads fixture folders only.
struct TempHome {
    TempHome() {
        char tmpl[] = "/tmp/velko-bench-XXXXXX";
        path = ::mkdtemp(tmpl);
        if (const char* h = std::getenv("HOME")) oldHome = h;
        ::setenv("HOME", path.c_str(), 1);
        ::setenv("VELMIRAT_STORE_DIR", (path + "/store").c_str(), 1);
        MiratStore::resetFolderForTesting();
    }
    ~TempHome() {
        if (!oldHome.empty()) ::setenv("HOME", oldHome.c_str(), 1);
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string path, oldHome;
};

// `files` small files spread over folders of 100.
void makeTree(const std::string& root, int files) {
    const std::string content(700, 'b');
    for (int i = 0; i < files; ++i) {
        std::string folder = root + "/d" + std::to_string(i / 100);
        if (i % 100 == 0) fs::create_directories(folder);
        int fd = ::open((folder + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            [[maybe_unused]] auto n = ::write(fd, content.data(), content.size());
            ::close(fd);
        }
    }
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// du started the plain way, its output thrown away.
double timeDu(const std::string& path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string du = "/usr/bin/du", sk = "-sk", p = path;
    char* argv[] = {du.data(), sk.data(), p.data(), nullptr};
    auto start = Clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, du.c_str(), &actions, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
    double ms = millisecondsSince(start);
    posix_spawn_file_actions_destroy(&actions);
    return ms;
}

// The six du started together and waited for, the plain way: what the machine's cores and file
// system allow for the measurements at once.
double timeDuTogether(const std::vector<std::string>& paths) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string du = "/usr/bin/du", sk = "-sk";
    std::vector<pid_t> pids;
    auto start = Clock::now();
    for (std::string p : paths) {
        char* argv[] = {du.data(), sk.data(), p.data(), nullptr};
        pid_t pid = 0;
        if (::posix_spawn(&pid, du.c_str(), &actions, nullptr, argv, environ) == 0) pids.push_back(pid);
    }
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    double ms = millisecondsSince(start);
    posix_spawn_file_actions_destroy(&actions);
    return ms;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void report(const char* name, double ours, double du) {
    std::printf("%s: ours %.1f ms, du %.1f ms, ratio %.2f\n", name, ours, du, ours > 0 ? du / ours : 0.0);
}

void FolderSizeVsDu(benchmark::State& state) {
    TempHome home;
    const std::string tree = home.path + "/tree";
    makeTree(tree, 20000);
    timeDu(tree);  // the same warm caches for both
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            auto start = Clock::now();
            auto size = folderKilobytes(tree, 600);
            ours.push_back(millisecondsSince(start));
            benchmark::DoNotOptimize(size);
            theirs.push_back(timeDu(tree));
        }
    }
    state.counters["ours_ms"] = median(ours);
    state.counters["du_ms"] = median(theirs);
    report("folderKilobytes", median(ours), median(theirs));
}
BENCHMARK(FolderSizeVsDu)->Iterations(1)->Unit(benchmark::kMillisecond);

void DiskReportVsSlowestDu(benchmark::State& state) {
    TempHome home;
    const std::vector<std::pair<std::string, int>> folders{
        {"Library/Developer/Xcode/DerivedData", 12000}, {"Library/Developer/CoreSimulator/Devices", 2000},
        {"Library/pnpm/store", 2000},                   {".npm/_cacache", 2000},
        {".cache/huggingface", 1000},                   {".Trash", 1000},
    };
    std::vector<std::string> paths;
    for (const auto& [relative, files] : folders) {
        paths.push_back(home.path + "/" + relative);
        makeTree(paths.back(), files);
    }
    for (const auto& p : paths) timeDu(p);
    std::vector<double> ours, theirs, together;
    std::size_t entries = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            auto start = Clock::now();
            auto result = DiskReport::scan(600);
            ours.push_back(millisecondsSince(start));
            entries = result.size();
            double slowest = 0;
            for (const auto& p : paths) slowest = std::max(slowest, timeDu(p));
            theirs.push_back(slowest);
            together.push_back(timeDuTogether(paths));
        }
    }
    if (entries != paths.size()) std::printf("DiskReport: %zu entries instead of %zu\n", entries, paths.size());
    state.counters["ours_ms"] = median(ours);
    state.counters["slowest_du_ms"] = median(theirs);
    report("DiskReport", median(ours), median(theirs));
    report("DiskReport vs the six du at once", median(ours), median(together));
}
BENCHMARK(DiskReportVsSlowestDu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
