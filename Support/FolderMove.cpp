#include "Support/FolderMove.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Support/Files.hpp"
#include "Support/Paths.hpp"

namespace support::folders {

namespace {

namespace fs = std::filesystem;

// One pair of places: its own lock, so a look-up of one pair never waits for another pair's move.
struct Entry {
    std::mutex mutex;
    std::optional<std::string> answer;
};

struct State {
    std::mutex mutex;  // the table and the seams only; never held during a move
    std::map<std::pair<std::string, std::string>, std::unique_ptr<Entry>> entries;
    Rename rename;
    std::function<void()> afterCopy;
    std::function<void()> beforeLink;  // set: no exchange of two names, as on NFS
};

State& state() {
    static State* s = new State;  // never released: a late reader may still ask during exit
    return *s;
}

void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string why(int error) { return std::strerror(error); }

// A name beside `path` that no one else uses: hidden, and marked with this process and a counter.
std::string hiddenBeside(const std::string& path, const char* tag) {
    static std::atomic<unsigned> counter{0};
    return files::parentPath(path) + "/." + baseName(path) + "." + tag + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++);
}

bool isRealFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A symbolic link that cannot be followed (a loop, or leading nowhere).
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

// The old place already leads where the new one does (it was moved, or linked there by hand).
bool leadsTo(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0 || ::stat(to.c_str(), &st) != 0) return false;
    const auto a = paths::resolvingLinks(from), b = paths::resolvingLinks(to);
    return a && b && *a == *b;
}

bool isLater(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
                                                : a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

bool sameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// An open descriptor, closed when the object goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// The folder's own lock, which a start holds on the folder being moved from its first change to its
// last, so that another start never takes what it made meanwhile for the leftovers of one that was
// killed. 0, EWOULDBLOCK while another start holds it, or an errno.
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

// Swaps two names, as one step; EINVAL where the file system cannot. 0 or an errno.
int swapNames(const std::string& a, const std::string& b) {
    {
        std::lock_guard lock(state().mutex);
        if (state().beforeLink) return EINVAL;
    }
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

void beforeLink() {
    std::function<void()> hook;
    {
        std::lock_guard lock(state().mutex);
        hook = state().beforeLink;
    }
    if (hook) hook();
}

// The locks of the folder's lock files, taken without waiting and released when the object goes.
class HeldLocks {
public:
    HeldLocks() = default;
    HeldLocks(const HeldLocks&) = delete;
    HeldLocks& operator=(const HeldLocks&) = delete;
    ~HeldLocks() {
        for (int fd : fds_) ::close(fd);
    }

    // Nothing when every lock was taken; else why not.
    std::optional<std::string> takeAll(const std::string& folder) {
        std::error_code ec;
        fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const auto& entry = *it;
            std::error_code typeError;
            if (!entry.is_regular_file(typeError) || entry.is_symlink(typeError)) continue;
            const std::string name = entry.path().filename().string();
            if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".lock") != 0) continue;
            const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) return "cannot open " + entry.path().string() + ": " + why(errno);
            fds_.push_back(fd);
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                if (errno == EWOULDBLOCK) return "another process holds " + entry.path().string();
                return "cannot lock " + entry.path().string() + ": " + why(errno);
            }
        }
        if (ec) return "cannot read " + folder + ": " + ec.message();
        return std::nullopt;
    }

private:
    std::vector<int> fds_;
};

// ---- within one file system ----

// Puts a link to `to` at `from`, where nothing can swap two names: each folder found at `from` goes
// aside under a hidden name beside it, listed in `asides`, before the link is made, so that a folder an
// older build makes there again meanwhile is set aside too rather than kept in place of the link.
// 0 or an errno.
int linkWithoutExchange(const std::string& from, const std::string& to, std::vector<std::string>& asides) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (isRealFolder(from)) {
            const std::string aside = hiddenBeside(from, "old");
            if (const int e = files::renameWithoutReplacing(from, aside); e == 0)
                asides.push_back(aside);
            else if (e != ENOENT)
                return e;
        }
        beforeLink();
        if (::symlink(to.c_str(), from.c_str()) == 0) return 0;
        if (errno != EEXIST) return errno;
        if (leadsTo(from, to)) return 0;  // linked by another start meanwhile
        if (!isRealFolder(from)) return EEXIST;  // something else, not ours to set aside
    }
    return EBUSY;
}

// Carries what folders set aside at the old place hold into `to`, a later write winning, and removes
// them. Empty when all went, else what stays and why.
std::string mergeInto(const std::string& old, const std::string& to);
std::string carryAsides(const std::vector<std::string>& asides, const std::string& to, std::size_t first = 0) {
    std::string left;
    for (std::size_t i = first; i < asides.size(); ++i) {
        std::string failure = mergeInto(asides[i], to);
        if (failure.empty() && !files::removeTree(asides[i])) failure = "cannot remove it";
        if (!failure.empty() && left.empty()) left = asides[i] + " (" + failure + ")";
    }
    return left;
}

// Swaps the folder into `to` and leaves a link to it at `from`, without a moment in which a path into
// `from` leads nowhere: `to` first leads through a link to a hidden name beside `from`, the folder and
// that name's link to `to` are swapped, and then the folder and `to`'s link. Only a look-up of `to`
// made between the first two steps meets a loop. Nothing changes when a step fails; a start killed
// between two steps leaves what `repair` recognises. `note` gets the line to say when it differs from
// a plain "Moved".
int moveWithinFileSystem(const std::string& from, const std::string& to, std::string& note) {
    struct stat a {}, b {};
    if (::lstat(from.c_str(), &a) == 0 && ::stat(files::parentPath(to).c_str(), &b) == 0 && a.st_dev != b.st_dev)
        return EXDEV;
    Descriptor held;
    if (const int e = lockFolder(from, O_NOFOLLOW, held); e != 0) return e == EWOULDBLOCK ? EBUSY : e;
    std::string beside;
    for (;;) {
        beside = hiddenBeside(from, "link");
        if (::symlink(to.c_str(), beside.c_str()) == 0) break;
        if (errno != EEXIST) return errno;
    }
    if (::symlink(beside.c_str(), to.c_str()) != 0) {
        const int error = errno;
        ::unlink(beside.c_str());
        return error;
    }
    if (const int error = swapNames(from, beside); error != 0) {
        ::unlink(to.c_str());
        if (error != EINVAL) {
            ::unlink(beside.c_str());
            return error;
        }
        // No swap on this file system: renamed, and the link made after; a folder an older build makes
        // at the old place in between goes aside, and what it holds is carried into the store. The
        // hidden link stays until then, so that a start killed in between is known by it.
        if (const int e = files::renameWithoutReplacing(from, to); e != 0) {
            ::unlink(beside.c_str());
            return e;
        }
        std::vector<std::string> asides;
        const int linkError = linkWithoutExchange(from, to, asides);
        ::unlink(beside.c_str());
        const std::string left = carryAsides(asides, to);
        if (linkError != 0 || !left.empty())
            note = "Moved " + from + " to " + to + ", but " +
                   (linkError != 0 ? "could not put a link to it in place of " + from + " (" + why(linkError) + ")"
                                   : "what was written at the old place meanwhile stays at " + left);
        return 0;
    }
    if (const int error = swapNames(beside, to); error != 0) {
        swapNames(from, beside);
        ::unlink(to.c_str());
        ::unlink(beside.c_str());
        return error;
    }
    ::unlink(beside.c_str());  // now the link that led to itself
    return 0;
}

// ---- across file systems ----

struct Stamp {
    mode_t type = 0;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified {}, changed {};

    static Stamp of(const struct stat& st) {
        return {static_cast<mode_t>(st.st_mode & S_IFMT), st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    // A folder's times change with its entries, which are compared one by one.
    bool same(const Stamp& o) const {
        if (type != o.type || device != o.device || inode != o.inode) return false;
        return type == S_IFDIR || (size == o.size && modified.tv_sec == o.modified.tv_sec &&
                                   modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
                                   changed.tv_nsec == o.changed.tv_nsec);
    }
};

// What was copied: each entry's stamp in the original as it was before its copy, and its copy's.
struct Copied {
    Stamp original, copy;
};
using Manifest = std::map<std::string, Copied>;  // by path relative to the folder

std::optional<Stamp> stampOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return Stamp::of(st);
}

bool sameBytes(const fs::path& a, const fs::path& b) {
    std::error_code ec1, ec2;
    if (fs::file_size(a, ec1) != fs::file_size(b, ec2) || ec1 || ec2) return false;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    std::vector<char> bx(1 << 20), by(1 << 20);
    for (;;) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        if (x.gcount() != y.gcount()) return false;
        if (x.gcount() == 0) return !x.bad() && !y.bad();
        if (std::memcmp(bx.data(), by.data(), static_cast<std::size_t>(x.gcount())) != 0) return false;
    }
}

// Copies what `from` holds into the folder `to`, which exists. Empty on success, else what went wrong.
std::string copyTree(const fs::path& from, const fs::path& to, const std::string& relative, Manifest& manifest) {
    std::error_code ec;
    fs::permissions(to, fs::status(from, ec).permissions(), ec);
    fs::directory_iterator it(from, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path source = it->path();
        const fs::path target = to / source.filename();
        const std::string rel = relative.empty() ? source.filename().string() : relative + "/" + source.filename().string();
        const auto before = stampOf(source);
        if (!before) return "cannot read " + source.string() + ": " + why(errno);
        std::error_code step;
        if (before->type == S_IFDIR) {
            if (!fs::create_directory(target, step)) return "cannot make " + target.string() + ": " + step.message();
            if (auto failure = copyTree(source, target, rel, manifest); !failure.empty()) return failure;
        } else if (before->type == S_IFREG) {
            if (!fs::copy_file(source, target, fs::copy_options::none, step))
                return "cannot copy " + source.string() + ": " + step.message();
            const auto changed = fs::last_write_time(source, step);
            if (!step) fs::last_write_time(target, changed, step);
        } else if (before->type == S_IFLNK) {
            fs::copy_symlink(source, target, step);
            if (step) return "cannot copy " + source.string() + ": " + step.message();
        } else {
            return source.string() + " is neither a file, a folder nor a link";
        }
        const auto copy = stampOf(target);
        if (!copy) return "cannot read " + target.string() + ": " + why(errno);
        manifest[rel] = {*before, *copy};
    }
    if (ec) return "cannot read " + from.string() + ": " + ec.message();
    return {};
}

// Empty when the copy holds exactly what the original does.
std::string compareTrees(const fs::path& original, const fs::path& copy) {
    std::error_code ec;
    std::size_t entries = 0;
    fs::directory_iterator it(original, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        ++entries;
        const fs::path a = it->path();
        const fs::path b = copy / a.filename();
        std::error_code step;
        const auto type = it->symlink_status(step).type();
        if (step || fs::symlink_status(b, step).type() != type || step) return "the copy differs at " + b.string();
        if (type == fs::file_type::directory) {
            if (auto failure = compareTrees(a, b); !failure.empty()) return failure;
        } else if (type == fs::file_type::regular) {
            if (!sameBytes(a, b)) return "the copy differs at " + b.string();
        } else if (fs::read_symlink(a, step) != fs::read_symlink(b, step) || step) {
            return "the copy differs at " + b.string();
        }
    }
    if (ec) return "cannot read " + original.string() + ": " + ec.message();
    std::size_t copied = 0;
    for (fs::directory_iterator c(copy, ec); !ec && c != end; c.increment(ec)) ++copied;
    if (ec || copied != entries) return "the copy differs in " + copy.string();
    return {};
}

// Writes bytes beside `target` and renames them over it (or, without `replace`, only into a free
// name), with the given permissions and time of last change. 0 or an errno.
int writeInPlace(const std::string& target, const std::string& bytes, mode_t mode, const timespec& modified,
                 bool replace) {
    const std::string temporary = hiddenBeside(target, "tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int error = files::writeAll(fd, bytes) ? 0 : errno;
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    if (error == 0 && (::fchmod(fd, mode & 07777) != 0 || ::futimens(fd, times) != 0 || ::fsync(fd) != 0)) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0)
        error = replace ? (::rename(temporary.c_str(), target.c_str()) == 0 ? 0 : errno)
                        : files::renameWithoutReplacing(temporary, target);
    if (error != 0) ::unlink(temporary.c_str());
    return error;
}

// Appends the bytes of `source` from `offset` on to `target`.
bool appendTail(const std::string& source, off_t offset, const std::string& target) {
    std::ifstream in(source, std::ios::binary);
    if (!in.seekg(offset)) return false;
    std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool ok = ::write(fd, tail.data(), tail.size()) == static_cast<ssize_t>(tail.size());
    return ::close(fd) == 0 && ok;
}

// What programs changed in the old folder (now at `old`, where nothing reaches it any more) after it
// was copied, carried into `to`, the copy in use since. An entry that changed in `to` too keeps that
// later change, but bytes appended to a file in both places are kept from both. Empty when all was
// carried over, else the first thing that was not.
std::string carryOver(const std::string& old, const std::string& to, const Manifest& manifest) {
    std::vector<std::string> seen;
    std::string left;
    auto note = [&left](const std::string& what) {
        if (left.empty()) left = what;
    };
    // Is the entry of `to` still the copy made of it (or missing)?
    auto stillCopy = [&](const std::string& target, const Copied* copied) {
        const auto now = stampOf(target);
        return !now || (copied && now->same(copied->copy));
    };
    std::error_code ec;
    fs::recursive_directory_iterator it(old, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string source = it->path().string();
        const std::string rel = source.substr(old.size() + 1);
        const std::string target = to + "/" + rel;
        seen.push_back(rel);
        const auto found = manifest.find(rel);
        const Copied* copied = found == manifest.end() ? nullptr : &found->second;
        struct stat st {};
        if (::lstat(source.c_str(), &st) != 0) {
            note("cannot read " + source + ": " + why(errno));
            continue;
        }
        const Stamp now = Stamp::of(st);
        if (copied && copied->original.same(now)) continue;
        if (now.type == S_IFDIR) {
            if (!stampOf(target) && ::mkdir(target.c_str(), st.st_mode & 07777) != 0) note("cannot make " + target + ": " + why(errno));
            continue;
        }
        if (stillCopy(target, copied)) {
            int error = 0;
            if (now.type == S_IFREG) {
                const auto bytes = files::readFile(source);
                error = bytes ? writeInPlace(target, *bytes, st.st_mode, st.st_mtim, true) : EIO;
            } else if (now.type == S_IFLNK) {
                std::error_code linkError;
                const auto linked = fs::read_symlink(source, linkError);
                const std::string temporary = hiddenBeside(target, "tmp");
                if (linkError || ::symlink(linked.c_str(), temporary.c_str()) != 0) error = linkError ? EIO : errno;
                if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) {
                    error = errno;
                    ::unlink(temporary.c_str());
                }
            }
            if (error != 0) note("cannot carry over " + source + ": " + why(error));
            continue;
        }
        // Changed in both places: appends to the same file keep what each added.
        const auto there = stampOf(target);
        if (copied && now.type == S_IFREG && now.inode == copied->original.inode && now.size > copied->original.size &&
            there && there->type == S_IFREG && there->inode == copied->copy.inode && there->size >= copied->copy.size &&
            !appendTail(source, copied->original.size, target))
            note("cannot carry over what was appended to " + source);
    }
    if (ec) note("cannot read " + old + ": " + ec.message());
    // Removed from the old folder after the copy: removed from the copy too, unless changed there since.
    std::sort(seen.begin(), seen.end());
    for (auto found = manifest.rbegin(); found != manifest.rend(); ++found) {
        const auto& [rel, copied] = *found;
        if (std::binary_search(seen.begin(), seen.end(), rel)) continue;
        const std::string target = to + "/" + rel;
        const auto now = stampOf(target);
        if (!now || !now->same(copied.copy)) continue;
        if (now->type == S_IFDIR ? ::rmdir(target.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST
                                 : ::unlink(target.c_str()) != 0 && errno != ENOENT)
            note("cannot remove " + target + ": " + why(errno));
    }
    return left;
}

// The work folder of a copy across file systems: one name beside the new place that a start claims
// with an flock on the folder, held with the folder's descriptor until the copy is in place or
// removed, so that it is removed through that descriptor wherever the new place lies.
class WorkFolder {
public:
    struct Refusal {
        std::string why;
        bool busy = false;  // another start is copying now
    };

    WorkFolder() = default;
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder() {
        if (fd_ >= 0 && !placed_) files::removeTreeAt(parentFd_, name_, fd_);
        if (fd_ >= 0) ::close(fd_);
        if (parentFd_ >= 0) ::close(parentFd_);
    }

    std::optional<Refusal> claim(const std::string& parent, const std::string& name) {
        path_ = parent + "/" + name;
        name_ = name;
        parentFd_ = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parentFd_ < 0) return Refusal{"cannot open " + parent + ": " + why(errno)};
        removeStaleCopies();
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (::mkdirat(parentFd_, name.c_str(), 0700) != 0 && errno != EEXIST)
                return Refusal{"cannot make " + path_ + ": " + why(errno)};
            const int fd = ::openat(parentFd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                if (errno == ENOENT) continue;
                return Refusal{path_ + " is in the way: " + why(errno)};
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd);
                return Refusal{"another start is copying it into " + path_, true};
            }
            if (isStill(fd) && isEmpty(fd)) {
                fd_ = fd;
                return std::nullopt;
            }
            // Left by an earlier start (or removed by another meanwhile): it goes, and the name is made again.
            if (isStill(fd)) files::removeTreeAt(parentFd_, name_, fd);
            ::close(fd);
        }
        return Refusal{"cannot claim " + path_};
    }

    const std::string& path() const { return path_; }
    void placed() { placed_ = true; }
    bool remove() {
        const bool ok = files::removeTreeAt(parentFd_, name_, fd_);
        placed_ = true;
        return ok;
    }

private:
    bool isStill(int fd) const {
        struct stat a {}, b {};
        return ::fstat(fd, &a) == 0 && ::fstatat(parentFd_, name_.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
               a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }
    static bool isEmpty(int fd) {
        const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
        if (!d) {
            if (dup >= 0) ::close(dup);
            return false;
        }
        bool empty = true;
        while (const dirent* e = ::readdir(d)) empty = empty && (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."));
        ::rewinddir(d);  // the position is shared with `fd`
        ::closedir(d);
        return empty;
    }
    // Copies that starts of earlier builds left under their own ".<name>-<pid>" names, each a full copy.
    void removeStaleCopies() {
        const int dup = ::fcntl(parentFd_, F_DUPFD_CLOEXEC, 0);
        DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
        if (!d) {
            if (dup >= 0) ::close(dup);
            return;
        }
        std::vector<std::string> stale;
        const std::string prefix = name_ + "-";
        while (const dirent* e = ::readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) stale.emplace_back(e->d_name);
        ::closedir(d);
        for (const auto& name : stale) {
            const int fd = ::openat(parentFd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) files::removeTreeAt(parentFd_, name, fd);
            ::close(fd);
        }
    }

    std::string path_, name_;
    int parentFd_ = -1, fd_ = -1;
    bool placed_ = false;
};

// Turns `from` into a link to `to`; the folder that was there is then the first of `asides`, beside it.
// 0 or an errno.
int linkOldPlace(const std::string& from, const std::string& to, std::vector<std::string>& asides) {
    std::string link;
    for (;;) {
        link = hiddenBeside(from, "old");
        if (::symlink(to.c_str(), link.c_str()) == 0) break;
        if (errno != EEXIST) return errno;
    }
    const int error = swapNames(link, from);
    if (error == 0) {
        asides.push_back(link);
        return 0;
    }
    ::unlink(link.c_str());
    if (error != EINVAL) return error;
    return linkWithoutExchange(from, to, asides);
}

// Gives the work copy, reached through a link at `to` so far, the name `to`. 0 or an errno.
int putInPlace(const std::string& work, const std::string& to) {
    int error = swapNames(work, to);
    if (error == 0) {
        ::unlink(work.c_str());  // now the link that led to itself
        return 0;
    }
    if (error != EINVAL) return error;
    ::unlink(to.c_str());
    return files::renameWithoutReplacing(work, to);
}

std::string mergeInto(const std::string& old, const std::string& to) {
    std::string left;
    auto note = [&left](const std::string& what) {
        if (left.empty()) left = what;
    };
    std::error_code ec;
    fs::recursive_directory_iterator it(old, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string source = it->path().string();
        const std::string target = to + "/" + source.substr(old.size() + 1);
        struct stat s {}, t {};
        if (::lstat(source.c_str(), &s) != 0) {
            note("cannot read " + source + ": " + why(errno));
            continue;
        }
        const bool there = ::lstat(target.c_str(), &t) == 0;
        int error = 0;
        if (S_ISDIR(s.st_mode)) {
            if (!there) {
                if (::mkdir(target.c_str(), s.st_mode & 07777) != 0) error = errno;
            } else if (!S_ISDIR(t.st_mode)) {
                it.disable_recursion_pending();
                note(target + " is not a folder");
            }
        } else if (S_ISREG(s.st_mode)) {
            // Kept when the store's own is as late or later.
            if (!there || (S_ISREG(t.st_mode) && isLater(s, t) && !sameBytes(source, target))) {
                const auto bytes = files::readFile(source);
                error = bytes ? writeInPlace(target, *bytes, s.st_mode, s.st_mtim, true) : EIO;
            }
        } else if (S_ISLNK(s.st_mode) && !there) {
            std::error_code linkError;
            const auto linked = fs::read_symlink(source, linkError);
            if (linkError || ::symlink(linked.c_str(), target.c_str()) != 0) error = linkError ? EIO : errno;
        }
        if (error != 0) note("cannot carry over " + source + ": " + why(error));
    }
    if (ec) note("cannot read " + old + ": " + ec.message());
    return left;
}

// Another process of the suite may have moved it meanwhile.
bool movedByAnother(const std::string& from, const std::string& to) {
    return !isRealFolder(from) && holdsSomething(to);
}

std::string failed(const std::string& from, const std::string& to, const std::string& reason) {
    if (movedByAnother(from, to)) return to;
    say("Could not move " + from + " to " + to + ": " + reason + "; using " + from + " as it is");
    return from;
}

std::string moveAcross(const std::string& from, const std::string& to, const std::function<void()>& afterCopy) {
    WorkFolder work;
    if (auto refused = work.claim(files::parentPath(to), "." + baseName(to) + ".moving")) {
        if (!refused->busy) return failed(from, to, refused->why);
        if (movedByAnother(from, to)) return to;
        say("Left " + from + " in place for now (" + refused->why + "); a later start moves it to " + to);
        return from;
    }
    Descriptor held;
    if (const int e = lockFolder(from, O_NOFOLLOW, held); e != 0) {
        if (e != EWOULDBLOCK) return failed(from, to, "cannot lock it: " + why(e));
        say("Left " + from + " in place for now (another start is moving it); a later start moves it to " + to);
        return from;
    }
    Manifest manifest;
    std::string reason = copyTree(from, work.path(), "", manifest);
    if (reason.empty()) reason = compareTrees(from, work.path());
    if (reason.empty() && afterCopy) afterCopy();
    // Until the old place leads to the copy, the new place is only a link to it: a start killed before
    // then leaves the old folder whole and in use.
    if (reason.empty() && ::symlink(work.path().c_str(), to.c_str()) != 0)
        reason = "cannot put the copy in place: " + why(errno);
    std::vector<std::string> asides;
    std::string unlinked;  // why the old place is no link, when the old folder went aside all the same
    if (reason.empty()) {
        if (const int e = linkOldPlace(from, to, asides); e != 0 && asides.empty()) {
            ::unlink(to.c_str());
            reason = "cannot put a link to " + to + " in place of " + from + ": " + why(e);
        } else if (e != 0) {
            unlinked = why(e);
        }
    }
    if (!reason.empty()) {
        work.remove();
        return failed(from, to, reason);
    }
    // The copy is in use through the old path. Nothing reaches the old folder any more, and what was
    // written there since the copy is carried over before the folder goes.
    work.placed();
    if (const int e = putInPlace(work.path(), to); e != 0)
        say("Copied " + from + " to " + to + ", but it stays at " + work.path() + " (" + why(e) + "), reached through " +
            to);
    std::string left = carryOver(asides[0], to, manifest);
    if (left.empty() && !files::removeTree(asides[0])) left = "cannot remove it";
    if (!left.empty()) left = asides[0] + " (" + left + ")";
    if (const auto more = carryAsides(asides, to, 1); left.empty()) left = more;
    if (!unlinked.empty()) {
        say("Copied " + from + " to " + to + ", but could not put a link to it in place of " + from + " (" + unlinked +
            ")" + (left.empty() ? "" : "; the old folder stays at " + left) + "; using " + to);
        return to;
    }
    if (!left.empty()) {
        say("Copied " + from + " to " + to + ", but the old folder stays at " + left + "; using " + to);
        return to;
    }
    say("Moved " + from + " to " + to + " (copied to the other file system)");
    return to;
}

// The names in `folder` that begin with one of `prefixes`.
std::vector<std::string> namesStarting(const std::string& folder, const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return out;
    while (const dirent* e = ::readdir(d))
        for (const auto& prefix : prefixes)
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
                out.emplace_back(e->d_name);
                break;
            }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Finishes or undoes a move of `from` to `to` that a start began and never ended (it was killed):
// hidden links and set-aside folders beside the old place, the new place a link of ours (to a hidden
// name beside the old place, or to the work copy), the work copy. Whatever the step, the old path still
// leads to the data, which is locked meanwhile: a start that holds it moves now, and its names are left
// alone. Nothing, or why it could not look now.
std::optional<std::string> repair(const std::string& from, const std::string& to) {
    const std::string fromParent = files::parentPath(from), toParent = files::parentPath(to);
    const std::string linkPrefix = "." + baseName(from) + ".link-", oldPrefix = "." + baseName(from) + ".old-";
    const std::string workName = "." + baseName(to) + ".moving", work = toParent + "/" + workName;
    struct stat st {};
    const bool toIsLink = ::lstat(to.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (!toIsLink && ::lstat(work.c_str(), &st) != 0 && namesStarting(fromParent, {linkPrefix, oldPrefix}).empty())
        return std::nullopt;
    if (!paths::isSafeToModify(fromParent)) return std::nullopt;  // the old place itself may be the link
    // The data is where the old place leads; where two names cannot be swapped, a start killed between
    // a rename and the link after it leaves the old place missing, and the data at the new place, or
    // still in the work copy. The work copy is locked first, the data then, in the order a mover takes them.
    Descriptor data(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), workLock;
    if (!data) data.reset(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!data) data.reset(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat dataStat {};
    if (!data || ::fstat(data.get(), &dataStat) != 0) return std::nullopt;
    if (::lstat(work.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !sameInode(st, dataStat)) {
        if (const int e = lockFolder(work, O_NOFOLLOW, workLock); e == EWOULDBLOCK)
            return "another start is copying it into " + work;
    }
    if (::flock(data.get(), LOCK_EX | LOCK_NB) != 0) return "another start is moving it";
    bool changed = false;
    std::string left;
    auto note = [&left](const std::string& what) {
        if (left.empty()) left = what;
    };

    if (toIsLink) {
        std::error_code ec;
        const std::string target = fs::read_symlink(to, ec).string();
        const bool ours = !ec && (target == work || (files::parentPath(target) == fromParent &&
                                                     baseName(target).compare(0, linkPrefix.size(), linkPrefix) == 0));
        if (ours) {
            changed = true;
            if (::stat(to.c_str(), &st) != 0 || !sameInode(st, dataStat)) {
                if (::unlink(to.c_str()) != 0) note("cannot remove " + to + ": " + why(errno));
            } else if (const int e = swapNames(target, to); e == 0) {
                ::unlink(target.c_str());  // now the link that led to itself
            } else if (e != EINVAL || ::unlink(to.c_str()) != 0 ||
                       files::renameWithoutReplacing(target, to) != 0) {
                note("cannot put " + target + " in place of " + to);
            }
        }
    }
    if (::lstat(to.c_str(), &st) != 0 && ::lstat(work.c_str(), &st) == 0 && sameInode(st, dataStat)) {
        changed = true;  // the copy, killed while it took its name
        if (const int e = files::renameWithoutReplacing(work, to); e != 0)
            note("cannot put " + work + " in place of " + to + ": " + why(e));
    }
    const bool oursBeside = !namesStarting(fromParent, {linkPrefix, oldPrefix}).empty();
    if (oursBeside && ::lstat(from.c_str(), &st) != 0 && isRealFolder(to)) {
        changed = true;  // killed before the link at the old place was made
        std::vector<std::string> asides;
        if (const int e = linkWithoutExchange(from, to, asides); e != 0)
            note("cannot put a link to " + to + " in place of " + from + ": " + why(e));
    }
    for (const auto& name : namesStarting(fromParent, {linkPrefix, oldPrefix})) {
        const std::string path = fromParent + "/" + name;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            changed = true;
            if (::unlink(path.c_str()) != 0) note("cannot remove " + path + ": " + why(errno));
        } else if (!S_ISDIR(st.st_mode)) {
            continue;
        } else if (sameInode(st, dataStat)) {
            changed = true;  // the data itself, no longer reached from the new place
            if (const int e = files::renameWithoutReplacing(path, to); e != 0)
                note("cannot put " + path + " in place of " + to + ": " + why(e));
        } else if (!leadsTo(from, to)) {
            note(path + " stays until " + from + " leads to " + to);
        } else {
            // The old folder, or one made at the old place meanwhile: what it holds goes into the store,
            // where nothing written later is overwritten.
            changed = true;
            std::string failure = mergeInto(path, to);
            if (failure.empty() && !files::removeTree(path)) failure = "cannot remove it";
            if (!failure.empty()) note(path + " stays (" + failure + ")");
        }
    }
    if (::lstat(work.c_str(), &st) == 0) {
        changed = true;
        if (S_ISLNK(st.st_mode)) {
            if (::unlink(work.c_str()) != 0) note("cannot remove " + work + ": " + why(errno));
        } else if (workLock) {
            Descriptor parent(::open(toParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!parent || !files::removeTreeAt(parent.get(), workName, workLock.get())) note("cannot remove " + work);
        }
    }
    if (!left.empty())
        say("Could not clear all that an interrupted move of " + from + " to " + to + " left: " + left);
    else if (changed)
        say("Cleared what an interrupted move of " + from + " to " + to + " left");
    return std::nullopt;
}

std::string move(const std::string& from, const std::string& to, const Rename& rename,
                 const std::function<void()>& afterCopy) {
    if (auto busy = repair(from, to)) {
        if (leadsTo(from, to)) return to;
        say("Left " + from + " in place for now (" + *busy + "); a later start moves it to " + to);
        return from;
    }
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0 || leadsTo(from, to)) return to;  // nothing to move
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const std::string target = fs::read_symlink(from, ec).string();
        // Whatever it leads to is used as it is, unless the new place holds something already.
        const bool useOld = !holdsSomething(to) && fs::is_directory(from, ec);
        say("Did not move " + from + " to " + to + ": it is a symbolic link to " + target + "; using " +
            (useOld ? from : to));
        return useOld ? from : to;
    }
    if (!S_ISDIR(st.st_mode)) {
        say("Did not move " + from + " to " + to + ": it is not a folder; using " + to);
        return to;
    }
    if (holdsSomething(to)) {
        std::error_code ec;
        if (fs::is_empty(from, ec) && !ec) return to;
        say("Did not move " + from + " to " + to + ": " + to + " already holds files, which are never overwritten; using " +
            to + " and leaving " + from + " as it is");
        return to;
    }
    if (!paths::isSafeToModify(from))
        return failed(from, to, "it lies outside the home folder or passes through a symbolic link");

    HeldLocks locks;
    if (auto busy = locks.takeAll(from)) {
        if (movedByAnother(from, to)) return to;
        say("Left " + from + " in place for now (" + *busy + "); a later start moves it to " + to);
        return from;
    }
    const std::string parent = files::parentPath(to);
    if (!files::createDirectories(parent)) return failed(from, to, "cannot make " + parent);
    if (isRealFolder(to) && ::rmdir(to.c_str()) != 0)
        return failed(from, to, "cannot replace the empty " + to + ": " + why(errno));
    if (leadsNowhere(to) && ::unlink(to.c_str()) != 0)
        return failed(from, to, "cannot replace the link " + to + ", which leads nowhere: " + why(errno));

    std::string note;
    const int error = rename ? rename(from, to) : moveWithinFileSystem(from, to, note);
    if (error == 0) {
        say(note.empty() ? "Moved " + from + " to " + to : note);
        return to;
    }
    if (error == EBUSY) {
        if (movedByAnother(from, to)) return to;
        say("Left " + from + " in place for now (another start is moving it); a later start moves it to " + to);
        return from;
    }
    if (error != EXDEV) return failed(from, to, why(error));
    return moveAcross(from, to, afterCopy);
}

// ---- the suite's files in a shared folder ----

bool endsWith(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// One file of ours at the old place (`file`, or the claim of an earlier start that stopped midway)
// carried to `name` in the new place.
void carryFile(const std::string& from, const std::string& to, const std::string& file, const std::string& name,
               const Combine& combine) {
    const std::string source = from + "/" + name, found = from + "/" + file, target = to + "/" + name;
    struct stat s {}, t {};
    if (::lstat(found.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) return;
    const bool lock = endsWith(name, ".lock");
    bool targetThere = ::lstat(target.c_str(), &t) == 0;
    // A claim left behind goes back under its name when it is not to be taken.
    auto putBack = [&](const std::string& claimed) {
        if (claimed != source) files::renameWithoutReplacing(claimed, source);
    };
    if (targetThere && !lock && !combine) return putBack(found);

    const int fd = ::open(found.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (lock && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        say("Left " + source + " in place for now (another process holds it); a later start moves it to " + target);
        return;
    }
    // Claimed under a name of this start first: an older build writing the file again meanwhile makes
    // a new one at the old place, taken at the next start, rather than having its write removed here.
    std::string claimed = found;
    if (file == name) {
        claimed = hiddenBeside(source, "moving");
        if (const int e = files::renameWithoutReplacing(source, claimed); e != 0) {
            if (e != ENOENT) say("Could not move " + source + " to " + target + ": " + why(e) + "; a later start tries again");
            return;
        }
    }
    const auto bytes = files::readFile(claimed);
    struct stat c {};
    if (!bytes || ::lstat(claimed.c_str(), &c) != 0) {
        putBack(claimed);
        say("Could not move " + source + " to " + target + ": cannot read it; a later start tries again");
        return;
    }
    bool laterThere = false;  // made by a program of this build while the file was being moved
    if (!targetThere) {
        int e = files::renameWithoutReplacing(claimed, target);
        if (e == EXDEV) {
            e = writeInPlace(target, *bytes, c.st_mode, c.st_mtim, false);
            if (e == 0) ::unlink(claimed.c_str());
        }
        if (e == 0) {
            say("Moved " + source + " to " + target);
            return;
        }
        if (e != EEXIST || ::lstat(target.c_str(), &t) != 0) {
            putBack(claimed);
            say("Could not move " + source + " to " + target + ": " + why(e) + "; a later start tries again");
            return;
        }
        laterThere = true;
    }
    if (lock) {  // the new place has its own lock file; this one carries nothing
        ::unlink(claimed.c_str());
        return;
    }
    // Found at the old place after the move, it was written there after it: read in whichever is older,
    // so that the later file's values win where both hold a key.
    const bool oldIsLater = !laterThere && isLater(c, t);
    const auto current = files::readFile(target);
    const auto combined = !current || !combine ? std::nullopt
                          : oldIsLater         ? combine(*current, *bytes)
                                               : combine(*bytes, *current);
    if (!combined || !files::writeAtomically(target, *combined, t.st_mode & 07777)) {
        putBack(claimed);
        say("Could not read " + source + " into " + target + ": " +
            (combined ? "cannot write it" : "the two cannot be combined") + "; left it in place");
        return;
    }
    ::unlink(claimed.c_str());
    say(oldIsLater ? "Read " + source + ", written after " + target + ", into it"
                   : "Read " + source + ", written there after the move, into " + target + ", whose values are later");
}

std::string moveFiles(const std::string& from, const std::string& to, const std::function<bool(std::string_view)>& ours,
                      const Combine& combine) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0 || leadsTo(from, to)) return to;
    // Each of ours with the name it has at the old place: its own, or a claim ".<name>.moving-…".
    std::vector<std::pair<std::string, std::string>> found;
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
        const std::string file = it->path().filename().string();
        std::string name = file;
        if (const auto claim = file.rfind(".moving-"); file[0] == '.' && claim != std::string::npos && claim > 1)
            name = file.substr(1, claim - 1);
        if (ours(name)) found.emplace_back(file, name);
    }
    if (found.empty()) return to;
    if (!paths::isSafeToModify(from))
        return failed(from, to, "it lies outside the home folder or passes through a symbolic link");
    if (!files::createDirectories(to)) return failed(from, to, "cannot make " + to);
    std::sort(found.begin(), found.end());
    for (const auto& [file, name] : found) carryFile(from, to, file, name, combine);
    return to;
}

template <class Move>
std::string settleOnce(const std::string& from, const std::string& to, Move&& move) {
    auto& s = state();
    Entry* entry;
    {
        std::lock_guard lock(s.mutex);
        auto& slot = s.entries[std::make_pair(from, to)];
        if (!slot) slot = std::make_unique<Entry>();
        entry = slot.get();
    }
    std::lock_guard lock(entry->mutex);
    if (!entry->answer) {
        entry->answer = move();
    } else if (*entry->answer != to && leadsTo(from, to)) {
        entry->answer = to;  // moved by a later program: its old place now leads here
    }
    return *entry->answer;
}

}  // namespace

std::string settle(const std::string& from, const std::string& to) {
    return settleOnce(from, to, [&] {
        Rename rename;
        std::function<void()> afterCopy;
        {
            std::lock_guard lock(state().mutex);
            rename = state().rename;
            afterCopy = state().afterCopy;
        }
        return move(from, to, rename, afterCopy);
    });
}

std::string settleFiles(const std::string& from, const std::string& to,
                        const std::function<bool(std::string_view name)>& ours, const Combine& combine) {
    return settleOnce(from, to, [&] { return moveFiles(from, to, ours, combine); });
}

void setRenameForTesting(Rename rename) {
    std::lock_guard lock(state().mutex);
    state().rename = std::move(rename);
}

void setWithoutExchangeForTesting(std::function<void()> beforeLink) {
    std::lock_guard lock(state().mutex);
    state().beforeLink = std::move(beforeLink);
}

void setAfterCopyForTesting(std::function<void()> hook) {
    std::lock_guard lock(state().mutex);
    state().afterCopy = std::move(hook);
}

}  // namespace support::folders
