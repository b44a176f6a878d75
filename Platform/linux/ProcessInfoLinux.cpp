#include "linux/ProcessInfoLinux.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "linux/ControlGroupTree.hpp"
#include "linux/HeldFolders.hpp"
#include "linux/ProcessProcfs.hpp"
#include "Support/Files.hpp"

namespace platform {

namespace {

// The fields of /proc/<pid>/stat up to startstack (28); those up to starttime (22) are required. The
// command name may itself hold spaces and ")".
struct StatLine {
    static constexpr int kRequired = 22;
    static constexpr int kLastField = 28;
    std::string_view comm;
    char state = '?';
    std::string_view fields[kLastField - 2];  // fields[0] is field 3, the state
    int count = 0;

    std::string_view field(int number) const { return number - 3 < count ? fields[number - 3] : std::string_view{}; }
};

bool parseStat(std::string_view text, StatLine& s) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    const void* open = std::memchr(begin, '(', text.size());
    const void* close = ::memrchr(begin, ')', text.size());
    if (!open || !close || close < open) return false;
    const char* o = static_cast<const char*>(open);
    const char* c = static_cast<const char*>(close);
    s.comm = std::string_view(o + 1, static_cast<std::size_t>(c - o - 1));
    // Fields after the name hold no byte at or below a space; blanks, tabs and the line feed all are.
    const auto blank = [](char ch) { return static_cast<unsigned char>(ch) <= ' '; };
    const char* p = c + 1;
    int count = 0;
    while (count < StatLine::kLastField - 2) {
        while (p < end && blank(*p)) ++p;
        const char* start = p;
        while (p < end && !blank(*p)) ++p;
        if (p == start) break;
        s.fields[count++] = std::string_view(start, static_cast<std::size_t>(p - start));
    }
    s.count = count;
    if (count < StatLine::kRequired - 2) return false;
    s.state = s.fields[0][0];
    return true;
}

// The state of a task from its stat line.
char statState(std::string_view text) {
    auto close = text.rfind(')');
    if (close == std::string_view::npos) return '?';
    for (std::size_t i = close + 1; i < text.size(); ++i)
        if (text[i] != ' ') return text[i];
    return '?';
}

// Changes with every exec, from the code and stack addresses (fields 26-28), which every exec lays out
// anew and randomly. A reader that may not trace the process sees 1 1 0 (0 0 0 on older kernels): no
// stamp. A kernel thread (PF_KTHREAD) shows 0 0 0 too, but runs no program and never execs.
std::uint64_t execStampOf(const StatLine& st) {
    const auto code = procfs::parseUnsigned(st.field(26)).value_or(0);
    const auto codeEnd = procfs::parseUnsigned(st.field(27)).value_or(0);
    const auto stack = procfs::parseUnsigned(st.field(28)).value_or(0);
    constexpr std::uint64_t kKernelThread = 0x00200000;
    if (code > 1 || codeEnd > 1 || stack)
        return (code * 0x9E3779B97F4A7C15ull) ^ (codeEnd * 0xC2B2AE3D27D4EB4Full) ^ stack;
    if (procfs::parseUnsigned(st.field(9)).value_or(0) & kKernelThread) return kKernelThread;
    return 0;
}

// The argument vector of a cmdline text.
std::vector<std::string> argumentsOf(std::string_view cmd) {
    std::vector<std::string> arguments;
    std::size_t pos = 0;
    while (pos < cmd.size()) {
        std::size_t end = cmd.find('\0', pos);
        if (end == std::string_view::npos) end = cmd.size();
        arguments.emplace_back(cmd.substr(pos, end - pos));
        pos = end + 1;
    }
    // Programs that rewrite their title pad the area with zero bytes.
    while (!arguments.empty() && arguments.back().empty()) arguments.pop_back();
    return arguments;
}

std::string_view baseName(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The values of "Key:   value" lines, found in one pass over the text.
template <std::size_t N>
void fields(std::string_view text, const std::string_view (&keys)[N], std::optional<std::uint64_t> (&values)[N]) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = line.substr(0, colon);
        for (std::size_t k = 0; k < N; ++k) {
            if (key != keys[k]) continue;
            std::string_view rest = line.substr(colon + 1);
            std::size_t s = rest.find_first_not_of(" \t");
            if (s != std::string_view::npos) values[k] = procfs::parseUnsigned(rest.substr(s));
            break;
        }
    }
}

std::atomic<std::uint64_t> nextReaderId{1};

}  // namespace

// Striped by pid, so the quick pass and the detail reads of many threads rarely meet on one lock.
struct LinuxProcessInfo::RecentStats {
    static constexpr std::size_t kStripes = 64;
    static constexpr std::size_t kPruneAbove = 256;  // entries per stripe before old ones are first dropped
    static constexpr std::int64_t kFreshFor = 1'000'000'000;

    struct Stripe {
        std::mutex lock;
        std::unordered_map<std::int32_t, RecentStat> entries;
        std::size_t pruneAt = kPruneAbove;  // doubles with what stays, so pruning costs little per entry
        std::unordered_map<std::int32_t, std::shared_ptr<HeldFolder>> folders;
    };
    Stripe stripes[kStripes];
    std::atomic<int> held{0};  // folders held in all stripes

    ~RecentStats() {
        for (auto& stripe : stripes)
            for (const auto& [pid, folder] : stripe.folders) returnToBudget(*folder);
    }

    static std::int64_t now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    Stripe& of(std::int32_t pid) { return stripes[static_cast<std::uint32_t>(pid) % kStripes]; }
};

std::shared_ptr<LinuxProcessInfo::HeldFolder> LinuxProcessInfo::heldFolder(std::int32_t pid) {
    if (recent_->held.load(std::memory_order_relaxed) == 0) return nullptr;
    auto& stripe = recent_->of(pid);
    std::lock_guard lock(stripe.lock);
    auto it = stripe.folders.find(pid);
    return it == stripe.folders.end() ? nullptr : it->second;
}

void LinuxProcessInfo::holdFolder(std::int32_t pid, std::shared_ptr<HeldFolder> folder) {
    auto& stripe = recent_->of(pid);
    std::lock_guard lock(stripe.lock);
    auto& r = *recent_;
    auto it = stripe.folders.find(pid);
    if (it != stripe.folders.end()) {
        letGo(*it->second);
        stripe.folders.erase(it);
    }
    if (!takeFromBudget(*folder)) return;
    r.held.fetch_add(1, std::memory_order_relaxed);
    stripe.folders.emplace(pid, std::move(folder));
}

void LinuxProcessInfo::letGo(const HeldFolder& folder) {
    recent_->held.fetch_sub(1, std::memory_order_relaxed);
    returnToBudget(folder);
}

void LinuxProcessInfo::forgetFolder(std::int32_t pid, const HeldFolder* folder) {
    auto& stripe = recent_->of(pid);
    std::lock_guard lock(stripe.lock);
    auto it = stripe.folders.find(pid);
    if (it == stripe.folders.end() || it->second.get() != folder) return;
    letGo(*it->second);
    stripe.folders.erase(it);
}

void LinuxProcessInfo::holdOnly(std::vector<std::int32_t> pids) {
    if (recent_->held.load(std::memory_order_relaxed) == 0) return;
    if (!std::is_sorted(pids.begin(), pids.end())) std::sort(pids.begin(), pids.end());
    for (auto& stripe : recent_->stripes) {
        std::lock_guard lock(stripe.lock);
        for (auto it = stripe.folders.begin(); it != stripe.folders.end();) {
            if (std::binary_search(pids.begin(), pids.end(), it->first)) {
                ++it;
                continue;
            }
            letGo(*it->second);
            it = stripe.folders.erase(it);
        }
    }
}

void LinuxProcessInfo::remember(std::int32_t pid, const RecentStat& stat) {
    auto& stripe = recent_->of(pid);
    std::lock_guard lock(stripe.lock);
    if (stripe.entries.size() >= stripe.pruneAt) {
        // Short readings that no detail read followed (hung or skipped processes, lone readPid calls).
        std::erase_if(stripe.entries,
                      [&](const auto& e) { return stat.when - e.second.when >= RecentStats::kFreshFor; });
        stripe.pruneAt = std::max(RecentStats::kPruneAbove, 2 * stripe.entries.size());
    }
    stripe.entries.insert_or_assign(pid, stat);
}

std::optional<LinuxProcessInfo::RecentStat> LinuxProcessInfo::recall(std::int32_t pid, std::uint64_t folder) {
    auto& stripe = recent_->of(pid);
    std::lock_guard lock(stripe.lock);
    auto it = stripe.entries.find(pid);
    if (it == stripe.entries.end()) return std::nullopt;
    RecentStat stat = it->second;
    stripe.entries.erase(it);  // once: a later detail read reads afresh
    if (stat.folder != folder || RecentStats::now() - stat.when >= RecentStats::kFreshFor) return std::nullopt;
    return stat;
}

LinuxProcessInfo::LinuxProcessInfo(std::string procRoot)
    : root_(std::move(procRoot)), id_(nextReaderId++), recent_(std::make_unique<RecentStats>()) {
    ticksPerSecond_ = ::sysconf(_SC_CLK_TCK);
    if (ticksPerSecond_ <= 0) ticksPerSecond_ = 100;
    const long page = ::sysconf(_SC_PAGESIZE);
    pageSize_ = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
    struct statfs fs {};
    procfs_ = ::statfs(root_.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
    rootFd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

LinuxProcessInfo::~LinuxProcessInfo() {
    if (rootFd_ >= 0) ::close(rootFd_);
}

std::uint64_t LinuxProcessInfo::bootTime() {
    std::call_once(bootOnce_, [this] {
        auto text = procfs::read(root_ + "/stat");
        if (!text) return;
        auto pos = text->find("\nbtime ");
        if (pos == std::string::npos) return;
        bootTime_ = procfs::parseUnsigned(std::string_view(*text).substr(pos + 7)).value_or(0);
    });
    return bootTime_;
}

const std::string& LinuxProcessInfo::bootId() {
    std::call_once(bootIdOnce_, [this] {
        auto text = procfs::read(root_ + "/sys/kernel/random/boot_id");
        if (!text) return;
        auto end = text->find_first_of("\n \t");
        bootId_ = text->substr(0, end);
    });
    return bootId_;
}

std::vector<std::int32_t> LinuxProcessInfo::listPids() {
    std::vector<std::int32_t> pids;
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return pids;
    pids.reserve(1024);
    procfs::numericEntries(fd, pids);
    ::close(fd);
    holdOnly(pids);
    return pids;
}

std::optional<ProcessBasics> LinuxProcessInfo::basics(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::uint64_t boot = bootTime();
    const std::string& bootIdentity = bootId();
    if (rootFd_ < 0) return std::nullopt;
    // The held folder of the process, or one looked up now; its files are opened relative to it, and
    // its owner and inode come from it.
    std::shared_ptr<HeldFolder> folder = heldFolder(pid);
    bool kept = folder != nullptr;
    if (!folder && !(folder = openFolder(pid))) return std::nullopt;
    const auto at = [&](const char* name) { return procfs::readAt(folder->fd, name, procfs::threadBuffer()); };

    // The owner first: a process that ends after it was asked for no longer yields its stat.
    std::uint32_t owner = 0;
    std::optional<std::string_view> statText;
    for (;;) {
        if (procfs_) {
            struct stat st {};
            if (::fstat(folder->fd, &st) != 0) return std::nullopt;
            owner = st.st_uid;
            folder->inode.store(st.st_ino, std::memory_order_relaxed);
        }
        statText = folder->read(HeldFolder::stat, "stat", procfs::threadBuffer());
        if (statText || !kept || (errno != ENOENT && errno != ESRCH)) break;
        // The held folder's process has gone; the pid may belong to another by now.
        forgetFolder(pid, folder.get());
        kept = false;
        if (!(folder = openFolder(pid))) return std::nullopt;
    }
    if (!statText) return std::nullopt;
    const std::uint64_t folderInode = folder->inode.load(std::memory_order_relaxed);
    StatLine st;
    if (!parseStat(*statText, st)) return std::nullopt;
    auto ppid = procfs::parseUnsigned(st.field(4));
    auto start = procfs::parseUnsigned(st.field(22));
    if (!ppid || !start) return std::nullopt;

    RecentStat recent;
    if (procfs_) {
        recent.folder = folderInode;
        auto utime = procfs::parseUnsigned(st.field(14));
        auto stime = procfs::parseUnsigned(st.field(15));
        if (utime && stime) recent.cpuTicks = *utime + *stime;
        auto cutime = procfs::parseUnsigned(st.field(16));
        auto cstime = procfs::parseUnsigned(st.field(17));
        if (cutime && cstime) recent.childTicks = *cutime + *cstime;
        recent.threads = procfs::parseUnsigned(st.field(20)).value_or(1);
        recent.state = st.state;
        recent.when = RecentStats::now();
    }

    ProcessBasics b;
    b.pid = pid;
    b.ppid = static_cast<std::int32_t>(*ppid);
    b.name.assign(st.comm);  // copied before the buffer is used again
    b.comm = b.name;
    const std::uint64_t threads = procfs::parseUnsigned(st.field(20)).value_or(1);
    b.state = stateFromStat(st.state, threads);
    b.startTime = boot + *start / static_cast<std::uint64_t>(ticksPerSecond_);
    b.execStamp = execStampOf(st);
    const bool leaderEnded = procfs::leaderEndedAlone(st.state, threads);
    const auto hz = static_cast<unsigned __int128>(ticksPerSecond_);
    b.startMicros = static_cast<std::uint64_t>(static_cast<unsigned __int128>(boot) * 1000000u +
                                               static_cast<unsigned __int128>(*start) * 1000000u / hz);
    if (!bootIdentity.empty()) {
        char ticks[24] = {':'};
        const int n = static_cast<int>(std::to_chars(ticks + 1, ticks + sizeof ticks, *start).ptr - ticks);
        b.startIdentity.reserve(bootIdentity.size() + static_cast<std::size_t>(n));
        b.startIdentity.append(bootIdentity).append(ticks, static_cast<std::size_t>(n));
    }

    if (procfs_) {
        b.uid = owner;
    } else {
        // A copy of /proc: its owners mean nothing, the effective id of status does.
        auto status = at("status");
        if (!status) return std::nullopt;
        auto uidPos = status->find("\nUid:");
        if (uidPos == std::string_view::npos) return std::nullopt;
        auto uidLine = status->substr(uidPos + 5);
        uidLine = uidLine.substr(0, uidLine.find('\n'));
        auto ids = procfs::words(uidLine);
        if (ids.size() < 2) return std::nullopt;
        auto euid = procfs::parseUnsigned(ids[1]);
        if (!euid) return std::nullopt;
        b.uid = static_cast<std::uint32_t>(*euid);
    }

    // A leader that ended took the addresses and the command line with it; another thread has them.
    // (The stat line above is spent: the thread's files go through the same buffer.)
    support::files::Descriptor thread;
    if (leaderEnded) thread.reset(procfs::openRunningThread(folder->fd, pid));
    if (thread) {
        StatLine ts;
        if (auto text = procfs::readAt(thread.get(), "stat", procfs::threadBuffer()); text && parseStat(*text, ts))
            b.execStamp = execStampOf(ts);
    }

    // The kernel keeps 15 bytes of the name; argument 0 usually holds all of it.
    if (b.name.size() == 15) {
        if (auto cmd = thread ? procfs::readAt(thread.get(), "cmdline", procfs::threadBuffer()) : at("cmdline")) {
            std::string_view argv0 = cmd->substr(0, cmd->find('\0'));
            std::string_view full = baseName(argv0);
            if (full.size() > 15 && full.compare(0, 15, b.name) == 0) b.name.assign(full);
        }
    }
    if (procfs_) {
        if (!kept) holdFolder(pid, std::move(folder));
        remember(pid, recent);
    }
    return b;
}

std::optional<ProcessCommand> LinuxProcessInfo::command(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    Folder folder(*this, pid);
    ProcessCommand c;
    // Path and arguments are read each on its own: exe is refused where cmdline is not (pid 1 of a
    // container, whose exe lies outside it).
    c.path = folder.attempt([](int fd) { return procfs::executableAt(fd); }).value_or("");
    if (auto cmd = folder.read("cmdline")) c.arguments = argumentsOf(*cmd);
    if (c.path.empty() && c.arguments.empty() && folder.fd() >= 0) {
        // Neither: a kernel thread, a process that has ended, or one whose leader has ended while its
        // other threads run on, which still have both.
        const support::files::Descriptor thread(procfs::openRunningThreadIfLeaderEnded(folder.fd(), pid));
        if (thread) {
            c.path = procfs::executableAt(thread.get()).value_or("");
            if (auto cmd = procfs::readAt(thread.get(), "cmdline", procfs::threadBuffer())) c.arguments = argumentsOf(*cmd);
        }
    }
    if (c.path.empty() && c.arguments.empty()) return std::nullopt;
    return c;
}

std::optional<std::int32_t> LinuxProcessInfo::responsiblePid(std::int32_t pid) { return pid; }

std::optional<ProcessUsage> LinuxProcessInfo::usage(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    Folder folder(*this, pid);
    std::optional<RecentStat> recent;
    if (procfs_ && folder.fd() >= 0)
        if (const auto inode = folder.inode()) recent = recall(pid, inode);
    if (!recent) {
        auto statText = folder.read(HeldFolder::stat, "stat");
        if (!statText) return std::nullopt;
        StatLine st;
        if (!parseStat(*statText, st)) return std::nullopt;
        recent.emplace();
        auto utime = procfs::parseUnsigned(st.field(14));
        auto stime = procfs::parseUnsigned(st.field(15));
        if (utime && stime) recent->cpuTicks = *utime + *stime;
        auto cutime = procfs::parseUnsigned(st.field(16));
        auto cstime = procfs::parseUnsigned(st.field(17));
        if (cutime && cstime) recent->childTicks = *cutime + *cstime;
        recent->threads = procfs::parseUnsigned(st.field(20)).value_or(1);
        recent->state = st.state;
    }

    ProcessUsage u;
    if (recent->cpuTicks) {
        const auto hz = static_cast<unsigned __int128>(ticksPerSecond_);
        u.cpuNanos = static_cast<std::uint64_t>(static_cast<unsigned __int128>(*recent->cpuTicks) * 1000000000u / hz);
    }
    if (recent->childTicks) {
        const auto hz = static_cast<unsigned __int128>(ticksPerSecond_);
        u.childrenCpuNanos =
            static_cast<std::uint64_t>(static_cast<unsigned __int128>(*recent->childTicks) * 1000000000u / hz);
    }
    const std::uint64_t threads = recent->threads;
    const char state = recent->state;
    // The memory of a process whose leader has ended shows only in its other threads.
    support::files::Descriptor thread;
    if (procfs::leaderEndedAlone(state, threads) && folder.fd() >= 0)
        thread.reset(procfs::openRunningThread(folder.fd(), pid));

    // statm costs the kernel half of what status does and holds all but the swapped pages, which are
    // none while the machine has no swap slot in use.
    bool memory = false;
    if (procfs_ && noSwapInUse()) {
        if (auto statm = thread ? procfs::readAt(thread.get(), "statm", procfs::threadBuffer())
                                : folder.read(HeldFolder::statm, "statm")) {
            // size resident shared ...: the second and third numbers.
            std::optional<std::uint64_t> numbers[3];
            std::size_t at = 0;
            for (auto& n : numbers) {
                while (at < statm->size() && (*statm)[at] == ' ') ++at;
                n = procfs::parseUnsigned(statm->substr(at));
                if (!n) break;
                while (at < statm->size() && (*statm)[at] >= '0' && (*statm)[at] <= '9') ++at;
            }
            const auto& resident = numbers[1];
            const auto& shared = numbers[2];
            if (resident && shared) {
                u.residentBytes = *resident * pageSize_;
                u.footprintBytes = (*resident > *shared ? *resident - *shared : 0) * pageSize_;
                memory = true;
            }
        }
    }
    if (!memory) {
        if (auto status = thread ? procfs::readAt(thread.get(), "status", procfs::threadBuffer()) : folder.read("status")) {
            static constexpr std::string_view keys[] = {"VmRSS", "RssAnon", "VmSwap"};
            std::optional<std::uint64_t> values[3];
            fields(*status, keys, values);
            if (values[0]) u.residentBytes = *values[0] * 1024;
            if (values[1]) u.footprintBytes = (*values[1] + values[2].value_or(0)) * 1024;
        }
    }
    if (auto io = folder.read(HeldFolder::io, "io")) {
        static constexpr std::string_view keys[] = {"read_bytes", "write_bytes"};
        std::optional<std::uint64_t> values[2];
        fields(*io, keys, values);
        if (values[0] && values[1]) {
            u.diskReadBytes = *values[0];
            u.diskWriteBytes = *values[1];
        }
    }

    if (threads <= 1) {
        u.runningThreads = state == 'R' ? 1 : 0;
    } else if (folder.fd() >= 0) {
        int tasks = ::openat(folder.fd(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (tasks >= 0) {
            thread_local std::vector<std::int32_t> tids;
            tids.clear();
            procfs::numericEntries(tasks, tids);
            std::int64_t running = 0;
            bool any = false;
            for (std::int32_t tid : tids) {
                char name[32];
                std::snprintf(name, sizeof name, "%d/stat", static_cast<int>(tid));
                auto t = procfs::readAt(tasks, name, procfs::threadBuffer());
                if (!t || t->find(')') == std::string_view::npos) continue;
                any = true;
                if (statState(*t) == 'R') ++running;
            }
            ::close(tasks);
            if (any) u.runningThreads = running;
        }
    }
    return u;
}

bool LinuxProcessInfo::noSwapInUse() {
    const std::int64_t now = RecentStats::now();
    if (now - swapCheckedAt_.load(std::memory_order_relaxed) >= RecentStats::kFreshFor) {
        struct sysinfo machine {};
        noSwap_.store(::sysinfo(&machine) == 0 && machine.freeswap == machine.totalswap, std::memory_order_relaxed);
        swapCheckedAt_.store(now, std::memory_order_relaxed);
    }
    return noSwap_.load(std::memory_order_relaxed);
}

std::optional<std::uint64_t> LinuxProcessInfo::privateBytes(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    Folder folder(*this, pid);
    auto text = folder.read("smaps_rollup");
    if (!text && folder.fd() >= 0) {
        // Refused where the leader has ended: the memory map is its other threads'.
        const support::files::Descriptor thread(procfs::openRunningThreadIfLeaderEnded(folder.fd(), pid));
        if (thread) text = procfs::readAt(thread.get(), "smaps_rollup", procfs::threadBuffer());
    }
    if (!text) return std::nullopt;
    static constexpr std::string_view keys[] = {"Private_Clean", "Private_Dirty"};
    std::optional<std::uint64_t> values[2];
    fields(*text, keys, values);
    if (!values[0] && !values[1]) return std::nullopt;
    return (values[0].value_or(0) + values[1].value_or(0)) * 1024;
}

namespace {

// Calls `each(id, controllers, path)` for every "hierarchy-id:controllers:path" line of a cgroup file
// whose path is absolute; the path itself may hold colons.
template <class Each>
void eachGroupLine(std::string_view text, Each&& each) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        const auto first = line.find(':');
        if (first == std::string_view::npos) continue;
        const auto second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view path = line.substr(second + 1);
        if (path.empty() || path.front() != '/') continue;
        each(line.substr(0, first), line.substr(first + 1, second - first - 1), path);
    }
}

bool isUnified(std::string_view id, std::string_view controllers) { return id == "0" && controllers.empty(); }

}  // namespace

std::optional<std::string> LinuxProcessInfo::controlGroupOf(std::string_view text) {
    std::optional<std::string_view> unified, named;
    eachGroupLine(text, [&](std::string_view id, std::string_view controllers, std::string_view path) {
        if (isUnified(id, controllers))
            unified = path;
        else if (cgroups::listHas(controllers, "name=systemd"))
            named = path;
    });
    // On a hybrid or v1 machine the unified line may be there with nothing below its root.
    if (unified && (*unified != "/" || !named)) return std::string(*unified);
    if (named) return std::string(*named);
    return std::nullopt;
}

std::optional<std::string> LinuxProcessInfo::controlGroup(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    Folder folder(*this, pid);
    auto text = folder.read("cgroup");
    if (!text) return std::nullopt;
    return controlGroupOf(*text);
}

std::optional<std::unordered_map<std::int32_t, std::string>> LinuxProcessInfo::controlGroups(std::size_t mostGroups) {
    if (!procfs_ || rootFd_ < 0) return std::nullopt;
    auto self = procfs::readAt(rootFd_, "self/cgroup", procfs::threadBuffer());
    if (!self) return std::nullopt;
    // Which hierarchies a process's cgroup file names: the same for every process.
    bool unified = false, named = false;
    eachGroupLine(*self, [&](std::string_view id, std::string_view controllers, std::string_view) {
        unified = unified || isUnified(id, controllers);
        named = named || cgroups::listHas(controllers, "name=systemd");
    });
    if (!unified && !named) return std::nullopt;
    auto mountinfo = procfs::readAt(rootFd_, "self/mountinfo", procfs::threadBuffer());
    if (!mountinfo) return std::nullopt;
    const cgroups::Mounts mounts = cgroups::mountsOf(*mountinfo);
    std::size_t budget = mostGroups;
    std::unordered_map<std::int32_t, std::string> groups;
    if (unified) {
        if (mounts.unified.empty() || !cgroups::walk(mounts.unified, budget, groups)) return std::nullopt;
        if (!named) return groups;
        // Those at the unified root go by the named hierarchy, if it holds them.
        std::unordered_map<std::int32_t, std::string> rooted;
        bool any = false;
        for (const auto& [pid, path] : groups)
            if (path == "/") {
                any = true;
                break;
            }
        if (!any) return groups;
        if (mounts.named.empty() || !cgroups::walk(mounts.named, budget, rooted)) {
            std::erase_if(groups, [](const auto& entry) { return entry.second == "/"; });
            return groups;
        }
        for (auto it = groups.begin(); it != groups.end();) {
            if (it->second != "/") {
                ++it;
                continue;
            }
            if (auto found = rooted.find(it->first); found != rooted.end()) {
                it->second = std::move(found->second);
                ++it;
            } else {
                it = groups.erase(it);
            }
        }
        return groups;
    }
    if (mounts.named.empty() || !cgroups::walk(mounts.named, budget, groups)) return std::nullopt;
    return groups;
}

}  // namespace platform
