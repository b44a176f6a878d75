// The repair of a store move that a killed start left. What a kill at each step leaves (F the old
// place, T the new one, ".F.link-*" / ".F.old-*" hidden names beside F, ".T.moving" the work copy
// beside T) and what the repair does, under the data's lock:
//
// | killed at                                  | left on disk                                | repair                               |
// |--------------------------------------------|---------------------------------------------|--------------------------------------|
// | within: the link ".F.link-*" made          | that link beside F                          | the link removed                     |
// | within: T made a link to it                | T leads in a loop                           | T and the hidden link removed        |
// | within: F and the hidden link exchanged    | F a link to T, T a link to the folder       | the folder exchanged into T          |
// | within, no exchange: F renamed to T        | F missing, the folder at T, ".F.link-*"     | the link to T made at F              |
// | within, no exchange: a folder made at F    | ".F.old-*" folders beside F                 | carried into T (later wins), removed |
// | across: the copy into ".T.moving"          | a partial work copy, F whole                | the work copy removed                |
// | across: T made a link to the work copy     | T a link to ".T.moving"                     | T and the work copy removed          |
// | across: F made a link to T                 | the old folder at ".F.old-*", the carry's   | the copy takes T; once no process    |
// |                                            | state and steps ".F.carry"                  | holds the old folder (else a later   |
// |                                            |                                             | start), the carry-over resumed from  |
// |                                            |                                             | them (else a merge), and it removed  |
// |                                            |                                             | as carried; in the removal nothing   |
// |                                            |                                             | is carried but what came since       |
// | across: late writes carried over           | ".<name>.tmp-<pid>-<n>" inside T            | removed once their writer is gone    |
#include "Support/FolderMoveParts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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
#include "Support/FolderSteps.hpp"
#include "Support/Paths.hpp"

namespace support::folders::parts {

namespace fs = std::filesystem;

// The names in `folder` that begin with one of `prefixes`.
std::vector<std::string> namesStarting(const std::string& folder, const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return out;
    while (const dirent* e = ::readdir(d))
        for (const auto& prefix : prefixes)
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
                out.emplace_back(e->d_name);
                break;
            }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Finishes or undoes a move of `from` to `to` that a start began and never ended (it was killed):
// hidden links and set-aside folders beside the old place, the new place a link of ours (to a hidden
// name beside the old place, or to the work copy), the work copy. Whatever the step, the old path still
// leads to the data, which is locked meanwhile: a start that holds it moves now, and its names are left
// alone. Nothing, or why it could not look now.
std::optional<std::string> repair(const std::string& from, const std::string& to) {
    const std::string fromParent = files::parentPath(from), toParent = files::parentPath(to);
    const std::string linkPrefix = "." + baseName(from) + ".link-", oldPrefix = "." + baseName(from) + ".old-";
    const std::string workName = "." + baseName(to) + ".moving", work = toParent + "/" + workName;
    struct stat st {};
    const bool toIsLink = ::lstat(to.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    const std::string carryState = carryStateBeside(from);
    // A save of that state killed before its rename leaves a temporary of its writer.
    for (const auto& name : namesStarting(fromParent, {"." + baseName(carryState) + "."}))
        if (const auto pid = temporaryWriter(name); pid && *pid != ::getpid() && ::kill(*pid, 0) != 0 && errno == ESRCH)
            ::unlink((fromParent + "/" + name).c_str());
    if (!toIsLink && ::lstat(work.c_str(), &st) != 0 && namesStarting(fromParent, {linkPrefix, oldPrefix}).empty()) {
        if (::lstat(carryState.c_str(), &st) == 0) ::unlink(carryState.c_str());  // killed once it was done
        return std::nullopt;
    }
    if (!paths::isSafeToModify(fromParent)) return std::nullopt;  // the old place itself may be the link
    // The data is where the old place leads; where two names cannot be swapped, a start killed between
    // a rename and the link after it leaves the old place missing, and the data at the new place, or
    // still in the work copy. The work copy is locked first, the data then, in the order a mover takes them.
    Descriptor data(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), workLock;
    if (!data) data.reset(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!data) data.reset(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat dataStat {};
    if (!data || ::fstat(data.get(), &dataStat) != 0) return std::nullopt;
    if (::lstat(work.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !sameInode(st, dataStat)) {
        if (const int e = lockFolder(work, O_NOFOLLOW, workLock); e == EWOULDBLOCK)
            return "another start is copying it into " + work;
    }
    if (::flock(data.get(), LOCK_EX | LOCK_NB) != 0) return "another start is moving it";
    bool changed = false;
    std::string left;
    auto note = [&left](const std::string& what) {
        if (left.empty()) left = what;
    };

    if (toIsLink) {
        std::error_code ec;
        const std::string target = fs::read_symlink(to, ec).string();
        const bool ours = !ec && (target == work || (files::parentPath(target) == fromParent &&
                                                     baseName(target).compare(0, linkPrefix.size(), linkPrefix) == 0));
        if (ours) {
            changed = true;
            if (::stat(to.c_str(), &st) != 0 || !sameInode(st, dataStat)) {
                if (::unlink(to.c_str()) != 0) note("cannot remove " + to + ": " + why(errno));
            } else if (const int e = exchangeNames(target, to); e == 0) {
                ::unlink(target.c_str());  // now the link that led to itself
            } else if (!files::renameFlagsRefused(e) || ::unlink(to.c_str()) != 0 ||
                       files::renameWithoutReplacing(target, to) != 0) {
                note("cannot put " + target + " in place of " + to);
            }
        }
    }
    if (::lstat(to.c_str(), &st) != 0 && ::lstat(work.c_str(), &st) == 0 && sameInode(st, dataStat)) {
        changed = true;  // the copy, killed while it took its name
        if (const int e = files::renameWithoutReplacing(work, to); e != 0)
            note("cannot put " + work + " in place of " + to + ": " + why(e));
    }
    const bool oursBeside = !namesStarting(fromParent, {linkPrefix, oldPrefix}).empty();
    if (oursBeside && ::lstat(from.c_str(), &st) != 0 && isRealFolder(to)) {
        changed = true;  // killed before the link at the old place was made
        std::vector<std::string> asides;
        if (const int e = linkWithoutExchange(from, to, asides); e != 0)
            note("cannot put a link to " + to + " in place of " + from + ": " + why(e));
    }
    for (const auto& name : namesStarting(fromParent, {linkPrefix, oldPrefix})) {
        const std::string path = fromParent + "/" + name;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            changed = true;
            if (::unlink(path.c_str()) != 0) note("cannot remove " + path + ": " + why(errno));
        } else if (!S_ISDIR(st.st_mode)) {
            continue;
        } else if (sameInode(st, dataStat)) {
            changed = true;  // the data itself, no longer reached from the new place
            if (const int e = files::renameWithoutReplacing(path, to); e != 0)
                note("cannot put " + path + " in place of " + to + ": " + why(e));
        } else if (!leadsTo(from, to)) {
            note(path + " stays until " + from + " leads to " + to);
        } else {
            // The old folder, or one made at the old place meanwhile: what it holds goes into the store,
            // where nothing written later is overwritten.
            changed = true;
            // The original a carry-over was killed in resumes it (or, once the carry was over, is only
            // removed); any other folder is merged.
            std::string failure;
            // A program of an older build may still hold it: the start waits a moment only (what a killed
            // start had open may count as open for that long), and a later start looks again.
            DrainOptions options;
            options.waits = 2;
            if (const auto drained = resume(carryState, path, to, options)) {
                failure = endText(*drained, to);
                if (drained->outcome == Drained::Outcome::removed) ::unlink(carryState.c_str());
            } else {
                failure = endText(drainMerge(path, to, options), to);
            }
            if (!failure.empty()) note(path + " stays (" + failure + ")");
        }
    }
    if (::lstat(work.c_str(), &st) == 0) {
        changed = true;
        if (S_ISLNK(st.st_mode)) {
            if (::unlink(work.c_str()) != 0) note("cannot remove " + work + ": " + why(errno));
        } else if (workLock) {
            Descriptor parent(::open(toParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!parent || !files::removeTreeAt(parent.get(), workName, workLock.get())) note("cannot remove " + work);
        }
    }
    if (left.empty() && namesStarting(fromParent, {oldPrefix}).empty() && ::lstat(carryState.c_str(), &st) == 0)
        ::unlink(carryState.c_str());
    // Temporaries of writers that are gone, once the carry's state has told which of its own took their
    // names.
    removeStaleTemporariesBelow(isRealFolder(to) ? to : from);
    if (!left.empty())
        say("Could not clear all that an interrupted move of " + from + " to " + to + " left: " + left);
    else if (changed)
        say("Cleared what an interrupted move of " + from + " to " + to + " left");
    return std::nullopt;
}


}  // namespace support::folders::parts
