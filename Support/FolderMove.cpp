#include "Support/FolderMove.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Support/Files.hpp"
#include "Support/FolderMoveParts.hpp"
#include "Support/FolderSteps.hpp"
#include "Support/Paths.hpp"

namespace support::folders {

namespace {

namespace fs = std::filesystem;
using namespace parts;

// One pair of places: its own lock, so a look-up of one pair never waits for another pair's move.
struct Entry {
    std::mutex mutex;
    std::optional<std::string> answer;
};

struct State {
    std::mutex mutex;  // the table and the seams only; never held during a move
    std::map<std::pair<std::string, std::string>, std::unique_ptr<Entry>> entries;
    Rename rename;
    std::function<void()> afterCopy;
};

State& state() {
    static State* s = new State;  // never released: a late reader may still ask during exit
    return *s;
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
            if (fd < 0) return "cannot open " + entry.path().string() + ": " + why(errno);
            fds_.push_back(fd);
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                if (errno == EWOULDBLOCK) return "another process holds " + entry.path().string();
                return "cannot lock " + entry.path().string() + ": " + why(errno);
            }
        }
        if (ec) return "cannot read " + folder + ": " + ec.message();
        return std::nullopt;
    }

    // Which files they are, for the hold check: a program waiting for one of them holds it open.
    std::vector<Identity> identities() const {
        std::vector<Identity> out;
        for (int fd : fds_)
            if (const auto identity = Identity::of(fd)) out.push_back(*identity);
        return out;
    }

private:
    std::vector<int> fds_;
};

std::string move(const std::string& from, const std::string& to, const Rename& rename,
                 const std::function<void()>& afterCopy) {
    if (auto busy = repair(from, to)) {
        if (leadsTo(from, to)) return to;
        say("Left " + from + " in place for now (" + *busy + "); a later start moves it to " + to);
        return from;
    }
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0 || leadsTo(from, to)) return to;  // nothing to move
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const std::string target = fs::read_symlink(from, ec).string();
        // Whatever it leads to is used as it is, unless the new place holds something already.
        const bool useOld = !holdsSomething(to) && fs::is_directory(from, ec);
        say("Did not move " + from + " to " + to + ": it is a symbolic link to " + target + "; using " +
            (useOld ? from : to));
        return useOld ? from : to;
    }
    if (!S_ISDIR(st.st_mode)) {
        say("Did not move " + from + " to " + to + ": it is not a folder; using " + to);
        return to;
    }
    if (holdsSomething(to)) {
        std::error_code ec;
        if (fs::is_empty(from, ec) && !ec) return to;
        say("Did not move " + from + " to " + to + ": " + to + " already holds files, which are never overwritten; using " +
            to + " and leaving " + from + " as it is");
        return to;
    }
    if (!paths::isSafeToModify(from))
        return failed(from, to, "it lies outside the home folder or passes through a symbolic link");

    HeldLocks locks;
    if (auto busy = locks.takeAll(from)) {
        if (movedByAnother(from, to)) return to;
        say("Left " + from + " in place for now (" + *busy + "); a later start moves it to " + to);
        return from;
    }
    // The folder's own lock before the new place is touched: a link there that leads nowhere may be
    // another start's, in the middle of its move.
    Descriptor held;
    if (const int e = lockFolder(from, O_NOFOLLOW, held); e != 0) {
        if (e != EWOULDBLOCK) return failed(from, to, "cannot lock it: " + why(e));
        if (movedByAnother(from, to)) return to;
        say("Left " + from + " in place for now (another start is moving it); a later start moves it to " + to);
        return from;
    }
    const std::string parent = files::parentPath(to);
    if (!files::createDirectories(parent)) return failed(from, to, "cannot make " + parent);
    if (isRealFolder(to) && ::rmdir(to.c_str()) != 0)
        return failed(from, to, "cannot replace the empty " + to + ": " + why(errno));
    if (leadsNowhere(to) && ::unlink(to.c_str()) != 0)
        return failed(from, to, "cannot replace the link " + to + ", which leads nowhere: " + why(errno));

    std::string note;
    const int error = rename ? rename(from, to) : moveWithinFileSystem(from, to, note);
    if (error == 0) {
        say(note.empty() ? "Moved " + from + " to " + to : note);
        return to;
    }
    if (error == EBUSY) {
        if (movedByAnother(from, to)) return to;
        say("Left " + from + " in place for now (another start is moving it); a later start moves it to " + to);
        return from;
    }
    if (error != EXDEV) return failed(from, to, why(error));
    return moveAcross(from, to, afterCopy, locks.identities());
}

template <class Move>
std::string settleOnce(const std::string& from, const std::string& to, Move&& move) {
    auto& s = state();
    Entry* entry;
    {
        std::lock_guard lock(s.mutex);
        auto& slot = s.entries[std::make_pair(from, to)];
        if (!slot) slot = std::make_unique<Entry>();
        entry = slot.get();
    }
    std::lock_guard lock(entry->mutex);
    if (!entry->answer) {
        entry->answer = move();
    } else if (*entry->answer != to && leadsTo(from, to)) {
        entry->answer = to;  // moved by a later program: its old place now leads here
    }
    return *entry->answer;
}

}  // namespace

std::string settle(const std::string& from, const std::string& to) {
    return settleOnce(from, to, [&] {
        Rename rename;
        std::function<void()> afterCopy;
        {
            std::lock_guard lock(state().mutex);
            rename = state().rename;
            afterCopy = state().afterCopy;
        }
        return move(from, to, rename, afterCopy);
    });
}

std::string settleFiles(const std::string& from, const std::string& to,
                        const std::function<bool(std::string_view name)>& ours, const Combine& combine) {
    return settleOnce(from, to, [&] { return moveFiles(from, to, ours, combine); });
}

void setRenameForTesting(Rename rename) {
    std::lock_guard lock(state().mutex);
    state().rename = std::move(rename);
}

void setAfterCopyForTesting(std::function<void()> hook) {
    std::lock_guard lock(state().mutex);
    state().afterCopy = std::move(hook);
}

}  // namespace support::folders