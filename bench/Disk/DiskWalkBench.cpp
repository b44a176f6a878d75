// The folder walk against du and gdu on one tree of about 200,000 entries (a balanced tree of many small
// files, one wide folder, one deep chain, hard links and symbolic links), built once. On a warm cache
// each program runs 5 times and the medians are compared; the walk's totals are checked against du's.
//  - walk bytes = 512 x (du -sx -B512 total - the folders' own blocks from find -xdev -type d -printf %b)
//  - walk files = du --inodes -sx - number of folders
// VELKO_WALK_READERS sets the walk's reader threads, for tuning.
// Prints `disk walk: ours X ms, du Y ms, ratio R` and the same against gdu (R = peer time / ours).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "MiratCore/Disk/Walker.hpp"
#include "Support/Spawn.hpp"

namespace {

using namespace mirat;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const char* const kDu = "/usr/bin/du";
const char* const kGdu = "/usr/bin/gdu";
const char* const kFind = "/usr/bin/find";

void makeFile(const std::string& path, bool withContent) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (withContent) {
        static const std::string text(700, 'x');
        (void)!::write(fd, text.data(), text.size());
    }
    ::close(fd);
}

struct Tree {
    Tree() {
        char tmpl[] = "/tmp/velko-diskwalk-XXXXXX";
        root = ::mkdtemp(tmpl);
        long n = 0;
        // Balanced: 8 x 8 x 8 x 8 folders, 42 files in each of the 4096 leaves.
        std::function<void(const std::string&, int)> grow = [&](const std::string& dir, int depth) {
            if (depth == 4) {
                for (int f = 0; f < 42; ++f, ++n) makeFile(dir + "/file" + std::to_string(f) + ".dat", n % 3 == 0);
                return;
            }
            for (int d = 0; d < 8; ++d) {
                std::string sub = dir + "/d" + std::to_string(d);
                ::mkdir(sub.c_str(), 0755);
                ++n;
                grow(sub, depth + 1);
            }
        };
        ::mkdir((root + "/tree").c_str(), 0755);
        grow(root + "/tree", 0);
        // Wide: one folder of 20,000 files.
        ::mkdir((root + "/wide").c_str(), 0755);
        for (int f = 0; f < 20000; ++f, ++n) makeFile(root + "/wide/w" + std::to_string(f), f % 5 == 0);
        // Deep: a chain of 300 folders with 10 files each.
        std::string dir = root + "/deep";
        for (int d = 0; d < 300; ++d) {
            ::mkdir(dir.c_str(), 0755);
            for (int f = 0; f < 10; ++f, ++n) makeFile(dir + "/f" + std::to_string(f), true);
            dir += "/level" + std::to_string(d);
        }
        // Hard links to files of the wide folder, and symbolic links.
        ::mkdir((root + "/links").c_str(), 0755);
        for (int f = 0; f < 2000; ++f, ++n)
            ::link((root + "/wide/w" + std::to_string(f)).c_str(), (root + "/links/h" + std::to_string(f)).c_str());
        for (int f = 0; f < 1000; ++f, ++n)
            (void)!::symlink("../wide/w1", (root + "/links/s" + std::to_string(f)).c_str());
        entries = n;
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string root;
    long entries = 0;
};

double ms(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long long firstNumber(const std::string& text) { return std::atoll(text.c_str()); }

support::spawn::Result run(const char* tool, const std::vector<std::string>& args) {
    return support::spawn::run(tool, args, std::chrono::minutes(2));
}

void WalkAgainstDuAndGdu(benchmark::State& state) {
    Tree tree;
    const bool haveGdu = ::access(kGdu, X_OK) == 0;

    std::int64_t walkBytes = 0, walkFiles = 0;
    auto walkOnce = [&] {
        DiskUsage::Walker w({true, true, {}}, "/nonexistent-home", support::Date::now() + 3600,
                            std::make_shared<DiskUsage::Progress>(), 0);
        if (const char* readers = std::getenv("VELKO_WALK_READERS")) w.readerThreads = static_cast<unsigned>(std::atoi(readers));
        auto node = w.walk(tree.root);
        walkBytes = node ? node->bytes : -1;
        walkFiles = node ? node->files : -1;
    };

    std::vector<double> ours, du, gdu;
    for (auto _ : state) {
        // Warm the cache for every program first.
        walkOnce();
        run(kDu, {"-sx", "-B512", tree.root});
        if (haveGdu) run(kGdu, {"-n", "-s", "-p", tree.root});
        for (int i = 0; i < 5; ++i) {
            auto start = Clock::now();
            walkOnce();
            ours.push_back(ms(start));
            start = Clock::now();
            run(kDu, {"-sx", "-B512", tree.root});
            du.push_back(ms(start));
            if (haveGdu) {
                start = Clock::now();
                run(kGdu, {"-n", "-s", "-p", tree.root});
                gdu.push_back(ms(start));
            }
        }
    }

    const long long duBlocks = firstNumber(run(kDu, {"-sx", "-B512", tree.root}).stdoutText);
    const long long duInodes = firstNumber(run(kDu, {"--inodes", "-sx", tree.root}).stdoutText);
    long long folderBlocks = 0, folders = 0;
    {
        const auto out = run(kFind, {tree.root, "-xdev", "-type", "d", "-printf", "%b\n"}).stdoutText;
        std::size_t pos = 0;
        while (pos < out.size()) {
            std::size_t end = out.find('\n', pos);
            if (end == std::string::npos) end = out.size();
            folderBlocks += std::atoll(out.substr(pos, end - pos).c_str());
            ++folders;
            pos = end + 1;
        }
    }
    const long long expectBytes = 512 * (duBlocks - folderBlocks);
    const long long expectFiles = duInodes - folders;
    std::printf("disk walk tree: %ld entries; walk %lld bytes, %lld files; du gives %lld bytes, %lld files: %s\n",
                tree.entries, static_cast<long long>(walkBytes), static_cast<long long>(walkFiles), expectBytes,
                expectFiles, walkBytes == expectBytes && walkFiles == expectFiles ? "totals agree" : "TOTALS DIFFER");
    const double o = median(ours), d = median(du);
    std::printf("disk walk: ours %.1f ms, du %.1f ms, ratio %.2f\n", o, d, d / o);
    state.counters["ours_ms"] = o;
    state.counters["du_ms"] = d;
    if (haveGdu) {
        const double g = median(gdu);
        std::printf("disk walk: ours %.1f ms, gdu %.1f ms, ratio %.2f\n", o, g, g / o);
        state.counters["gdu_ms"] = g;
    } else {
        std::printf("disk walk: gdu not installed (scripts/deps installs it)\n");
    }
    if (walkBytes != expectBytes || walkFiles != expectFiles) state.SkipWithError("walk totals differ from du's");
}
BENCHMARK(WalkAgainstDuAndGdu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
