#pragma once
// Stops a program with a real SIGKILL at its n-th call of one system call that changes a folder
// (strace's fault injection), and counts how often a whole run makes each of them.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <cstdlib>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Support/Spawn.hpp"
#include "TestSupport.hpp"

namespace killatcalls {

inline const std::string kStrace = "/usr/bin/strace";
// Every call that makes, removes or renames a name.
inline const char* const kCalls[] = {"mkdir",   "mkdirat", "rmdir",    "symlink", "symlinkat", "link",
                                     "linkat",  "unlink",  "unlinkat", "rename",  "renameat",  "renameat2"};
// Generous: only a hung run comes near it.
constexpr std::chrono::seconds kLimit{120};

// Nothing when strace can trace here, else why not.
inline std::optional<std::string> unavailable() {
    namespace spawn = support::spawn;
    if (::access(kStrace.c_str(), X_OK) != 0 || !spawn::run(kStrace, {"-qq", "-o", "/dev/null", "/bin/true"}, kLimit).ok())
        return "strace cannot trace a process here (no strace, or ptrace is not permitted)";
    return std::nullopt;
}

// `program` with `args` under strace; `follow` traces its children too.
inline support::spawn::Result traced(const std::string& program, std::vector<std::string> straceArgs,
                                     const std::vector<std::string>& args, bool follow,
                                     support::spawn::Options options = {}) {
    // The leak checker cannot run in a traced process.
    const char* asan = std::getenv("ASAN_OPTIONS");
    auto& given = options.environment["ASAN_OPTIONS"];
    given = (given.empty() ? std::string(asan ? asan : "") : given) + ":detect_leaks=0";
    straceArgs.insert(straceArgs.begin(), "-qq");
    if (follow) straceArgs.insert(straceArgs.begin(), "-f");
    straceArgs.push_back(program);
    straceArgs.insert(straceArgs.end(), args.begin(), args.end());
    return support::spawn::run(kStrace, straceArgs, kLimit, options);
}

// A run killed at the `n`th call of `call`.
inline support::spawn::Result killed(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& call, int n, bool follow,
                                     const support::spawn::Options& options = {}) {
    return traced(program,
                  {"-o", "/dev/null", "-e", "trace=" + call, "-e",
                   "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n)},
                  args, follow, options);
}

// How often a run makes each of the calls, as strace's log `log` lists them; empty when it did not run.
// With `from`, only the calls from the first line that holds it on, and `before` gets how often each
// was made until then (so the n-th of those is the before[call] + n-th of the run).
inline std::map<std::string, int> callsMade(const std::string& program, const std::vector<std::string>& args,
                                            const std::string& log, bool follow,
                                            const support::spawn::Options& options = {},
                                            const std::string& from = {}, std::map<std::string, int>* before = nullptr) {
    std::string all;
    for (const char* call : kCalls) all += std::string(all.empty() ? "" : ",") + call;
    std::map<std::string, int> counts;
    // A run that fails (as some runs under test do) counts as well; only one that never ran or hung does not.
    if (const auto r = traced(program, {"-o", log, "-e", "trace=" + all}, args, follow, options); !r.started || r.timedOut)
        return counts;
    std::istringstream lines(testsupport::readText(log));
    bool counting = from.empty();
    // "[<pid> ]<call>(…", the pid padded with spaces.
    for (std::string line; std::getline(lines, line);) {
        if (!counting && line.find(from) != std::string::npos) {
            counting = true;
            if (before) *before = counts;
            counts.clear();
        }
        const auto open = line.find('(');
        if (open == std::string::npos) continue;
        const auto space = line.rfind(' ', open);
        const auto name = space == std::string::npos ? 0 : space + 1;
        const std::string call = line.substr(name, open - name);
        if (std::find(std::begin(kCalls), std::end(kCalls), call) != std::end(kCalls)) ++counts[call];
    }
    return counts;
}

// The names in a folder, sorted: what a run left beside the folders it changed.
inline std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace killatcalls
