#pragma once
// The /proc/<pid> folders of the process reader: a held folder, bound to its process and keeping the
// files of every table read open; the folder of one call (the held one, the one this thread kept, else
// a fresh one); and the budget of descriptors that all readers of a program share. Which folders a
// reader holds it keeps itself, beside its recent stats.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "linux/ProcessInfoLinux.hpp"
#include "linux/ProcessProcfs.hpp"

namespace platform {

// A folder descriptor of /proc/<pid>, shared by the reads that use it and closed with the last. It
// stays bound to its process: once that has gone, reads through it fail, even when another process
// has taken the pid.
struct LinuxProcessInfo::HeldFolder {
    // The files read at every table read.
    enum File { stat, statm, io, kFiles };

    int fd = -1;
    std::atomic<std::uint64_t> inode{0};  // of the folder, 0 until asked; the same for every asker
    bool keepsFiles = false;  // set before the folder is shared
    std::atomic<int> files[kFiles] = {-1, -1, -1};

    explicit HeldFolder(int descriptor) : fd(descriptor) {}
    ~HeldFolder() {
        for (auto& f : files)
            if (const int file = f.load(); file >= 0) ::close(file);
        if (fd >= 0) ::close(fd);
    }
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // The whole file; where the folder keeps its files, read again from the start through the
    // descriptor its first read opened, which spares the look-up and the opening each time.
    std::optional<std::string_view> read(File which, const char* name, procfs::Buffer& buffer) {
        if (!keepsFiles) return procfs::readAt(fd, name, buffer);
        int file = files[which].load(std::memory_order_acquire);
        if (file < 0) {
            file = ::openat(fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
            if (file < 0) return std::nullopt;
            int none = -1;
            if (!files[which].compare_exchange_strong(none, file, std::memory_order_acq_rel)) {
                ::close(file);  // another thread's read opened it first
                file = none;
            }
        }
        return procfs::preadWhole(file, buffer);
    }
};

// The folder of the process this thread last asked about.
struct CachedFolder {
    std::uint64_t owner = 0;
    std::int32_t pid = 0;
    std::shared_ptr<LinuxProcessInfo::HeldFolder> folder;
    bool held = false;  // taken from the reader's held folders

    void drop() {
        folder.reset();
        owner = 0;
        pid = 0;
        held = false;
    }
};

inline thread_local CachedFolder cachedFolder;

// The folder of one process for the reads of one call: the one the reader holds for the process, else
// the one this thread kept from its last call, else a fresh one. A kept descriptor may belong to a
// process that has gone while its pid went to another: a read that finds it gone opens the folder
// afresh and tries once more.
class LinuxProcessInfo::Folder {
public:
    Folder(LinuxProcessInfo& reader, std::int32_t pid) : reader_(reader), pid_(pid) {
        auto& c = cachedFolder;
        if (c.folder && c.owner == reader_.id_ && c.pid == pid_) return;
        c.drop();
        if (auto held = reader_.heldFolder(pid_)) {
            c.folder = std::move(held);
            c.owner = reader_.id_;
            c.pid = pid_;
            c.held = true;
            return;
        }
        reopen();
    }

    int fd() const { return cachedFolder.folder ? cachedFolder.folder->fd : -1; }

    // The inode of the folder, 0 when unknown.
    std::uint64_t inode() const {
        auto& f = cachedFolder.folder;
        if (f && f->inode.load(std::memory_order_relaxed) == 0) {
            struct stat st {};
            if (::fstat(f->fd, &st) == 0) f->inode.store(st.st_ino, std::memory_order_relaxed);
        }
        return f ? f->inode.load(std::memory_order_relaxed) : 0;
    }

    // Runs `read` on the folder descriptor; again on a fresh one when it fails because the process
    // behind a kept descriptor has gone.
    template <class Read>
    auto attempt(Read&& read) -> decltype(read(0)) {
        if (fd() < 0) return {};
        auto result = read(fd());
        if (result || fresh_ || (errno != ENOENT && errno != ESRCH)) return result;
        if (cachedFolder.held) reader_.forgetFolder(pid_, cachedFolder.folder.get());
        if (!reopen()) return {};
        return read(fd());
    }

    std::optional<std::string_view> read(const char* name) {
        return attempt([&](int fd) { return procfs::readAt(fd, name, procfs::threadBuffer()); });
    }
    // One of the files read at every table read.
    std::optional<std::string_view> read(HeldFolder::File which, const char* name) {
        return attempt([&](int) { return cachedFolder.folder->read(which, name, procfs::threadBuffer()); });
    }

private:
    bool reopen() {
        auto& c = cachedFolder;
        c.drop();
        fresh_ = true;
        auto folder = reader_.openFolder(pid_);
        if (!folder) return false;
        c.folder = std::move(folder);
        c.owner = reader_.id_;
        c.pid = pid_;
        return true;
    }

    LinuxProcessInfo& reader_;
    std::int32_t pid_;
    bool fresh_ = false;
};

// All readers of this program together hold at most a quarter of the open-file limit, folders before
// their files. Counts a folder a reader is about to hold, with its files where they still fit
// (keepsFiles then says so); false, counting nothing, when not even the folder fits.
bool takeFromBudget(LinuxProcessInfo::HeldFolder& folder);
// Gives back what a folder counted, once its reader no longer holds it.
void returnToBudget(const LinuxProcessInfo::HeldFolder& folder);

}  // namespace platform
