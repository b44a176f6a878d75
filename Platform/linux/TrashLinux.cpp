#include "linux/TrashLinux.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "Support/Files.hpp"
#include "Support/Paths.hpp"

namespace platform {

namespace {

// A real folder (not a link) that belongs to `uid`, made with 0700 when missing.
bool ownFolder(const std::string& path, unsigned uid) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

bool plainFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parentOf(const std::string& path);

// The folder and its missing parents, each made 0700.
bool makeFolders(const std::string& path) {
    if (path.empty() || path == "/" || path == ".") return true;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (!makeFolders(parentOf(path))) return false;
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Bytes outside the unreserved set and "/" are written as %XX, as in a URL's path.
std::string escapedPath(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string localDeletionDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// "Name", then "Name.2", "Name.3"…, the number before the extension ("Foo.2.app").
std::string candidate(const std::string& name, int n) {
    if (n == 1) return name;
    const auto dot = name.rfind('.');
    const std::string number = "." + std::to_string(n);
    if (dot == std::string::npos || dot == 0) return name + number;
    return name.substr(0, dot) + number + name.substr(dot);
}

// The top folder of the file system that holds `folder` (a canonical path).
std::string topOf(const std::string& folder, dev_t device) {
    std::string top = folder;
    while (top != "/") {
        const std::string up = parentOf(top);
        struct stat st {};
        if (::stat(up.c_str(), &st) != 0 || st.st_dev != device) break;
        top = up;
    }
    return top;
}

// The file system of the home Trash, or of its nearest existing folder while it is not made yet.
bool onHomeTrashDevice(const std::string& homeTrash, dev_t device) {
    if (homeTrash.empty()) return false;
    std::string probe = homeTrash;
    struct stat st {};
    while (::stat(probe.c_str(), &st) != 0) {
        if (probe == "/" || probe == ".") return false;
        probe = parentOf(probe);
    }
    return st.st_dev == device;
}

[[noreturn]] void fail(int errnoValue) { throw FileError::fromErrno(errnoValue); }

}  // namespace

LinuxTrash::LinuxTrash(std::string homeTrash, unsigned uid) : homeTrash_(std::move(homeTrash)), uid_(uid) {}

std::string LinuxTrash::homeTrashFolder() {
    return support::paths::applicationSupportFolder() + "/Trash";
}

LinuxTrash LinuxTrash::forCurrentUser() { return LinuxTrash(homeTrashFolder(), static_cast<unsigned>(::getuid())); }

std::optional<std::string> LinuxTrash::topDirTrash(const std::string& topDir, unsigned uid) {
    const std::string base = topDir == "/" ? std::string() : topDir;
    const std::string shared = base + "/.Trash";
    struct stat st {};
    // A shared Trash counts only as a real sticky folder, or any user could swap another's items out.
    if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
        const std::string mine = shared + "/" + std::to_string(uid);
        if (ownFolder(mine, uid)) return mine;
    }
    const std::string own = base + "/.Trash-" + std::to_string(uid);
    if (ownFolder(own, uid)) return own;
    return std::nullopt;
}

std::string LinuxTrash::trash(const std::string& path) {
    const std::string name = baseName(path);
    if (name.empty() || name == "." || name == ".." || name == "/") fail(EINVAL);
    struct stat item {};
    if (::lstat(path.c_str(), &item) != 0) fail(errno);

    // The item keeps its own name; its folder is made canonical so the recorded origin is absolute.
    char resolved[PATH_MAX];
    if (!::realpath(parentOf(path).c_str(), resolved)) fail(errno);
    const std::string folder = resolved;
    const std::string origin = (folder == "/" ? "" : folder) + "/" + name;

    std::string trashDir;
    std::string recorded = origin;
    if (onHomeTrashDevice(homeTrash_, item.st_dev)) {
        // The home Trash or none: a volume's own Trash is for items of other file systems.
        if (!makeFolders(parentOf(homeTrash_)) || !plainFolder(homeTrash_)) fail(ENOTDIR);
        trashDir = homeTrash_;
    } else {
        const std::string top = topOf(folder, item.st_dev);
        auto found = topDirTrash(top, uid_);
        if (!found)
            throw FileError("\"" + name + "\" can't be moved to the Trash because its volume has no Trash that can be used.",
                            std::string(FileError::posixDomain), EXDEV);
        trashDir = *found;
        // Inside a volume's own Trash the origin is written relative to the volume's top.
        if (top != "/" && origin.compare(0, top.size() + 1, top + "/") == 0) recorded = origin.substr(top.size() + 1);
        else if (top == "/") recorded = origin.substr(1);
    }
    const std::string files = trashDir + "/files";
    const std::string info = trashDir + "/info";
    if (!plainFolder(files) || !plainFolder(info)) fail(ENOTDIR);

    const std::string body = "[Trash Info]\nPath=" + escapedPath(recorded) + "\nDeletionDate=" + localDeletionDate() + "\n";
    for (int n = 1; n < 100000; ++n) {
        const std::string entry = candidate(name, n);
        const std::string infoPath = info + "/" + entry + ".trashinfo";
        // The info file is made first and exclusively: it reserves the name against other trashers.
        const int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            fail(errno);
        }
        const bool written = support::files::writeAll(fd, body);
        const bool closed = ::close(fd) == 0;
        if (!written || !closed) {
            const int e = errno ? errno : EIO;
            ::unlink(infoPath.c_str());
            fail(e);
        }
        const std::string target = files + "/" + entry;
        // Never over a stray item that has no info file: that name is skipped.
        int moved = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && support::files::renameFlagsRefused(errno)) {
            struct stat taken {};
            errno = EEXIST;
            moved = ::lstat(target.c_str(), &taken) == 0 ? -1 : ::rename(path.c_str(), target.c_str());
        }
        if (moved != 0) {
            const int e = errno;
            ::unlink(infoPath.c_str());
            if (e == EEXIST || e == ENOTEMPTY) continue;
            fail(e);
        }
        return target;
    }
    fail(EEXIST);
}

bool LinuxTrash::erase(const std::string& trashedPath) {
    // Only an item this Trash holds: an entry of the "files" folder of the home Trash, or of the Trash of
    // the item's own file system, that its record in "info" names. Nothing else is this Trash's to delete.
    const std::string name = baseName(trashedPath);
    if (name.empty() || name == "." || name == ".." || name == "/") return false;
    char resolved[PATH_MAX];
    if (!::realpath(parentOf(trashedPath).c_str(), resolved)) return false;
    const std::string files = resolved;
    if (baseName(files) != "files") return false;
    const std::string trashDir = parentOf(files);
    if (!isThisTrash(trashDir)) return false;
    const std::string record = trashDir + "/info/" + name + ".trashinfo";
    struct stat st {};
    if (::lstat(record.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (!support::files::removeTree(files + "/" + name)) return false;
    // A record left behind would only hold the name; the item is gone all the same.
    ::unlink(record.c_str());
    return true;
}

bool LinuxTrash::isThisTrash(const std::string& folder) const {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid_) return false;
    char home[PATH_MAX];
    if (!homeTrash_.empty() && ::realpath(homeTrash_.c_str(), home) && folder == home) return true;
    // A volume's Trash: "<top>/.Trash-<uid>", or "<top>/.Trash/<uid>" in a real sticky ".Trash".
    const std::string top = topOf(parentOf(folder), st.st_dev);
    const std::string base = top == "/" ? std::string() : top;
    const std::string mine = std::to_string(uid_);
    if (folder == base + "/.Trash-" + mine) return true;
    struct stat shared {};
    return folder == base + "/.Trash/" + mine && ::lstat((base + "/.Trash").c_str(), &shared) == 0 &&
           S_ISDIR(shared.st_mode) && (shared.st_mode & S_ISVTX);
}

}  // namespace platform
