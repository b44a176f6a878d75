/*
 * Turns a directory tree into a Node tree of allocated sizes by walking it depth first. walk()
 * keeps two stacks in step: its local one holds folder listings and the next entry to visit, while
 * stack_ holds the running totals, which event() opens and closes. A closed frame becomes a node
 * and is added to the frame below it, so sizes flow upwards until the last frame becomes the
 * result. Listings come from Pool, whose threads read folders in advance; the atomic state of a
 * Job decides who reads it and tells when its contents may be used. Totals, stack and big files
 * are touched by the walking thread alone.
 */
#include "MiratCore/Disk/Walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace mirat::DiskUsage {

namespace {

using Entry = Walker::Entry;

// Birth time is requested here but not every file system supplies it, so statEntry looks at the
// returned mask before using it.
constexpr unsigned kStatMask =
    STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_BLOCKS | STATX_MTIME | STATX_BTIME;
// Folders read ahead but not yet walked, counted in entries, before the readers wait.
constexpr std::size_t kReadAheadEntries = 200000;

bool statEntry(int dirFd, const char* name, Entry& e) {
    struct statx sx {};
    // A symbolic link is described as itself, so it counts with its own blocks and is never taken
    // for a folder. A failure leaves hasStat false, which the walk takes as an entry to leave out.
    if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStatMask, &sx) != 0) return false;
    e.hasStat = true;
    e.mode = sx.stx_mode;
    e.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    e.inode = sx.stx_ino;
    e.links = sx.stx_nlink;
    // statx gives blocks in units of 512 bytes whatever the file system's block size; countFile
    // does the multiplication.
    e.blocks = static_cast<std::int64_t>(sx.stx_blocks);
    e.modified = sx.stx_mtime.tv_sec;
    e.created = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : 0;
    return true;
}

// The traversal's path of an entry: a slash between folder and name unless the folder ends in one.
std::string childPath(const std::string& folder, std::string_view name) {
    std::string p;
    p.reserve(folder.size() + 1 + name.size());
    p += folder;
    if (p.empty() || p.back() != '/') p += '/';
    p += name;
    return p;
}

std::string lastComponent(const std::string& path) { return lastPathComponent(path); }

// Opens a folder below the root without following any symbolic link on the way.
int openBelow(int rootFd, const std::string& relative) {
    // An empty path means the root itself. The duplicate lets the caller close what it gets
    // without closing the descriptor that the other folders are opened from.
    if (relative.empty()) return ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    long fd = ::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // Other errors, such as a missing folder, a refused permission or a link on the way, are
    // final. These three say that this call could not resolve the path, so the slower way below
    // gets a try.
    if (errno != ENOSYS && errno != ENAMETOOLONG && errno != EAGAIN) return -1;
    // One component at a time: for kernels without openat2 and for paths longer than PATH_MAX.
    int cur = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    std::size_t pos = 0;
    // O_NOFOLLOW guards just the last component of an open, so opening one component per step
    // extends it to the whole path. For "a/b" the parts are "a" (pos 0, end 1) and "b" (pos 2, end
    // 3), and pos 4 then ends the loop. The previous descriptor is closed at each step, and a
    // failed open leaves -1, which also ends the loop and is returned.
    while (cur >= 0 && pos < relative.size()) {
        std::size_t end = relative.find('/', pos);
        if (end == std::string::npos) end = relative.size();
        const std::string part = relative.substr(pos, end - pos);
        int next = ::openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(cur);
        cur = next;
        pos = end + 1;
    }
    return cur;
}

// Every entry of an open folder in the file system's order, each with its status.
void readEntries(int fd, std::vector<Entry>& out) {
    // The kernel writes dirent64 records straight into this buffer, and they begin with 64-bit
    // fields, hence the alignment.
    alignas(8) char buffer[65536];
    for (;;) {
        long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0) break;  // the end, or an error part-way: keep what was read, as a listing would
        for (long off = 0; off < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buffer + off);
            // Records differ in length, so the step comes from the record itself. It is taken
            // before the name test, because the continue there would otherwise meet the same
            // record forever.
            off += d->d_reclen;
            const char* name = d->d_name;
            // "." and ".." would lead the walk back into the folder itself and its parent.
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            Entry& e = out.emplace_back();
            e.name = name;
        }
    }
    // An entry removed between the listing and this pass stays in the list without a status, so
    // indexes into the list remain stable.
    for (auto& e : out) statEntry(fd, e.name.c_str(), e);
}

}  // namespace

// ---- reading folders ahead of the walk ----

namespace {

struct WalkContext;

// One folder to be read, shared by the parent's job, the waiting list and whoever reads or walks
// it. Whoever moves state from 0 to 1 is its sole reader and fills in the fields below; the others
// may look at those once state is 2.
struct Job {
    std::string path;      // as the walk names it
    std::string relative;  // below the root
    std::shared_ptr<WalkContext> context;
    std::atomic<int> state{0};  // 0 waiting, 1 being read, 2 read
    // Stays false when the folder was refused or failed to open, which the walk reports as
    // unreadable.
    bool opened = false;
    bool readAhead = false;  // read by a reader thread, so counted in the read-ahead budget
    std::vector<Entry> entries;
    std::vector<std::shared_ptr<Job>> subfolders;  // by entry index; only folders the walk will enter
};

// What one walk's readers need; outlives the walk while a reader still holds a job of it.
struct WalkContext {
    int rootFd = -1;
    std::uint64_t rootDevice = 0;
    std::string home;
    Access access;
    std::function<bool(const std::string&)> refuseOpen;
    std::atomic<bool> finished{false};
    // Entries read by reader threads and not yet taken by the walk. It belongs to one walk, so
    // what a stopped walk leaves behind does not shrink the budget of the next.
    std::atomic<std::size_t> readAhead{0};
    ~WalkContext() {
        if (rootFd >= 0) ::close(rootFd);
    }
};

}  // namespace

// The reader threads and their list of work, kept from one walk to the next; each job brings the
// context of its own walk. The mutex covers the list and the quit flag, and folders are read
// outside it.
struct Walker::Pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::shared_ptr<Job>> waiting;  // the top is the folder the walk needs soonest
    std::vector<std::thread> threads;
    bool readers = false;  // set before any thread starts, read-only afterwards
    bool quit = false;

    ~Pool() {
        {
            // The flag changes under the lock so that a thread between testing its condition and
            // going to sleep cannot miss the wake-up. A thread in the middle of a read finishes
            // that folder first, and the join waits for it.
            std::lock_guard g(mutex);
            quit = true;
            waiting.clear();
        }
        wake.notify_all();
        for (auto& t : threads) t.join();
    }

    void start(unsigned count) {
        // With a count of 0 nothing is ever queued, and obtain() reads each folder on the walking
        // thread.
        readers = count > 0;
        for (unsigned i = 0; i < count; ++i) threads.emplace_back([this] { run(); });
    }

    void run() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lk(mutex);
                // The budget is tested before a folder is read, when its size is still unknown, so
                // it can be overrun: at 199,999 entries a reader may still take a folder of 50,000
                // and bring the count to 249,999.
                wake.wait(lk, [&] {
                    return quit || (!waiting.empty() && waiting.back()->context->readAhead.load() < kReadAheadEntries);
                });
                if (quit) return;
                job = std::move(waiting.back());
                waiting.pop_back();
            }
            int expected = 0;
            // The walk does not remove a job from the list when it takes it over, so a popped job
            // may already be in hand. The exchange lets just one side read it.
            if (!job->state.compare_exchange_strong(expected, 1)) continue;  // the walk took it itself
            read(*job, true);
        }
    }

    // Reads one folder, then queues its subfolders so the first one comes out first.
    void read(Job& job, bool ahead) {
        WalkContext& ctx = *job.context;
        // A refused folder goes on with an empty listing and still reaches state 2, since the walk
        // may be waiting for it.
        if (!(ctx.refuseOpen && ctx.refuseOpen(job.path))) {
            int fd = openBelow(ctx.rootFd, job.relative);
            if (fd >= 0) {
                job.opened = true;
                readEntries(fd, job.entries);
                ::close(fd);
            }
        }
        std::vector<std::shared_ptr<Job>> found;
        // Slots match the entries by index. A slot left null tells the walk not to enter that
        // entry.
        job.subfolders.resize(job.entries.size());
        for (std::size_t i = 0; i < job.entries.size(); ++i) {
            const Entry& e = job.entries[i];
            if (!e.hasStat || !S_ISDIR(e.mode) || e.device != ctx.rootDevice) continue;
            auto sub = std::make_shared<Job>();
            sub->path = childPath(job.path, e.name);
            if (isProtected(sub->path, ctx.home, ctx.access)) continue;  // never opened, not even ahead
            sub->relative = job.relative.empty() ? e.name : job.relative + "/" + e.name;
            sub->context = job.context;
            job.subfolders[i] = sub;
            found.push_back(std::move(sub));
        }
        // The list is taken from the back, so subfolders a, b, c are pushed as c, b, a and a is
        // read next, which is the order of the walk.
        if (readers && !found.empty()) {
            {
                std::lock_guard g(mutex);
                // finish() sets this flag and empties the list under the same mutex, so a late
                // reader cannot put jobs of an ended walk back on it.
                if (!ctx.finished.load())
                    for (auto it = found.rbegin(); it != found.rend(); ++it) waiting.push_back(*it);
            }
            wake.notify_all();
        }
        // The budget is charged before state becomes 2. Otherwise the walk could give the entries
        // back first and wrap the unsigned counter below zero.
        if (ahead) {
            job.readAhead = true;
            ctx.readAhead.fetch_add(job.entries.size());
        }
        // This store publishes the job: the listing, subfolders and flags written above become
        // visible to a walk that sees 2, so nothing in the job may be changed after it.
        job.state.store(2);
        job.state.notify_all();
    }

    // The walk's read of a folder: taken over when no reader has begun it, else awaited.
    void obtain(Job& job) {
        int expected = 0;
        // Winning the exchange means the folder was untouched, and reading it here beats waiting
        // for a busy reader. Losing means state is 1 or 2, so the wait ends as soon as the reader
        // stores 2.
        if (job.state.compare_exchange_strong(expected, 1)) {
            read(job, false);
        } else {
            while (job.state.load() != 2) job.state.wait(1);
        }
        if (job.readAhead) {
            // Readers can be asleep over the budget only if the count had reached the limit before
            // this subtraction. From 200,500, a folder of 800 entries brings it to 199,700 and
            // they can go on; if it is still too high they wake and sleep again.
            std::size_t before = job.context->readAhead.fetch_sub(job.entries.size());
            if (before >= kReadAheadEntries && readers) {
                // Taking the lock keeps the notice from falling between a reader's test of the
                // budget and its sleep.
                std::lock_guard g(mutex);
                wake.notify_all();
            }
        }
    }

    // Drops the queued jobs of a walk that ended or was stopped. A reader still busy with one is
    // not waited for; its job keeps the context, and with it the root descriptor, until it is
    // done.
    void finish(WalkContext& ctx) {
        std::lock_guard g(mutex);
        ctx.finished.store(true);
        waiting.clear();
    }
};

// ---- the walker ----

namespace {
unsigned defaultReaders() {
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may answer 0 for unknown, which gives no readers, as one core does. Two
    // cores give 1 reader, eight give 4.
    return n <= 1 ? 0 : std::min(n - 1, 4u);
}
}  // namespace

Walker::Walker(Access access, std::string home, Date deadline, std::shared_ptr<Progress> progress,
               double recentCutoff)
    : access(std::move(access)),
      home(std::move(home)),
      deadline(deadline),
      progress(std::move(progress)),
      recentCutoff(recentCutoff),
      readerThreads(defaultReaders()) {}

// Destructor and moves are defined here because unique_ptr needs the complete Pool. Moving a
// Walker moves the pointer alone, so the threads' captured Pool address stays valid.
Walker::~Walker() = default;
Walker::Walker(Walker&&) noexcept = default;
Walker& Walker::operator=(Walker&&) noexcept = default;

Node Walker::node(Frame frame) {
    std::vector<Node> kept;
    for (auto& child : frame.children)
        if (child.bytes >= kSmallestChild || child.lock) kept.push_back(std::move(child));
    // Locked children carry no bytes and sort last, so they are the first to go at the limit: with
    // 299 sized children and 5 locked ones, a single locked one stays.
    std::stable_sort(kept.begin(), kept.end(), [](const Node& a, const Node& b) { return a.bytes > b.bytes; });
    if (kept.size() > kMostChildren) kept.resize(kMostChildren);
    Node n;
    n.name = std::move(frame.name);
    n.path = std::move(frame.path);
    n.bytes = frame.bytes;
    n.files = frame.files;
    n.children = std::move(kept);
    n.isFolder = true;
    n.recentBytes = frame.recent;
    return n;
}

// Runs before each event is handled. The count restarts with every walk, so a tree of fewer than
// 5000 events reports no progress and is not stopped by the deadline. Once set, stopped also makes
// later walks return at once.
bool Walker::check(const std::string& folder, std::string_view name) {
    ++count_;
    if (count_ % kCheckEvery != 0) return true;
    bool cancelled = false;
    if (progress) {
        progress->update(totalBytes, totalFiles, name.empty() ? folder : childPath(folder, name));
        cancelled = progress->cancelled();
    }
    if (cancelled || (clock ? clock() : Date::now()) > deadline) {
        stopped = true;
        return false;
    }
    return true;
}

// Adds a closed folder to its parent, the frame now on top, so a parent's totals include
// subfolders that node() later drops as too small. With no frame left, the node is the root.
void Walker::addFinished(Node node) {
    if (stack_.empty()) {
        result_ = std::move(node);
        return;
    }
    Frame& f = stack_.back();
    f.bytes += node.bytes;
    f.files += node.files;
    f.recent += node.recentBytes;
    f.children.push_back(std::move(node));
}

bool Walker::event(Info info, const std::string& path, int level, const Entry* entry, bool* skip) {
    if (!check(path, {})) return false;
    switch (info) {
        case Info::folder:
            if (isProtected(path, home, access)) {
                // No frame is pushed for a protected folder, so the caller must not walk its
                // contents: they would be counted in the parent.
                if (skip) *skip = true;
                Node n;
                n.name = lastComponent(path);
                n.path = path;
                n.lock = Lock::privacy;
                skipped.push_back(n);
                if (!stack_.empty()) stack_.back().children.push_back(std::move(n));
            } else {
                Frame f;
                f.path = path;
                f.name = level == 0 ? path : lastComponent(path);
                stack_.push_back(std::move(f));
            }
            break;
        case Info::folderAfter:
            // The walk sends this event for protected folders too. They have no frame, and
            // comparing paths keeps the parent's frame from being closed in their place.
            if (stack_.empty() || stack_.back().path != path) break;
            {
                Frame f = std::move(stack_.back());
                stack_.pop_back();
                addFinished(node(std::move(f)));
            }
            break;
        case Info::unreadable: {
            // The folder event came before the attempt to open, so an empty frame is already
            // there. It is discarded for a locked node; for the root there is no parent to hold
            // that node, and the walk returns nothing.
            if (!stack_.empty() && stack_.back().path == path) stack_.pop_back();
            Node n;
            n.name = lastComponent(path);
            n.path = path;
            n.lock = Lock::noAccess;
            skipped.push_back(n);
            if (!stack_.empty()) stack_.back().children.push_back(std::move(n));
            break;
        }
        case Info::file:
            if (entry && entry->hasStat) countFile(path, {}, *entry);
            break;
        case Info::noStat:
        case Info::cycle:
            break;
    }
    return true;
}

// Folder and name stay apart so that a full path is built just for progress reports and big files,
// not for each file.
bool Walker::fileEvent(const std::string& folder, std::string_view name, const Entry& entry) {
    if (!check(folder, name)) return false;
    countFile(folder, name, entry);
    return true;
}

void Walker::countFile(const std::string& folder, std::string_view name, const Entry& e) {
    // The first name met takes the whole size, and later names add neither bytes nor a file, even
    // under another root. Files with one link never enter the set, which keeps it small.
    if (e.links >= 2 && !seenInodes.insert(FileKey{e.device, e.inode}).second) return;
    const std::int64_t bytes = e.blocks * 512;
    totalBytes += bytes;
    totalFiles += 1;
    if (!stack_.empty()) {
        Frame& f = stack_.back();
        f.bytes += bytes;
        f.files += 1;
        // The later of the two times counts, so an old file copied in with its modification time
        // preserved is still recent by its birth time.
        if (static_cast<double>(std::max(e.modified, e.created)) >= recentCutoff) f.recent += bytes;
    }
    if (S_ISREG(e.mode) && bytes >= kBigFileBytes) {
        bigFiles.push_back({name.empty() ? folder : childPath(folder, name), bytes,
                            Date::fromSecondsSince1970(static_cast<double>(e.modified))});
        // The 121st file triggers a cut to the 60 largest, so sorting is rare. Between cuts the
        // list is unsorted and may hold up to 120.
        if (bigFiles.size() > kBigFilesBeforePrune) {
            std::stable_sort(bigFiles.begin(), bigFiles.end(),
                             [](const BigFile& a, const BigFile& b) { return a.bytes > b.bytes; });
            bigFiles.resize(kBigFilesAfterPrune);
        }
    }
}

// Folds open frames from the innermost outwards, which is how a stopped walk still yields partial
// totals. After a complete walk the stack is already empty and this just hands over the result.
std::optional<Node> Walker::closeAll() {
    while (!stack_.empty()) {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        addFinished(node(std::move(f)));
    }
    return std::move(result_);
}

std::optional<Node> Walker::walk(const std::string& root) {
    if (stopped || root.empty()) return std::nullopt;
    stack_.clear();
    result_.reset();
    count_ = 0;

    Entry rootEntry;
    rootEntry.name = root;
    if (!statEntry(AT_FDCWD, root.c_str(), rootEntry)) {
        event(Info::noStat, root, 0, nullptr);
        return std::nullopt;
    }
    // The status was taken without following links, so a root that is a symbolic link also ends up
    // here.
    if (!S_ISDIR(rootEntry.mode)) {
        // A root that is itself a file counts only in the totals.
        event(Info::file, root, 0, &rootEntry);
        return std::nullopt;
    }
    bool skip = false;
    if (!event(Info::folder, root, 0, &rootEntry, &skip)) return closeAll();
    if (skip) {
        event(Info::folderAfter, root, 0, &rootEntry);
        return closeAll();
    }

    auto ctx = std::make_shared<WalkContext>();
    ctx->rootFd = (refuseOpen && refuseOpen(root)) ? -1
                                                   : ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (ctx->rootFd < 0) {
        event(Info::unreadable, root, 0, &rootEntry);
        return closeAll();
    }
    ctx->rootDevice = rootEntry.device;
    ctx->home = home;
    ctx->access = access;
    ctx->refuseOpen = refuseOpen;

    // Created by the first walk that gets this far; changing readerThreads later has no effect.
    if (!pool_) {
        pool_ = std::make_unique<Pool>();
        pool_->start(readerThreads);
    }
    Pool& pool = *pool_;

    // A folder being walked and the next entry to visit. Device and inode are kept to recognise a
    // folder that turns up again below itself.
    struct Open {
        std::shared_ptr<Job> job;
        std::size_t next = 0;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        int level = 0;
    };
    std::vector<Open> open;

    auto rootJob = std::make_shared<Job>();
    rootJob->path = root;
    rootJob->context = ctx;
    pool.obtain(*rootJob);
    bool going = true;
    if (!rootJob->opened) {
        going = event(Info::unreadable, root, 0, &rootEntry);
    } else {
        open.push_back({rootJob, 0, rootEntry.device, rootEntry.inode, 0});
    }
    // Drops the extra reference, so the root's listing is freed when its place on the stack is
    // popped.
    rootJob.reset();

    while (going && !open.empty()) {
        Open& top = open.back();
        Job& job = *top.job;
        if (top.next == job.entries.size()) {
            // The pop may destroy the job, so its path is moved out first. For the same reason top
            // and job must not be used after open is changed.
            const std::string path = std::move(job.path);
            open.pop_back();
            going = event(Info::folderAfter, path, 0, nullptr);
            continue;
        }
        // Advanced before the entry is handled, so each continue below moves on to the next one.
        const std::size_t i = top.next++;
        const Entry& e = job.entries[i];
        if (!e.hasStat) {
            going = check(job.path, e.name);  // left out, as an entry without status is
            continue;
        }
        if (!S_ISDIR(e.mode)) {
            going = fileEvent(job.path, e.name, e);
            continue;
        }
        const int level = top.level + 1;
        const std::string path = childPath(job.path, e.name);
        bool cycle = false;
        // Compares with the folders on the current path alone: a folder met twice in separate
        // branches is no cycle.
        for (const auto& o : open)
            if (o.device == e.device && o.inode == e.inode) cycle = true;
        if (cycle) {
            going = event(Info::cycle, path, level, &e);
            continue;
        }
        skip = false;
        if (!(going = event(Info::folder, path, level, &e, &skip))) break;
        // Moved out of the parent, so a subfolder's listing is freed once it has been walked
        // instead of staying as long as the parent is open.
        std::shared_ptr<Job> sub = i < job.subfolders.size() ? std::move(job.subfolders[i]) : nullptr;
        if (skip || e.device != ctx->rootDevice || !sub) {
            // Not entered: skipped, or on another file system (then an empty node).
            going = event(Info::folderAfter, path, level, &e);
            continue;
        }
        pool.obtain(*sub);
        if (!sub->opened) {
            going = event(Info::unreadable, path, level, &e);
            continue;
        }
        open.push_back({std::move(sub), 0, e.device, e.inode, level});
    }

    // Must come before the return in the stopped case too, or readers would go on through folders
    // nobody will walk.
    pool.finish(*ctx);
    open.clear();
    return closeAll();
}

}  // namespace mirat::DiskUsage
