// Relocation's move of a folder to another disk and its put-back, against what a user would type
// instead, on the same data in the same run: `cp -a` then `rm -rf`, and `rsync -a` then `rm -rf`, each
// step followed by sync. The folder holds VELKO_MOVE_BENCH_FILES files (10,000 by default; 100,000
// on request) of 16 KB in 100 folders; the other disk is an ext4 image on a loop device (a folder on
// /dev/shm where this machine mounts nothing). The cache is warm. Each runs VELKO_MOVE_BENCH_ROUNDS
// times (3 by default, 1 from 50,000 files on), and the medians are compared. Prints, for the move and
// the put-back, `NAME: ours X ms, PEER Y ms, ratio R` for the time and again for the CPU (R = the
// peer's / ours, so above 1 is better; the goal is at least 0.8 for the time and 0.67 for the CPU).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/BenchSupport.hpp"
#include "MiratCore/Disk/Relocation.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "Support/Spawn.hpp"

namespace {

namespace fs = std::filesystem;
namespace Relocation = mirat::Relocation;
namespace spawn = support::spawn;
using benchsupport::Clock;

spawn::Result run(const std::string& tool, const std::vector<std::string>& args) {
    return spawn::run(tool, args, std::chrono::hours(1));
}

long filesWanted() {
    const char* n = std::getenv("VELKO_MOVE_BENCH_FILES");
    const long files = n ? std::atol(n) : 10000;
    return files > 0 ? files : 10000;
}

// The folder to move, in a home of its own.
struct Data {
    explicit Data(const std::string& root) : home(root + "/home"), source(home + "/cache/models") {
        files = filesWanted();
        const std::string block(16 * 1024, 'm');
        for (long i = 0; i < files; ++i) {
            const std::string folder = source + "/d" + std::to_string(i % 100);
            if (i < 100) fs::create_directories(folder);
            const int fd = ::open((folder + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) {
                (void)!::write(fd, block.data(), block.size());
                ::close(fd);
            }
        }
    }
    std::string home, source;
    long files = 0;
};

// The other disk: an ext4 image on a loop device when this machine may mount one.
struct Disk {
    explicit Disk(const std::string& root, long long bytes) {
        path = root + "/disk";
        fs::create_directories(path);
        image = root + "/disk.img";
        const std::string size = std::to_string(bytes / (1 << 20) * 3 + 512) + "M";
        if (::geteuid() == 0 && run("/sbin/mkfs.ext4", {"-q", "-F", image, size}).ok() &&
            run("/bin/mount", {"-o", "loop", image, path}).ok()) {
            mounted = true;
            what = "an ext4 image on a loop device";
            return;
        }
        char tmpl[] = "/dev/shm/velko-movebench-XXXXXX";
        if (::mkdtemp(tmpl)) path = tmpl;
        what = "a folder on /dev/shm (no loop device mounted here)";
    }
    ~Disk() {
        if (mounted) run("/bin/umount", {path});
        else fs::remove_all(path);
    }
    std::string path, image, what;
    bool mounted = false;
};

struct Measure {
    double ms = 0, cpu = 0;
};

// The median of each.
Measure median(const std::vector<Measure>& runs) {
    std::vector<double> ms, cpu;
    for (const auto& m : runs) {
        ms.push_back(m.ms);
        cpu.push_back(m.cpu);
    }
    return {benchsupport::median(ms), benchsupport::median(cpu)};
}

// Wall and CPU time of `step` and the sync after it; the CPU of this process and of its children.
Measure measure(const std::function<bool()>& step, const char* what) {
    const double cpu = benchsupport::cpuMilliseconds(RUSAGE_SELF) + benchsupport::cpuMilliseconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    if (!step()) std::fprintf(stderr, "%s failed\n", what);
    ::sync();
    Measure m;
    m.ms = benchsupport::millisecondsSince(start);
    m.cpu = benchsupport::cpuMilliseconds(RUSAGE_SELF) + benchsupport::cpuMilliseconds(RUSAGE_CHILDREN) - cpu;
    return m;
}

void print(const char* name, const Measure& ours, const char* peer, const Measure& theirs) {
    std::printf("%s: ours %.0f ms, %s %.0f ms, ratio %.2f\n", name, ours.ms, peer, theirs.ms, theirs.ms / ours.ms);
    std::printf("%s CPU: ours %.0f ms, %s %.0f ms, ratio %.2f\n", name, ours.cpu, peer, theirs.cpu, theirs.cpu / ours.cpu);
}

void MoveAgainstCpAndRsync(benchmark::State& state) {
    benchsupport::TempStore store;
    const std::string root = store.path + "/run";
    Data data(root);
    Disk disk(root, data.files * 16 * 1024);
    ::setenv("HOME", data.home.c_str(), 1);
    std::printf("folder move: %ld files of 16 KB in 100 folders, to %s\n", data.files, disk.what.c_str());
    const Relocation::Disk target{disk.path, "Bench", 1LL << 50, 1LL << 50, "ext4", false, std::nullopt};
    const std::string elsewhere = disk.path + "/peer";
    // What making the data left to write goes first, and the cache is warm for everyone.
    ::sync();
    run("/usr/bin/du", {"-sk", data.source});

    const char* given = std::getenv("VELKO_MOVE_BENCH_ROUNDS");
    const int rounds = given && std::atoi(given) > 0 ? std::atoi(given) : data.files >= 50000 ? 1 : 3;
    std::vector<Measure> moves, backs, cpMoves, cpBacks, rsyncMoves, rsyncBacks;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            std::optional<Relocation::Record> record;
            moves.push_back(measure([&] {
                try {
                    record = Relocation::move("bench", "bench", data.source, target, std::nullopt, false, "bench",
                                              data.home);
                    return true;
                } catch (const Relocation::Failure& f) {
                    std::fprintf(stderr, "%s\n", f.message.c_str());
                    return false;
                }
            }, "the move"));
            backs.push_back(measure([&] {
                if (!record) return false;
                try {
                    Relocation::putBack(*record, "bench");
                    return true;
                } catch (const Relocation::Failure& f) {
                    std::fprintf(stderr, "%s\n", f.message.c_str());
                    return false;
                }
            }, "the put-back"));
            cpMoves.push_back(measure([&] {
                return run("/bin/cp", {"-a", data.source, elsewhere}).ok() && run("/bin/rm", {"-rf", data.source}).ok();
            }, "cp -a + rm -rf"));
            cpBacks.push_back(measure([&] {
                return run("/bin/cp", {"-a", elsewhere, data.source}).ok() && run("/bin/rm", {"-rf", elsewhere}).ok();
            }, "cp -a + rm -rf back"));
            rsyncMoves.push_back(measure([&] {
                return run("/usr/bin/rsync", {"-a", data.source + "/", elsewhere}).ok() &&
                       run("/bin/rm", {"-rf", data.source}).ok();
            }, "rsync -a + rm -rf"));
            rsyncBacks.push_back(measure([&] {
                return run("/usr/bin/rsync", {"-a", elsewhere + "/", data.source}).ok() &&
                       run("/bin/rm", {"-rf", elsewhere}).ok();
            }, "rsync -a + rm -rf back"));
        }
    }
    const Measure move = median(moves), back = median(backs), cpMove = median(cpMoves), cpBack = median(cpBacks),
                  rsyncMove = median(rsyncMoves), rsyncBack = median(rsyncBacks);
    print("folder move", move, "cp -a + rm -rf", cpMove);
    print("folder move", move, "rsync -a + rm -rf", rsyncMove);
    print("folder put-back", back, "cp -a + rm -rf", cpBack);
    print("folder put-back", back, "rsync -a + rm -rf", rsyncBack);
    state.counters["move_ms"] = move.ms;
    state.counters["putback_ms"] = back.ms;
}
BENCHMARK(MoveAgainstCpAndRsync)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
