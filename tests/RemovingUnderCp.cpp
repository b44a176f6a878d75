// Loaded with LD_PRELOAD into the real cp: at its first open of a file below VELKO_REMOVE_UNDER (the
// folder it copies), every file there whose name begins with "gone" is removed, as a program would
// remove them while cp works, so that cp fails on those it has listed but not yet reached.
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace {

std::atomic<bool> removed{false};

int removeGone(const char* path, const struct stat*, int type, struct FTW* at) {
    if (type == FTW_F && strncmp(path + at->base, "gone", 4) == 0) ::unlink(path);
    return 0;
}

void maybeRemove(const char* path, int flags) {
    const char* under = std::getenv("VELKO_REMOVE_UNDER");
    if (!under || !path || (flags & O_DIRECTORY) || removed.load()) return;
    const std::size_t n = strlen(under);
    if (strncmp(path, under, n) != 0 || path[n] != '/' || removed.exchange(true)) return;
    ::nftw(under, removeGone, 16, FTW_PHYS);
}

}  // namespace

namespace {

mode_t modeOf(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

template <typename Real>
Real next(const char* name) {
    return reinterpret_cast<Real>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// cp opens its files by path, through any of these.
extern "C" int open(const char* path, int flags, ...) {
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    maybeRemove(path, flags);
    return real(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
    static const auto real = next<int (*)(const char*, int, ...)>("open64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    maybeRemove(path, flags);
    return real(path, flags, mode);
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    maybeRemove(path, flags);
    return real(dir, path, flags, mode);
}

extern "C" int openat64(int dir, const char* path, int flags, ...) {
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    maybeRemove(path, flags);
    return real(dir, path, flags, mode);
}
