/*
 * Carries out the file system steps of moving and swapping folders that other programs may be
 * using meanwhile. A swap is tried as one exchange of names; where that is refused,
 * exchangeOrRename does it in three renames through a scratch name, and finishExchange later tells
 * from what stands at the three names how far a killed run came. It must be given the same names.
 * A folder made at a name during the gap is merged or kept aside, not overwritten. Temporaries
 * carry their writer's pid in their names, which is how leftovers of ended processes are
 * recognised. Test hooks are shared by the whole process.
 */
#include "Support/FolderSteps.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "Support/Files.hpp"
#include "Support/FolderApply.hpp"
#include "Support/Paths.hpp"

namespace support::folders {

namespace {

namespace fs = std::filesystem;

// `mutex` guards the three hooks. Each caller copies its hook out under the lock and runs it after
// release, so a hook may set hooks itself without a deadlock. The clock is reached without this
// mutex.
struct Seams {
    std::mutex mutex;
    std::function<void()> beforeLink;  // set: no exchange of two names, as on NFS
    std::function<void(double)> pause;
    std::function<void()> beforePass;
    ClockSlot clock;
};

Seams& seams() {
    static Seams* s = new Seams;  // never released: a late caller may still ask during exit
    return *s;
}

}  // namespace

void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned. A
// path ending in a slash gives an empty name.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string why(int error) { return std::strerror(error); }

// The name lies in the same folder as `path`, so a rename to it need not cross file systems. The
// pid lets a later run see whether the maker still runs, and the counter keeps names of one
// process apart.
std::string hiddenBeside(const std::string& path, const char* tag) {
    static std::atomic<unsigned> counter{0};
    return files::parentPath(path) + "/" +
           files::boundedName(".", baseName(path),
                              "." + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

// Digits only: a sign, a space or an empty text gives nothing, and the length limit bounds the
// value before it is built. "417" grows as 4, 41, 417.
std::optional<unsigned long> number(std::string_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    unsigned long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    return n;
}

// lstat does not follow links, so a link to a folder is not a real folder here.
bool isRealFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool leadsNowhere(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0;
}

// A link that leads somewhere counts as something, even when it leads to an empty folder. A folder
// that cannot be listed counts too: `ec` turns the doubt into true, so it is not taken for empty.
bool holdsSomething(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || leadsNowhere(path)) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    std::error_code ec;
    return fs::directory_iterator(path, ec) != fs::directory_iterator() || ec;
}

// `from` need only exist as an entry, while `to` must resolve. Both are then compared as paths
// with their links resolved.
bool leadsTo(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0 || ::stat(to.c_str(), &st) != 0) return false;
    const auto a = paths::resolvingLinks(from), b = paths::resolvingLinks(to);
    return a && b && *a == *b;
}

// readlink writes no closing null, so the length comes from its return value. An entry that is no
// link gives an empty string, as any failure does.
std::string linkTarget(const std::string& path) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

// Nanoseconds decide only within the same second. Equal times are not later, whichever way round
// they are asked.
bool isLater(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
                                                : a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

// Inode numbers are unique only within one file system, so the device must match too.
bool sameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Date now() { return seams().clock.now(); }

void setClockForTesting(std::shared_ptr<const Clock> clock) { seams().clock.set(std::move(clock)); }

void pause(double seconds) {
    std::function<void(double)> hook;
    {
        std::lock_guard lock(seams().mutex);
        hook = seams().pause;
    }
    if (hook) return hook(seconds);
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void setPauseForTesting(std::function<void(double)> hook) {
    std::lock_guard lock(seams().mutex);
    seams().pause = std::move(hook);
}

void beforePass() {
    std::function<void()> hook;
    {
        std::lock_guard lock(seams().mutex);
        hook = seams().beforePass;
    }
    if (hook) hook();
}

void setPassForTesting(std::function<void()> hook) {
    std::lock_guard lock(seams().mutex);
    seams().beforePass = std::move(hook);
}

// The lock lasts as long as the descriptor handed to `held` stays open. A folder locked elsewhere
// gives an error at once instead of a wait, and on failure `held` is left as it was.
int lockFolder(const std::string& path, int flags, Descriptor& held) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    if (fd < 0) return errno;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // close may change errno, so the reason is saved first.
        const int error = errno;
        ::close(fd);
        return error;
    }
    held.reset(fd);
    return 0;
}

int exchangeNames(const std::string& a, const std::string& b) {
    {
        std::lock_guard lock(seams().mutex);
        // EINVAL is also what a file system without this flag answers, so the hook sends
        // exchangeOrRename down its path of single renames.
        if (seams().beforeLink) return EINVAL;
    }
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

namespace {

// A folder a program made at a name while it was missing joins the entry that had the name when that
// is a folder, else the other (a later file winning), and goes.
bool fold(const std::string& madeAgain, const std::string& hadName, const std::string& other) {
    // Taken before the merge, so that the removal afterwards applies only to the folder that was
    // merged and not to another that took its name meanwhile.
    const auto identity = Identity::of(madeAgain);
    const std::string into = isRealFolder(hadName) ? hadName : isRealFolder(other) ? other : std::string();
    if (into.empty() || !identity || !isRealFolder(madeAgain) || !mergeInto(madeAgain, into).empty()) return false;
    return removeIfSame(madeAgain, *identity);
}

// Moves `entry` to the free name `name`, which `hadName` had; a folder made at `name` meanwhile is
// folded in first. 0 or an errno.
int renameInto(const std::string& entry, const std::string& name, const std::string& hadName) {
    // Starting at EEXIST lets the loop begin. It goes round again only when the name was taken
    // between the look and the rename, three times at most.
    int error = EEXIST;
    for (int attempt = 0; attempt < 3 && error == EEXIST; ++attempt) {
        struct stat st {};
        // A file or link at the name is never replaced: it ends the attempt with EEXIST, as does a
        // folder that could not be folded in whole.
        if (::lstat(name.c_str(), &st) == 0 && (!S_ISDIR(st.st_mode) || !fold(name, hadName, entry))) return EEXIST;
        beforeLink();
        error = files::renameWithoutReplacing(entry, name);
    }
    return error;
}

// Puts `entry` back at `name`, where a folder made meanwhile may stand: that one goes aside first and
// is merged into `entry` once it is back. 0 or an errno; `madeAgain` names what stays aside.
int putBackAt(const std::string& entry, const std::string& name, std::string* madeAgain) {
    std::vector<std::string> asides;
    int error = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st {};
        if (::lstat(name.c_str(), &st) == 0) {
            // The folder in the way is renamed rather than merged now, since `entry` must first
            // have the name back before anything can be merged into it there.
            const std::string aside = hiddenBeside(name, "made-again");
            if (const int e = files::renameWithoutReplacing(name, aside); e != 0) return e;
            asides.push_back(aside);
        }
        error = files::renameWithoutReplacing(entry, name);
        // Only a name taken again is worth another round. Success and other errors both end the
        // loop.
        if (error != EEXIST) break;
    }
    for (const auto& aside : asides) {
        const auto identity = Identity::of(aside);
        if (identity && mergeInto(aside, name).empty() && removeIfSame(aside, *identity)) continue;
        say("Kept " + aside + ", a folder made at " + name + " while it was moved, which could not all be merged into it");
        // When several folders stay aside, the caller gets the last one, while each is reported by
        // the line above.
        if (madeAgain) *madeAgain = aside;
    }
    return error;
}

// From "A at scratch, B at a" on: B back at `b`, A back at `a`.
int undoSecond(const std::string& a, const std::string& b, const std::string& scratch, std::string* madeAgain) {
    // B must leave `a` before A can return there. If B cannot go back, A stays at the scratch
    // name, from where the exchange can still be finished.
    if (const int e = putBackAt(a, b, madeAgain); e != 0) return e;
    return putBackAt(scratch, a, madeAgain);
}

// From "A at scratch, `a` free (or made again), B at b" to both swapped, or back to where they were.
int finishFromFirst(const std::string& a, const std::string& b, const std::string& scratch, std::string* madeAgain) {
    // When B cannot take `a`, A returns from scratch. A failed undo is reported in place of the
    // first error; either way the result is not 0, which is kept for a completed swap.
    if (const int e = renameInto(b, a, scratch); e != 0) {
        const int undone = putBackAt(scratch, a, madeAgain);
        return undone != 0 ? undone : e;
    }
    if (const int e = renameInto(scratch, b, a); e != 0) {
        const int undone = undoSecond(a, b, scratch, madeAgain);
        return undone != 0 ? undone : e;
    }
    return 0;
}

}  // namespace

// The fallback runs `a` to scratch, `b` to `a`, scratch to `b`. With A at "data" and B at
// "data.new", A waits at scratch while B becomes "data", then A becomes "data.new". Between the
// steps a name is missing, and programs may make a folder there.
int exchangeOrRename(const std::string& a, const std::string& b, const std::string& scratch, std::string* madeAgain) {
    const int error = exchangeNames(a, b);
    if (!files::renameFlagsRefused(error)) return error;
    if (const int e = files::renameWithoutReplacing(a, scratch); e != 0) return e;
    return finishFromFirst(a, b, scratch, madeAgain);
}

namespace {

int finishExchangeSteps(const std::string& a, const std::string& b, const std::string& scratch, std::string* madeAgain,
                        const IsB& isB);

// Folders made again at `name` that a run killed while it put an entry back there had set aside
// (".<name>.made-again-<pid>-<n>", their writer gone): merged into what has the name now, and removed.
void foldSetAside(const std::string& name, std::string* madeAgain) {
    const std::string folder = files::parentPath(name), prefix = "." + baseName(name) + ".made-again-";
    std::vector<std::string> found;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) found.emplace_back(e->d_name);
        ::closedir(d);
    }
    // Names are gathered before this loop because merging and removing change the folder that was
    // being listed.
    for (const auto& entry : found) {
        const std::string rest = entry.substr(prefix.size());
        const auto pid = number(rest.substr(0, rest.find('-')));
        // For "812-3" the pid is 812. Only ESRCH proves that the writer has ended; this process's
        // own folders and those of a running one, even one that may not be signalled, are left
        // alone.
        if (!pid || static_cast<pid_t>(*pid) == ::getpid() || ::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH)
            continue;
        const std::string aside = folder + "/" + entry;
        const auto identity = Identity::of(aside);
        // access follows links, so when `name` is missing or leads nowhere there is nothing to
        // merge into, and the folder stays aside.
        if (!identity || !isRealFolder(aside) || ::access(name.c_str(), F_OK) != 0) continue;
        if (mergeInto(aside, name).empty() && removeIfSame(aside, *identity)) continue;
        if (madeAgain) *madeAgain = aside;
    }
}

}  // namespace

int finishExchange(const std::string& a, const std::string& b, const std::string& scratch, std::string* madeAgain,
                   const IsB& isB) {
    // The exchange is settled first because the folders set aside are merged into whatever holds
    // each name afterwards. Its result is returned whether or not those merges succeed.
    const int error = finishExchangeSteps(a, b, scratch, madeAgain, isB);
    foldSetAside(a, madeAgain);
    foldSetAside(b, madeAgain);
    return error;
}

namespace {

int finishExchangeSteps(const std::string& a, const std::string& b, const std::string& scratch, std::string* madeAgain,
                        const IsB& isB) {
    struct stat kept {}, atA {}, atB {};
    // Without a scratch entry the renames either had not begun or had all been done, so nothing is
    // left to finish.
    if (::lstat(scratch.c_str(), &kept) != 0) return 0;
    bool aThere = ::lstat(a.c_str(), &atA) == 0;
    const bool bThere = ::lstat(b.c_str(), &atB) == 0;
    // Where the renames are stood in for by a link and an unlink, a kill between the two leaves two
    // names of one entry: the step is finished by the unlink.
    if (bThere && sameInode(kept, atB)) return ::unlink(scratch.c_str()) == 0 || errno == ENOENT ? 0 : errno;
    // One entry at both names is B, linked at `a` but not yet unlinked at `b`. Dropping the name
    // `b` completes the second rename, and A then goes from scratch to `b`.
    if (aThere && bThere && sameInode(atA, atB)) {
        if (::unlink(b.c_str()) != 0 && errno != ENOENT) return errno;
        return renameInto(scratch, b, a) == 0 ? 0 : undoSecond(a, b, scratch, madeAgain);
    }
    // A stands at both scratch and `a`, so the first rename was cut short. Removing the name `a`
    // completes it, and the swap goes on as if `a` were free.
    if (aThere && sameInode(kept, atA)) {
        if (::unlink(a.c_str()) != 0 && errno != ENOENT) return errno;
        aThere = false;
    }
    // B already at `a`: only the last rename is left (a folder made at `b` meanwhile joins B).
    const bool bMoved = aThere && (isB ? isB(a) : isLink(a));
    // What stands at `a` is B if `isB` says so or, without `isB`, if it is a link. Anything else
    // at `a` was made during the gap and is left to finishFromFirst, which folds it in if it is a
    // folder.
    if (bMoved) {
        if (const int e = renameInto(scratch, b, a); e != 0) {
            const int undone = undoSecond(a, b, scratch, madeAgain);
            return undone != 0 ? undone : e;
        }
        return 0;
    }
    return finishFromFirst(a, b, scratch, madeAgain);
}

}  // namespace

void setWithoutExchangeForTesting(std::function<void()> hook) {
    std::lock_guard lock(seams().mutex);
    seams().beforeLink = std::move(hook);
}

// renameInto calls this just before its rename, so a test can make a folder at the name in the
// very gap that the retries are for.
void beforeLink() {
    std::function<void()> hook;
    {
        std::lock_guard lock(seams().mutex);
        hook = seams().beforeLink;
    }
    if (hook) hook();
}

bool removeIfSame(const std::string& path, const Identity& identity) {
    struct stat st {};
    // An entry already missing counts as removed, while any other failure to look at it does not.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (Identity{st.st_dev, st.st_ino} != identity) return false;
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    // The path may lead to another folder since the look above, so the identity is checked again
    // on the opened folder. The tree is then removed through the two descriptors.
    Descriptor parent(::open(files::parentPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent || !folder || Identity::of(folder.get()) != identity) return false;
    return files::removeTreeAt(parent.get(), baseName(path), folder.get());
}

ClaimedFolder::~ClaimedFolder() {
    // The removal needs both descriptors, so it comes before they are closed. After remove() has
    // run, `fd_` is -1 and only the parent is left to close.
    if (fd_ >= 0 && !kept_) files::removeTreeAt(parentFd_, name_, fd_);
    if (fd_ >= 0) ::close(fd_);
    if (parentFd_ >= 0) ::close(parentFd_);
}

int ClaimedFolder::claim(const std::string& path, bool numbered, mode_t mode) {
    const std::string parent = files::parentPath(path);
    parentFd_ = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd_ < 0) return errno;
    // mkdirat fails if the name exists, so making the folder is itself the test that the name was
    // free. When numbered, "Export" is followed by "Export 2", then "Export 3".
    for (int n = 1;; ++n) {
        const std::string candidate = n == 1 ? path : path + " " + std::to_string(n);
        const std::string name = baseName(candidate);
        if (::mkdirat(parentFd_, name.c_str(), mode) != 0) {
            if (errno == EEXIST && numbered) continue;
            return errno;
        }
        const int fd = ::openat(parentFd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno;  // replaced at once: left to whoever did it
        ::flock(fd, LOCK_EX | LOCK_NB);
        // These are set only once the folder is made and opened, so a failed claim gives the
        // destructor no folder to remove.
        path_ = candidate;
        name_ = name;
        fd_ = fd;
        identity_ = *Identity::of(fd);
        return 0;
    }
}

bool ClaimedFolder::remove() {
    if (fd_ < 0) return true;
    const bool ok = files::removeTreeAt(parentFd_, name_, fd_);
    ::close(fd_);
    // Reset even when the removal failed, so the destructor does not try a second time.
    fd_ = -1;
    return ok;
}

bool writeRedoingMovedFolder(const std::string& path, std::string_view bytes) {
    int error = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        // The waits are 1, 2, 4 and so on up to 128 ms, with 128 once more before the tenth
        // attempt: 383 ms in all. The folder may be made from the third attempt on, after 3 ms of
        // waiting.
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1 << std::min(attempt - 1, 7)));
        // A folder missing for a moment is the mover's: made again at once, it would only be set aside
        // again, so it is made only when it stays missing.
        errno = 0;
        if (files::writeAtomicallyWithin(path, bytes, std::nullopt, attempt >= 2)) return true;
        error = errno;
        if (error != ENOENT) break;
    }
    say("Could not write " + path + ": " + why(error));
    return false;
}

std::optional<pid_t> temporaryWriter(std::string_view name) {
    if (name.size() < 2 || name[0] != '.') return std::nullopt;
    // ".<name>.<pid>.<n>.tmp"
    if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") {
        // ".plan.json.812.3.tmp" has the stem ".plan.json.812.3": the last dot sets off 3, the one
        // before it 812, which is the pid. ".812.3.tmp" gives nothing, as the leading dot cannot
        // also set off the pid.
        const std::string_view stem = name.substr(0, name.size() - 4);
        const auto last = stem.rfind('.');
        const auto before = last == std::string_view::npos || last == 0 ? std::string_view::npos : stem.rfind('.', last - 1);
        if (before != std::string_view::npos && before > 0 && number(stem.substr(last + 1)))
            if (auto pid = number(stem.substr(before + 1, last - before - 1)); pid && *pid > 0)
                return static_cast<pid_t>(*pid);
    }
    // ".<name>.tmp-<pid>-<n>"
    const auto tag = name.rfind(".tmp-");
    if (tag != std::string_view::npos && tag > 1) {
        // ".notes.tmp-812-3" leaves "812-3", hence pid 812. A pid of 0 is refused, since kill
        // would take it for the caller's own process group.
        const std::string_view rest = name.substr(tag + 5);
        const auto dash = rest.find('-');
        if (dash != std::string_view::npos && number(rest.substr(dash + 1)))
            if (auto pid = number(rest.substr(0, dash)); pid && *pid > 0) return static_cast<pid_t>(*pid);
    }
    return std::nullopt;
}

namespace {

void removeStale(const std::string& folder, bool carryOnly) {
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // listed while `dir` stays open for the removals below.
    const int listFd = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!d) {
        if (listFd >= 0) ::close(listFd);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d)) {
        const auto pid = temporaryWriter(e->d_name);
        // With `carryOnly`, names of the form ".<name>.<pid>.<n>.tmp" are passed over, even when
        // their writer has ended.
        if (pid && carryOnly && std::string_view(e->d_name).find(".tmp-") == std::string_view::npos) continue;
        // A pid that is taken again counts as running: its temporary stays for a later look.
        if (pid && *pid != ::getpid() && ::kill(*pid, 0) != 0 && errno == ESRCH) stale.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& name : stale) {
        struct stat st {};
        // The type is looked up without following links: a link with such a name is itself
        // removed, and a folder is left.
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            ::unlinkat(dir.get(), name.c_str(), 0);
    }
}

void removeStaleBelow(const std::string& folder, bool carryOnly) {
    removeStale(folder, carryOnly);
    std::error_code ec;
    // The walk does not descend through links to folders. An error ends it early, and temporaries
    // further on stay until another run.
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code typeError;
        // is_directory follows links, so the second test is what keeps a linked folder from being
        // cleaned.
        if (it->is_directory(typeError) && !it->is_symlink(typeError)) removeStale(it->path().string(), carryOnly);
    }
}

}  // namespace

void removeStaleTemporaries(const std::string& folder) { removeStale(folder, false); }
void removeStaleTemporariesBelow(const std::string& folder) { removeStaleBelow(folder, false); }
void removeStaleCarryTemporariesBelow(const std::string& folder) { removeStaleBelow(folder, true); }

}  // namespace support::folders
