// The store's move within one file system: the folder swapped into place, a link left behind.
#include "Support/FolderMoveParts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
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

// Puts a link to `to` at `from`, where nothing can swap two names: each folder found at `from` goes
// aside under a hidden name beside it, listed in `asides`, before the link is made, so that a folder an
// older build makes there again meanwhile is set aside too rather than kept in place of the link.
// Writers that find the name missing a while make the folder again, so this outlasts them: given up,
// what they wrote would stay at the old place, beside the store. 0 or an errno.
int linkWithoutExchange(const std::string& from, const std::string& to, std::vector<std::string>& asides) {
    for (int attempt = 0; attempt < 40; ++attempt) {
        if (attempt >= 8) std::this_thread::sleep_for(std::chrono::milliseconds(attempt - 7));
        if (isRealFolder(from)) {
            const std::string aside = hiddenBeside(from, "old");
            if (const int e = files::renameWithoutReplacing(from, aside); e == 0)
                asides.push_back(aside);
            else if (e != ENOENT)
                return e;
        }
        beforeLink();
        if (::symlink(to.c_str(), from.c_str()) == 0) return 0;
        if (errno != EEXIST) return errno;
        if (leadsTo(from, to)) return 0;  // linked by another start meanwhile
        if (!isRealFolder(from)) return EEXIST;  // something else, not ours to set aside
    }
    return EBUSY;
}

// Carries what folders set aside at the old place hold into `to`, a later write winning, and removes
// them once no program holds them, as far as they are still as they were carried. Empty when all went,
// else what stays and why.
std::string carryAsides(const std::vector<std::string>& asides, const std::string& to, std::size_t first) {
    std::string left;
    for (std::size_t i = first; i < asides.size(); ++i) {
        const std::string failure = endText(drainMerge(asides[i], to), to);
        if (!failure.empty() && left.empty()) left = asides[i] + " (" + failure + ")";
    }
    return left;
}

// Swaps the folder into `to` and leaves a link to it at `from`, without a moment in which a path into
// `from` leads nowhere: `to` first leads through a link to a hidden name beside `from`, the folder and
// that name's link to `to` are swapped, and then the folder and `to`'s link. Only a look-up of `to`
// made between the first two steps meets a loop. Nothing changes when a step fails; a start killed
// between two steps leaves what `repair` recognises. `note` gets the line to say when it differs from
// a plain "Moved". The caller holds the folder's lock.
int moveWithinFileSystem(const std::string& from, const std::string& to, std::string& note) {
    struct stat a {}, b {};
    if (::lstat(from.c_str(), &a) == 0 && ::stat(files::parentPath(to).c_str(), &b) == 0 && a.st_dev != b.st_dev)
        return EXDEV;
    std::string beside;
    for (;;) {
        beside = hiddenBeside(from, "link");
        if (::symlink(to.c_str(), beside.c_str()) == 0) break;
        if (errno != EEXIST) return errno;
    }
    if (::symlink(beside.c_str(), to.c_str()) != 0) {
        const int error = errno;
        ::unlink(beside.c_str());
        return error;
    }
    if (const int error = exchangeNames(from, beside); error != 0) {
        ::unlink(to.c_str());
        if (!files::renameFlagsRefused(error)) {
            ::unlink(beside.c_str());
            return error;
        }
        // No swap on this file system: renamed, and the link made after; a folder an older build makes
        // at the old place in between goes aside, and what it holds is carried into the store. The
        // hidden link stays until then, so that a start killed in between is known by it.
        if (const int e = files::renameWithoutReplacing(from, to); e != 0) {
            ::unlink(beside.c_str());
            return e;
        }
        std::vector<std::string> asides;
        const int linkError = linkWithoutExchange(from, to, asides);
        ::unlink(beside.c_str());
        const std::string left = carryAsides(asides, to);
        if (linkError != 0 || !left.empty())
            note = "Moved " + from + " to " + to + ", but " +
                   (linkError != 0 ? "could not put a link to it in place of " + from + " (" + why(linkError) + ")"
                                   : "what was written at the old place meanwhile stays at " + left);
        return 0;
    }
    if (const int error = exchangeNames(beside, to); error != 0) {
        exchangeNames(from, beside);
        ::unlink(to.c_str());
        ::unlink(beside.c_str());
        return error;
    }
    ::unlink(beside.c_str());  // now the link that led to itself
    return 0;
}

}  // namespace support::folders::parts
