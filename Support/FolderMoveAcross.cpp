// The store's move across file systems: copied into a claimed work folder, compared, put in use
// through the old path, and what was written in the old folder since carried over.
#include "Support/FolderMoveParts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/Files.hpp"
#include "Support/FolderEnd.hpp"
#include "Support/FolderSteps.hpp"
#include "Support/Paths.hpp"

namespace support::folders::parts {

namespace fs = std::filesystem;

// The work folder of a copy across file systems: one name beside the new place that a start claims
// with an flock on the folder, held with the folder's descriptor until the copy is in place or
// removed, so that it is removed through that descriptor wherever the new place lies.
class WorkFolder {
public:
    struct Refusal {
        std::string why;
        bool busy = false;  // another start is copying now
    };

    WorkFolder() = default;
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder() {
        if (fd_ >= 0 && !placed_) files::removeTreeAt(parentFd_, name_, fd_);
        if (fd_ >= 0) ::close(fd_);
        if (parentFd_ >= 0) ::close(parentFd_);
    }

    std::optional<Refusal> claim(const std::string& parent, const std::string& name) {
        path_ = parent + "/" + name;
        name_ = name;
        parentFd_ = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parentFd_ < 0) return Refusal{"cannot open " + parent + ": " + why(errno)};
        removeStaleCopies();
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (::mkdirat(parentFd_, name.c_str(), 0700) != 0 && errno != EEXIST)
                return Refusal{"cannot make " + path_ + ": " + why(errno)};
            const int fd = ::openat(parentFd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                if (errno == ENOENT) continue;
                return Refusal{path_ + " is in the way: " + why(errno)};
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd);
                return Refusal{"another start is copying it into " + path_, true};
            }
            if (isStill(fd) && isEmpty(fd)) {
                fd_ = fd;
                return std::nullopt;
            }
            // Left by an earlier start (or removed by another meanwhile): it goes, and the name is made again.
            if (isStill(fd)) files::removeTreeAt(parentFd_, name_, fd);
            ::close(fd);
        }
        return Refusal{"cannot claim " + path_};
    }

    const std::string& path() const { return path_; }
    void placed() { placed_ = true; }
    bool remove() {
        const bool ok = files::removeTreeAt(parentFd_, name_, fd_);
        placed_ = true;
        return ok;
    }

private:
    bool isStill(int fd) const {
        struct stat a {}, b {};
        return ::fstat(fd, &a) == 0 && ::fstatat(parentFd_, name_.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
               a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }
    static bool isEmpty(int fd) {
        const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
        if (!d) {
            if (dup >= 0) ::close(dup);
            return false;
        }
        bool empty = true;
        while (const dirent* e = ::readdir(d)) empty = empty && (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."));
        ::rewinddir(d);  // the position is shared with `fd`
        ::closedir(d);
        return empty;
    }
    // Copies that starts of earlier builds left under their own ".<name>-<pid>" names, each a full copy.
    void removeStaleCopies() {
        const int dup = ::fcntl(parentFd_, F_DUPFD_CLOEXEC, 0);
        DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
        if (!d) {
            if (dup >= 0) ::close(dup);
            return;
        }
        std::vector<std::string> stale;
        const std::string prefix = name_ + "-";
        while (const dirent* e = ::readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) stale.emplace_back(e->d_name);
        ::closedir(d);
        for (const auto& name : stale) {
            const int fd = ::openat(parentFd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) files::removeTreeAt(parentFd_, name, fd);
            ::close(fd);
        }
    }

    std::string path_, name_;
    int parentFd_ = -1, fd_ = -1;
    bool placed_ = false;
};

// Turns `from` into a link to `to`; the folder that was there is then the first of `asides`, beside it.
// 0 or an errno.
int linkOldPlace(const std::string& from, const std::string& to, std::vector<std::string>& asides) {
    std::string link;
    for (;;) {
        link = hiddenBeside(from, "old");
        if (::symlink(to.c_str(), link.c_str()) == 0) break;
        if (errno != EEXIST) return errno;
    }
    const int error = exchangeNames(link, from);
    if (error == 0) {
        asides.push_back(link);
        return 0;
    }
    ::unlink(link.c_str());
    if (!files::renameFlagsRefused(error)) return error;
    return linkWithoutExchange(from, to, asides);
}

// Gives the work copy, reached through a link at `to` so far, the name `to`. 0 or an errno.
int putInPlace(const std::string& work, const std::string& to) {
    int error = exchangeNames(work, to);
    if (error == 0) {
        ::unlink(work.c_str());  // now the link that led to itself
        return 0;
    }
    if (!files::renameFlagsRefused(error)) return error;
    ::unlink(to.c_str());
    return files::renameWithoutReplacing(work, to);
}

// Another process of the suite may have moved it meanwhile.
bool movedByAnother(const std::string& from, const std::string& to) {
    return !isRealFolder(from) && holdsSomething(to);
}

std::string failed(const std::string& from, const std::string& to, const std::string& reason) {
    if (movedByAnother(from, to)) return to;
    say("Could not move " + from + " to " + to + ": " + reason + "; using " + from + " as it is");
    return from;
}

std::string moveAcross(const std::string& from, const std::string& to, const std::function<void()>& afterCopy,
                       const std::vector<Identity>& locks) {
    WorkFolder work;
    if (auto refused = work.claim(files::parentPath(to), "." + baseName(to) + ".moving")) {
        if (!refused->busy) return failed(from, to, refused->why);
        if (movedByAnother(from, to)) return to;
        say("Left " + from + " in place for now (" + refused->why + "); a later start moves it to " + to);
        return from;
    }
    auto leftInPlace = [&](const std::string& why) {
        work.remove();
        say("Left " + from + " in place for now (" + why + "); a later start moves it to " + to);
        return from;
    };
    auto keepsChanging = [](const std::vector<Holder>& writers) {
        return std::string(kKeepsChanging) + ": " + holdersText(writers) + " writes in it";
    };
    Manifest manifest;
    Tree tree;
    std::string reason = copyTree(from, work.path(), "", manifest);
    // What changed during the copy is caught up until a pass finds nothing changed (that pass is the
    // comparison), so that only the last moments remain for after the switch.
    if (reason.empty()) reason = catchUp(from, work.path(), manifest, &tree);
    if (reason == kKeepsChanging) return leftInPlace(keepsChanging(writersOf(from, tree, locks)));
    // Saved before the switch: a start killed during the carry-over resumes it from there. The switch
    // comes at once once no other program holds anything in the folder (one waiting for a lock this start
    // holds follows the path once it gets it); a folder held a while longer stays.
    const std::string carryState = carryStateBeside(from);
    if (reason.empty()) {
        if (const auto notReady = readyToSwitch(from, work.path(), manifest, tree, carryState, {}, locks, afterCopy)) {
            ::unlink(carryState.c_str());
            if (notReady->why == NotReady::Why::held) return leftInPlace("it is in use by " + holdersText(notReady->holders));
            if (notReady->why == NotReady::Why::keepsChanging) return leftInPlace(keepsChanging(notReady->holders));
            reason = notReady->text;
        }
    }
    // Until the old place leads to the copy, the new place is only a link to it: a start killed before
    // then leaves the old folder whole and in use.
    if (reason.empty() && ::symlink(work.path().c_str(), to.c_str()) != 0)
        reason = "cannot put the copy in place: " + why(errno);
    std::vector<std::string> asides;
    std::string unlinked;  // why the old place is no link, when the old folder went aside all the same
    if (reason.empty()) {
        if (const int e = linkOldPlace(from, to, asides); e != 0 && asides.empty()) {
            ::unlink(to.c_str());
            reason = "cannot put a link to " + to + " in place of " + from + ": " + why(e);
        } else if (e != 0) {
            unlinked = why(e);
        }
    }
    if (!reason.empty()) {
        work.remove();
        ::unlink(carryState.c_str());
        return failed(from, to, reason);
    }
    // The copy is in use through the old path. Nothing reaches the old folder by its path any more: once
    // no program holds it, what was written there in the instants before is carried over, and it goes.
    work.placed();
    if (const int e = putInPlace(work.path(), to); e != 0)
        say("Copied " + from + " to " + to + ", but it stays at " + work.path() + " (" + why(e) + "), reached through " +
            to);
    CarryLog log(carryState);
    const Drained drained = drain(asides[0], to, manifest, log, {locks});
    std::string left = endText(drained, to);
    if (drained.outcome == Drained::Outcome::removed) ::unlink(carryState.c_str());
    if (!left.empty()) left = asides[0] + " (" + left + ")";
    if (const auto more = carryAsides(asides, to, 1); left.empty()) left = more;
    if (!unlinked.empty()) {
        say("Copied " + from + " to " + to + ", but could not put a link to it in place of " + from + " (" + unlinked +
            ")" + (left.empty() ? "" : "; the old folder stays at " + left) + "; using " + to);
        return to;
    }
    if (!left.empty()) {
        say("Copied " + from + " to " + to + ", but the old folder stays at " + left + "; using " + to);
        return to;
    }
    say("Moved " + from + " to " + to + " (copied to the other file system)");
    return to;
}

std::string endText(const Drained& drained, const std::string& to) {
    switch (drained.outcome) {
        case Drained::Outcome::removed: return {};
        case Drained::Outcome::held: return "it is in use by " + holdersText(drained.holders);
        case Drained::Outcome::conflict:
            return drained.conflicts.front() + " was changed both there and in " + to + " as it was switched";
        case Drained::Outcome::failed:
        case Drained::Outcome::kept: return drained.left.empty() ? "cannot remove it" : drained.left;
    }
    return {};
}

std::string carryStateBeside(const std::string& from) {
    return files::parentPath(from) + "/" + files::boundedName(".", baseName(from), ".carry");
}

}  // namespace support::folders::parts
