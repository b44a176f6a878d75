#include "Support/FolderSteps.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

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
#include "Support/FolderCarry.hpp"
#include "Support/Paths.hpp"

namespace support::folders {

namespace {

namespace fs = std::filesystem;

struct Seams {
    std::mutex mutex;
    std::function<void()> beforeLink;  // set: no exchange of two names, as on NFS
};

Seams& seams() {
    static Seams* s = new Seams;  // never released: a late caller may still ask during exit
    return *s;
}

std::optional<unsigned long> number(std::string_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    unsigned long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    return n;
}

}  // namespace

void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string why(int error) { return std::strerror(error); }

std::string hiddenBeside(const std::string& path, const char* tag) {
    static std::atomic<unsigned> counter{0};
    return files::parentPath(path) + "/" +
           files::boundedName(".", baseName(path),
                              "." + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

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

bool holdsSomething(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || leadsNowhere(path)) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    std::error_code ec;
    return fs::directory_iterator(path, ec) != fs::directory_iterator() || ec;
}

bool leadsTo(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0 || ::stat(to.c_str(), &st) != 0) return false;
    const auto a = paths::resolvingLinks(from), b = paths::resolvingLinks(to);
    return a && b && *a == *b;
}

std::string linkTarget(const std::string& path) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

bool isLater(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
                                                : a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

bool sameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::optional<Identity> Identity::of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

std::optional<Identity> Identity::of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

int lockFolder(const std::string& path, int flags, Descriptor& held) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    if (fd < 0) return errno;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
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
        if (seams().beforeLink) return EINVAL;
    }
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

int exchangeOrRename(const std::string& a, const std::string& b, const std::string& scratch) {
    const int error = exchangeNames(a, b);
    if (!files::renameFlagsRefused(error)) return error;
    if (const int e = files::renameWithoutReplacing(a, scratch); e != 0) return e;
    if (const int e = files::renameWithoutReplacing(b, a); e != 0) {
        // A folder a program made at `a` while it was missing joins the one that had the name.
        if (e == EEXIST && isRealFolder(a)) return finishExchange(a, b, scratch);
        files::renameWithoutReplacing(scratch, a);
        return e;
    }
    return files::renameWithoutReplacing(scratch, b);
}

int finishExchange(const std::string& a, const std::string& b, const std::string& scratch) {
    struct stat kept {}, atA {}, atB {};
    if (::lstat(scratch.c_str(), &kept) != 0) return 0;
    const bool aThere = ::lstat(a.c_str(), &atA) == 0, bThere = ::lstat(b.c_str(), &atB) == 0;
    // Where the renames are stood in for by a link and an unlink, a kill between the two leaves two
    // names of one entry: the step is finished by the unlink.
    if (bThere && sameInode(kept, atB)) return ::unlink(scratch.c_str()) == 0 || errno == ENOENT ? 0 : errno;
    if (aThere && bThere && sameInode(atA, atB)) {
        if (::unlink(b.c_str()) != 0 && errno != ENOENT) return errno;
        return files::renameWithoutReplacing(scratch, b);
    }
    if (aThere && sameInode(kept, atA)) {
        if (::unlink(a.c_str()) != 0 && errno != ENOENT) return errno;
    } else if (aThere && bThere && S_ISDIR(atA.st_mode)) {
        // A folder a program made again at `a` while it was missing (as caches do): what it holds joins
        // the folder that had the name (later wins), or else the one that takes it, and it goes.
        const std::string into = S_ISDIR(kept.st_mode) ? scratch : S_ISDIR(atB.st_mode) ? b : std::string();
        if (into.empty()) return EEXIST;
        if (const auto left = mergeInto(a, into); !left.empty()) {
            say("Kept " + a + ", made again while it was moved: " + left);
            return EEXIST;
        }
        if (!removeIfSame(a, {atA.st_dev, atA.st_ino})) return EEXIST;
    }
    if (::lstat(a.c_str(), &atA) != 0)
        if (const int e = files::renameWithoutReplacing(b, a); e != 0) return e;
    return files::renameWithoutReplacing(scratch, b);
}

void setWithoutExchangeForTesting(std::function<void()> hook) {
    std::lock_guard lock(seams().mutex);
    seams().beforeLink = std::move(hook);
}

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
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (Identity{st.st_dev, st.st_ino} != identity) return false;
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    Descriptor parent(::open(files::parentPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent || !folder || Identity::of(folder.get()) != identity) return false;
    return files::removeTreeAt(parent.get(), baseName(path), folder.get());
}

ClaimedFolder::~ClaimedFolder() {
    if (fd_ >= 0 && !kept_) files::removeTreeAt(parentFd_, name_, fd_);
    if (fd_ >= 0) ::close(fd_);
    if (parentFd_ >= 0) ::close(parentFd_);
}

int ClaimedFolder::claim(const std::string& path, bool numbered, mode_t mode) {
    const std::string parent = files::parentPath(path);
    parentFd_ = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd_ < 0) return errno;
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
    fd_ = -1;
    return ok;
}

bool writeRedoingMovedFolder(const std::string& path, std::string_view bytes) {
    for (int attempt = 0;; ++attempt) {
        errno = 0;
        if (files::writeAtomically(path, bytes)) return true;
        const int error = errno;
        if (error != ENOENT || attempt == 7) {
            say("Could not write " + path + ": " + why(error));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1 << attempt));
    }
}

std::optional<pid_t> temporaryWriter(std::string_view name) {
    if (name.size() < 2 || name[0] != '.') return std::nullopt;
    // ".<name>.<pid>.<n>.tmp"
    if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") {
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
    const int listFd = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!d) {
        if (listFd >= 0) ::close(listFd);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d)) {
        const auto pid = temporaryWriter(e->d_name);
        if (pid && carryOnly && std::string_view(e->d_name).find(".tmp-") == std::string_view::npos) continue;
        // A pid that is taken again counts as running: its temporary stays for a later look.
        if (pid && *pid != ::getpid() && ::kill(*pid, 0) != 0 && errno == ESRCH) stale.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& name : stale) {
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            ::unlinkat(dir.get(), name.c_str(), 0);
    }
}

void removeStaleBelow(const std::string& folder, bool carryOnly) {
    removeStale(folder, carryOnly);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code typeError;
        if (it->is_directory(typeError) && !it->is_symlink(typeError)) removeStale(it->path().string(), carryOnly);
    }
}

}  // namespace

void removeStaleTemporaries(const std::string& folder) { removeStale(folder, false); }
void removeStaleTemporariesBelow(const std::string& folder) { removeStaleBelow(folder, false); }
void removeStaleCarryTemporariesBelow(const std::string& folder) { removeStaleBelow(folder, true); }

}  // namespace support::folders
