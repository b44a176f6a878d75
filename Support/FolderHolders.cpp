/*
 * Scans /proc for processes that hold something in the given folders, and asks the files
 * themselves when the scan leaves doubt. One Sought is filled per call with the folders'
 * identities, real paths and devices; look() then tests a process against it, cheapest evidence
 * first, and stops at the first hit. A process that could not be fully looked into only sets a
 * flag, which matters if no holder was found by name: then anyFileOpen() tries a lease on the
 * files. Wherever nothing could be checked, the answer leans towards "held". The result is a
 * snapshot, since processes go on opening files during the pass.
 */
#include "Support/FolderHolders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_map>

#include "Support/Files.hpp"
#include "Support/FolderSteps.hpp"

namespace support::folders {

namespace {

using files::Descriptor;

// While set, look() answers unreadable before it touches the process, which drives holdersOf()
// into the lease check.
std::atomic<bool> allUnreadable{false};

constexpr unsigned long kKernelThread = 0x00200000;  // PF_KTHREAD

// Reads to the end rather than by size, as files in /proc report a size of zero. A failed open
// gives an empty string, the same as an empty file.
std::string readAt(int dirFd, const char* name) {
    Descriptor fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd) return text;
    char buffer[1 << 16];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// What the scan looks for.
struct Sought {
    // Each identity with a path where it was seen: a file removed since its tree was taken leaves its
    // inode number free for any file of the same disk, which another program may hold.
    std::unordered_map<Identity, std::string, IdentityHash> identities;
    // Answers of ours() by identity, so that a file held by many processes costs one look at its
    // path. Mutable because the scan sees Sought as const; valid for one scan only, as the path
    // may change hands later.
    mutable std::unordered_map<Identity, bool, IdentityHash> confirmed;
    std::set<dev_t> devices;           // where a path is worth reading
    std::vector<std::string> folders;  // as the kernel names them: through no link
    std::vector<Identity> ignored;

    // Compares whole path components. With the folder "/a/b", "/a/b/c (deleted)" loses the suffix
    // the kernel adds to an unlinked file and matches, while "/a/bc" does not, its character after
    // the prefix being "c" and not "/".
    bool within(std::string_view path) const {
        constexpr std::string_view deleted = " (deleted)";
        if (path.size() > deleted.size() && path.substr(path.size() - deleted.size()) == deleted)
            path.remove_suffix(deleted.size());
        for (const auto& folder : folders)
            if (path == folder || (path.size() > folder.size() && path.substr(0, folder.size()) == folder &&
                                   path[folder.size()] == '/'))
                return true;
        return false;
    }
    bool ignoredOne(const Identity& i) const { return std::find(ignored.begin(), ignored.end(), i) != ignored.end(); }
    // One of ours, and still where it was seen (asked once per scan, and only of a match).
    bool ours(const Identity& i) const {
        const auto at = identities.find(i);
        if (at == identities.end() || ignoredOne(i)) return false;
        const auto known = confirmed.find(i);
        if (known != confirmed.end()) return known->second;
        // A match counts only if the path still leads to the same device and inode; otherwise the
        // number may belong to an unrelated file by now.
        const bool there = Identity::of(at->second) == i;
        confirmed.emplace(i, there);
        return there;
    }
    // The object of a /proc link: held when it is one of ours, or lies within one of the folders; -1
    // when this user may not look.
    int holds(int dirFd, const char* name) const {
        // Follows the link to the object itself, not to whatever its printed path names here,
        // which is what makes bind mounts and other mount namespaces work. Errors other than a
        // refusal, such as a descriptor closed meanwhile, count as not held.
        struct stat st {};
        if (::fstatat(dirFd, name, &st, 0) != 0) return errno == EACCES || errno == EPERM ? -1 : 0;
        const Identity identity{st.st_dev, st.st_ino};
        // Must come before the path test: an ignored lock file lies within the folder and would
        // otherwise count by its path.
        if (ignoredOne(identity)) return 0;
        if (ours(identity)) return 1;
        if (!devices.count(st.st_dev)) return 0;
        char buffer[PATH_MAX];
        const ssize_t n = ::readlinkat(dirFd, name, buffer, sizeof buffer);
        // Pipes, sockets and the like read as "pipe:[123]", without a leading slash, and are no
        // paths. The link's text is not NUL-terminated, so its length comes from n.
        return n > 0 && buffer[0] == '/' && within(std::string_view(buffer, static_cast<std::size_t>(n))) ? 1 : 0;
    }
};

enum class Looked { none, holds, unreadable };

bool unreadable(int error) { return error == EACCES || error == EPERM; }

// A proven hold wins over anything that was refused: "unreadable" is returned only after every
// readable part showed nothing.
Looked look(int procFd, const Sought& sought) {
    if (allUnreadable) return Looked::unreadable;
    bool blocked = false;
    for (const char* link : {"cwd", "root"}) {
        const int held = sought.holds(procFd, link);
        if (held > 0) return Looked::holds;
        if (held < 0) blocked = true;
    }
    if (Descriptor fds(::openat(procFd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); fds) {
        // fdopendir() takes over the descriptor it is given and closedir() closes it, so the
        // listing gets a duplicate and the original stays usable for looking at the entries.
        const int listFd = ::fcntl(fds.get(), F_DUPFD_CLOEXEC, 0);
        if (DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr) {
            bool found = false;
            while (const dirent* e = ::readdir(d)) {
                if (e->d_name[0] == '.') continue;
                if (sought.holds(fds.get(), e->d_name) > 0) {
                    found = true;
                    break;
                }
            }
            ::closedir(d);
            if (found) return Looked::holds;
        } else if (listFd >= 0) {
            ::close(listFd);
        }
    } else if (unreadable(errno)) {
        blocked = true;
    }
    // Files mapped into memory (a database's shared index, a model read by mapping): "start-end perms
    // offset major:minor inode path".
    Descriptor maps(::openat(procFd, "maps", O_RDONLY | O_CLOEXEC));
    if (!maps) return blocked || unreadable(errno) ? Looked::unreadable : Looked::none;
    std::string text;
    char buffer[1 << 16];
    ssize_t n;
    while ((n = ::read(maps.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && unreadable(errno)) blocked = true;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        // The fourth and fifth fields.
        std::size_t field = 0, pos = 0;
        std::string_view dev, inode;
        // For "7f00-7f10 r--s 00000000 08:01 1234 /a/b" this leaves dev as "08:01" and inode as
        // "1234". Inode 0 marks a mapping with no file behind it.
        while (field < 5 && pos < line.size()) {
            while (pos < line.size() && line[pos] == ' ') ++pos;
            const std::size_t start = pos;
            while (pos < line.size() && line[pos] != ' ') ++pos;
            ++field;
            if (field == 4) dev = line.substr(start, pos - start);
            if (field == 5) inode = line.substr(start, pos - start);
        }
        const auto ino = number(inode.size() > 10 ? std::string_view() : inode);
        const auto colon = dev.find(':');
        if (ino && *ino != 0 && colon != std::string_view::npos) {
            // The device numbers are in hexadecimal, unlike the inode: "fd:00" is major 253, minor
            // 0.
            const unsigned long major = std::strtoul(std::string(dev.substr(0, colon)).c_str(), nullptr, 16);
            const unsigned long minor = std::strtoul(std::string(dev.substr(colon + 1)).c_str(), nullptr, 16);
            const Identity identity{makedev(major, minor), static_cast<ino_t>(*ino)};
            if (sought.ours(identity)) return Looked::holds;
        }
        // No field before the path contains a slash, so the first one starts it. This also finds
        // files mapped since the tree was walked.
        const std::size_t slash = line.find('/');
        if (slash != std::string_view::npos && sought.within(line.substr(slash))) return Looked::holds;
    }
    return blocked ? Looked::unreadable : Looked::none;
}

bool kernelThread(int procFd) {
    const std::string stat = readAt(procFd, "stat");
    // The name may itself hold spaces and parentheses, so fields are counted from the last ")".
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    // After the name: state, ppid, pgrp, session, tty, tpgid, flags.
    std::size_t pos = close + 1;
    // Starts at the space before the state, and six steps on stands at the space before the flags.
    // In "2 (kthreadd) S 0 0 0 0 -1 2129984" that reads 2129984, or 0x208040, which has the bit
    // set. Too short a text gives false, so the caller treats the process as unknown.
    for (int field = 0; field < 6 && pos != std::string::npos; ++field) pos = stat.find(' ', pos + 1);
    if (pos == std::string::npos) return false;
    return (std::strtoul(stat.c_str() + pos + 1, nullptr, 10) & kKernelThread) != 0;
}

// The files this process has open itself: they say nothing of others.
Identities ownFiles() {
    Identities out;
    Descriptor fds(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int listFd = fds ? ::fcntl(fds.get(), F_DUPFD_CLOEXEC, 0) : -1;
    DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!d) {
        if (listFd >= 0) ::close(listFd);
        return out;
    }
    while (const dirent* e = ::readdir(d)) {
        struct stat st {};
        if (e->d_name[0] != '.' && ::fstatat(fds.get(), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
            out.insert({st.st_dev, st.st_ino});
    }
    ::closedir(d);
    return out;
}

// Whether anyone but this process has a file of the folder open or mapped: a write lease is granted only
// to a file's sole opener, whoever the others are. A file that cannot be asked counts as open.
bool anyFileOpen(const HeldFolder& folder, const std::vector<Identity>& ignored) {
    if (!folder.tree) return true;
    // A descriptor of this process would itself make the lease fail, so its own files are left
    // out.
    const Identities own = ownFiles();
    for (const auto& [rel, seen] : folder.tree->entries) {
        if (seen.stamp.type != S_IFREG) continue;
        if (std::find(ignored.begin(), ignored.end(), seen.stamp.identity()) != ignored.end()) continue;
        if (own.count(seen.stamp.identity())) continue;
        // Without O_NONBLOCK the open could hang on a FIFO put at the name since the walk, or wait
        // for another program's lease to end. O_NOFOLLOW refuses a link put there.
        Descriptor fd(::open((folder.path + "/" + rel).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        if (!fd) {
            // Removed since the walk, so there is nothing left to ask. Any other failure counts as
            // open.
            if (errno == ENOENT) continue;
            return true;
        }
        if (const files::SoleOpener sole(fd.get()); sole.error() != 0) return true;
    }
    return false;
}

}  // namespace

std::vector<Holder> holdersOf(const std::vector<HeldFolder>& folders, const std::vector<Identity>& ignored,
                              bool askFiles) {
    Sought sought;
    sought.ignored = ignored;
    for (const auto& folder : folders) {
        std::string real = folder.path;
        // /proc prints paths with links resolved, so only the resolved folder can match them. If
        // resolving fails, the folder is sought by identity alone.
        if (char buffer[PATH_MAX]; ::realpath(folder.path.c_str(), buffer)) sought.folders.emplace_back(real = buffer);
        if (const auto root = Identity::of(real)) {
            sought.identities.emplace(*root, real);
            sought.devices.insert(root->device);
        }
        if (folder.tree) {
            sought.identities.emplace(folder.tree->root, real);
            for (const auto& [rel, seen] : folder.tree->entries) {
                sought.identities.emplace(seen.stamp.identity(), real + "/" + rel);
                sought.devices.insert(seen.stamp.device);
            }
        }
    }
    std::vector<Holder> out;
    if (sought.folders.empty() && sought.identities.empty()) return out;
    Descriptor proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int listFd = proc ? ::fcntl(proc.get(), F_DUPFD_CLOEXEC, 0) : -1;
    DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!d) {
        if (listFd >= 0) ::close(listFd);
        return {{0, kUnknownHolder}};  // nothing can be looked at: nothing proves the folder free
    }
    const pid_t self = ::getpid();
    bool unknown = false;
    while (const dirent* e = ::readdir(d)) {
        const auto pid = number(e->d_name);
        if (!pid || *pid == 0 || static_cast<pid_t>(*pid) == self) continue;
        // The open directory stays tied to this process: if it ends and its pid is reused, later
        // reads through it fail instead of describing the newcomer.
        const Descriptor procFd(::openat(proc.get(), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!procFd) continue;
        const Looked looked = look(procFd.get(), sought);
        if (looked == Looked::unreadable) {
            // Kernel threads hold no files (and hide what they have from an ordinary user).
            if (!kernelThread(procFd.get())) unknown = true;
            continue;
        }
        if (looked != Looked::holds) continue;
        std::string name = readAt(procFd.get(), "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        out.push_back({static_cast<pid_t>(*pid), name.empty() ? "a program" : name});
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const Holder& x, const Holder& y) { return x.pid < y.pid; });
    // Runs only when nobody was named, since it opens the files one by one. One open file settles
    // it, and the entry has pid 0 because a lease does not tell who the other opener is.
    if (out.empty() && unknown && askFiles)
        for (const auto& folder : folders)
            if (anyFileOpen(folder, ignored)) {
                out.push_back({0, kUnknownHolder});
                break;
            }
    return out;
}

std::vector<Holder> holdersOf(const std::vector<std::string>& folders, const std::vector<Identity>& ignored) {
    std::vector<HeldFolder> held;
    for (const auto& folder : folders) {
        // A folder that does not exist cannot be held; if none exists, the scan is skipped.
        if (!Identity::of(folder)) continue;
        held.push_back({folder, walkTree(folder)});
    }
    if (held.empty()) return {};
    return holdersOf(held, ignored);
}

std::string holdersText(const std::vector<Holder>& holders) {
    if (holders.empty()) return "a program";
    std::string out;
    // Pid 12 named "vim" followed by an unknown holder gives "vim (12), a program of another
    // user".
    for (const auto& h : holders)
        out += (out.empty() ? "" : ", ") + h.name + (h.pid > 0 ? " (" + std::to_string(h.pid) + ")" : std::string());
    return out;
}

void setProcessesUnreadableForTesting(bool unreadable) { allUnreadable = unreadable; }

}  // namespace support::folders
