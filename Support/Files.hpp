#pragma once
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace support::files {

// Creates the folder with all missing parents; false when it cannot (a failure callers usually ignore).
bool createDirectories(const std::string& path);

// Replaces the file whole: the bytes go to a uniquely named temporary file in the same folder (its name
// never ends in ".json", so listings of record folders never see it), are flushed to disk, and the file
// is renamed over the target. The parent folder is created when it is missing. False when any step
// failed; the old content then stays. With a mode the new file gets exactly those permission bits (a
// file that may hold account data keeps its 0600); without one it is created 0644 less the umask.
bool writeAtomically(const std::string& path, std::string_view bytes, std::optional<unsigned> mode = std::nullopt);
// The same, making a missing folder only with `makeFolder`. The write is made whole in the folder the
// path names when it starts, through one handle of it: a folder renamed meanwhile still gets the whole
// write (a program that moves folders carries what lands in the old one), never half of it.
bool writeAtomicallyWithin(const std::string& path, std::string_view bytes, std::optional<unsigned> mode,
                           bool makeFolder);
// writeAtomically for a caller with no one to answer to: a write that fails is said on standard error
// ("Could not write PATH: why"), and the answer is the same.
bool writeAtomicallyOrSay(const std::string& path, std::string_view bytes, std::optional<unsigned> mode = std::nullopt);
// Runs once each atomic write has landed; nullptr for none. Tests only.
void setAfterWriteForTesting(std::function<void(const std::string& path)> hook);

// The whole file, or nothing when it is missing or unreadable.
std::optional<std::string> readFile(const std::string& path);

bool exists(const std::string& path);

// Removes a file, a symbolic link (never what it points to) or a folder with everything in it, through
// directory descriptors, so no symbolic link met on the way is followed; a file system mounted inside is
// not entered. The user's own folders that the user may not change are made changeable before they are
// emptied. It checks nothing of where the path lies: each caller re-checks its path first. True when
// nothing is left at the path.
bool removeTree(const std::string& path);
// Removes, the same way, the folder open at `folderFd` with everything in it, and then its entry `name`
// in the folder open at `parentFd` when that entry is still this folder: for a folder removed through
// the handles its maker holds, wherever it lies. True when nothing of it is left.
bool removeTreeAt(int parentFd, const std::string& name, int folderFd);
// Opens the folder `name` in the folder open at `parentFd`, never through a link (a link or a file
// there gives -1 with ELOOP or ENOTDIR); with `make`, makes it first when missing, for its owner alone
// (0700). -1 with errno when it cannot.
int openFolderAt(int parentFd, const std::string& name, bool make);
// Renames without ever replacing what is at `to`: 0, or an errno (EEXIST: the name is taken). Where the
// file system lacks the no-replace rename, a file is hard-linked (which refuses a taken name too) and
// then unlinked, and a folder renamed once `to` is found absent just before. `to` already a second name
// of `from` (such a stand-in killed between its two calls) is finished: `from` goes.
int renameWithoutReplacing(const std::string& from, const std::string& to);
// The errno of a rename with flags (no-replace, exchange) on a file system that has none (NFS, older
// kernels, FUSE): such renames are stood in for.
bool renameFlagsRefused(int error);
// Writes all the bytes to the descriptor, going on after interruptions; false on a failed write.
bool writeAll(int fd, std::string_view bytes);

// Whether this process is an open file's sole opener, whoever the others are: a write lease, which the
// kernel grants only then, held while the object lives. A program that opens the file meanwhile waits
// until it is given back; the break is told by stillSole(), never by a signal that ends the process.
class SoleOpener {
public:
    explicit SoleOpener(int fd);
    ~SoleOpener();
    SoleOpener(const SoleOpener&) = delete;
    SoleOpener& operator=(const SoleOpener&) = delete;
    // 0 when granted; EAGAIN when another has it open; else leases are not to be had here (another
    // user's file, a file system without them).
    int error() const { return error_; }
    // Granted, and no program has begun to open the file since.
    bool stillSole() const;

private:
    int fd_;
    int error_;
};
std::string parentPath(const std::string& path);
std::string join(const std::string& folder, const std::string& name);
// `prefix`, the name and `suffix` as one name of at most NAME_MAX bytes: the name is cut short (never
// inside a UTF-8 character) where it would not fit, so a temporary of a long name can still be made.
std::string boundedName(std::string_view prefix, std::string_view name, std::string_view suffix);

// --- Folders only their user may change ---
// Why another user could change what the open folder holds, as a clause ("it belongs to user 4242");
// empty when no one can. The user's own folder that others may write in is narrowed to 0700 through the
// descriptor (an earlier build made its folders with the umask); only when that fails is its mode the
// reason.
std::string keptFromOthers(int fd);
// Why another user could rename, remove or replace something on the way to `path` (followed through
// its links) or in it, as a clause naming the folder; empty when no one can. Every folder from the top
// down must be the user's or root's, one that others may write in must have the sticky bit, and the
// folder itself must be the user's own, or root's with the sticky bit. A group's write bit is the
// user's own affair (a group of the user alone is common) and is not a reason.
std::string safeFromOthers(const std::string& path);

// An open descriptor, closed when the object goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// An flock(2) lock on a lock file, held while the object lives.
class FileLock {
public:
    enum class Mode { exclusiveWaiting, exclusiveNonBlocking };
    // Creates the lock file (and its folder) when missing, with `permissions` less the umask. locked()
    // tells whether the lock was taken. The lock is always on the file at the path when it is taken: a
    // file replaced or removed meanwhile (its folder moved) is let go, and the one there now is locked.
    FileLock(const std::string& path, Mode mode, unsigned permissions = 0644);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;

    bool locked() const { return fd_ >= 0; }
    void unlock();

private:
    int fd_ = -1;
};

}  // namespace support::files
