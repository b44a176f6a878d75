/*
 * Carries out a clean: `clean` takes the items of a fresh scan, offers each to `cleanTarget` for a
 * removal of its own, and otherwise hands the paths one by one to `removeContents`, `removePath`
 * or `trashPath`. The first two open the way to a path as a descriptor, after which `removeEntry`
 * and `emptyFolder` call each other down the tree. The Trash route checks the way first and then
 * passes on the path as text. Failures come back as texts, so one stuck path does not stop the
 * others. The scanner, the removal fault and the applications folder are process-wide slots behind
 * one mutex.
 */
#include "MiratCore/Cleanup/CleanupRemoval.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>

#include "MiratCore/Cleanup/CleanupExtras.hpp"
#include "MiratCore/Cleanup/SimulatorImages.hpp"
#include "MiratCore/Cleanup/UninstallRun.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Advice/StatusFiles.hpp"
#include "MiratCore/Processes/MiratConfig.hpp"
#include "Support/Paths.hpp"
#include "Support/Tools.hpp"

namespace mirat::Cleanup {

namespace {

const char* const kRefused = ": refused (outside home or a link)";
// Joins the parts of an action's detail and also cuts the id off a runtime's label in
// `cleanRuntimes`, so it must stay equal to the separator those labels are built with.
const char* const kSeparator = " \u00B7 ";

// The mutex and the slots are function-local statics, built on first use, so they work whatever
// order other files initialize in.
std::mutex& seamMutex() {
    static std::mutex m;
    return m;
}
Scanner& scannerSlot() {
    static Scanner slot;
    return slot;
}
std::function<int(const std::string&)>& faultSlot() {
    static std::function<int(const std::string&)> slot;
    return slot;
}
std::string& applicationsSlot() {
    static std::string slot;
    return slot;
}

// `isLinkError` compares these texts, so a reason and its errno must be turned into words by this
// same function.
std::string describe(int error) { return std::error_code(error, std::generic_category()).message(); }

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Copies the function under the lock and calls it after the lock is gone, so a fault function may
// itself call `setRemovalFault` without a deadlock. The result 0 means no fault.
int injectedFault(const std::string& path) {
    std::function<int(const std::string&)> fault;
    {
        std::lock_guard lock(seamMutex());
        fault = faultSlot();
    }
    return fault ? fault(path) : 0;
}

// The path's components as written, empty ones and "." left out.
std::vector<std::string> components(const std::string& path) {
    // "/a//./b/" gives "a" and "b". A ".." is kept as a component, and a path without a leading
    // slash gives the same list as one with it.
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t end = path.find('/', i);
        if (end == std::string::npos) end = path.size();
        if (end > i) {
            std::string c = path.substr(i, end - i);
            if (c != ".") out.push_back(std::move(c));
        }
        i = end;
    }
    return out;
}

// Opens the folder reached by the components, from "/" down, refusing to follow a link anywhere on the
// way: the kernel then answers ELOOP or ENOTDIR. -1 with errno set on failure.
int openFolder(const std::vector<std::string>& parts, std::size_t count) {
    // `O_NOFOLLOW` guards only the last component of an open, which is why the way is opened one
    // component at a time. A `count` of 0 gives "/" itself. The caller owns the returned
    // descriptor.
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t k = 0; k < count && fd >= 0; ++k) {
        int next = ::openat(fd, parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Closing the parent may overwrite errno, so the error of the open is kept across it. A
        // failed open leaves `fd` at -1, which ends the loop and is returned.
        const int error = errno;
        ::close(fd);
        errno = error;
        fd = next;
    }
    return fd;
}

std::optional<std::vector<std::string>> entryNames(int dirFd) {
    // `closedir` also closes the descriptor under it, while the caller goes on using `dirFd`, so
    // the listing works on a duplicate. The duplicate shares its read position with `dirFd`, hence
    // the rewind before reading.
    int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!d) {
        // When `fdopendir` fails, the duplicate still belongs to this function and has to be
        // closed here, with errno kept for the caller's message.
        const int error = errno;
        if (listFd >= 0) ::close(listFd);
        errno = error;
        return std::nullopt;
    }
    ::rewinddir(d);
    // The names are collected completely before the caller removes anything, so removals cannot
    // disturb a listing in progress.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    return names;
}

// Declared early because it and `emptyFolder` call each other. `device` is null for the path a
// caller asked for and set for entries below a folder. `missingIsError` is true only for the asked
// path: an entry that vanished after the listing is already gone, which is what was wanted.
std::optional<std::string> removeEntry(int dirFd, const std::string& name, const std::string& shown,
                                       const dev_t* device, bool missingIsError);

// Removes everything inside an open folder; the first reason something stayed.
std::optional<std::string> emptyFolder(int fd, const std::string& shown, dev_t device) {
    auto names = entryNames(fd);
    if (!names) return describe(errno);
    // A failure does not end the loop, so as much as possible goes. With three entries of which
    // the second fails, the first and third are removed and the second's reason is returned,
    // without the name of the entry.
    std::optional<std::string> first;
    for (const auto& name : *names) {
        auto reason = removeEntry(fd, name, shown + "/" + name, &device, false);
        if (reason && !first) first = reason;
    }
    return first;
}

// Removes the entry `name` of the open folder: a link or file is unlinked itself, a folder is emptied
// through its own descriptor and then removed. A folder on another device (a mount) is not entered.
std::optional<std::string> removeEntry(int dirFd, const std::string& name, const std::string& shown,
                                       const dev_t* device, bool missingIsError) {
    // The entry itself is looked at, not what it points to, so a link to a folder is no folder
    // here and takes the unlink branch below.
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT && !missingIsError) return std::nullopt;
        return describe(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (int fault = injectedFault(shown)) return describe(fault);
        // The entry may disappear between the look and the unlink; that counts as success unless
        // the caller asked for this very path.
        if (::unlinkat(dirFd, name.c_str(), 0) != 0 && (errno != ENOENT || missingIsError)) return describe(errno);
        return std::nullopt;
    }
    // With a null `device` this test is skipped, so it binds only entries inside a folder. They
    // must lie on the same device as the folder being emptied.
    if (device && st.st_dev != *device) return describe(EXDEV);
    int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return describe(errno);
    // Device and inode together identify a folder. Comparing those of the open descriptor with the
    // earlier look shows whether the name still led to the same folder.
    struct stat opened {};
    std::optional<std::string> reason;
    // Swapped between the look and the open: leave it, whatever it is now.
    if (::fstat(sub, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
        reason = describe(ESTALE);
    else
        reason = emptyFolder(sub, shown, st.st_dev);
    ::close(sub);
    // If something inside stayed, the folder stays too, and the caller learns the inner reason
    // instead of a plain "not empty".
    if (reason) return reason;
    if (int fault = injectedFault(shown)) return describe(fault);
    // `AT_REMOVEDIR` takes only an empty folder, so entries created since the listing make this
    // step fail instead of being lost. A folder that is already gone counts as removed.
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return describe(errno);
    return std::nullopt;
}

// The reason the path cannot be reached without a link on the way as written, or nothing.
std::optional<std::string> checkWay(const std::vector<std::string>& parts, std::size_t count) {
    // Opens the way only to learn whether it can be opened, and keeps nothing open, because the
    // Trash call works with a path and not a descriptor.
    int fd = openFolder(parts, count);
    if (fd < 0) return describe(errno);
    ::close(fd);
    return std::nullopt;
}

// `checkWay` has already turned errno into text, so the texts are compared. ENOTDIR also comes
// from a plain file standing where a folder is expected, which therefore gets the same refusal.
bool isLinkError(const std::string& reason) { return reason == describe(ELOOP) || reason == describe(ENOTDIR); }

// Returns a copy, so the scan itself runs without holding the mutex.
Scanner currentScanner() {
    std::lock_guard lock(seamMutex());
    return scannerSlot();
}

std::string userTemporaryFolderRefusal(const std::string& path) {
    return path + ": refused (not in the temporary folder)";
}

std::vector<std::string> cleanTemporaryFiles(const std::vector<std::string>& paths) {
    std::vector<std::string> errors;
    for (const auto& p : paths) {
        const auto folder = temporaryFolder();  // afresh for each path
        char resolved[PATH_MAX];
        const bool real = ::realpath(p.c_str(), resolved) != nullptr;
        // The path must already be in its resolved form, so a link or ".." in it is refused, and
        // so is a path that no longer exists. The added slash keeps out the folder itself and its
        // neighbours: with "/private/t" as the folder, "/private/t/a" passes and "/private/t2/a"
        // does not.
        if (!folder || !real || !startsWith(resolved, *folder + "/") || p != resolved) {
            errors.push_back(userTemporaryFolderRefusal(p));
            continue;
        }
        for (auto& e : removePath(p)) errors.push_back(std::move(e));
    }
    return errors;
}

std::vector<std::string> cleanAppVersions(const std::vector<std::string>& paths) {
    std::vector<std::string> errors;
    for (const auto& p : paths) {
        if (!isApplicationCopy(p)) {
            errors.push_back(p + ": refused");
            continue;
        }
        // Exceptions are caught for each path, so a copy that cannot be moved leaves the following
        // ones their turn.
        try {
            Uninstall::trash(p);
        } catch (const std::exception& e) {
            errors.push_back(p + ": " + e.what());
        }
    }
    return errors;
}

std::vector<std::string> cleanRuntimes(const std::vector<std::string>& labels) {
    std::vector<std::string> errors;
    const std::string xcrun = support::tools::path("xcrun");
    const std::string separator = kSeparator;
    for (const auto& label : labels) {
        // The last separator counts, since the text before it may hold one too. In "iOS 17.0 ·
        // ABC" it is found at byte 8 and is 4 bytes long in UTF-8, so the id starts at byte 12 as
        // "ABC". A label without a separator is taken whole as the id.
        const auto at = label.rfind(separator);
        const std::string id = at == std::string::npos ? label : label.substr(at + separator.size());
        if (auto failure = run(xcrun, {"simctl", "runtime", "delete", id})) errors.push_back(*failure);
    }
    return errors;
}

std::vector<std::string> trashPath(const std::string& path) {
    const auto parts = components(path);
    if (parts.empty()) return {path + ": " + describe(EINVAL)};
    // Only the folders above the last component are checked, so the path itself may be a link.
    if (auto reason = checkWay(parts, parts.size() - 1))
        return {path + (isLinkError(*reason) ? std::string(kRefused) : ": " + *reason)};
    try {
        Uninstall::moveToTrash(path);
    } catch (const std::exception& e) {
        return {path + ": " + e.what()};
    }
    return {};
}

}  // namespace

// ---- removal ----

std::vector<std::string> removePath(const std::string& path) {
    const auto parts = components(path);
    // "/" and an empty path leave no component to remove, and a final ".." would name a folder
    // above the one written, so these end as an invalid argument.
    if (parts.empty() || parts.back() == "..") return {path + ": " + describe(EINVAL)};
    // Opens the parent only. The last component goes to `removeEntry` by name, so a link there is
    // unlinked itself, while a link earlier on the way is refused.
    int parent = openFolder(parts, parts.size() - 1);
    if (parent < 0) {
        const int error = errno;
        return {path + (error == ELOOP || error == ENOTDIR ? std::string(kRefused) : ": " + describe(error))};
    }
    auto reason = removeEntry(parent, parts.back(), path, nullptr, true);
    ::close(parent);
    if (reason) return {path + ": " + *reason};
    return {};
}

std::vector<std::string> removeContents(const std::string& path) {
    const auto parts = components(path);
    // Unlike in `removePath`, the last component is opened too, so a path that is itself a link is
    // refused and its target keeps its contents.
    int fd = openFolder(parts, parts.size());
    if (fd < 0) {
        const int error = errno;
        return {path + (error == ELOOP || error == ENOTDIR ? std::string(kRefused) : ": " + describe(error))};
    }
    std::vector<std::string> errors;
    struct stat st {};
    // If `fstat` fails, the names stay unset and errno still holds its error, so one branch
    // reports both failures. The device read here is what keeps the removal from entering mounted
    // folders.
    auto names = ::fstat(fd, &st) == 0 ? entryNames(fd) : std::nullopt;
    if (!names) {
        errors.push_back(path + ": " + describe(errno));
    } else {
        for (const auto& name : *names) {
            const std::string entry = path + "/" + name;
            if (auto reason = removeEntry(fd, name, entry, &st.st_dev, false)) errors.push_back(entry + ": " + *reason);
        }
    }
    ::close(fd);
    return errors;
}

// ---- the applications folder ----

std::string applicationsFolder() {
    std::lock_guard lock(seamMutex());
    return applicationsSlot().empty() ? "/Applications" : applicationsSlot();
}

void setApplicationsFolder(const std::string& folder) {
    std::lock_guard lock(seamMutex());
    applicationsSlot() = folder;
}

bool isApplicationCopy(const std::string& path) {
    // The Trash moves the path as written, so it must be plain on both ways in: "/Applications/../x.app"
    // passes a bare prefix test, and "~/link/../x.app" standardizes to a safe path while it leads elsewhere.
    if (!endsWith(path, ".app") || !support::paths::isPlainPath(path)) return false;
    // The slash keeps a neighbour such as "/Applications2/x.app" out of the first test; it then
    // depends on `isSafe`.
    return startsWith(path, applicationsFolder() + "/") || isSafe(path);
}

// ---- the per-target cleaners ----

std::optional<std::vector<std::string>> cleanTarget(const Item& item) {
    // An empty list and no value mean different things to `clean`: the first says the item is done
    // without errors, the second that its paths are still to be removed.
    if (item.id == "homebrew-old") {
        auto brew = brewPath();
        if (!brew) return std::vector<std::string>{"brew not found"};
        // The item's paths are not used here: brew itself decides what goes. The variable keeps it
        // from updating itself before the cleanup.
        if (auto failure = run(*brew, {"cleanup", "--prune=all"}, nullptr, {{"HOMEBREW_NO_AUTO_UPDATE", "1"}}))
            return std::vector<std::string>{*failure};
        return std::vector<std::string>{};
    }
    if (item.id == "old-simulator-runtimes") return cleanRuntimes(item.paths);
    if (item.id == "simulator-images-installed" || item.id == "simulator-images-spare") return removeAsAdmin(item.paths);
    if (item.id == "temp-files") return cleanTemporaryFiles(item.paths);
    if (item.id == "old-app-versions") return cleanAppVersions(item.paths);
    return std::nullopt;
}

// ---- the clean ----

std::string cleanDetail(const Item& item, std::size_t errorCount, const std::string& note) {
    std::string size = "? GB";
    if (item.bytes) {
        char text[64];
        // The divisor is 1024 cubed, so 1610612736 bytes read as "1.5 GB". An item of unknown size
        // keeps "? GB".
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(*item.bytes) / 1073741824.0);
        size = text;
    }
    std::string detail = size + kSeparator + removalName(item.removal) + kSeparator +
                         std::to_string(item.paths.size()) + " path(s)";
    if (errorCount > 0) detail += kSeparator + std::to_string(errorCount) + " error(s)";
    if (!note.empty()) detail += kSeparator + note;
    return detail;
}

Result clean(const std::vector<std::string>& ids, const std::string& actor, const std::string& note,
             const MiratConfig& config, bool log, bool allowAdmin) {
    // Repeated ids fall together here, so an item is cleaned and logged once however often it was
    // asked for.
    const std::set<std::string> wanted(ids.begin(), ids.end());
    Result result;

    std::vector<Item> items;
    if (auto scanner = currentScanner())
        items = scanner(config.projectRoots, MiratStore::cleanupUserFoldersAllowed(), 60.0);
    else
        items = scan(config.projectRoots, MiratStore::cleanupUserFoldersAllowed(), 60.0);

    // Holds pointers into `items`, which must not change from here on. The order is that of the
    // scan, not of `ids`, and of two items with the same id the first is taken.
    std::vector<const Item*> selected;
    std::set<std::string> found;
    for (const auto& item : items)
        if (wanted.count(item.id) && found.insert(item.id).second) selected.push_back(&item);
    for (const auto& id : wanted)
        if (!found.count(id)) result.skipped[id] = "nothing to clean";

    // Read after the scan and right before the first removal, so that the difference covers little
    // beyond the removals.
    const auto before = availableBytesReading();

    for (const Item* item : selected) {
        if (item->skipped) {
            result.skipped[item->id] = *item->skipped;
            continue;
        }
        // The skip reason carries the item's command, so the user can still run it by hand.
        if (item->removal == Removal::admin && !allowAdmin) {
            result.skipped[item->id] =
                "needs the administrator password on the Mac (Clean up window); or in Terminal: " +
                item->command.value_or("");
            continue;
        }

        auto own = cleanTarget(*item);
        std::vector<std::string> errors = own.value_or(std::vector<std::string>{});
        if (!own) {
            for (const auto& p : item->paths) {
                // Checked for each path right before its removal. Items with a cleaner of their
                // own do not pass here, so those cleaners have to do their own checks.
                if (!isSafe(p)) {
                    errors.push_back(p + kRefused);
                    continue;
                }
                std::vector<std::string> failed;
                switch (item->removal) {
                    case Removal::contents: failed = removeContents(p); break;
                    case Removal::del: failed = removePath(p); break;
                    case Removal::trash: failed = trashPath(p); break;
                    // Neither kind removes paths in this loop; the simulator command follows once
                    // for the whole item.
                    case Removal::command:
                    case Removal::admin: break;
                }
                for (auto& e : failed) errors.push_back(std::move(e));
            }
        }
        if (item->removal == Removal::command && item->id == "unavailable-simulators")
            if (auto failure = run(support::tools::path("xcrun"), {"simctl", "delete", "unavailable"}))
                errors.push_back(*failure);

        // The item counts as cleaned even when errors occurred. At most five of its errors reach
        // the result, while the log gets the full number: with eight errors, five are returned and
        // the detail says "8 error(s)".
        result.cleaned.push_back(item->id);
        for (std::size_t k = 0; k < errors.size() && k < 5; ++k) result.errors.push_back(errors[k]);
        if (log) {
            MiratStore::Action action;
            action.date = support::Date::now();
            action.actor = actor;
            action.kind = "cleanup";
            action.pid = 0;
            action.name = item->title;
            action.detail = cleanDetail(*item, errors.size(), note);
            MiratStore::appendAction(action);
        }
    }

    // A failed reading would count the whole free space as freed; nothing is claimed then.
    const auto after = availableBytesReading();
    // Other programs may write during the clean, so the difference can be negative; with 100 bytes
    // free before and 90 after, 0 is reported.
    result.freedBytes = before && after ? std::max<std::int64_t>(0, *after - *before) : 0;
    return result;
}

// ---- seams ----

void setScanner(Scanner scanner) {
    std::lock_guard lock(seamMutex());
    scannerSlot() = std::move(scanner);
}

void setRemovalFault(std::function<int(const std::string& path)> fault) {
    std::lock_guard lock(seamMutex());
    faultSlot() = std::move(fault);
}

}  // namespace mirat::Cleanup
