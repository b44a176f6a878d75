/*
 * Ends simulators in two independent ways. shutdownAll runs the command-line tool and turns its
 * outcome into a flag and a text, while killAll signals the processes found in one table reading
 * and then polls fresh readings until none is left or time runs out. processPids selects the
 * processes both for the kill and for each recount, so the two always use the same rule.
 */
#include "MiratCore/Advice/Simulators.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "MiratCore/Advice/TimeLimit.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Processes/TextRepair.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"

namespace mirat::Simulators {

namespace {

constexpr double kTableBudget = 2.0;

bool isSpaceOrLineEnd(UChar32 c) {
    // Tab, the line ends and U+0085 are control characters to Unicode, so the category test below
    // would miss them.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    auto type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// Valid UTF-8 in, the same without white space and line ends at either end.
std::string trimmed(const std::string& text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < n) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, n, c);
        if (!isSpaceOrLineEnd(c)) break;
        // `begin` moves only once the character is known to be white space, so the first kept
        // character stays whole.
        begin = next;
    }
    int32_t end = n;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        // Stepping back stops at `begin`. A text of nothing but white space has `begin` equal to
        // `n` already and gives an empty string.
        U8_PREV(s, begin, previous, c);
        if (!isSpaceOrLineEnd(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// The first `limit` characters (grapheme clusters), with no mark of the cut.
std::string firstCharacters(const std::string& text, std::size_t limit) {
    std::string cut = TextRepair::cutCharacters(text, limit);
    static const std::string ellipsis = "\u2026";
    // Only a text that was cut loses its last three bytes, the length of the ellipsis in UTF-8; a
    // short text that ends in an ellipsis of its own keeps it.
    if (cut != text && cut.size() >= ellipsis.size()) cut.resize(cut.size() - ellipsis.size());
    return cut;
}

}  // namespace

std::pair<bool, std::string> shutdownAll(double timeLimit) {
    const auto limit = TimeLimit::fromSeconds(timeLimit);
    support::spawn::Options options;
    // The failure text is built from stdoutText alone, so the tool's error messages have to be
    // merged into it.
    options.mergeErrors = true;
    options.terminateBeforeKill = true;
    options.boundedReap = true;
    auto result = support::spawn::run(support::tools::path("xcrun"), {"simctl", "shutdown", "all"}, limit, options);
    if (!result.started) return {false, "xcrun not available: " + result.error};
    if (result.timedOut) {
        return {false, "simctl shutdown all did not finish in " + std::to_string(limit.count() / 1000) +
                           " s; a restart frees a hung simulator"};
    }
    if (result.exitCode == 0) return {true, "simctl shutdown all: done"};
    // Repair comes first because trimming expects valid UTF-8, and the cut comes last so that
    // leading white space does not use up the 200 characters.
    std::string output = trimmed(TextRepair::utf8(result.stdoutText));
    return {false, "simctl shutdown all failed: " + firstCharacters(output, 200)};
}

std::vector<std::int32_t> processPids(const ProcessTable::Readings& table, std::uint32_t uid) {
    std::vector<std::int32_t> pids;
    for (const auto& [pid, reading] : table)
        if (reading.uid == uid && reading.path.find("/CoreSimulator/") != std::string::npos) pids.push_back(pid);
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::pair<int, int> killAll(double timeLimit) {
    using Clock = std::chrono::steady_clock;
    const std::uint32_t uid = ::getuid();
    // Names and start times below come from this one reading, and `pids` is drawn from it, so the
    // at() calls always find their pid.
    const auto table = ProcessTable::read(kTableBudget);
    const auto pids = processPids(table, uid);
    if (pids.empty()) return {0, 0};

    // launchd_sim first, so it does not respawn what is killed after it.
    std::vector<std::int32_t> order;
    for (std::int32_t pid : pids)
        if (table.at(pid).name == "launchd_sim") order.push_back(pid);
    for (std::int32_t pid : pids)
        if (table.at(pid).name != "launchd_sim") order.push_back(pid);
    auto control = ReadingSources::processControl();
    // Each pid only while it is still the process read: one taken over since is not killed.
    for (std::int32_t pid : order) control->signal(pid, table.at(pid).startTime, SIGKILL);

    const auto deadline = Clock::now() + TimeLimit::fromSeconds(timeLimit);
    int left = 0;
    // Sleeping before the check guarantees one recount even with a time limit of 0, at the price
    // of running past the deadline by up to one round. A matching process that started after the
    // kill counts as left.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        left = static_cast<int>(processPids(ProcessTable::read(kTableBudget), uid).size());
    } while (left > 0 && Clock::now() < deadline);
    return {static_cast<int>(pids.size()), left};
}

}  // namespace mirat::Simulators
