#include "Support/SetAside.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace support::files {

namespace {

// More names than any folder holds of one file's copies; past them something else is wrong.
constexpr unsigned kMostNames = 100000;

std::string nameFor(const std::string& aside, unsigned number) {
    return number == 0 ? aside : aside + "-" + std::to_string(number);
}

// 0, or an errno (EEXIST: the name is taken).
int moveWithoutReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace rename: a hard link refuses a taken name as well.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    if (errno == EEXIST) return EEXIST;
    // A folder, or no hard links there: the name is looked at just before a plain rename.
    struct stat taken {};
    if (::lstat(to.c_str(), &taken) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<std::string> setAside(const std::string& path, const std::string& aside, unsigned firstNumber) {
    for (unsigned number = firstNumber; number < kMostNames; ++number) {
        std::string target = nameFor(aside, number);
        const int error = moveWithoutReplacing(path, target);
        if (error == 0) return target;
        if (error != EEXIST && error != ENOTEMPTY) {
            errno = error;
            return std::nullopt;
        }
    }
    errno = EEXIST;
    return std::nullopt;
}

std::optional<std::string> keepAside(std::string_view bytes, const std::string& aside, unsigned firstNumber) {
    for (unsigned number = firstNumber; number < kMostNames; ++number) {
        std::string target = nameFor(aside, number);
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
        const int error = errno;
        const bool closed = ::close(fd) == 0;
        if (written && closed) return target;
        if (!written) errno = error;
        return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

}  // namespace support::files
