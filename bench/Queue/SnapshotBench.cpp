// The manifest of a project folder: about 2000 files and 300 MB, read from a warm page cache, by
// Snapshot::entries against `find <folder> -type f -exec sha256sum {} +` over the same files in the
// same run. Prints both times and their ratio (sha256sum time / ours; target at least 0.83).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "MiratCore/Queue/Snapshot.hpp"
#include "Support/Spawn.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// 1980 files of 100 kB in 40 folders and 20 of 5 MB: 298 MB.
struct ProjectTree {
    ProjectTree() {
        char tmpl[] = "/tmp/velko-bench-XXXXXX";
        root = ::mkdtemp(tmpl);
        // The generator needs a nonzero start: its shifts and xors would turn zero into zero
        // forever. The state runs on from one file to the next, so the files differ from each
        // other, yet every run of the benchmark writes the same bytes.
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        std::string bytes;
        auto fill = [&](std::size_t size) {
            bytes.resize(size);
            // Only whole 8-byte words are written. Both sizes used divide evenly (5'000'000 / 8 =
            // 625'000 and 100'000 / 8 = 12'500), so no tail keeps bytes of the file before.
            for (std::size_t i = 0; i + 8 <= size; i += 8) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                std::memcpy(bytes.data() + i, &state, 8);
            }
        };
        for (int i = 0; i < 2000; ++i) {
            // The remainder puts 50 files in each folder. The large ones are the first 20, so they
            // land one each in module0 to module19.
            std::string folder = "src/module" + std::to_string(i % 40);
            std::filesystem::create_directories(root + "/" + folder);
            std::string path = folder + "/file" + std::to_string(i) + (i < 20 ? ".bin" : ".swift");
            fill(i < 20 ? 5'000'000 : 100'000);
            int fd = ::open((root + "/" + path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // A short write stops the run as well, since totalBytes would then claim more than the
            // disk holds.
            if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
            ::close(fd);
            // Kept relative to root, the form in which they are handed to Snapshot::entries
            // together with the root.
            paths.push_back(path);
            totalBytes += bytes.size();
        }
    }
    ~ProjectTree() {
        std::error_code ec;
        // The error_code form reports a failed removal through ec, where the other form would
        // throw out of the destructor.
        std::filesystem::remove_all(root, ec);
    }
    std::string root;
    std::vector<std::string> paths;
    std::size_t totalBytes = 0;
};

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void EntriesVsSha256sum(benchmark::State& state) {
    ProjectTree tree;
    // The closing "+" lets find pass many paths to one sha256sum, so the peer does not pay for a
    // process start per file.
    const std::vector<std::string> findArgs{tree.root, "-type", "f", "-exec", "/usr/bin/sha256sum", "{}", "+"};
    // Warm the page cache and check that both agree on every digest.
    auto list = mirat::Snapshot::entries(tree.root, tree.paths);
    auto peer = support::spawn::runUnlimited("/usr/bin/find", findArgs);
    // Each entry is looked up as the whole line sha256sum prints (digest, two spaces, full path,
    // newline), so the order in which find walks the folders does not matter.
    for (const auto& e : list)
        if (peer.stdoutText.find(e.sha256 + "  " + tree.root + "/" + e.path + "\n") == std::string::npos) {
            state.SkipWithError(("sha256sum disagrees on " + e.path).c_str());
            return;
        }

    // Both start far above any real time, so the first iteration replaces them. The fastest of the
    // three iterations is kept, which leaves out those slowed by other load.
    double oursMs = 1e300, peerMs = 1e300;
    for (auto _ : state) {
        auto start = Clock::now();
        list = mirat::Snapshot::entries(tree.root, tree.paths);
        oursMs = std::min(oursMs, millisecondsSince(start));
        benchmark::DoNotOptimize(list);

        start = Clock::now();
        peer = support::spawn::runUnlimited("/usr/bin/find", findArgs);
        peerMs = std::min(peerMs, millisecondsSince(start));
        // A peer that failed early would look fast, so its failure marks the whole benchmark as
        // failed.
        if (!peer.ok()) state.SkipWithError("find or sha256sum failed");
    }
    state.counters["ours_ms"] = oursMs;
    state.counters["sha256sum_ms"] = peerMs;
    state.counters["ratio"] = peerMs / oursMs;
    std::printf("snapshot entries (%zu files, %.0f MB): ours %.1f ms, sha256sum %.1f ms, ratio %.2f\n", list.size(),
                tree.totalBytes / 1e6, oursMs, peerMs, peerMs / oursMs);
}
BENCHMARK(EntriesVsSha256sum)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
