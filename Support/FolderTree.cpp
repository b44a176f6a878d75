/*
 * Walks a folder depth first through open descriptors and tells how far the stamps it took can be
 * trusted. walkTree opens the root and hands it to Walker, which fills the Tree on the way down;
 * entries removed meanwhile are left out, while a folder or stamp that cannot be read ends the
 * walk and the partial Tree is dropped. withinTick and settleTime then set a stamp against its
 * read time, to find whether a later write could go unnoticed and how long to wait.
 */
#include "Support/FolderTree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "Support/Files.hpp"

namespace support::folders {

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

std::optional<Stamp> stampOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return Stamp::of(st);
}

Identities Tree::identities() const {
    Identities out;
    out.reserve(entries.size() + 1);
    out.insert(root);
    for (const auto& [rel, seen] : entries) out.insert(seen.stamp.identity());
    return out;
}

timespec stampClock() {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

namespace {

long long nanos(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// The tick of the clock a file's times come from: the coarse clock's, or two seconds where the file
// system keeps whole seconds only (or FAT's two).
long long tickOf(const Stamp& s) {
    // Both times must lack a fraction: a program can set a whole-second modification time, but the
    // time of change still comes from the kernel's clock.
    if (s.modified.tv_nsec == 0 && s.changed.tv_nsec == 0) return 2000000000LL;
    timespec resolution {};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &resolution) != 0) return 10000000LL;
    return std::max(nanos(resolution), 1000000LL);
}

struct Walker {
    Tree& tree;
    const std::string& folder;
    std::string why;
    std::set<std::pair<dev_t, ino_t>> counted;  // files of several names, counted once

    void count(const struct stat& st) {
        // Folders skip this test because their link count usually exceeds one anyway. A file of 8
        // blocks with three names in the tree adds 8, not 24.
        if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && !counted.emplace(st.st_dev, st.st_ino).second) return;
        tree.blocks += st.st_blocks;
    }

    bool fail(const std::string& rel, int error) {
        why = "cannot read " + folder + (rel.empty() ? "" : "/" + rel) + ": " + std::strerror(error);
        return false;
    }

    bool into(int dirFd, const std::string& prefix) {
        // closedir also closes the descriptor its stream was built on, so the stream gets a
        // duplicate and dirFd stays the caller's.
        const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
        DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
        if (!d) {
            const int error = errno;
            if (listFd >= 0) ::close(listFd);
            return fail(prefix, error);
        }
        bool ok = true;
        // readdir returns null both at the end and on failure; only an errno zeroed beforehand
        // tells the two apart after the loop.
        errno = 0;
        while (const dirent* e = ::readdir(d)) {
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            std::string rel = prefix.empty() ? std::string(name) : prefix + "/" + name;
            Seen seen;
            // Read before the stamp, never after: a delay between the two then makes the entry
            // look fresher than it is, which costs a wait, instead of settled when it is not.
            seen.readAt = stampClock();
            struct stat st {};
            if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) {  // removed meanwhile
                    errno = 0;
                    continue;
                }
                ok = fail(rel, errno);
                break;
            }
            seen.stamp = Stamp::of(st);
            seen.mode = st.st_mode & 07777;
            count(st);
            if (S_ISLNK(st.st_mode)) {
                char buffer[PATH_MAX];
                const ssize_t n = ::readlinkat(dirFd, name, buffer, sizeof buffer);
                if (n < 0 && errno == ENOENT) {
                    errno = 0;
                    continue;
                }
                tree.links[rel] = n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
            }
            const bool folder = S_ISDIR(st.st_mode);
            tree.entries.emplace(rel, seen);
            if (folder) {
                // If a link or file took the folder's place since the stamp, this open fails
                // rather than leading elsewhere. Each level keeps two descriptors open until its
                // subfolders are done.
                files::Descriptor sub(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!sub && errno == ENOENT) {
                    tree.entries.erase(rel);
                    errno = 0;
                    continue;
                }
                if (!sub) {
                    ok = fail(rel, errno);
                    break;
                }
                if (!into(sub.get(), rel)) {
                    ok = false;
                    break;
                }
            }
            errno = 0;
        }
        if (ok && errno != 0) ok = fail(prefix, errno);
        ::closedir(d);
        return ok;
    }
};

}  // namespace

std::optional<Tree> walkTree(const std::string& folder, std::string* why) {
    Tree tree;
    files::Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        if (why) *why = "cannot read " + folder + ": " + std::strerror(errno);
        return std::nullopt;
    }
    tree.root = {st.st_dev, st.st_ino};
    Walker walker{tree, folder, {}, {}};
    walker.count(st);
    if (!walker.into(fd.get(), "")) {
        if (why) *why = walker.why;
        return std::nullopt;
    }
    return tree;
}

bool withinTick(const Stamp& s, const timespec& readAt) {
    if (s.type != S_IFREG) return false;
    return std::max(nanos(s.modified), nanos(s.changed)) + tickOf(s) >= nanos(readAt);
}

// With a 4 ms tick, a file changed at 10.010 s and read at 10.011 s has 3 ms left, so 0.005 s with
// the margin of 2 ms; one long settled still gives 0.002 s.
double settleTime(const Stamp& s, const timespec& readAt) {
    const long long left = std::max(nanos(s.modified), nanos(s.changed)) + tickOf(s) - nanos(readAt);
    return static_cast<double>(std::max(left, 0LL)) / 1e9 + 0.002;
}

}  // namespace support::folders
