/*
 * Reads the small text files of /proc and /sys and takes them apart. The path readers return
 * strings of their own, while readAt and preadWhole fill a Buffer that the caller passes and
 * return a view into it, so one result must be used up before the next read into the same buffer.
 * The parsers work on text already in memory. Finding a program joins these: the leader's exe link
 * is tried first, and when that fails the stat text decides whether another thread is asked
 * instead.
 */
#include "linux/ProcessProcfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "Support/Files.hpp"

namespace platform::procfs {

std::optional<std::string> read(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        // The bytes are gathered over as many rounds as it takes: a read of 3000 bytes is followed
        // by another, one of 1000 ends the loop below.
        out.append(buf, static_cast<std::size_t>(n));
        // The kernel hands a small /proc or /sys file out whole in one read; a short read is its end,
        // which saves a system call per file on every process.
        if (static_cast<std::size_t>(n) < sizeof buf / 2) break;
    }
    ::close(fd);
    return out;
}

// An empty file gives an empty string; nothing means that the read itself failed.
std::optional<std::string> readLine(const std::string& path) {
    auto text = read(path);
    if (!text) return std::nullopt;
    auto nl = text->find('\n');
    if (nl != std::string::npos) text->resize(nl);
    return text;
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    std::size_t i = 0;
    // Signs and leading blanks are refused here, so callers skip blanks first, as field does. What
    // follows the digits is ignored: "16 kB" gives 16.
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    std::uint64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
    return v;
}

std::optional<std::uint64_t> field(std::string_view text, std::string_view key) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // The colon must follow the key at once, so "VmRSS" does not match a longer key that
        // starts the same way. The size test comes first because it keeps line[key.size()] inside
        // the line.
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
            std::string_view rest = line.substr(key.size() + 1);
            std::size_t s = rest.find_first_not_of(" \t");
            // The first line with the key decides: with no value after the colon the search ends
            // here and does not go on to later lines.
            if (s == std::string_view::npos) return std::nullopt;
            return parseUnsigned(rest.substr(s));
        }
        pos = end + 1;
    }
    return std::nullopt;
}

// For an ended state letter exactly one of this and leaderEndedAlone holds, split by the thread
// count; for other letters neither does.
bool processEnded(char state, std::uint64_t threads) {
    return (state == 'Z' || state == 'X' || state == 'x') && threads <= 1;
}

std::optional<std::pair<char, std::uint64_t>> stateAndThreads(std::string_view statText) {
    const auto close = statText.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // From the state (field 3) on: the thread count is field 20.
    const auto fields = words(statText.substr(close + 1));
    if (fields.empty() || fields[0].size() != 1) return std::nullopt;
    // The list starts at field 3, so field 20 has index 17. A text cut short before it still gives
    // its state, with a count of 1, which makes a zombie count as ended.
    const auto threads = fields.size() > 17 ? parseUnsigned(fields[17]) : std::nullopt;
    return std::make_pair(fields[0][0], threads.value_or(1));
}

bool leaderEndedAlone(char state, std::uint64_t threads) {
    return (state == 'Z' || state == 'X' || state == 'x') && threads > 1;
}

using support::files::Descriptor;

// The caller owns the descriptor returned and must close it. Opening everything relative to
// processFd keeps the search in the process that was opened, even if its number is given out again
// meanwhile.
int openRunningThread(int processFd, std::int32_t pid) {
    Descriptor tasks(::openat(processFd, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (tasks.get() < 0) return -1;
    std::vector<std::int32_t> tids;
    numericEntries(tasks.get(), tids);
    std::sort(tids.begin(), tids.end());  // the order /proc lists them in, whatever the folder's
    for (const std::int32_t tid : tids) {
        // The leader's thread id equals the process id, and the leader is the one that has lost
        // the memory map.
        if (tid == pid) continue;
        const std::string name = std::to_string(tid);
        Descriptor thread(::openat(tasks.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Threads may end between the listing and this open, so a failure just moves on to the
        // next.
        if (thread.get() < 0) continue;
        const auto stat = readAt(thread.get(), "stat", threadBuffer());
        const auto state = stat ? stateAndThreads(*stat) : std::nullopt;
        // A thread on its way out may have let go of the memory map already: as a zombie, or still
        // running or waiting past that point, when its statm reads zeros. The next one has it.
        if (!state || state->first == 'Z' || state->first == 'X' || state->first == 'x') continue;
        // This overwrites the stat text in the same buffer. That is fine here because state holds
        // copies of the letter and the count, but the view stat must not be used from here on.
        const auto statm = readAt(thread.get(), "statm", threadBuffer());
        // The first number of statm is the total size, and zero means that the map is gone. A
        // statm that cannot be read does not rule the thread out.
        if (statm && parseUnsigned(*statm).value_or(0) == 0) continue;
        // Gives up ownership, or the Descriptor would close the folder on return.
        return thread.release();
    }
    return -1;
}

int openRunningThreadIfLeaderEnded(int processFd, std::int32_t pid) {
    const auto stat = readAt(processFd, "stat", threadBuffer());
    const auto state = stat ? stateAndThreads(*stat) : std::nullopt;
    if (!state || !leaderEndedAlone(state->first, state->second)) return -1;
    return openRunningThread(processFd, pid);
}

std::optional<std::string> executableAt(int folderFd) {
    char link[PATH_MAX];
    // readlinkat writes no closing NUL, so the path is built from the returned length.
    const ssize_t n = ::readlinkat(folderFd, "exe", link, sizeof link);
    if (n <= 0) return std::nullopt;
    std::string path(link, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    // "/usr/bin/foo (deleted)" becomes "/usr/bin/foo". The size must be greater, not equal, so
    // that the path never becomes empty.
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

std::optional<std::string> executable(const std::string& procRoot, std::int32_t pid) {
    Descriptor folder(::open((procRoot + "/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return std::nullopt;
    // The usual case ends here with a single link read; the stat file is read only after the link
    // has failed.
    if (auto path = executableAt(folder.get())) return path;
    Descriptor thread(openRunningThreadIfLeaderEnded(folder.get(), pid));
    return thread.get() < 0 ? std::nullopt : executableAt(thread.get());
}

// The views point into text, which must outlive them. A line feed is no separator, so the last
// word of a text that ends in one keeps it.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::size_t s = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        // Trailing blanks leave an empty run, which is not stored, so no word is ever empty.
        if (i > s) out.push_back(text.substr(s, i - s));
    }
    return out;
}

std::vector<int> parseCpuList(std::string_view text) {
    std::vector<int> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find(',', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(pos, end - pos);
        while (!part.empty() && (part.back() == '\n' || part.back() == ' ')) part.remove_suffix(1);
        auto dash = part.find('-');
        // Without a dash, substr takes the whole part. "0-3,8" gives 0, 1, 2, 3 and 8; an empty
        // part has no number and adds nothing.
        auto a = parseUnsigned(part.substr(0, dash));
        if (a) {
            std::uint64_t b = *a;
            if (dash != std::string_view::npos) {
                auto bb = parseUnsigned(part.substr(dash + 1));
                // A range whose end cannot be read, such as "4-", counts as the single number 4,
                // and a reversed one such as "5-3" adds nothing.
                if (bb) b = *bb;
            }
            // A corrupt range must not make us allocate without bound.
            for (std::uint64_t c = *a; c <= b && c < 65536; ++c) out.push_back(static_cast<int>(c));
        }
        pos = end + 1;
    }
    return out;
}

// The names come in the order the folder gives them, so callers that need a steady order sort
// them.
std::vector<std::string> listFolder(const std::string& path) {
    std::vector<std::string> out;
    DIR* d = ::opendir(path.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        // The name is copied because the next readdir may overwrite the entry.
        out.emplace_back(n);
    }
    ::closedir(d);
    return out;
}

Buffer::~Buffer() { std::free(data_); }

// Doubles from the present size, or from 4096 at first: 5000 bytes asked for give 8192. It never
// shrinks. The block may move, so pointers and views taken before are no longer valid.
void Buffer::grow(std::size_t atLeast) {
    std::size_t size = capacity_ ? capacity_ : 4096;
    while (size < atLeast) size *= 2;
    if (size == capacity_) return;
    // realloc keeps the bytes read so far, which the read loops count on. If it fails, the old
    // block is still in data_ for the destructor to free.
    void* bigger = std::realloc(data_, size);
    if (!bigger) throw std::bad_alloc();
    data_ = static_cast<char*>(bigger);
    capacity_ = size;
}

// One buffer per thread needs no lock, but every function that uses it on the same thread
// overwrites what the last one left there.
Buffer& threadBuffer() {
    thread_local Buffer buffer;
    return buffer;
}

std::optional<std::string_view> readAt(int dirFd, const char* name, Buffer& buffer) {
    int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    if (buffer.capacity() == 0) buffer.grow(4096);
    std::size_t used = 0;
    for (;;) {
        // A file that fills the buffer exactly may go on, so the buffer grows and one more read
        // finds out.
        if (used == buffer.capacity()) buffer.grow(used * 2);
        const std::size_t room = buffer.capacity() - used;
        ssize_t n = ::read(fd, buffer.data() + used, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may change errno, which the caller reads to learn why the read failed.
            const int error = errno;
            ::close(fd);
            errno = error;
            return std::nullopt;
        }
        used += static_cast<std::size_t>(n);
        // /proc hands a file out whole up to the room given: a read that leaves room is its end,
        // which saves a system call per file.
        if (n == 0 || static_cast<std::size_t>(n) < room) break;
    }
    ::close(fd);
    return std::string_view(buffer.data(), used);
}

// The descriptor stays open and belongs to the caller. The bytes gathered so far serve as the
// offset of the next pread.
std::optional<std::string_view> preadWhole(int fd, Buffer& buffer) {
    if (buffer.capacity() == 0) buffer.grow(4096);
    std::size_t used = 0;
    for (;;) {
        if (used == buffer.capacity()) buffer.grow(used * 2);
        const std::size_t room = buffer.capacity() - used;
        ssize_t n = ::pread(fd, buffer.data() + used, room, static_cast<off_t>(used));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        used += static_cast<std::size_t>(n);
        if (n == 0 || static_cast<std::size_t>(n) < room) break;
    }
    return std::string_view(buffer.data(), used);
}

bool numericEntries(int dirFd, std::vector<std::int32_t>& out) {
    return eachEntry(dirFd, [&](const char* name, unsigned char) {
        std::uint64_t v = 0;
        std::size_t i = 0;
        // Stopping at 11 digits keeps the sum far inside 64 bits. A longer name then fails the
        // test for its end below.
        for (; name[i] >= '0' && name[i] <= '9' && i < 11; ++i) v = v * 10 + static_cast<std::uint64_t>(name[i] - '0');
        // Leaves out this entry only; the listing goes on. The highest number accepted is
        // 2147483647.
        if (i == 0 || name[i] != '\0' || v == 0 || v > 0x7fffffff) return;
        out.push_back(static_cast<std::int32_t>(v));
    });
}

}  // namespace platform::procfs
