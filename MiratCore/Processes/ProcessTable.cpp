#include "MiratCore/Processes/ProcessTable.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "MiratCore/Foundation/HungMark.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Processes/DesktopApps.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Processes/TextRepair.hpp"

namespace mirat::ProcessTable {

namespace {

using support::Date;
using HungMarks = std::map<std::string, MiratStore::HungMark>;

constexpr std::size_t kChunk = 48;
constexpr double kStuckAfter = 5;
constexpr double kMarkLifetime = 1800;
constexpr double kRetryAfter = 120;
constexpr double kRewriteEvery = 60;
constexpr std::size_t kBundleCacheLimit = 20000;
constexpr std::size_t kArgumentsLimit = 400;

// A concurrent task queue: the private queue of detail reads ("mirat.process-details"). Threads serve it
// up to a cap: reads that answer at once never need more, so a table read creates no thread once the
// pool stands. A thread whose task has shown no
// progress for a while (a read the kernel does not answer) stops counting, and another is added while
// tasks wait, so a read that never returns holds one thread and not the queue. Idle threads leave
// after a while. Created once and never torn down: tasks may outlive any caller.
class DetailsQueue {
public:
    using Task = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    // `nice` is the threads' priority below the caller's; `most` caps the threads that make progress.
    DetailsQueue(const char* name, int nice, std::size_t most) : name_(name), nice_(nice), most_(most) {}

    void submit(std::vector<Task> batch) {
        std::lock_guard lock(mutex_);
        for (auto& t : batch) tasks_.push_back(std::move(t));
        const std::size_t wake = std::min(tasks_.size(), idle_);
        for (std::size_t i = 0; i < wake; ++i) ready_.notify_one();
        grow(Clock::now());
    }

    // Adds threads when tasks wait behind stalled ones; the table read calls it while it waits.
    void nudge() {
        std::lock_guard lock(mutex_);
        grow(Clock::now());
    }

    // Tasks call this between the items they work through: the thread is not stuck.
    static void progress() {
        if (current_) current_->store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }

private:
    static constexpr std::size_t kMaxThreads = 64;
    static constexpr auto kStalledAfter = std::chrono::milliseconds(50);
    static constexpr auto kIdleFor = std::chrono::seconds(30);

    struct Worker {
        std::atomic<Clock::rep> lastProgress{0};
        bool busy = false;
    };

    std::size_t target() const {
        return std::min<std::size_t>(std::max<std::size_t>(std::thread::hardware_concurrency(), 1), most_);
    }

    // Called with the mutex held.
    void grow(Clock::time_point now) {
        std::size_t stalled = 0;
        const auto limit = (now - kStalledAfter).time_since_epoch().count();
        for (const auto& w : workers_)
            if (w->busy && w->lastProgress.load(std::memory_order_relaxed) < limit) ++stalled;
        while (tasks_.size() > idle_ + starting_ && workers_.size() - stalled < target() &&
               workers_.size() < kMaxThreads) {
            auto worker = std::make_unique<Worker>();
            Worker* w = worker.get();
            try {
                std::thread([this, w] { work(w); }).detach();
            } catch (const std::system_error&) {
                return;  // out of threads: the ones there are carry on
            }
            workers_.push_back(std::move(worker));
            ++starting_;
        }
    }

    void work(Worker* self) {
        pthread_setname_np(pthread_self(), name_);
        if (nice_ > 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice_);
        current_ = &self->lastProgress;
        std::unique_lock lock(mutex_);
        --starting_;
        for (;;) {
            if (tasks_.empty()) {
                ++idle_;
                bool got = ready_.wait_for(lock, kIdleFor, [&] { return !tasks_.empty(); });
                --idle_;
                if (!got) {
                    std::erase_if(workers_, [&](const auto& w) { return w.get() == self; });
                    return;
                }
            }
            Task task = std::move(tasks_.front());
            tasks_.pop_front();
            self->busy = true;
            progress();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            self->busy = false;
        }
    }

    static thread_local std::atomic<Clock::rep>* current_;

    const char* name_;
    int nice_;
    std::size_t most_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Task> tasks_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::size_t idle_ = 0;
    std::size_t starting_ = 0;
};

thread_local std::atomic<DetailsQueue::Clock::rep>* DetailsQueue::current_ = nullptr;

// Utility priority: below the work of the caller. One thread reads while the kernel answers; more only
// add contention in the kernel's process tables, which costs CPU time for the same reads. A thread that
// stalls on a process makes room for another, so the other chunks go on.
DetailsQueue& detailsQueue() {
    static auto* queue = new DetailsQueue("process-details", 5, 1);
    return *queue;
}

// The control groups of a table's processes from one walk of the group tree, made by the first chunk
// that needs one. A chunk that finds the walk under way on another thread reads its processes' own
// files rather than wait for it.
struct GroupWalk {
    using Groups = std::unordered_map<std::int32_t, std::string>;
    std::mutex lock;
    bool done = false;
    std::size_t mostGroups = 0;  // 0: not worth a walk
    std::shared_ptr<const Groups> groups;

    std::shared_ptr<const Groups> get(platform::ProcessInfo& source) {
        if (mostGroups == 0) return nullptr;
        std::unique_lock hold(lock, std::try_to_lock);
        if (!hold.owns_lock()) return nullptr;
        if (!done) {
            done = true;
            if (auto walked = source.controlGroups(mostGroups))
                groups = std::make_shared<const Groups>(std::move(*walked));
        }
        return groups;
    }
};

// Shared by one table read and its detail tasks; lives as long as the last task holding it.
struct Box {
    std::mutex lock;
    std::unordered_map<std::int32_t, Details> details;
    std::unordered_set<std::string> done;
};

// Counts the chunks still running; the table read waits on it until its deadline.
struct Group {
    std::mutex lock;
    std::condition_variable finished;
    std::size_t pending = 0;
};

struct InFlight {
    std::string name;
    Date since;
};

struct CachedCommand {
    std::string path;
    std::string arguments;
    std::optional<std::int32_t> responsible;
    std::string name;  // the kernel's name when this was read
    // The exec stamp when this was read: an exec keeps the pid and the start time. 0: none to be had,
    // so the command line is checked at every read.
    std::uint64_t execStamp = 0;
};

struct State {
    std::mutex inFlightMutex;
    std::unordered_map<std::string, InFlight> inFlight;
    std::map<std::string, std::string> hung;
    std::vector<platform::ProcessBasics> zombies;

    std::atomic<bool> retryHung{false};
    std::atomic<double> lastHungWrite{std::numeric_limits<double>::lowest()};

    std::mutex commandMutex;
    std::unordered_map<std::string, CachedCommand> commandCache;

    std::mutex bundleMutex;
    std::unordered_map<std::string, std::optional<std::string>> bundleCache;
};

State& state() {
    static auto* s = new State;
    return *s;
}

struct Work {
    std::int32_t pid;
    std::uint32_t uid;
    std::uint64_t startTime;
    std::string name;
    std::string key;
    std::uint64_t execStamp;
};

// What the short reading saw besides the reading: the zombie report is made from it, so a sample walks
// the process list once.
struct Seen {
    bool zombie = false;
    std::string comm;
    std::uint64_t execStamp = 0;
};

std::optional<ProcessReading> shortReading(platform::ProcessInfo& source, std::int32_t pid, Seen* seen = nullptr) {
    auto b = source.basics(pid);
    if (!b) return std::nullopt;
    if (seen) {
        seen->zombie = b->state == platform::ProcessState::zombie;
        seen->comm = std::move(b->comm);
        seen->execStamp = b->execStamp;
    }
    ProcessReading r;
    r.pid = pid;
    r.ppid = b->ppid;
    r.uid = b->uid;
    r.name = TextRepair::utf8(b->name);
    r.startTime = b->startTime;
    r.responsiblePid = pid;
    return r;
}

// Short readings of every pid, on the caller's thread: the caller waits for them anyway, and helper
// threads would only contend with it in the kernel's process tables.
// `zombies` gets the zombies among them and their parents, as ZombieReport::of takes them; `stamps` the
// known exec stamps.
Readings quickPass(const std::shared_ptr<platform::ProcessInfo>& source, const std::vector<std::int32_t>& pids,
                   std::vector<platform::ProcessBasics>& zombies,
                   std::unordered_map<std::int32_t, std::uint64_t>& stamps) {
    std::vector<std::optional<ProcessReading>> found(pids.size());
    std::vector<Seen> seen(pids.size());
    for (std::size_t i = 0; i < pids.size(); ++i) found[i] = shortReading(*source, pids[i], &seen[i]);
    Readings readings;
    std::set<std::int32_t> zombieParents;
    zombies.clear();
    for (std::size_t i = 0; i < found.size(); ++i) {
        auto& r = found[i];
        if (!r) continue;
        if (seen[i].execStamp) stamps.emplace(r->pid, seen[i].execStamp);
        if (seen[i].zombie) {
            platform::ProcessBasics z;
            z.pid = r->pid;
            z.ppid = r->ppid;
            z.state = platform::ProcessState::zombie;
            z.comm = std::move(seen[i].comm);
            zombies.push_back(std::move(z));
            zombieParents.insert(r->ppid);
        }
        readings.emplace_hint(readings.end(), r->pid, std::move(*r));
    }
    for (std::size_t i = 0; i < found.size() && !zombieParents.empty(); ++i) {
        const auto pid = pids[i];
        if (!zombieParents.count(pid) || !readings.count(pid) || seen[i].zombie) continue;
        platform::ProcessBasics parent;
        parent.pid = pid;
        parent.ppid = readings.at(pid).ppid;
        parent.state = platform::ProcessState::unknown;
        parent.comm = std::move(seen[i].comm);
        zombies.push_back(std::move(parent));
    }
    return readings;
}

std::vector<std::int32_t> listPids(platform::ProcessInfo& source) {
    std::vector<std::int32_t> pids = source.listPids();
    std::erase_if(pids, [](std::int32_t p) { return p <= 0; });
    return pids;
}

std::pair<std::string, std::string> readCommandLine(platform::ProcessInfo& source, std::int32_t pid) {
    auto c = source.command(pid);
    if (!c) return {};
    return {TextRepair::utf8(c->path), joinArguments(c->arguments)};
}

// `key` is the process key, or null to neither consult nor fill the command cache; `me` is the user
// id of this process.
Details readDetails(platform::ProcessInfo& source, std::int32_t pid, std::uint32_t uid, const std::string* key,
                    const std::string& name, std::uint32_t me, std::uint64_t execStamp = 0,
                    GroupWalk* walk = nullptr) {
    Details d;

    bool cached = false;
    if (key) {
        auto& s = state();
        std::lock_guard lock(s.commandMutex);
        auto it = s.commandCache.find(*key);
        // An entry made under another name or program was read before the process replaced its program.
        if (it != s.commandCache.end() && (name.empty() || it->second.name == name) &&
            it->second.execStamp == execStamp) {
            d.path = it->second.path;
            d.arguments = it->second.arguments;
            d.responsiblePid = it->second.responsible;
            cached = true;
        }
    }
    // Without an exec stamp (the kernel hides it from a reader that may not trace the process) an exec
    // that keeps the name shows only in the command line: it is read each time, and the entry stands
    // while it matches.
    std::optional<std::pair<std::string, std::string>> command;
    if (cached && execStamp == 0 && uid == me) {
        command = readCommandLine(source, pid);
        if (command->first != d.path || command->second != d.arguments) cached = false;
    }
    if (!cached) {
        // Arguments of other users' processes are never read.
        if (command)
            std::tie(d.path, d.arguments) = std::move(*command);
        else if (uid == me)
            std::tie(d.path, d.arguments) = readCommandLine(source, pid);
        d.responsiblePid = source.responsiblePid(pid);
        if (key) {
            auto& s = state();
            std::lock_guard lock(s.commandMutex);
            s.commandCache[*key] = CachedCommand{d.path, d.arguments, d.responsiblePid, name, execStamp};
        }
    }

    if (auto u = source.usage(pid)) {
        d.cpuNanos = u->cpuNanos;
        d.footprint = u->footprintBytes;
        d.resident = u->residentBytes;
        d.diskRead = u->diskReadBytes;
        d.diskWrite = u->diskWriteBytes;
        d.readyThreads = u->runningThreads;
    }
    // Like the command line, only of the running user's processes: no one else's are applications here.
    if (uid == me) {
        const auto groups = walk ? walk->get(source) : nullptr;
        const auto found = groups ? groups->find(pid) : GroupWalk::Groups::const_iterator{};
        if (groups && found != groups->end())
            d.controlGroup = TextRepair::utf8(found->second);
        else if (auto group = source.controlGroup(pid))
            d.controlGroup = TextRepair::utf8(*group);
    }
    return d;
}

void runChunk(const std::shared_ptr<platform::ProcessInfo>& source, const std::vector<Work>& chunk,
              const std::shared_ptr<Box>& box, GroupWalk& walk) {
    auto& s = state();
    const std::uint32_t me = ::getuid();
    for (const auto& w : chunk) {
        DetailsQueue::progress();
        InFlight entry{w.name, ReadingSources::now()};  // the clock has a lock of its own: not under ours
        {
            std::lock_guard lock(s.inFlightMutex);
            s.inFlight[w.key] = std::move(entry);
        }
        Details d = readDetails(*source, w.pid, w.uid, &w.key, w.name, me, w.execStamp, &walk);
        {
            std::lock_guard lock(s.inFlightMutex);
            s.inFlight.erase(w.key);
        }
        std::lock_guard lock(box->lock);
        box->details[w.pid] = std::move(d);
        box->done.insert(w.key);
    }
}

std::set<std::string> keysOf(const HungMarks& marks) {
    std::set<std::string> keys;
    for (const auto& [k, m] : marks) keys.insert(k);
    return keys;
}

}  // namespace

std::string joinArguments(const std::vector<std::string>& arguments) {
    std::string joined;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i) joined.push_back(' ');
        joined += arguments[i];
    }
    return TextRepair::cutCharacters(TextRepair::utf8(joined), kArgumentsLimit);
}

std::vector<std::int32_t> allPids() { return listPids(*ReadingSources::processInfo()); }

std::optional<ProcessReading> readPid(std::int32_t pid) { return shortReading(*ReadingSources::processInfo(), pid); }

Details details(std::int32_t pid, std::uint32_t uid, std::uint64_t startTime, bool skipCache, const std::string& name) {
    const std::string key = processKey(pid, startTime);
    return readDetails(*ReadingSources::processInfo(), pid, uid, skipCache ? nullptr : &key, name, ::getuid());
}

std::pair<std::string, std::string> commandLine(std::int32_t pid) {
    return readCommandLine(*ReadingSources::processInfo(), pid);
}

std::optional<ProcessReading> readWithDetails(std::int32_t pid) {
    auto source = ReadingSources::processInfo();
    auto r = shortReading(*source, pid);
    if (!r) return std::nullopt;
    r->apply(readDetails(*source, pid, r->uid, nullptr, {}, ::getuid()));
    return r;
}

std::optional<std::uint64_t> privateBytes(std::int32_t pid) { return ReadingSources::processInfo()->privateBytes(pid); }

std::optional<std::string> appBundlePath(const std::string& path) {
    auto& s = state();
    std::lock_guard lock(s.bundleMutex);
    if (auto it = s.bundleCache.find(path); it != s.bundleCache.end()) return it->second;
    if (s.bundleCache.size() > kBundleCacheLimit) s.bundleCache.clear();
    std::optional<std::string> answer;
    auto pos = path.find(".app/");
    if (pos != std::string::npos) {
        answer = path.substr(0, pos + 4);
    } else if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".app") == 0) {
        answer = path;
    }
    s.bundleCache.emplace(path, answer);
    return answer;
}

Readings read(double seconds) {
    auto source = ReadingSources::processInfo();
    auto& s = state();
    // The applications of this table are looked up afresh, once each.
    DesktopApps::refresh();

    // Quick pass: the short reading of every process.
    std::vector<platform::ProcessBasics> zombies;
    std::unordered_map<std::int32_t, std::uint64_t> stamps;
    Readings readings = quickPass(source, listPids(*source), zombies, stamps);
    std::vector<std::string> keys;  // in the order of the readings
    keys.reserve(readings.size());
    for (const auto& [pid, r] : readings) keys.push_back(r.key());
    const std::unordered_set<std::string_view> live(keys.begin(), keys.end());

    const Date now = ReadingSources::now();
    const std::string hungFile = MiratStore::path("hung-v2.json");
    HungMarks loaded = MiratStore::readJSON<HungMarks>(hungFile).value_or(HungMarks{});
    HungMarks kept;
    for (auto& [key, mark] : loaded)
        if (live.count(key) && now - mark.since < kMarkLifetime) kept.emplace(key, mark);

    std::unordered_set<std::string> skip;
    {
        std::lock_guard lock(s.inFlightMutex);
        for (const auto& [key, f] : s.inFlight) skip.insert(key);
    }
    const bool retry = s.retryHung.load();
    for (const auto& [key, mark] : kept)
        if (!retry || now - mark.since < kRetryAfter) skip.insert(key);

    auto box = std::make_shared<Box>();
    {
        std::lock_guard lock(s.commandMutex);
        std::erase_if(s.commandCache, [&](const auto& entry) { return !live.count(entry.first); });
    }

    std::vector<Work> work;
    work.reserve(readings.size());
    {
        std::size_t i = 0;
        for (const auto& [pid, r] : readings) {
            const std::string& key = keys[i++];
            if (skip.count(key)) continue;
            const auto stamp = stamps.find(pid);
            work.push_back(Work{pid, r.uid, r.startTime, r.name, key, stamp == stamps.end() ? 0 : stamp->second});
        }
    }
    {
        std::lock_guard lock(box->lock);
        box->details.reserve(work.size());
        box->done.reserve(work.size());
    }

    // A walk of the group tree pays when it visits fewer groups than half the processes whose group is
    // read, as a group costs about two of a process's own reads.
    auto walk = std::make_shared<GroupWalk>();
    {
        const std::uint32_t me = ::getuid();
        std::size_t own = 0;
        for (const auto& w : work) own += w.uid == me;
        if (own >= kChunk) walk->mostGroups = own / 2;
    }
    auto group = std::make_shared<Group>();
    std::vector<DetailsQueue::Task> tasks;
    for (std::size_t first = 0; first < work.size(); first += kChunk) {
        auto chunk = std::make_shared<std::vector<Work>>(
            std::make_move_iterator(work.begin() + static_cast<std::ptrdiff_t>(first)),
            std::make_move_iterator(work.begin() + static_cast<std::ptrdiff_t>(std::min(first + kChunk, work.size()))));
        tasks.emplace_back([source, chunk, box, group, walk] {
            runChunk(source, *chunk, box, *walk);
            std::lock_guard lock(group->lock);
            if (--group->pending == 0) group->finished.notify_all();
        });
    }
    group->pending = tasks.size();  // no task runs before the batch is handed over
    detailsQueue().submit(std::move(tasks));
    {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(std::max(0.0, seconds)));
        // While it waits, the read looks every few milliseconds for chunks stuck behind a kernel that
        // does not answer, so the rest are not held up behind them.
        constexpr auto kLook = std::chrono::milliseconds(20);
        std::unique_lock lock(group->lock);
        while (group->pending > 0) {
            const auto now = Clock::now();
            if (now >= deadline) break;
            if (group->finished.wait_until(lock, std::min(deadline, now + kLook), [&] { return group->pending == 0; }))
                break;
            lock.unlock();
            detailsQueue().nudge();
            lock.lock();
        }
    }

    // Late tasks may still store into the box; what they store is never read, so take its contents.
    std::unordered_map<std::int32_t, Details> details;
    std::unordered_set<std::string> done;
    {
        std::lock_guard lock(box->lock);
        details = std::move(box->details);
        done = std::move(box->done);
        box->details.clear();
        box->done.clear();
    }

    std::map<std::string, InFlight> stuck;
    {
        std::lock_guard lock(s.inFlightMutex);
        for (const auto& [key, f] : s.inFlight)
            if (now - f.since >= kStuckAfter) stuck.emplace(key, f);
    }

    HungMarks marks;
    for (const auto& [key, mark] : kept)
        if (!done.count(key)) marks.emplace(key, mark);
    for (const auto& [key, f] : stuck) marks[key] = MiratStore::HungMark{f.name, f.since};

    const bool changed = keysOf(marks) != keysOf(kept);
    if (changed || (!stuck.empty() && now.secondsSince1970 - s.lastHungWrite.load() > kRewriteEvery)) {
        MiratStore::writeJSON(marks, hungFile);
        s.lastHungWrite.store(now.secondsSince1970);
    }

    std::map<std::string, std::string> names;
    for (const auto& [key, mark] : marks) names.emplace(key, mark.name);
    {
        std::lock_guard lock(s.inFlightMutex);
        s.hung = std::move(names);
        s.zombies = std::move(zombies);
    }

    for (auto& [pid, d] : details)
        if (auto it = readings.find(pid); it != readings.end()) it->second.apply(std::move(d));
    return readings;
}

std::map<std::string, std::string> hung() {
    auto& s = state();
    std::lock_guard lock(s.inFlightMutex);
    return s.hung;
}

std::vector<platform::ProcessBasics> zombies() {
    auto& s = state();
    std::lock_guard lock(s.inFlightMutex);
    return s.zombies;
}

void setHung(std::map<std::string, std::string> marks) {
    auto& s = state();
    std::lock_guard lock(s.inFlightMutex);
    s.hung = std::move(marks);
}

bool retryHung() { return state().retryHung.load(); }
void setRetryHung(bool retry) { state().retryHung.store(retry); }

void resetForTesting() {
    auto& s = state();
    {
        std::lock_guard lock(s.inFlightMutex);
        s.inFlight.clear();
        s.hung.clear();
        s.zombies.clear();
    }
    {
        std::lock_guard lock(s.commandMutex);
        s.commandCache.clear();
    }
    {
        std::lock_guard lock(s.bundleMutex);
        s.bundleCache.clear();
    }
    s.retryHung.store(false);
    s.lastHungWrite.store(std::numeric_limits<double>::lowest());
}

std::size_t commandCacheSizeForTesting() {
    auto& s = state();
    std::lock_guard lock(s.commandMutex);
    return s.commandCache.size();
}

}  // namespace mirat::ProcessTable
