#include "Support/Files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

namespace support::files {

namespace fs = std::filesystem;

bool createDirectories(const std::string& path) {
    std::error_code made, looked;
    fs::create_directories(path, made);
    if (fs::is_directory(path, looked)) return true;
    // The cause, for callers that say why a write failed (not the later look's ENOENT).
    errno = made ? made.value() : looked ? looked.value() : ENOTDIR;
    return false;
}

std::string parentPath(const std::string& path) { return fs::path(path).parent_path().string(); }

std::string join(const std::string& folder, const std::string& name) { return (fs::path(folder) / name).string(); }

std::string boundedName(std::string_view prefix, std::string_view name, std::string_view suffix) {
    constexpr std::size_t kNameMax = 255;
    const std::size_t room = kNameMax > prefix.size() + suffix.size() ? kNameMax - prefix.size() - suffix.size() : 0;
    std::size_t keep = std::min(name.size(), room);
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return std::string(prefix) + std::string(name.substr(0, keep)) + std::string(suffix);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// A folder of the user's own that the user may not change (a read-only folder of a copied bundle) is
// made changeable before it is emptied, as its owner may; another user's stays as it is.
void letOwnerEmpty(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU)
        ::fchmod(fd, (st.st_mode | S_IRWXU) & 07777);
}

// Empties an open folder; false when something stays.
bool removeContents(int dirFd, dev_t device) {
    std::vector<std::string> names;
    int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!d) {
        if (listFd >= 0) ::close(listFd);
        return false;
    }
    ::rewinddir(d);  // the copy shares its position with the caller's descriptor, which may have read it
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    bool ok = true;
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = ok && errno == ENOENT;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != device) {  // a mount point: what is mounted there is not ours to empty
                ok = false;
                continue;
            }
            int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0 && errno == EACCES && st.st_uid == ::geteuid() &&
                ::fchmodat(dirFd, name.c_str(), (st.st_mode | S_IRWXU) & 07777, AT_SYMLINK_NOFOLLOW) == 0)
                sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                ok = false;
                continue;
            }
            letOwnerEmpty(sub);
            ok = removeContents(sub, device) && ok;
            ::close(sub);
            if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
        } else if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
            ok = false;
        }
    }
    return ok;
}

}  // namespace

bool removeTree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat opened {};
    bool ok = ::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
    if (ok) letOwnerEmpty(fd);
    ok = ok && removeContents(fd, opened.st_dev);
    ::close(fd);
    if (ok && ::rmdir(path.c_str()) != 0 && errno != ENOENT) ok = false;
    return ok;
}

bool removeTreeAt(int parentFd, const std::string& name, int folderFd) {
    struct stat opened {}, entry {};
    if (::fstat(folderFd, &opened) != 0 || !S_ISDIR(opened.st_mode)) return false;
    letOwnerEmpty(folderFd);
    if (!removeContents(folderFd, opened.st_dev)) return false;
    if (::fstatat(parentFd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    // Something else put in its place meanwhile is not ours to remove.
    if (entry.st_dev != opened.st_dev || entry.st_ino != opened.st_ino) return true;
    return ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

int openFolderAt(int parentFd, const std::string& name, bool make) {
    if (make && ::mkdirat(parentFd, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    return ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool writeAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool renameFlagsRefused(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

SoleOpener::SoleOpener(int fd) : fd_(fd) {
    // A lease's break is signalled, by SIGIO unless told otherwise, and SIGIO's default ends the process:
    // SIGURG's is to pass unseen, and the break is read back with F_GETLEASE.
    ::fcntl(fd, F_SETSIG, SIGURG);
    error_ = ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 0 : errno;
}

SoleOpener::~SoleOpener() {
    if (error_ == 0) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
}

bool SoleOpener::stillSole() const { return error_ == 0 && ::fcntl(fd_, F_GETLEASE) == F_WRLCK; }

int renameWithoutReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (!renameFlagsRefused(errno)) return errno;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) {
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return 0;
        }
        if (errno == EEXIST) {
            // A stand-in killed between its link and its unlink left two names of one entry: finished.
            struct stat taken {};
            if (::lstat(to.c_str(), &taken) == 0 && taken.st_dev == st.st_dev && taken.st_ino == st.st_ino)
                return ::unlink(from.c_str()) == 0 || errno == ENOENT ? 0 : errno;
            return EEXIST;
        }
    }
    // A folder, or no hard links there: the name is looked at just before a plain rename.
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

namespace {

struct FolderIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderIdentity&) const = default;
};

std::mutex afterWriteMutex;
std::function<void(const std::string&)> afterWrite;

// One write, made whole in the folder the path names as it starts, whose identity goes to `written`.
bool writeInto(const std::string& path, const char* folderPath, std::string_view bytes, std::optional<unsigned> mode,
               bool makeFolder, FolderIdentity& written) {
    const std::string folder = parentPath(path);
    static std::atomic<unsigned> counter{0};
    // Hidden, and ending in ".tmp", so no reader of a folder of records takes it for one.
    const std::string name = fs::path(path).filename().string();
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%d.%u.tmp", static_cast<int>(::getpid()), counter++);
    const std::string tmp = boundedName(".", name, suffix);
    // The temporary and its rename go through one handle of the folder: renamed meanwhile, the folder
    // still gets the whole write, never half of it nor a temporary left in whatever took its name.
    int dir = ::open(folderPath, O_PATH | O_DIRECTORY | O_CLOEXEC);
    // The folder is made only when it is missing: most writes go into one that exists.
    if (dir < 0 && errno == ENOENT && makeFolder && !folder.empty() && createDirectories(folder))
        dir = ::open(folderPath, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    struct stat at {};
    if (::fstat(dir, &at) == 0) written = {at.st_dev, at.st_ino};
    const mode_t first = mode ? (*mode & 0600) : 0644;
    const int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, first);
    if (fd < 0) {
        const int error = errno;
        ::close(dir);
        errno = error;
        return false;
    }
    // Narrow first (above), then set the exact bits, so the content is never readable by more than asked.
    bool ok = (!mode || ::fchmod(fd, static_cast<mode_t>(*mode & 07777)) == 0) && writeAll(fd, bytes) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::renameat(dir, tmp.c_str(), dir, name.c_str()) == 0) {
        ::close(dir);
        return true;
    }
    const int error = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    ::close(dir);
    errno = error;
    return false;
}

}  // namespace

bool writeAtomicallyWithin(const std::string& path, std::string_view bytes, std::optional<unsigned> mode,
                           bool makeFolder) {
    const std::string folder = parentPath(path);
    FolderIdentity written;
    if (!writeInto(path, folder.empty() ? "." : folder.c_str(), bytes, mode, makeFolder, written)) return false;
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(afterWriteMutex);
        hook = afterWrite;
    }
    if (hook) hook(path);
    return true;
}

bool writeAtomically(const std::string& path, std::string_view bytes, std::optional<unsigned> mode) {
    return writeAtomicallyWithin(path, bytes, mode, true);
}

bool writeAtomicallyOrSay(const std::string& path, std::string_view bytes, std::optional<unsigned> mode) {
    if (writeAtomically(path, bytes, mode)) return true;
    const int error = errno;
    std::fprintf(stderr, "Could not write %s: %s\n", path.c_str(), std::strerror(error));
    errno = error;
    return false;
}

void setAfterWriteForTesting(std::function<void(const std::string& path)> hook) {
    std::lock_guard lock(afterWriteMutex);
    afterWrite = std::move(hook);
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

FileLock::FileLock(const std::string& path, Mode mode, unsigned permissions) {
    for (;;) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(permissions));
        if (fd < 0 && errno == ENOENT) {
            std::string folder = parentPath(path);
            if (!folder.empty() && createDirectories(folder))
                fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(permissions));
        }
        if (fd < 0) return;
        int op = LOCK_EX | (mode == Mode::exclusiveNonBlocking ? LOCK_NB : 0);
        int rc;
        do {
            rc = ::flock(fd, op);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ::close(fd);
            return;
        }
        // The file may have been replaced or removed while this waited (its folder moved to another
        // file system): a lock on a file no longer at the path keeps no one out, so it is taken again.
        struct stat held {}, now {};
        if (::fstat(fd, &held) != 0 || (::stat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev &&
                                          now.st_ino == held.st_ino)) {
            fd_ = fd;
            return;
        }
        ::close(fd);
    }
}

FileLock::~FileLock() { unlock(); }

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        unlock();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void FileLock::unlock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
}

// --- Folders only their user may change ---

namespace {

std::string userText(uid_t uid) {
    struct passwd entry {}, *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        return "user " + std::string(found->pw_name) + " (" + std::to_string(uid) + ")";
    return "user " + std::to_string(uid);
}

std::string modeText(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string errorText(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

std::string keptFromOthers(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "it cannot be examined: " + errorText(errno);
    if (st.st_uid != ::geteuid()) return "it belongs to " + userText(st.st_uid);
    const mode_t others = st.st_mode & (S_IWGRP | S_IWOTH);
    if (others == 0 || ::fchmod(fd, 0700) == 0) return {};
    const int error = errno;
    const char* who = others == S_IWGRP ? "its group" : others == S_IWOTH ? "others" : "its group and others";
    return std::string(who) + " can write in it (mode " + modeText(st.st_mode) + ") and its mode cannot be changed: " +
           errorText(error);
}

std::string safeFromOthers(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return "it cannot be reached: " + errorText(errno);
    const uid_t user = ::geteuid();
    std::string folder = resolved;
    for (bool itself = true;; itself = false) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0) return folder + " cannot be examined: " + errorText(errno);
        const std::string what = itself ? std::string("it") : "the folder " + folder + " above it";
        const bool sticky = (st.st_mode & S_ISVTX) != 0;
        if (itself && !S_ISDIR(st.st_mode)) return "it is not a folder";
        // The owner of a folder may rename anything in it, sticky or not.
        if (st.st_uid != user && (st.st_uid != 0 || (itself && !sticky)))
            return what + " belongs to " + userText(st.st_uid) + (st.st_uid == 0 ? " and has no sticky bit" : "");
        if ((st.st_mode & S_IWOTH) && !sticky)
            return "others can write in " + what + " (mode " + modeText(st.st_mode) + ") and it has no sticky bit";
        if (folder == "/") return {};
        folder = parentPath(folder);
        if (folder.empty()) folder = "/";
    }
}

}  // namespace support::files
