/*
 * Bounded ps runs are parsed into pid maps, and descendants walks those maps from a root to give
 * the tree that the rest of the code works on. stopTree ends such a tree in two phases and uses
 * recorded start times to tell a surviving process from a newer one under the same pid. sample
 * measures a tree for JobActivity and decides from the same listing whether the job is being held.
 * Sleeping and signalling pass through two replaceable functions behind one mutex. A ps that fails
 * shows up as an empty map, so callers have to cope with knowing the root alone.
 */
#include "MiratCore/Simulators/JobProbe.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>

#include "MiratCore/Advice/OverloadGuard.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Processes/GuestJobs.hpp"
#include "MiratCore/Simulators/SimulatorUse.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"
#include "platform/LivePid.hpp"

namespace mirat {

namespace {

// Seconds allowed for one ps run. When it runs out, the listing comes back empty and a tree built
// from it shrinks to its root.
constexpr double kListingLimit = 10;

// Guards both slots below. Users copy the function out under the lock and call it after unlocking,
// so a slow or re-entrant replacement cannot block or deadlock the setters.
std::mutex& seamMutex() {
    static std::mutex m;
    return m;
}
JobProbe::Sleeper& sleeperSlot() {
    static JobProbe::Sleeper s;
    return s;
}
JobProbe::SignalSender& senderSlot() {
    static JobProbe::SignalSender s;
    return s;
}

// Decimal 32-bit with an optional sign, digits only.
std::optional<std::int32_t> parsePid(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    // Refuses both an empty text and a lone sign, since the index then already stands at the end.
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked after each digit, so a long run of digits cannot overflow the 64-bit value.
        // 2147483648 itself must pass here because "-2147483648" is valid; without the minus sign
        // the range test below refuses it.
        if (value > 2147483648LL) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// Lines at "\n" and fields at " ", empty ones left out. Invalid UTF-8 does not matter here: only
// ASCII digits and the state letter are read, and a replaced byte fails those tests as the byte does.
template <class F>
void forEachLine(std::string_view text, F&& onFields) {
    // The fields are views into the caller's text and the vector is reused for the next line, so a
    // callback must copy whatever it wants to keep.
    std::vector<std::string_view> fields;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        fields.clear();
        while (!line.empty()) {
            auto sp = line.find(' ');
            auto field = line.substr(0, sp);
            // Padded columns put several spaces in a row: "  12   1" gives the two fields "12" and
            // "1", with the empty pieces dropped.
            if (!field.empty()) fields.push_back(field);
            line = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
        }
        if (!fields.empty()) onFields(fields);
    }
}

}  // namespace

std::optional<std::string> runPS(const std::vector<std::string>& arguments, double limit) {
    // Written as a negated comparison so that NaN also becomes 0.
    if (!(limit > 0)) limit = 0;
    // The cap of one day keeps the conversion to whole milliseconds in range. That conversion
    // rounds up, so 0.0004 seconds still becomes 1 ms instead of 0.
    limit = std::min(limit, 86400.0);
    support::spawn::Options options;
    options.boundedReap = true;
    options.terminateBeforeKill = true;
    auto result = support::spawn::run(support::tools::path("ps"), arguments,
                                      std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(limit * 1000))),
                                      options);
    // The exit code is not consulted: a ps that started and ended in time returns whatever it
    // printed, even if it reported failure.
    if (!result.started || result.timedOut) return std::nullopt;
    return std::move(result.stdoutText);
}

ParentMap parseParents(std::string_view output) {
    ParentMap out;
    forEachLine(output, [&](const std::vector<std::string_view>& f) {
        if (f.size() != 2) return;
        auto pid = parsePid(f[0]);
        auto parent = parsePid(f[1]);
        if (pid && parent) out[*pid] = *parent;
    });
    return out;
}

ProcessStateMap parseStates(std::string_view output) {
    ProcessStateMap out;
    forEachLine(output, [&](const std::vector<std::string_view>& f) {
        // Fields beyond the third are ignored, unlike in parseParents, where a line must have
        // exactly two.
        if (f.size() < 3) return;
        auto pid = parsePid(f[0]);
        auto parent = parsePid(f[1]);
        // Taking the first character is valid because forEachLine passes on no empty field. "12 1
        // T+" gives 12 -> (1, true), and "12 1 Ss" gives 12 -> (1, false).
        if (pid && parent) out[*pid] = {*parent, f[2].front() == 'T'};
    });
    return out;
}

ParentMap processParents() {
    auto bytes = runPS({"-axo", "pid=,ppid="}, kListingLimit);
    return bytes ? parseParents(*bytes) : ParentMap{};
}

ProcessStateMap processStates() {
    auto bytes = runPS({"-axo", "pid=,ppid=,stat="}, kListingLimit);
    return bytes ? parseStates(*bytes) : ProcessStateMap{};
}

// With the parents 11 -> 10, 12 -> 10 and 13 -> 11, root 10 gives 10, 11, 12, 13. The root is in
// the result even when the map does not know it.
std::vector<std::int32_t> descendants(std::int32_t root, const ParentMap& parents) {
    // One pass to index children keeps a large table linear; the order within one parent is the map's.
    std::map<std::int32_t, std::vector<std::int32_t>> children;
    for (const auto& [pid, parent] : parents) children[parent].push_back(pid);
    std::vector<std::int32_t> tree{root};
    std::set<std::int32_t> seen{root};
    // The loop runs by index because the body appends to the vector it walks, which would
    // invalidate iterators.
    for (std::size_t cursor = 0; cursor < tree.size(); ++cursor) {
        auto it = children.find(tree[cursor]);
        if (it == children.end()) continue;
        // The set stops the walk from going round in circles when a process is listed as its own
        // parent or a listing contains a loop.
        for (std::int32_t child : it->second)
            if (seen.insert(child).second) tree.push_back(child);
    }
    return tree;
}

void terminateTree(const std::vector<std::int32_t>& pids) {
    // In a list from descendants this reaches children before their parents. The signal is sent to
    // the whole list before the first SIGCONT, so a stopped process wakes with its SIGTERM already
    // pending and gets no chance to carry on with its work.
    for (auto it = pids.rbegin(); it != pids.rend(); ++it)
        if (*it >= 2) JobProbe::sendSignal(*it, SIGTERM);
    for (std::int32_t pid : pids)
        if (pid >= 2) JobProbe::sendSignal(pid, SIGCONT);
}

namespace JobProbe {

std::uint64_t startTime(std::int32_t pid) {
    if (pid <= 0) return 0;
    auto basics = ReadingSources::processInfo()->basics(pid);
    // An exited process waiting to be reaped is no longer the one that started: it holds and does nothing.
    if (!basics || basics->state == platform::ProcessState::zombie || basics->state == platform::ProcessState::dead)
        return 0;
    return basics->startMicros;
}

// Reading a repeated pid again could record a newer process that has taken the number in between.
StartTimes startTimes(const std::vector<std::int32_t>& pids) {
    StartTimes out;
    for (std::int32_t pid : pids)
        if (!out.count(pid)) out[pid] = startTime(pid);
    return out;
}

void killUnchanged(const StartTimes& starts) {
    for (const auto& [pid, start] : starts) {
        if (start == 0 || pid < 2) continue;
        // The start is read again just before the signal. A process that has ended reads as 0 and
        // a reused pid reads as another time, so neither matches the recorded value.
        if (startTime(pid) == start) sendSignal(pid, SIGKILL);
    }
}

bool anyUnchanged(const StartTimes& starts) {
    for (const auto& [pid, start] : starts)
        if (start != 0 && startTime(pid) == start) return true;
    return false;
}

void stopTree(std::int32_t root, double grace) {
    if (root < 2) return;
    // If this listing fails, the tree is the root alone and its children are not signalled in the
    // first phase.
    auto tree = descendants(root, processParents());
    StartTimes starts;
    // Start times have to be taken before the SIGTERM and the wait, because afterwards a pid may
    // already belong to another process.
    for (std::int32_t pid : tree) starts[pid] = startTime(pid);
    terminateTree(tree);
    sleep(grace);
    auto rootStart = starts.find(root);
    // The second listing is trusted only while the root is still the same process. Under a reused
    // root pid it would find the children of a stranger and kill them.
    if (rootStart != starts.end() && rootStart->second != 0 && startTime(root) == rootStart->second) {
        // Pids already recorded keep their first start time, so one reused during the grace period
        // is spared. Those found here are recorded now and go straight to SIGKILL without a
        // SIGTERM.
        for (std::int32_t pid : descendants(root, processParents()))
            if (!starts.count(pid)) starts[pid] = startTime(pid);
    }
    killUnchanged(starts);
}

void setSleeper(Sleeper sleeper) {
    std::lock_guard lock(seamMutex());
    sleeperSlot() = std::move(sleeper);
}

void setSignalSender(SignalSender sender) {
    std::lock_guard lock(seamMutex());
    senderSlot() = std::move(sender);
}

void sleep(double seconds) {
    Sleeper s;
    {
        std::lock_guard lock(seamMutex());
        s = sleeperSlot();
    }
    if (s) {
        s(seconds);
        return;
    }
    // Zero, negative and NaN durations return at once, and the one-year cap keeps the duration
    // within what the clock arithmetic can hold. An installed sleeper gets the unaltered value
    // instead.
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 86400.0 * 365)));
}

int sendSignal(std::int32_t pid, int signal) {
    SignalSender s;
    {
        std::lock_guard lock(seamMutex());
        s = senderSlot();
    }
    // Both branches follow kill(2): 0 on success, otherwise -1 with errno set. isLive depends on a
    // replacement setting errno as well.
    return s ? s(pid, signal) : ::kill(pid, signal);
}

bool isLive(std::int32_t pid) {
    if (pid <= 0) return false;
    SignalSender s;
    {
        std::lock_guard lock(seamMutex());
        s = senderSlot();
    }
    // A test that stands in for kill(2) also says which processes exist.
    if (s) return s(pid, 0) == 0 || errno == EPERM;
    return platform::isLivePid(pid);
}

namespace {

// The guard is kept next to the pids because stoppedNow also needs its turn devices. It stays
// empty when the caller supplied the paused pids, which switches the simulator turn check off.
struct Held {
    std::set<std::int32_t> pids;
    std::optional<OverloadGuard> guard;
};

Held heldPids(const std::optional<std::set<std::int32_t>>& paused) {
    if (paused) return {*paused, std::nullopt};
    Held h;
    h.guard = OverloadGuard::load();
    if (h.guard)
        for (const auto& tree : h.guard->paused) h.pids.insert(tree.pids.begin(), tree.pids.end());
    auto guests = GuestJobs::pausedPids();
    h.pids.insert(guests.begin(), guests.end());
    return h;
}

bool stoppedNow(std::int32_t root, const std::vector<std::int32_t>& tree, const ProcessStateMap& states,
                const Held& held) {
    auto isStopped = [&](std::int32_t pid) {
        auto it = states.find(pid);
        return it != states.end() && it->second.second;
    };
    if (!states.empty()) {
        // Both conditions must hold: the suite has the pid on its paused list and ps shows it
        // stopped. A process that was stopped by someone else, or has been resumed since, does not
        // make the job held.
        for (std::int32_t pid : tree)
            if (held.pids.count(pid) && isStopped(pid)) return true;
    } else if (!held.pids.empty()) {
        // Without a listing nothing can be checked: a job the suite may be holding counts as held.
        return true;
    }
    // A simulator turn: the overload guard stopped the tree of the device this job's parent waits on.
    if (!held.guard || !held.guard->turnDevices || held.guard->turnDevices->empty()) return false;
    // The turn table is keyed by the parent of the root. If root 40 has parent 30, the table maps
    // 30 to 90, and paused tree 90 is listed as stopped, job 40 counts as held although 90 is not
    // in its tree.
    auto self = states.find(root);
    if (self == states.end()) return false;
    auto entry = held.guard->turnDevices->find(self->second.first);
    if (entry == held.guard->turnDevices->end()) return false;
    for (const auto& tree : held.guard->paused)
        if (std::find(entry->second.begin(), entry->second.end(), tree.root) != entry->second.end() &&
            isStopped(tree.root))
            return true;
    return false;
}

// Whole lines are kept, spaces included, because command paths and arguments may contain them. A
// last line without a newline still counts.
std::vector<std::string> outputLines(const std::optional<std::string>& bytes) {
    std::vector<std::string> lines;
    if (!bytes) return lines;
    std::string_view text(*bytes);
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty()) lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

std::pair<JobActivitySample, std::vector<std::int32_t>> sample(std::int32_t root, const std::vector<std::int32_t>& outputs,
                                                              const std::optional<std::set<std::int32_t>>& paused) {
    // The tree and the stopped states come from one listing, so they describe the same moment.
    const ProcessStateMap states = processStates();
    ParentMap parents;
    for (const auto& [pid, entry] : states) parents[pid] = entry.first;
    std::vector<std::int32_t> tree = states.empty() ? std::vector<std::int32_t>{root} : descendants(root, parents);

    JobActivitySample s;
    s.stopped = stoppedNow(root, tree, states, heldPids(paused));

    auto info = ReadingSources::processInfo();
    for (std::int32_t pid : tree) {
        auto u = info ? info->usage(pid) : std::nullopt;
        if (!u) continue;
        // Counting reaped children keeps the work of short-lived helpers in the total after they
        // exit, as long as the parent that reaped them is still in the tree.
        s.cpuNanos += u->cpuNanos.value_or(0) + u->childrenCpuNanos.value_or(0);
        s.diskBytes += u->diskReadBytes.value_or(0) + u->diskWriteBytes.value_or(0);
    }
    auto host = ReadingSources::hostStatistics();
    // Without host statistics the uptime is 0. After a sample with a positive uptime, JobActivity
    // sees that as a step backwards and adds nothing.
    s.uptime = host ? host->uptime() : 0;
    if (!outputs.empty()) {
        std::uint64_t total = 0;
        // A descriptor that has no regular file behind it adds 0, but the total is still set,
        // which differs from having been given no outputs.
        for (int fd : outputs) total += fileSize(fd).value_or(0);
        s.outputBytes = total;
    }
    return {s, tree};
}

std::optional<std::uint64_t> fileSize(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t footprint(const std::vector<std::int32_t>& pids) {
    auto info = ReadingSources::processInfo();
    if (!info) return 0;
    std::uint64_t total = 0;
    for (std::int32_t pid : pids)
        if (auto u = info->usage(pid)) total += u->footprintBytes.value_or(0);
    return total;
}

std::pair<bool, std::map<std::string, std::string>> simulatorUse(
    const std::vector<std::int32_t>& pids, const std::function<std::map<std::string, std::string>()>& known) {
    if (pids.empty()) return {false, {}};
    std::string joined;
    for (std::int32_t pid : pids) {
        if (!joined.empty()) joined.push_back(',');
        joined += std::to_string(pid);
    }
    // The executable names are checked first, so the second ps run and the search through the
    // arguments happen only for pids that run a simulator tool.
    auto names = runPS({"-o", "comm=", "-p", joined}, kListingLimit);
    if (!names) return {false, {}};
    bool tools = false;
    for (const auto& line : outputLines(names)) {
        auto b = line.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        std::string_view path(line);
        path = path.substr(b, line.find_last_not_of(" \t") - b + 1);
        while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        // "/usr/bin/simctl" is reduced to "simctl", while a bare "/" is kept whole.
        auto slash = path.rfind('/');
        std::string name(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
        if (SimulatorUse::toolNames().count(name)) tools = true;
    }
    if (!tools) return {false, {}};
    const auto lines = outputLines(runPS({"-o", "args=", "-p", joined}, kListingLimit));
    // One line that names a device is enough, and then all lines are passed on together. If the
    // second ps failed there are no lines, and the answer is tools without devices.
    for (const auto& line : lines)
        if (line.find("name=") != std::string::npos ||
            SimulatorUse::search("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}", line))
            return {true, SimulatorUse::devices(lines, known ? known() : std::map<std::string, std::string>{})};
    return {true, {}};
}

}  // namespace JobProbe

}  // namespace mirat
