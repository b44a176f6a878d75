// Loaded with LD_PRELOAD: renameat2 with flags fails as on a file system without them (NFS, older
// kernels, FUSE), with the errno named by VELKO_RENAME_FLAGS_ERRNO ("ENOSYS", "ENOTSUP"; EINVAL
// otherwise). Without flags it renames as renameat does.
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" int renameat2(int oldDir, const char* oldPath, int newDir, const char* newPath, unsigned int flags) {
    if (flags == 0) return ::renameat(oldDir, oldPath, newDir, newPath);
    const char* name = std::getenv("VELKO_RENAME_FLAGS_ERRNO");
    errno = !name ? EINVAL : std::strcmp(name, "ENOSYS") == 0 ? ENOSYS : std::strcmp(name, "ENOTSUP") == 0 ? ENOTSUP : EINVAL;
    return -1;
}
