#pragma once
// Small readers of the text files under /proc and /sys, shared by the Linux backends.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::procfs {

// The whole file (read with plain system calls: /proc files report no size), or nothing.
std::optional<std::string> read(const std::string& path);
// The first line without its line feed, or nothing.
std::optional<std::string> readLine(const std::string& path);

// The value of a "Key:   value unit" line (as in status or meminfo); nothing when the key is missing.
std::optional<std::uint64_t> field(std::string_view text, std::string_view key);

// Unsigned decimal at the start of the text; nothing when it does not start with a digit.
std::optional<std::uint64_t> parseUnsigned(std::string_view text);

// Splits on any run of spaces or tabs.
std::vector<std::string_view> words(std::string_view text);

// Whether a process has ended, from its leader's state letter and thread count (fields 3 and 20 of
// /proc/<pid>/stat): the leader is a zombie or dead (Z, X, x) and no other thread is left. A leader that
// ended by itself (pthread_exit in main) shows Z while the other threads run on; the count still holds
// it and them until the last one ends. The one rule for every reader of the state.
bool processEnded(char state, std::uint64_t threads);
// The state letter and thread count (fields 3 and 20) of a stat text; nothing when it is not one. The
// name in parentheses may hold any byte, a closing parenthesis too, so the fields start after the last.
std::optional<std::pair<char, std::uint64_t>> stateAndThreads(std::string_view statText);

// A process whose leader has ended while other threads run on (the same state letter and count, a
// count above 1) lost with its leader what /proc/<pid> shows of its memory map: statm reads zeros,
// exe cannot be read, cmdline is empty and status has no memory lines. One of the other threads
// still has them all, as task/<tid> below the process's folder.
bool leaderEndedAlone(char state, std::uint64_t threads);
// The folder task/<tid> of a thread other than the leader that has not ended and still has the memory
// map (its statm does not read zeros: a thread past that point of its end shows R or D all the same),
// below the open folder of process `pid`; -1 when there is none. Uses the calling thread's buffer.
int openRunningThread(int processFd, std::int32_t pid);
// The same, only when the stat of the open folder shows that the leader has ended alone; else -1.
int openRunningThreadIfLeaderEnded(int processFd, std::int32_t pid);

// The program of the process (or thread) whose folder is open: the link exe without the " (deleted)"
// that the kernel adds once the file is removed; nothing when it cannot be read.
std::optional<std::string> executableAt(int folderFd);
// The program of process `pid` below the proc root, read through a running thread where its leader
// has ended alone.
std::optional<std::string> executable(const std::string& procRoot, std::int32_t pid);

// A kernel CPU list such as "0-3,8,10-11".
std::vector<int> parseCpuList(std::string_view text);

// Names of the entries of a folder (without "." and ".."); empty when it cannot be read.
std::vector<std::string> listFolder(const std::string& path);

// A growing byte buffer that a thread reuses for every file it reads, so reading the files of many
// processes allocates nothing per file.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();
    char* data() { return data_; }
    std::size_t capacity() const { return capacity_; }
    void grow(std::size_t atLeast);

private:
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
};
// The calling thread's buffer.
Buffer& threadBuffer();

// The whole file `name` under the folder descriptor, read into `buffer`; valid until the buffer's next
// use. Nothing when it cannot be opened or read; errno tells why.
std::optional<std::string_view> readAt(int dirFd, const char* name, Buffer& buffer);

// The whole of an open file from its start (with pread, so the file's position does not matter and
// threads may share the descriptor), read into `buffer` as readAt does.
std::optional<std::string_view> preadWhole(int fd, Buffer& buffer);

// Calls `each(name, type)` for every entry of a folder descriptor (type as dirent's d_type), read in
// large batches straight from the kernel; false when the listing failed. The descriptor's position is
// left at the end.
template <class Each>
bool eachEntry(int dirFd, Each&& each) {
    alignas(8) char chunk[16384];
    for (;;) {
        long n = ::syscall(SYS_getdents64, dirFd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        for (long off = 0; off < n;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name
            unsigned short reclen;
            std::memcpy(&reclen, chunk + off + 16, sizeof reclen);
            if (reclen == 0) return false;
            const unsigned char type = static_cast<unsigned char>(chunk[off + 18]);
            const char* name = chunk + off + 19;
            off += reclen;
            each(name, type);
        }
    }
}

// The entries of a folder descriptor whose names are positive decimal numbers below 2^31, appended to
// `out`.
bool numericEntries(int dirFd, std::vector<std::int32_t>& out);

}  // namespace platform::procfs
