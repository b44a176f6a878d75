/*
 * Limits one process by giving it a cgroup leaf of its own, and reads such limits back. Setting
 * looks up the process's cgroup, finds the subtree this process may write, makes group and leaf as
 * needed, writes the leaf's limit files and moves the process in last. Reading follows the same
 * two lookups and then only reads the leaf's files. No limit is remembered in memory: the cgroup
 * tree is the only record, so the leaf names and their parent folder must stay recognisable
 * between calls. Failures travel as errno values.
 */
#include "linux/MemoryLimitsLinux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <sstream>

namespace platform {

namespace {

constexpr std::uint64_t kMegabyte = std::uint64_t{1} << 20;

// Reads until end of file, since kernel files do not give a dependable size in advance. error is
// written only on failure, so a caller must look at the result first.
std::optional<std::string> readText(const std::string& path, int& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Interface files exist once the kernel made the cgroup: nothing is created here, and a file the
// controller does not offer is an error.
int writeText(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return errno;
    ssize_t n;
    do n = ::write(fd, text.data(), text.size());
    while (n < 0 && errno == EINTR);
    // The kernel takes each write as one complete value, so the rest of a short write cannot be
    // sent after it; that counts as EIO.
    const int error = n < 0 ? errno : (static_cast<std::size_t>(n) != text.size() ? EIO : 0);
    ::close(fd);
    return error;
}

// Compares whole words, so in "cpu io memory pids" the token "memory" is found but "mem" is not.
bool hasToken(const std::string& text, const std::string& token) {
    std::istringstream words(text);
    for (std::string word; words >> word;)
        if (word == token) return true;
    return false;
}

std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\n");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t\n") - begin + 1);
}

// A limit file's megabytes: nothing for "max", unreadable or not a number.
std::optional<std::int32_t> megabytesIn(const std::string& path, bool& readable) {
    // readable tells the two empty answers apart: false when the file could not be read, true when
    // it was read but holds no number, as with "max".
    int error = 0;
    auto text = readText(path, error);
    readable = text.has_value();
    if (!text) return std::nullopt;
    const std::string value = trimmed(*text);
    std::uint64_t bytes = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), bytes);
    if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return std::nullopt;
    // Rounds down, so 1572864 bytes give 1 and anything below 1048576 gives 0. Larger counts than
    // the result type holds are capped instead of wrapping negative.
    const std::uint64_t mb = bytes / kMegabyte;
    return static_cast<std::int32_t>(mb > INT32_MAX ? INT32_MAX : mb);
}

// "/a/b" gives "/a", while "/a" and "/" both give "/", so a climb by repeated calls ends at the
// root.
std::string parentOf(const std::string& cgroupPath) {
    const auto slash = cgroupPath.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : cgroupPath.substr(0, slash);
}

std::string child(const std::string& cgroupPath, const std::string& name) {
    return cgroupPath == "/" ? "/" + name : cgroupPath + "/" + name;
}

// The added slash keeps "/ab" from passing as part of "/a". Under the root every absolute path
// counts, except those starting with "/..", which is how the kernel shows a cgroup outside the
// reader's cgroup namespace.
bool inside(const std::string& path, const std::string& subtree) {
    if (subtree == "/") return path.size() >= 1 && path[0] == '/' && path.rfind("/..", 0) != 0;
    return path == subtree || path.rfind(subtree + "/", 0) == 0;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

LinuxMemoryLimits::LinuxMemoryLimits() : LinuxMemoryLimits(Options{}) {}

// Hooks the caller left empty get the real mkdir and rmdir; both report through the return value,
// because errno could be overwritten before the caller looks.
LinuxMemoryLimits::LinuxMemoryLimits(Options options) : options_(std::move(options)) {
    if (!options_.makeCgroup)
        options_.makeCgroup = [](const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 ? 0 : errno; };
    if (!options_.removeCgroup)
        options_.removeCgroup = [](const std::string& path) { return ::rmdir(path.c_str()) == 0 ? 0 : errno; };
}

std::string LinuxMemoryLimits::folder(const std::string& cgroupPath) const {
    return cgroupPath == "/" ? options_.cgroupRoot : options_.cgroupRoot + cgroupPath;
}

std::optional<std::string> LinuxMemoryLimits::cgroupOf(const std::string& procEntry, int& error) const {
    int readError = 0;
    auto text = readText(options_.procRoot + "/" + procEntry + "/cgroup", readError);
    if (!text) {
        // The entry may be missing at open, or the process may end between open and read, which
        // procfs reports as ESRCH; both mean the process is gone.
        error = readError == ENOENT || readError == ESRCH ? ESRCH : readError;
        return std::nullopt;
    }
    std::istringstream lines(*text);
    // The unified hierarchy's line has number 0 and no controller list: "0::/user.slice/a" gives
    // "/user.slice/a". Lines of older hierarchies, which can stand beside it, are passed over.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("0::", 0) == 0 && line.size() > 3 && line[3] == '/') return line.substr(3);
    error = EOPNOTSUPP;
    return std::nullopt;
}

// Worked out afresh on each call. The cgroup.controllers file at the root is what shows that a
// unified hierarchy is mounted there.
LinuxMemoryLimits::Subtree LinuxMemoryLimits::findSubtree() const {
    if (!exists(options_.cgroupRoot + "/cgroup.controllers")) return {{}, EOPNOTSUPP};
    std::string subtree = options_.subtree;
    if (subtree.empty()) {
        int error = 0;
        auto own = cgroupOf("self", error);
        // ESRCH here would be about this process, and callers would take it for the target having
        // ended.
        if (!own) return {{}, error == ESRCH ? EOPNOTSUPP : error};
        // Delegation hands a subtree over by giving its folders to the user.
        const uid_t user = ::geteuid();
        struct stat st {};
        if (::stat(folder(*own).c_str(), &st) != 0) return {{}, errno};
        if (st.st_uid != user) return {{}, EACCES};
        subtree = *own;
        // Climbs as high as ownership allows, because a process can be moved only if its present
        // cgroup also lies inside the subtree. The climb stops at the first parent owned by
        // another user or not readable by stat.
        while (subtree != "/") {
            const std::string up = parentOf(subtree);
            if (::stat(folder(up).c_str(), &st) != 0 || st.st_uid != user) break;
            subtree = up;
        }
    }
    int error = 0;
    auto controllers = readText(folder(subtree) + "/cgroup.controllers", error);
    if (!controllers) return {{}, error};
    if (!hasToken(*controllers, "memory")) return {{}, EOPNOTSUPP};
    return {subtree, 0};
}

// A cgroup's children get memory files only while its cgroup.subtree_control lists the controller,
// so this must succeed on a folder before its children's limits are written.
int LinuxMemoryLimits::enableMemory(const std::string& cgroupFolder) const {
    int error = 0;
    auto enabled = readText(cgroupFolder + "/cgroup.subtree_control", error);
    if (!enabled) return error;
    if (hasToken(*enabled, "memory")) return 0;
    return writeText(cgroupFolder + "/cgroup.subtree_control", "+memory");
}

namespace {

// "pid-<n>" or "pid-<n>.<k>": the pid the leaf was made for, or nothing for a folder not of ours.
std::optional<std::int32_t> leafPid(const std::string& name) {
    // "pid-42" and "pid-42.3" both give 42; "pid-" and "pid-42x" give nothing.
    if (name.rfind("pid-", 0) != 0) return std::nullopt;
    std::int32_t pid = 0;
    const char* begin = name.data() + 4;
    const char* end = name.data() + name.size();
    auto [stop, ec] = std::from_chars(begin, end, pid);
    if (ec != std::errc() || stop == begin || (stop != end && *stop != '.')) return std::nullopt;
    return pid;
}

}  // namespace

bool LinuxMemoryLimits::holdsProcesses(const std::string& cgroupFolder) const {
    int error = 0;
    auto procs = readText(cgroupFolder + "/cgroup.procs", error);
    // A list that cannot be read counts as occupied, so in doubt a leaf is neither removed nor
    // reused.
    return !procs || !trimmed(*procs).empty();
}

// Names are gathered first and removed after the folder is closed, so the listing does not change
// while it is read. Removal results are ignored: a leaf that stays is tried again the next time a
// process needs a new leaf.
void LinuxMemoryLimits::removeEndedLeaves(const std::string& groupFolder) const {
    DIR* dir = ::opendir(groupFolder.c_str());
    if (!dir) return;
    std::vector<std::string> ended;
    while (auto* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        auto pid = leafPid(name);
        // A leaf whose process still runs may be one that another call is about to move it into.
        if (!pid || exists(options_.procRoot + "/" + std::to_string(*pid))) continue;
        if (!holdsProcesses(groupFolder + "/" + name)) ended.push_back(name);
    }
    ::closedir(dir);
    // The kernel refuses to remove a cgroup that gained a process meanwhile.
    for (const auto& name : ended) options_.removeCgroup(groupFolder + "/" + name);
}

int LinuxMemoryLimits::set(std::int32_t pid, const MemoryLimitProperties& properties) {
    if (pid <= 0) return ESRCH;
    int error = 0;
    auto where = cgroupOf(std::to_string(pid), error);
    if (!where) return error;
    const Subtree subtree = findSubtree();
    if (subtree.error) return subtree.error;
    if (!inside(*where, subtree.path)) return EPERM;

    const std::string group = child(subtree.path, groupName);
    const bool inGroup = parentOf(*where) == group;
    // A process started by a limited one sits in its parent's leaf: in the group, but not in its
    // own leaf. It gets a new leaf below, so changing or lifting its limit leaves the parent's
    // alone.
    const bool inOwnLeaf = inGroup && leafPid(where->substr(group.size() + 1)) == pid;
    const bool lifting = properties.activeLimit <= 0;
    // A process in none of our leaves is under no limit of ours.
    if (lifting && !inGroup) return 0;

    std::string leaf = *where;
    if (!inOwnLeaf) {
        // The order runs from the top down: the subtree must pass the memory controller to the
        // group before the group can pass it to the leaf.
        if (int e = enableMemory(folder(subtree.path))) return e;
        if (int e = options_.makeCgroup(folder(group)); e && e != EEXIST) return e;
        if (int e = enableMemory(folder(group))) return e;
        removeEndedLeaves(folder(group));
        // A leaf of this pid's name may still hold what an earlier process of that pid left running:
        // their limit is not this process's to change.
        const std::string base = child(group, "pid-" + std::to_string(pid));
        // If "pid-42" still holds processes, "pid-42.1" is tried next, up to "pid-42.99". An
        // existing leaf that is empty is taken over as it is, since its limits are rewritten
        // below.
        for (int k = 0;; ++k) {
            if (k == 100) return EBUSY;
            leaf = k == 0 ? base : base + "." + std::to_string(k);
            const int e = options_.makeCgroup(folder(leaf));
            if (e == 0) break;
            if (e != EEXIST) return e;
            if (!holdsProcesses(folder(leaf))) break;
        }
    }

    // Widened before multiplying: 4096 megabytes are 4294967296 bytes, one more than 32 bits can
    // hold.
    const std::string bytes =
        lifting ? "max" : std::to_string(static_cast<std::uint64_t>(properties.activeLimit) * kMegabyte);
    const bool fatal = !lifting && (properties.activeAttributes & memoryLimitFatal);
    const std::string leafFolder = folder(leaf);
    // All the limit files are written every time, so a leaf that changes between fatal and not
    // fatal keeps nothing of its former limit. Swap is closed before memory.max is set, so that
    // the new maximum cannot push pages out there.
    if (exists(leafFolder + "/memory.swap.max"))
        if (int e = writeText(leafFolder + "/memory.swap.max", fatal ? "0" : "max")) return e;
    if (int e = writeText(leafFolder + "/memory.high", fatal || lifting ? "max" : bytes)) return e;
    if (int e = writeText(leafFolder + "/memory.max", fatal ? bytes : "max")) return e;
    // The move comes last, so the process does not run in a leaf whose limits are still unwritten.
    // One already in its leaf stays put.
    if (*where != leaf)
        if (int e = writeText(leafFolder + "/cgroup.procs", std::to_string(pid))) return e;
    return 0;
}

// Nothing means the answer could not be found; a process outside our group gets default properties
// instead.
std::optional<MemoryLimitProperties> LinuxMemoryLimits::get(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    int error = 0;
    auto where = cgroupOf(std::to_string(pid), error);
    if (!where) return std::nullopt;
    const Subtree subtree = findSubtree();
    if (subtree.error) return std::nullopt;
    MemoryLimitProperties properties;
    if (parentOf(*where) != child(subtree.path, groupName)) return properties;
    // The leaf may be another pid's, whose limit this child process shares.
    bool readable = false;
    // A number in memory.max is a fatal limit: 536870912 reads as 512. With "max" there,
    // memory.high is asked, and a number in it is a limit that is not fatal.
    if (auto max = megabytesIn(folder(*where) + "/memory.max", readable)) {
        properties.activeLimit = *max;
        properties.activeAttributes = memoryLimitFatal;
    } else if (!readable) {
        return std::nullopt;
    } else if (auto high = megabytesIn(folder(*where) + "/memory.high", readable)) {
        properties.activeLimit = *high;
    }
    // A leaf holds a single limit, so the inactive half repeats the active one.
    properties.inactiveLimit = properties.activeLimit;
    properties.inactiveAttributes = properties.activeAttributes;
    return properties;
}

}  // namespace platform
