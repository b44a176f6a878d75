// The move, put-back and re-link of relocated folders, and the tools they share.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include <unicode/unistr.h>

#include "MiratCore/Advice/FolderSize.hpp"
#include "MiratCore/Disk/Relocation.hpp"
#include "MiratCore/Disk/RelocationSteps.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "Support/Files.hpp"
#include "Support/FolderEnd.hpp"
#include "Support/FolderSteps.hpp"
#include "Support/Paths.hpp"
#include "Support/SetAside.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"

namespace mirat::Relocation {

namespace {

using Case = Failure::Case;
namespace folders = support::folders;

constexpr double kSizeLimit = 600;
constexpr std::int64_t kGiB = 1LL << 30;
constexpr std::int64_t kMiB = 1LL << 20;
constexpr std::string_view kMacFolderPrefix = "Velko Quenda — ";
constexpr std::string_view kOldMacFolderPrefix = "Velko Mirat — ";

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool inside(const std::string& path, const std::string& folder) {
    return folder == "/" ? path.size() > 1 && path[0] == '/' : startsWith(path, folder + "/");
}

std::string errorText(int error) { return std::strerror(error); }

std::string decodeUtf8(std::string_view bytes) {
    std::string text;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(text);
    return text;
}

std::vector<std::string> nonEmptyLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t i = 0;
    while (i < text.size()) {
        auto end = text.find('\n', i);
        if (end == std::string_view::npos) end = text.size();
        if (end > i) lines.emplace_back(text.substr(i, end - i));
        i = end + 1;
    }
    return lines;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

// The path with every link resolved, for the parts that exist; the rest is kept as written.
std::string resolved(const std::string& path) {
    std::string head = support::paths::standardize(path);
    std::string tail;
    while (true) {
        char buffer[PATH_MAX];
        if (::realpath(head.c_str(), buffer)) {
            std::string out = buffer;
            if (!tail.empty()) out += (out == "/" ? "" : "/") + tail;
            return out;
        }
        if (head == "/" || head.empty() || head == ".") return path;
        auto slash = head.rfind('/');
        std::string last = head.substr(slash == std::string::npos ? 0 : slash + 1);
        tail = tail.empty() ? last : last + "/" + tail;
        head = slash == std::string::npos || slash == 0 ? std::string("/") : head.substr(0, slash);
    }
}

// The entry itself is not resolved: a link at the path stays a link.
std::string resolvedParent(const std::string& path) {
    const std::string p = support::paths::standardize(path);
    return resolved(support::files::parentPath(p)) + "/" + DiskUsage::lastPathComponent(p);
}

bool overlap(const std::string& a, const std::string& b) { return a == b || inside(a, b) || inside(b, a); }

void appendAction(const std::string& actor, const std::string& kind, const std::string& name, const std::string& detail) {
    if (recordsFileOverride()) return;
    MiratStore::Action action;
    action.date = Date::now();
    action.actor = actor;
    action.kind = kind;
    action.pid = 0;
    action.name = name;
    action.detail = detail;
    MiratStore::appendAction(action);
}

bool listInto(int dirFd, const std::string& prefix, std::map<std::string, std::string>& out) {
    int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!d) {
        if (listFd >= 0) ::close(listFd);
        return false;
    }
    bool ok = true;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            out[relative] = "d";
            int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // A folder that cannot be listed would hide a difference: the whole inventory is void.
            if (sub < 0 || !listInto(sub, relative, out)) {
                if (sub >= 0) ::close(sub);
                ok = false;
                break;
            }
            ::close(sub);
        } else if (S_ISLNK(st.st_mode)) {
            char buffer[PATH_MAX];
            ssize_t n = ::readlinkat(dirFd, name.c_str(), buffer, sizeof buffer);
            out[relative] = "l" + (n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n)));
        } else {
            out[relative] = "f" + std::to_string(st.st_size);
        }
        errno = 0;
    }
    if (ok && errno != 0) ok = false;
    ::closedir(d);
    return ok;
}

// Makes the folder with its missing parents; false with errno when it is not there afterwards.
bool makeFolders(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (isFolder(path)) return true;
    errno = ec ? ec.value() : ENOTDIR;
    return false;
}

// Copies the folder's content into a folder this call claimed; the caller removes it on a failure. The
// copier ends with this process and holds the claimed folder's lock with it, so no repair takes the
// folder for a killed run's while something still writes into it. Its failure, as it words it: what it
// says is weighed against what is there (copyChecked).
std::optional<Failure> copyInto(const std::string& source, folders::ClaimedFolder& claimed) {
    support::spawn::Options options;
    options.endWithCaller = true;
    options.keepDescriptors = {claimed.lockDescriptor()};
    auto result =
        support::spawn::runUnlimited(support::tools::path("cp"), {"-a", "-T", "--", source, claimed.path()}, options);
    if (!result.started) throw Failure(Case::copyFailed, result.error);
    if (result.exitCode == 0) return std::nullopt;
    const auto lines = nonEmptyLines(decodeUtf8(result.stderrText));
    if (!lines.empty()) return Failure(Case::copyFailed, lines.front());
    return Failure(Case::copyFailed, "cp " + std::to_string(result.exitCode >= 0 ? result.exitCode : result.signal));
}

// A copy made and read back: the manifest of what it holds, the original as it is now, and the failure to
// throw (once the caller removed the copy). A copier that failed is believed only where the original
// still holds, as it was, what the copy lacks or holds otherwise: entries a program removed or changed
// meanwhile are for the catch-up. `differs` words a difference.
struct Copy {
    folders::Manifest manifest;
    folders::Tree now;
    double startedAt = 0;  // when `now` was begun
    std::optional<Failure> failure;
};
Copy copyChecked(const std::string& original, folders::ClaimedFolder& claimed,
                 const std::function<std::string(const std::string&)>& differs) {
    Copy out;
    const timespec takenAt = folders::stampClock();
    const auto before = folders::walkTree(original);
    std::optional<Failure> copier;
    try {
        copier = copyInto(original, claimed);
    } catch (const Failure& f) {
        out.failure = f;
        return out;
    }
    const auto copied = folders::walkTree(claimed.path());
    // The walk of the catch-up's first pass.
    out.startedAt = folders::now().secondsSince1970;
    folders::beforePass();
    auto now = folders::walkTree(original);
    if (!before || !copied || !now) {
        out.failure = copier ? *copier : Failure(Case::mismatch, differs("a folder could not be read"));
        return out;
    }
    std::vector<std::string> suspect;
    out.manifest = folders::manifestOf(*before, *copied, takenAt, &suspect);
    if (const auto missed = folders::copierMissed(suspect, out.manifest, *now))
        out.failure = copier ? *copier : Failure(Case::mismatch, differs(folders::differenceText(*now, *copied, *missed)));
    out.now = std::move(*now);
    return out;
}

}  // namespace

// ---- the shared tools ----

std::vector<std::string> inUseNames(std::string_view lsofOutput, const std::string& folder) {
    std::set<std::string> names;
    std::string current;
    for (const auto& line : nonEmptyLines(decodeUtf8(lsofOutput))) {
        if (line[0] == 'c') {
            current = line.substr(1);
        } else if (line[0] == 'n') {
            const std::string_view file = std::string_view(line).substr(1);
            if (file == folder || (startsWith(file, folder) && file.size() > folder.size() && file[folder.size()] == '/'))
                names.insert(current);
        }
    }
    for (const auto& ignored : inUseIgnored()) names.erase(ignored);
    return {names.begin(), names.end()};
}

std::vector<std::string> inUseBy(const std::string& folder) {
    auto result = support::spawn::runUnlimited(support::tools::path("lsof"),
                                               {"-nP", "-w", "-Fcn", "-u", std::to_string(::getuid())});
    if (!result.started) return {};
    return inUseNames(result.stdoutText, folder);
}

void copyFolder(const std::string& source, const std::string& destination) {
    // A failed copy is removed whole; that must never take something that was there before.
    folders::ClaimedFolder claimed;
    if (const int e = claimed.claim(destination, false); e != 0)
        throw Failure(Case::copyFailed, e == EEXIST ? destination + " already exists" : destination + ": " + errorText(e));
    Copy copy;
    try {
        copy = copyChecked(source, claimed, [](const std::string& difference) { return difference; });
    } catch (const Failure&) {
        claimed.remove();
        throw;
    }
    // Only the copier's own failure: the comparison is the caller's (compareCopy).
    if (copy.failure && copy.failure->kind == Case::copyFailed) {
        claimed.remove();
        throw *copy.failure;
    }
    claimed.keep();
}

std::optional<std::map<std::string, std::string>> inventory(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::map<std::string, std::string> entries;
    bool ok = listInto(fd, "", entries);
    ::close(fd);
    if (!ok) return std::nullopt;
    return entries;
}

std::optional<std::string> compareCopy(const std::string& source, const std::string& copy) {
    auto a = inventory(source);
    auto b = inventory(copy);
    if (!a || !b) return "a folder could not be read";
    if (a->size() != b->size()) return std::to_string(a->size()) + " entries against " + std::to_string(b->size());
    for (const auto& [path, text] : *a) {
        auto it = b->find(path);
        if (it == b->end() || it->second != text) return path;
    }
    return std::nullopt;
}

std::string computerName() {
    std::string name;
    if (auto info = support::files::readFile("/etc/machine-info"))
        if (auto pretty = detail::prettyHostname(*info)) name = *pretty;
    if (name.empty()) {
        char host[HOST_NAME_MAX + 1] = {};
        if (::gethostname(host, sizeof host - 1) == 0) name = host;
    }
    if (name.empty()) return "Mac";
    for (char& c : name)
        if (c == '/') c = '-';
    return name;
}

std::string defaultDestination(const std::string& source, const std::string& diskPath, const std::string& home) {
    const std::string relative =
        startsWith(source, home + "/") ? source.substr(home.size() + 1) : DiskUsage::lastPathComponent(source);
    const std::string base = diskPath + "/" + std::string(kMacFolderPrefix) + computerName() + "/" + relative;
    if (!support::files::exists(base)) return base;
    for (int n = 2;; ++n) {
        std::string candidate = base + " " + std::to_string(n);
        if (!support::files::exists(candidate)) return candidate;
    }
}

// ---- move ----

namespace {

using support::folders::CarryLog;
using support::folders::CarryPhase;
using support::folders::Drained;
using support::folders::Manifest;
using support::folders::NotReady;

std::string heldText(const std::string& folder, const std::vector<folders::Holder>& holders) {
    return folder + " is in use by " + folders::holdersText(holders) + "; quit it first; nothing was changed";
}

std::string keepsChangingText(const std::string& folder, const std::vector<folders::Holder>& writers) {
    return folder + " keeps changing while it is copied: " + folders::holdersText(writers) +
           " writes in it; quit it first; nothing was changed";
}

// Who writes in a folder whose unit changed in both places, as far as one is seen holding it now: named
// only then.
std::string writersClause(const std::vector<folders::Holder>& holders) {
    if (holders.empty()) return {};
    return "; " + folders::holdersText(holders) + " writes in it; quit it first";
}

std::string conflictText(const std::vector<std::string>& conflicts) {
    std::string out = conflicts.front();
    if (conflicts.size() > 1) out += " and " + std::to_string(conflicts.size() - 1) + " more";
    return out;
}

// Why a drained side stays, as a clause.
std::string keptText(const Drained& drained) {
    switch (drained.outcome) {
        case Drained::Outcome::removed: return {};
        case Drained::Outcome::held: return "while " + folders::holdersText(drained.holders) + " holds it";
        case Drained::Outcome::conflict: return "as " + conflictText(drained.conflicts) + " was changed in both places";
        case Drained::Outcome::failed:
        case Drained::Outcome::kept: return "(" + drained.left + ")";
    }
    return {};
}

// Copied, caught up until a pass finds nothing changed (that pass is the comparison): the manifest of the
// copy and the original's last walk, or the failure to throw once the caller removed the copy.
Copy copyAndCatchUp(const std::string& original, folders::ClaimedFolder& claimed,
                    const std::function<std::string(const std::string&)>& differs) {
    Copy out = copyChecked(original, claimed, differs);
    if (out.failure) return out;
    // What changed during the copy is caught up now, so that only the last moments remain for after the switch.
    // Its first pass takes the walk that looked for what the copier missed.
    if (const auto caught = folders::catchUp(original, claimed.path(), out.manifest, &out.now, {},
                                           folders::FirstPass{std::move(out.now), out.startedAt});
        !caught.empty()) {
        out.failure = caught == folders::kKeepsChanging
                          ? Failure(Case::mismatch, keepsChangingText(original, folders::writersOf(original, out.now)))
                          : Failure(Case::mismatch, differs(caught));
    }
    return out;
}

// Right before the switch (FolderEnd's readyToSwitch): the failure to throw, or nothing when the switch
// may come at once. The tests' hook runs then, just before it.
std::optional<Failure> readyToSwitch(const std::string& original, const std::string& copy, Copy& copied,
                                     const std::string& stateFile, const std::vector<std::string>& alsoHeld,
                                     const std::string& shown, const std::string& cannotSave) {
    const auto notReady = folders::readyToSwitch(original, copy, copied.manifest, copied.now, stateFile, alsoHeld);
    if (!notReady) {
        steps::runBeforeSwitch();
        return std::nullopt;
    }
    switch (notReady->why) {
        case NotReady::Why::held: return Failure(Case::refused, heldText(shown, notReady->holders));
        case NotReady::Why::keepsChanging: return Failure(Case::refused, keepsChangingText(shown, notReady->holders));
        case NotReady::Why::failed: break;
    }
    return Failure(Case::linkFailed, cannotSave + notReady->text);
}

// A source spelled with a trailing "/" is the folder itself.
std::string folderPath(const std::string& path) {
    std::string out = path;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

Record move(const std::string& id, const std::string& title, const std::string& given,
            const std::optional<Disk>& disk, const std::optional<std::string>& destinationFolder, bool regrows,
            const std::string& actor, const std::string& home, std::vector<std::string>* kept) {
    if (!disk && !destinationFolder) throw Failure(Case::refused, "choose a disk or a folder to move it to");
    const std::string source = folderPath(given);
    // One operation on a folder at a time, from its test to its end; what a killed one left goes first,
    // and what it kept must be carried first.
    auto folderLock = steps::folderLock(source, true);
    if (const auto repaired = steps::finishInterrupted(source); repaired.busy)
        throw Failure(Case::refused, *repaired.busy);
    steps::finishOthersInterrupted(source);
    const steps::Names names(source);

    if (!isFolder(source)) throw Failure(Case::refused, source + " is not a folder here");
    if (!names.fit())
        throw Failure(Case::refused, source + " has a name too long to move: the names set beside it would not fit; "
                                              "nothing was changed");
    const auto tested = folders::Identity::of(source);

    const std::int64_t bytes = folderKilobytes(source, kSizeLimit).value_or(0) * 1024;

    if (disk) {
        if (disk->problem) throw Failure(Case::refused, disk->name + ": " + *disk->problem);
        const std::int64_t need = bytes + bytes / 10 + 1000000000;
        if (disk->freeBytes < need)
            throw Failure(Case::refused, disk->name + " has " + std::to_string(disk->freeBytes / kGiB) + " GB free, " +
                                             std::to_string(need / kGiB) + " GB needed");
    }

    if (auto users = inUseBy(source); !users.empty())
        throw Failure(Case::refused, "in use by " + joined(users) + "; quit it first");

    const std::string wanted = destinationFolder ? *destinationFolder + "/" + DiskUsage::lastPathComponent(source)
                                                 : defaultDestination(source, disk->path, home);
    // A failed move removes its destination: it must be a new folder, and not one inside what is moved.
    const std::string realSource = resolved(source);
    if (overlap(resolved(wanted), realSource)) throw Failure(Case::refused, wanted + " lies inside the folder to move");
    if (isLink(names.moving) || support::files::exists(names.moving)) steps::moveOutOfTheWay(names.moving);

    // The journal names the folder before anything changes, the destination too before its parents are
    // made (a run killed then leaves them empty, for the repair to remove), and the claimed copy by its
    // identity. The destination is claimed by making it: a folder there before, or one another move
    // claims at the same moment, is never copied into. The default destination takes the next free name
    // instead; a folder the caller named is refused. Beside the folder, a link to the copy, made first,
    // tells a later run what a killed one was making.
    steps::Journaled journal(source);
    const std::string cannotSave = "could not set the original aside: the records cannot be saved";
    if (!journal.begin(steps::Journal::Made{wanted, std::nullopt})) throw Failure(Case::linkFailed, cannotSave);
    const std::string parent = support::files::parentPath(wanted);
    if (!makeFolders(parent)) {
        const int error = errno;
        removeEmptyParents(wanted);
        throw Failure(Case::copyFailed, "could not make " + parent + ": " + errorText(error));
    }
    folders::ClaimedFolder claimed;
    for (int n = 1;; ++n) {
        const std::string candidate = n == 1 ? wanted : wanted + " " + std::to_string(n);
        if (support::files::exists(candidate) || isLink(candidate)) {
            if (destinationFolder) throw Failure(Case::refused, candidate + " already exists");
            continue;
        }
        if (!journal.begin(steps::Journal::Made{candidate, std::nullopt})) throw Failure(Case::linkFailed, cannotSave);
        if (::symlink(candidate.c_str(), names.moving.c_str()) != 0)
            throw Failure(Case::linkFailed, "could not set the original aside: " + errorText(errno));
        const int e = claimed.claim(candidate, false);
        if (e == 0) break;
        ::unlink(names.moving.c_str());
        if (e == EEXIST && destinationFolder) throw Failure(Case::refused, candidate + " already exists");
        if (e != EEXIST) throw Failure(Case::copyFailed, "could not make " + candidate + ": " + errorText(e));
    }
    const std::string destination = claimed.path();
    const std::string carryState = steps::carryStateFile(source);
    auto dropJournal = [&] { ::unlink(names.moving.c_str()); };
    auto dropCarryState = [&] { ::unlink(carryState.c_str()); };
    // A copy that cannot be removed stays named in the journal, for a later operation to remove.
    auto abandon = [&] {
        if (claimed.remove())
            removeEmptyParents(destination);
        else
            journal.leftover();
        dropJournal();
        dropCarryState();
    };
    if (!journal.made({destination, claimed.identity()})) {
        abandon();
        throw Failure(Case::linkFailed, cannotSave);
    }

    auto copy = copyAndCatchUp(source, claimed, [&](const std::string& difference) {
        return "the copy differs from the original (" + difference + "); nothing was changed";
    });
    if (copy.failure) {
        abandon();
        throw *copy.failure;
    }
    auto& manifest = copy.manifest;
    // The folder's permissions, for a fallback folder made while the disk is away, known before the
    // switch: a run killed after it leaves them for the repair and for re-link.
    if (struct stat st {}; ::stat(source.c_str(), &st) == 0) steps::rememberMode(source, st.st_mode);
    if (!tested) {
        abandon();
        throw Failure(Case::linkFailed, "could not set the original aside: " + source + " cannot be read");
    }
    if (auto failure = readyToSwitch(source, destination, copy, carryState, {}, source,
                                     "could not set the original aside: ")) {
        abandon();
        throw *failure;
    }
    if (folders::Identity::of(source) != tested) {
        abandon();
        throw Failure(Case::linkFailed, "could not set the original aside: " + source + " was replaced meanwhile");
    }

    Record record{id,    title, source, destination, disk ? disk->name : destinationFolder.value_or(""),
                  bytes, Date::now(), regrows, false};
    // Saved before the switch, so that a run killed after it finds the record it finishes.
    std::optional<Record> earlier;
    const bool saved = steps::updateRecords([&](std::vector<Record>& records) {
        for (const auto& r : records)
            if (r.source == source) earlier = r;
        std::erase_if(records, [&](const Record& r) { return r.source == source; });
        records.push_back(record);
        return true;
    });
    auto restoreRecords = [&] {
        steps::updateRecords([&](std::vector<Record>& records) {
            std::erase_if(records, [&](const Record& r) { return r.source == source; });
            if (earlier) records.push_back(*earlier);
            return true;
        });
    };
    if (!saved) {
        restoreRecords();
        abandon();
        throw Failure(Case::linkFailed, "could not set the original aside: the records cannot be saved");
    }

    // The link and the original exchange names: the old path leads to the data at every moment.
    std::string madeAgain;
    if (const int e = folders::exchangeOrRename(source, names.moving, steps::Names::scratch(names.moving), &madeAgain);
        e != 0) {
        restoreRecords();
        abandon();
        if (!madeAgain.empty()) journal.strand(madeAgain, source, true);
        throw Failure(Case::linkFailed, "could not create the link: " + errorText(e) +
                                            (madeAgain.empty() ? "" : "; what a program wrote at " + source +
                                                                          " meanwhile stays at " + madeAgain));
    }
    claimed.keep();
    steps::runAfterSwitch();

    // No path leads to the original any more: once no program holds it, what changed in it in the
    // instants before the switch goes into the copy, each step noted as it is made, and it goes.
    CarryLog log(carryState);
    const auto drained = folders::drain(names.moving, destination, manifest, log);
    if (drained.outcome == Drained::Outcome::conflict || drained.outcome == Drained::Outcome::failed) {
        // Undone: the original is in use again, and once no program holds the copy, what was written into
        // it through the link meanwhile goes back into the original. A file changed in both places keeps
        // each version in its own folder.
        log.phase(CarryPhase::undoing);
        if (folders::exchangeOrRename(source, names.moving, steps::Names::scratch(names.moving)) != 0) {
            log.phase(CarryPhase::carrying);
            // The move stands, and a later run's repair carries the rest.
            throw Failure(Case::mismatch, source + " leads to " + destination +
                                              ", but what was written in the original since the copy could not all be "
                                              "carried over (" + (drained.left.empty() ? conflictText(drained.conflicts)
                                                                                       : drained.left) +
                                              "); the original stays at " + names.moving);
        }
        restoreRecords();
        Manifest back = folders::reversed(manifest);
        CarryLog backLog(carryState, true);
        folders::DrainOptions options;
        options.sideIsCopy = true;
        const auto broughtBack = folders::drain(destination, source, back, backLog, options);
        const std::string what = drained.outcome == Drained::Outcome::conflict
                                     ? conflictText(drained.conflicts) + " was changed both in " + source +
                                           " and in its copy as the folder was switched" + writersClause(drained.holders)
                                     : "the copy differs from the original (" + drained.left + ")";
        if (broughtBack.outcome == Drained::Outcome::removed) {
            abandon();
            throw Failure(drained.outcome == Drained::Outcome::failed ? Case::mismatch : Case::refused,
                          what + "; nothing was changed");
        }
        // The copy holds writes the original lacks: it stays, named, and no repair takes it for this move's.
        journal.strand(destination, source, false);
        dropJournal();
        throw Failure(Case::mismatch, what + "; " + source + " is in place again, and what was written into its copy "
                                                "meanwhile stays there, at " + destination);
    }

    // The original stays beside the folder while a program holds it (or what was written into it since
    // cannot go yet): named, for the next operation on the folder to carry and remove first.
    std::string stays;
    if (drained.outcome == Drained::Outcome::removed) {
        dropCarryState();
    } else {
        stays = "; the original stays at " + names.moving + " " + keptText(drained);
        folders::say("Moved " + source + " to " + destination + stays.substr(1));
    }
    if (kept) kept->clear();
    appendAction(actor, "moved", title, std::to_string(bytes / kMiB) + " MB → " + record.volumeName + stays);
    return record;
}

// ---- put back ----

void putBack(const Record& given, const std::string& actor, std::vector<std::string>* kept) {
    const std::string source = folderPath(given.source);
    auto folderLock = steps::folderLock(source, true);
    const auto repaired = steps::finishInterrupted(source);
    if (repaired.busy) throw Failure(Case::refused, *repaired.busy);
    steps::finishOthersInterrupted(source);
    const steps::Names names(source);
    // What the records say now, after any interrupted run was finished.
    const auto current = steps::recordOf(source);
    if (!current && repaired.acted && isFolder(source) && !steps::isFallbackFolder(source, source)) {
        // The repair of an interrupted move or put-back already brought it home.
        folders::say(source + " is back in place: an interrupted run was finished or undone");
        return;
    }
    Record record = given;
    record.source = source;
    if (current && current->destination == given.destination) record.fallback = current->fallback;
    const std::string& destination = record.destination;

    // Only what the record describes is replaced: the link it made, or the fallback folder re-link made.
    const bool sourceIsLink = isLink(source) && folders::linkTarget(source) == destination;
    const bool sourceIsFallback = record.fallback && steps::isFallbackFolder(source, source);
    if (!current || (!sourceIsLink && !sourceIsFallback))
        throw Failure(Case::refused, source + " is not the moved folder's link; nothing was changed");
    const auto replaced = folders::Identity::of(source);

    struct stat st {};
    if (::stat(destination.c_str(), &st) != 0) throw Failure(Case::refused, "connect " + record.volumeName + " first");
    // The disk's folder is removed at the end: it must be a folder of its own, apart from the home.
    const std::string realDestination = resolved(destination);
    const std::string realHome = resolved(support::paths::homeFolder());
    if (!isFolder(destination) || overlap(realDestination, resolvedParent(source)) || realDestination == realHome ||
        inside(realHome, realDestination))
        throw Failure(Case::refused, destination + " is not a moved folder; nothing was changed");

    std::int64_t free = 4611686018427387903LL;
    if (!recordsFileOverride()) {
        const auto volume = DiskUsage::volumeOf(source, DiskUsage::volumes());
        free = volume ? volume->freeBytes : 0;
    }
    const std::int64_t bytes = folderKilobytes(destination, kSizeLimit).value_or(record.bytes / 1024) * 1024;
    if (free < bytes + 2000000000)
        throw Failure(Case::refused, "the Mac has " + std::to_string(free / kGiB) + " GB free, " +
                                         std::to_string(bytes / kGiB) + " GB needed");

    auto users = inUseBy(destination);
    if (isFolder(source)) {
        auto local = inUseBy(source);
        users.insert(users.end(), local.begin(), local.end());
    }
    if (!users.empty()) throw Failure(Case::refused, "in use by " + joined(users) + "; quit it first");

    if (isLink(names.back) || support::files::exists(names.back)) steps::moveOutOfTheWay(names.back);
    steps::Journaled journal(source);
    if (!journal.begin()) throw Failure(Case::linkFailed, "could not put it back: the records cannot be saved");
    folders::ClaimedFolder claimed;
    if (const int e = claimed.claim(names.back, false); e != 0)
        throw Failure(Case::copyFailed, "could not make " + names.back + ": " + errorText(e));
    journal.made({names.back, claimed.identity()});
    const std::string carryState = steps::carryStateFile(source);
    auto dropCarryState = [&] { ::unlink(carryState.c_str()); };
    auto copy = copyAndCatchUp(destination, claimed, [](const std::string& difference) {
        return "the copy differs (" + difference + "); nothing was changed";
    });
    if (copy.failure) {
        claimed.remove();
        throw *copy.failure;
    }
    auto& manifest = copy.manifest;
    if (!folders::Identity::of(destination)) {
        claimed.remove();
        throw Failure(Case::linkFailed, "could not put it back: " + destination + " cannot be read");
    }
    std::vector<std::string> alsoHeld;
    if (isFolder(source)) alsoHeld.push_back(source);
    if (auto failure = readyToSwitch(destination, names.back, copy, carryState, alsoHeld, source,
                                     "could not put it back: ")) {
        claimed.remove();
        dropCarryState();
        throw *failure;
    }
    // Checked again right before: only the link, or the fallback folder, goes.
    if (folders::Identity::of(source) != replaced) {
        claimed.remove();
        dropCarryState();
        throw Failure(Case::linkFailed, "could not put it back: " + source + " was replaced meanwhile");
    }
    std::string madeAgain;
    if (const int e = folders::exchangeOrRename(names.back, source, steps::Names::scratch(names.back), &madeAgain);
        e != 0) {
        claimed.remove();
        dropCarryState();
        if (!madeAgain.empty()) journal.strand(madeAgain, source, true);
        throw Failure(Case::linkFailed, "could not put it back: " + errorText(e) +
                                            (madeAgain.empty() ? "" : "; what a program wrote at " + source +
                                                                          " meanwhile stays at " + madeAgain));
    }
    claimed.keep();
    steps::runAfterSwitch();
    // Home. Once no program holds the disk's folder, what was written there in the instants before the
    // switch comes along, the record goes, and then the disk's folder; the link or the fallback folder,
    // now beside it, goes last: it tells a killed run's repair the step.
    auto dropRecord = [&] {
        return steps::updateRecords([&](std::vector<Record>& records) {
            return std::erase_if(records, [&](const Record& r) { return r.source == source; }) > 0;
        });
    };
    CarryLog log(carryState);
    folders::DrainOptions options;
    options.beforeRemoval = dropRecord;
    const auto drained = folders::drain(destination, source, manifest, log, options);
    if (drained.outcome == Drained::Outcome::conflict || drained.outcome == Drained::Outcome::failed) {
        // Undone: the disk's folder is in use again, and what was written at home meanwhile goes there once
        // no program holds the home copy.
        const std::string what =
            drained.outcome == Drained::Outcome::conflict
                ? conflictText(drained.conflicts) + " was changed both on " + record.volumeName + " and at home as " +
                      source + " was switched" + writersClause(drained.holders)
                : "could not carry over what was written on " + record.volumeName + " since the copy (" +
                      drained.left + ")";
        log.phase(CarryPhase::undoing);
        if (folders::exchangeOrRename(names.back, source, steps::Names::scratch(names.back)) != 0) {
            log.phase(CarryPhase::carrying);
            throw Failure(Case::copyFailed, source + " is home again, but " + what + "; it stays at " + destination +
                                                " and the record is kept");
        }
        Manifest back = folders::reversed(manifest);
        CarryLog backLog(carryState, true);
        folders::DrainOptions backOptions;
        backOptions.sideIsCopy = true;
        const auto broughtBack = folders::drain(names.back, destination, back, backLog, backOptions);
        if (broughtBack.outcome == Drained::Outcome::removed) {
            claimed.remove();
            dropCarryState();
            throw Failure(drained.outcome == Drained::Outcome::conflict ? Case::refused : Case::copyFailed,
                          what + "; nothing was changed");
        }
        // What was written at home meanwhile cannot reach the disk now: that copy stays, out of the way and
        // named, until an operation carries it there.
        const std::string keptAt = journal.strandAside(names.back, destination, false);
        throw Failure(Case::copyFailed, what + "; the folder stays on " + record.volumeName + ", and what was written "
                                            "at home meanwhile is at " + keptAt + " until it can be carried there " +
                                            keptText(broughtBack));
    }
    dropRecord();
    // The disk's folder stays while a program holds it (or what was written there since cannot go yet):
    // named, for the next operation on the folder to carry and remove first.
    std::string stays;
    if (drained.outcome == Drained::Outcome::removed) {
        removeEmptyParents(destination);
        dropCarryState();
    } else {
        journal.strand(destination, source, false);
        stays = "; its copy on " + record.volumeName + " stays at " + destination + " " + keptText(drained);
        folders::say(source + " is back" + stays);
    }
    steps::removeOrMoveAside(names.back, replaced);
    steps::forgetFallback(source);
    steps::forgetMode(source);
    if (kept) kept->clear();
    appendAction(actor, "moved_back", record.title, std::to_string(bytes / kMiB) + " MB ← " + record.volumeName + stays);
    if (drained.outcome == Drained::Outcome::kept)
        throw Failure(Case::copyFailed, source + " is back, but its copy on " + record.volumeName +
                                            " could not be removed: " + destination + " stays");
}

void removeEmptyParents(const std::string& path) {
    auto isMacFolder = [](const std::string& name) {
        return startsWith(name, kMacFolderPrefix) || startsWith(name, kOldMacFolderPrefix);
    };
    std::string folder = support::files::parentPath(path);
    while (true) {
        std::vector<std::string> components;
        for (std::size_t i = 0; i < folder.size();) {
            auto j = folder.find('/', i);
            if (j == std::string::npos) j = folder.size();
            if (j > i) components.push_back(folder.substr(i, j - i));
            i = j + 1;
        }
        if (components.empty() || std::none_of(components.begin(), components.end(), isMacFolder)) return;

        DIR* d = ::opendir(folder.c_str());
        if (!d) return;
        bool onlyStoreFiles = true;
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name != ".DS_Store") onlyStoreFiles = false;
        }
        ::closedir(d);
        if (!onlyStoreFiles) return;
        // Never a recursive removal: whatever appears meanwhile makes rmdir fail and stays.
        ::unlink((folder + "/.DS_Store").c_str());
        ::rmdir(folder.c_str());
        if (isMacFolder(components.back())) return;
        folder = support::files::parentPath(folder);
    }
}

// ---- re-link ----

namespace {

// The disk is back: the link takes the fallback folder's place, whose content is dropped.
void linkAgain(const Record& record, const std::string& actor) {
    const std::string& source = record.source;
    const steps::Names names(source);
    if (!steps::isFallbackFolder(source, source)) return;
    if (!inUseBy(source).empty() || !folders::holdersOf({source}).empty()) return;
    const auto fallback = folders::Identity::of(source);
    if (isLink(names.temporary) || support::files::exists(names.temporary)) steps::moveOutOfTheWay(names.temporary);
    steps::Journaled journal(source);
    if (!journal.begin()) return;
    if (::symlink(record.destination.c_str(), names.temporary.c_str()) != 0) return;
    // The flag first: a run killed from here on finishes the switch.
    if (!steps::updateRecords([&](std::vector<Record>& records) {
            for (auto& r : records)
                if (r.source == source) r.fallback = false;
            return true;
        }) ||
        folders::exchangeOrRename(source, names.temporary, steps::Names::scratch(names.temporary)) != 0) {
        ::unlink(names.temporary.c_str());
        steps::updateRecords([&](std::vector<Record>& records) {
            for (auto& r : records)
                if (r.source == source) r.fallback = true;
            return true;
        });
        return;
    }
    steps::removeOrMoveAside(names.temporary, fallback);
    steps::forgetFallback(source);
    appendAction(actor, "move_linked", record.title, record.volumeName);
}

// The disk is away: an empty folder takes the dangling link's place, so its programs keep working.
void fallBack(const Record& record, const std::string& actor) {
    const std::string& source = record.source;
    const steps::Names names(source);
    if (!record.regrows || record.fallback || !isLink(source)) return;
    if (isLink(names.temporary) || support::files::exists(names.temporary)) steps::moveOutOfTheWay(names.temporary);
    steps::Journaled journal(source);
    if (!journal.begin()) return;
    // With the moved folder's permissions: a folder only its owner could read stays so; one whose
    // permissions are not known is its owner's alone.
    const auto mode = steps::rememberedMode(source).value_or(0700);
    if (::mkdir(names.temporary.c_str(), 0700) != 0) return;
    ::chmod(names.temporary.c_str(), mode);
    const auto made = folders::Identity::of(names.temporary);
    if (!made || !steps::rememberFallback(source, *made, record.destination)) {
        ::rmdir(names.temporary.c_str());
        return;
    }
    auto setFlag = [&](bool fallback) {
        return steps::updateRecords([&](std::vector<Record>& records) {
            for (auto& r : records)
                if (r.source == source) r.fallback = fallback;
            return true;
        });
    };
    if (!setFlag(true) ||
        folders::exchangeOrRename(source, names.temporary, steps::Names::scratch(names.temporary)) != 0) {
        setFlag(false);
        folders::removeIfSame(names.temporary, *made);
        steps::forgetFallback(source);
        return;
    }
    ::unlink(names.temporary.c_str());  // the dangling link
    appendAction(actor, "move_fallback", record.title, record.volumeName);
}

}  // namespace

std::vector<Record> relink(const std::string& actor) {
    std::vector<Record> absent;
    // Interrupted operations first, also of folders that have no record (a move killed before its save).
    steps::finishOthersInterrupted("");
    for (const auto& listed : loadRecords()) {
        // A folder another operation holds now is looked at by a later pass.
        auto folderLock = steps::folderLock(listed.source, false);
        if (!folderLock.locked()) {
            struct stat st {};
            if (::stat(listed.destination.c_str(), &st) != 0) absent.push_back(listed);
            continue;
        }
        if (steps::finishInterrupted(listed.source).busy) continue;
        const auto record = steps::recordOf(listed.source);
        if (!record) continue;
        struct stat st {};
        if (::stat(record->destination.c_str(), &st) == 0) {
            if (record->fallback) linkAgain(*record, actor);
        } else {
            absent.push_back(listed);
            fallBack(*record, actor);
        }
    }
    return absent;
}

}  // namespace mirat::Relocation
