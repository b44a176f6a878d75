// The suite's own files in a folder other programs keep theirs in too.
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
#include "Support/FolderApply.hpp"
#include "Support/FolderSteps.hpp"
#include "Support/Paths.hpp"

namespace support::folders::parts {

namespace fs = std::filesystem;

bool endsWith(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// One file of ours at the old place (`file`, or the claim of an earlier start that stopped midway)
// carried to `name` in the new place.
void carryFile(const std::string& from, const std::string& to, const std::string& file, const std::string& name,
               const Combine& combine) {
    const std::string source = from + "/" + name, found = from + "/" + file, target = to + "/" + name;
    struct stat s {}, t {};
    if (::lstat(found.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) return;
    const bool lock = endsWith(name, ".lock");
    bool targetThere = ::lstat(target.c_str(), &t) == 0;
    // A claim left behind goes back under its name when it is not to be taken.
    auto putBack = [&](const std::string& claimed) {
        if (claimed != source) files::renameWithoutReplacing(claimed, source);
    };
    if (targetThere && !lock && !combine) return putBack(found);

    const files::Descriptor held(::open(found.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!held) return;
    if (lock && ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
        say("Left " + source + " in place for now (another process holds it); a later start moves it to " + target);
        return;
    }
    // Claimed under a name of this start first: an older build writing the file again meanwhile makes
    // a new one at the old place, taken at the next start, rather than having its write removed here.
    std::string claimed = found;
    if (file == name) {
        claimed = hiddenBeside(source, "moving");
        if (const int e = files::renameWithoutReplacing(source, claimed); e != 0) {
            if (e != ENOENT) say("Could not move " + source + " to " + target + ": " + why(e) + "; a later start tries again");
            return;
        }
    }
    const auto bytes = files::readFile(claimed);
    struct stat c {};
    if (!bytes || ::lstat(claimed.c_str(), &c) != 0) {
        putBack(claimed);
        say("Could not move " + source + " to " + target + ": cannot read it; a later start tries again");
        return;
    }
    bool laterThere = false;  // made by a program of this build while the file was being moved
    if (!targetThere) {
        int e = files::renameWithoutReplacing(claimed, target);
        if (e == EXDEV) {
            e = writeInPlace(target, *bytes, c.st_mode, c.st_mtim, false);
            if (e == 0) ::unlink(claimed.c_str());
        }
        if (e == 0) {
            say("Moved " + source + " to " + target);
            return;
        }
        if (e != EEXIST || ::lstat(target.c_str(), &t) != 0) {
            putBack(claimed);
            say("Could not move " + source + " to " + target + ": " + why(e) + "; a later start tries again");
            return;
        }
        laterThere = true;
    }
    if (lock) {  // the new place has its own lock file; this one carries nothing
        ::unlink(claimed.c_str());
        return;
    }
    // Found at the old place after the move, it was written there after it: read in whichever is older,
    // so that the later file's values win where both hold a key.
    const bool oldIsLater = !laterThere && isLater(c, t);
    const auto current = files::readFile(target);
    const auto combined = !current || !combine ? std::nullopt
                          : oldIsLater         ? combine(*current, *bytes)
                                               : combine(*bytes, *current);
    if (!combined || !files::writeAtomically(target, *combined, t.st_mode & 07777)) {
        putBack(claimed);
        say("Could not read " + source + " into " + target + ": " +
            (combined ? "cannot write it" : "the two cannot be combined") + "; left it in place");
        return;
    }
    ::unlink(claimed.c_str());
    say(oldIsLater ? "Read " + source + ", written after " + target + ", into it"
                   : "Read " + source + ", written there after the move, into " + target + ", whose values are later");
}

std::string moveFiles(const std::string& from, const std::string& to, const std::function<bool(std::string_view)>& ours,
                      const Combine& combine) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0 || leadsTo(from, to)) return to;
    // Each of ours with the name it has at the old place: its own, or a claim ".<name>.moving-…".
    std::vector<std::pair<std::string, std::string>> found;
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
        const std::string file = it->path().filename().string();
        std::string name = file;
        if (const auto claim = file.rfind(".moving-"); file[0] == '.' && claim != std::string::npos && claim > 1)
            name = file.substr(1, claim - 1);
        if (ours(name)) found.emplace_back(file, name);
    }
    if (found.empty()) return to;
    if (!paths::isSafeToModify(from))
        return failed(from, to, "it lies outside the home folder or passes through a symbolic link");
    if (!files::createDirectories(to)) return failed(from, to, "cannot make " + to);
    std::sort(found.begin(), found.end());
    for (const auto& [file, name] : found) carryFile(from, to, file, name, combine);
    return to;
}

}  // namespace support::folders::parts
