/*
 * Claims the first free numbered name by trying to take it rather than checking beforehand, either
 * by moving the original there or by writing its bytes to a new file.
 */
#include "Support/SetAside.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Support/Files.hpp"

namespace support::files {

namespace {

// More names than any folder holds of one file's copies; past them something else is wrong.
constexpr unsigned kMostNames = 100000;

std::string nameFor(const std::string& aside, unsigned number) {
    // For "a.damaged-5", number 0 gives the name itself and 2 gives "a.damaged-5-2".
    return number == 0 ? aside : aside + "-" + std::to_string(number);
}

}  // namespace

std::optional<std::string> setAside(const std::string& path, const std::string& aside, unsigned firstNumber) {
    for (unsigned number = firstNumber; number < kMostNames; ++number) {
        std::string target = nameFor(aside, number);
        const int error = renameWithoutReplacing(path, target);
        if (error == 0) return target;
        // Only a taken name leads to the next number; other errors end the search.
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
        // O_EXCL fails on an existing name, even a symbolic link, so nothing there is overwritten.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
        // Saved because close may change errno; if only close fails, its own errno stands.
        const int error = errno;
        const bool closed = ::close(fd) == 0;
        if (written && closed) return target;
        if (!written) errno = error;
        return std::nullopt;
    }
    // Also reached, without any attempt, when firstNumber is 100000 or more.
    errno = EEXIST;
    return std::nullopt;
}

}  // namespace support::files
