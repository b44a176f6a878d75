#include "Support/FolderMove.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Support/Files.hpp"
#include "Support/Paths.hpp"

namespace support::folders {

namespace {

namespace fs = std::filesystem;

struct State {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::string> settled;
    Rename rename;
};

State& state() {
    static State* s = new State;  // never released: a late reader may still ask during exit
    return *s;
}

int renameWithoutReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS) return error;
    // A file system without the flag: `to` is absent just before, and a plain rename never replaces a
    // folder that holds something.
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

bool isRealFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool holdsSomething(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    std::error_code ec;
    return fs::directory_iterator(path, ec) != fs::directory_iterator() || ec;
}

// The locks of the folder's lock files, taken without waiting and released when the object goes.
class HeldLocks {
public:
    HeldLocks() = default;
    HeldLocks(const HeldLocks&) = delete;
    HeldLocks& operator=(const HeldLocks&) = delete;
    ~HeldLocks() {
        for (int fd : fds_) ::close(fd);
    }

    // Nothing when every lock was taken; else why not.
    std::optional<std::string> takeAll(const std::string& folder) {
        std::error_code ec;
        fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const auto& entry = *it;
            std::error_code typeError;
            if (!entry.is_regular_file(typeError) || entry.is_symlink(typeError)) continue;
            const std::string name = entry.path().filename().string();
            if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".lock") != 0) continue;
            const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) return "cannot open " + entry.path().string() + ": " + std::strerror(errno);
            fds_.push_back(fd);
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                if (errno == EWOULDBLOCK) return "another process holds " + entry.path().string();
                return "cannot lock " + entry.path().string() + ": " + std::strerror(errno);
            }
        }
        if (ec) return "cannot read " + folder + ": " + ec.message();
        return std::nullopt;
    }

private:
    std::vector<int> fds_;
};

bool sameBytes(const fs::path& a, const fs::path& b) {
    std::error_code ec1, ec2;
    if (fs::file_size(a, ec1) != fs::file_size(b, ec2) || ec1 || ec2) return false;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    std::vector<char> bx(1 << 20), by(1 << 20);
    for (;;) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        if (x.gcount() != y.gcount()) return false;
        if (x.gcount() == 0) return !x.bad() && !y.bad();
        if (std::memcmp(bx.data(), by.data(), static_cast<std::size_t>(x.gcount())) != 0) return false;
    }
}

// Empty on success, else what went wrong.
std::string copyTree(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (!fs::create_directory(to, ec)) return "cannot make " + to.string() + (ec ? ": " + ec.message() : "");
    fs::permissions(to, fs::status(from, ec).permissions(), ec);
    fs::directory_iterator it(from, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path source = it->path();
        const fs::path target = to / source.filename();
        std::error_code step;
        const auto type = it->symlink_status(step).type();
        if (step) return "cannot read " + source.string() + ": " + step.message();
        if (type == fs::file_type::directory) {
            if (auto why = copyTree(source, target); !why.empty()) return why;
        } else if (type == fs::file_type::regular) {
            if (!fs::copy_file(source, target, fs::copy_options::none, step))
                return "cannot copy " + source.string() + ": " + step.message();
            const auto changed = fs::last_write_time(source, step);
            if (!step) fs::last_write_time(target, changed, step);
        } else if (type == fs::file_type::symlink) {
            fs::copy_symlink(source, target, step);
            if (step) return "cannot copy " + source.string() + ": " + step.message();
        } else {
            return source.string() + " is neither a file, a folder nor a link";
        }
    }
    if (ec) return "cannot read " + from.string() + ": " + ec.message();
    return {};
}

// Empty when the copy holds exactly what the original does.
std::string compareTrees(const fs::path& original, const fs::path& copy) {
    std::error_code ec;
    std::size_t entries = 0;
    fs::directory_iterator it(original, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        ++entries;
        const fs::path a = it->path();
        const fs::path b = copy / a.filename();
        std::error_code step;
        const auto type = it->symlink_status(step).type();
        if (step || fs::symlink_status(b, step).type() != type || step) return "the copy differs at " + b.string();
        if (type == fs::file_type::directory) {
            if (auto why = compareTrees(a, b); !why.empty()) return why;
        } else if (type == fs::file_type::regular) {
            if (!sameBytes(a, b)) return "the copy differs at " + b.string();
        } else if (fs::read_symlink(a, step) != fs::read_symlink(b, step) || step) {
            return "the copy differs at " + b.string();
        }
    }
    if (ec) return "cannot read " + original.string() + ": " + ec.message();
    std::size_t copied = 0;
    for (fs::directory_iterator c(copy, ec); !ec && c != end; c.increment(ec)) ++copied;
    if (ec || copied != entries) return "the copy differs in " + copy.string();
    return {};
}

// The old place's parents (~/Library/Caches, ~/Library, …) go once the move left them empty.
void removeEmptyParents(const std::string& moved) {
    const std::string home = paths::homeFolder();
    for (std::string p = files::parentPath(moved); p.size() > home.size() + 1 && paths::isSafeToModify(p);
         p = files::parentPath(p))
        if (::rmdir(p.c_str()) != 0) break;
}

// Another process of the suite may have moved it meanwhile.
bool movedByAnother(const std::string& from, const std::string& to) {
    return !isRealFolder(from) && holdsSomething(to);
}

std::string failed(const std::string& from, const std::string& to, const std::string& why) {
    if (movedByAnother(from, to)) return to;
    say("Could not move " + from + " to " + to + ": " + why + "; using " + from + " as it is");
    return from;
}

std::string move(const std::string& from, const std::string& to, const Rename& rename) {
    if (holdsSomething(to) || !isRealFolder(from)) return to;
    if (!paths::isSafeToModify(from))
        return failed(from, to, "it lies outside the home folder or passes through a symbolic link");

    HeldLocks locks;
    if (auto busy = locks.takeAll(from)) {
        if (movedByAnother(from, to)) return to;
        say("Left " + from + " in place for now (" + *busy + "); a later start moves it to " + to);
        return from;
    }
    const std::string parent = files::parentPath(to);
    if (!files::createDirectories(parent)) return failed(from, to, "cannot make " + parent);
    if (isRealFolder(to) && ::rmdir(to.c_str()) != 0)
        return failed(from, to, "cannot replace the empty " + to + ": " + std::strerror(errno));

    const int error = rename(from, to);
    if (error == 0) {
        say("Moved " + from + " to " + to);
        removeEmptyParents(from);
        return to;
    }
    if (error != EXDEV) return failed(from, to, std::strerror(error));

    // Another file system: copy, check, and only then take the original away.
    const std::string name = to.substr(to.rfind('/') + 1);
    const std::string copy = parent + "/." + name + ".moving-" + std::to_string(::getpid());
    std::string why = copyTree(from, copy);
    if (why.empty()) why = compareTrees(from, copy);
    if (why.empty()) {
        if (const int e = renameWithoutReplacing(copy, to); e != 0) why = "cannot put the copy in place: " + std::string(std::strerror(e));
    }
    if (!why.empty()) {
        if (paths::isSafeToModify(copy)) files::removeTree(copy);
        return failed(from, to, why);
    }
    if (!paths::isSafeToModify(from) || !files::removeTree(from)) {
        say("Copied " + from + " to " + to + ", but could not remove all of " + from + "; using " + to);
        return to;
    }
    say("Moved " + from + " to " + to + " (copied to the other file system)");
    removeEmptyParents(from);
    return to;
}

}  // namespace

std::string settle(const std::string& from, const std::string& to) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const auto key = std::make_pair(from, to);
    if (auto it = s.settled.find(key); it != s.settled.end()) return it->second;
    const Rename rename = s.rename ? s.rename : Rename(renameWithoutReplacing);
    return s.settled[key] = move(from, to, rename);
}

void setRenameForTesting(Rename rename) {
    std::lock_guard lock(state().mutex);
    state().rename = std::move(rename);
}

}  // namespace support::folders
