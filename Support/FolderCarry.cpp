#include "Support/FolderCarry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <numeric>
#include <set>
#include <vector>

#include "Support/Files.hpp"
#include "Support/FolderSteps.hpp"

namespace support::folders {

namespace fs = std::filesystem;

namespace {

// Copies what `in` holds from its start on into `out` at its start, in chunks; the bytes copied, or
// -1 with errno on a failed step.
off_t copyBytes(int in, int out) {
    off_t inOffset = 0, outOffset = 0;
    for (bool ranged = true;;) {
        if (ranged) {
            const ssize_t n = ::copy_file_range(in, &inOffset, out, &outOffset, 1 << 24, 0);
            if (n > 0) continue;
            if (n == 0) return outOffset;
            if (errno == EINTR) continue;
            // Not between these file systems: plain reads and writes from where it stopped.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
            ranged = false;
        }
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t n = ::pread(in, buffer.data(), buffer.size(), inOffset);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            if (n == 0) return outOffset;
            if (!files::writeAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return -1;
            inOffset += n;
            outOffset += n;
        }
    }
}

// Writes the source's bytes over the existing file `target` itself, for a folder that takes no new name.
int overwrite(int in, const struct stat& st, const std::string& target) {
    Descriptor out(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!out) return errno;
    struct stat t {};
    if (::fstat(out.get(), &t) != 0) return errno;
    if (!S_ISREG(t.st_mode)) return EISDIR;
    const off_t copied = copyBytes(in, out.get());
    if (copied < 0) return errno;
    // What was copied ends the file: a longer old content is cut.
    const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    if (::ftruncate(out.get(), copied) != 0 || ::futimens(out.get(), times) != 0 || ::fsync(out.get()) != 0)
        return errno;
    return 0;
}

bool refusesNewNames(int error) { return error == EACCES || error == EPERM || error == EROFS; }

bool stampsInto(int dirFd, const std::string& prefix, Stamps& out) {
    const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!d) {
        if (listFd >= 0) ::close(listFd);
        return false;
    }
    bool ok = true;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // removed meanwhile
            ok = false;
            break;
        }
        out[relative] = Stamp::of(st);
        if (S_ISDIR(st.st_mode)) {
            Descriptor sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub && errno == ENOENT) {
                out.erase(relative);
                continue;
            }
            if (!sub || !stampsInto(sub.get(), relative, out)) {
                ok = false;
                break;
            }
        }
    }
    ::closedir(d);
    return ok;
}

long long nanos(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// The tick of the clock a file's times come from: the coarse clock's, or two seconds where the file
// system keeps whole seconds only (or FAT's two).
long long tickOf(const Stamp& s) {
    if (s.modified.tv_nsec == 0 && s.changed.tv_nsec == 0) return 2000000000LL;
    timespec resolution {};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &resolution) != 0) return 10000000LL;
    return std::max(nanos(resolution), 1000000LL);
}

// A write in the same tick as the read of a file whose time lies within a tick of it leaves its stamp
// as it was.
bool withinTick(const Stamp& s, const timespec& readAt) {
    if (s.type != S_IFREG) return false;
    return std::max(nanos(s.modified), nanos(s.changed)) + tickOf(s) >= nanos(readAt);
}

// Seconds until a read would no longer lie within that tick.
double settleTime(const Stamp& s, const timespec& readAt) {
    const long long left = std::max(nanos(s.modified), nanos(s.changed)) + tickOf(s) - nanos(readAt);
    return std::max(left, 0LL) / 1e9 + 0.002;
}

}  // namespace

std::optional<Stamps> stampsOf(const std::string& folder) {
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Stamps stamps;
    if (!fd || !stampsInto(fd.get(), "", stamps)) return std::nullopt;
    return stamps;
}

timespec stampClock() {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

Manifest manifestOf(const Stamps& originalBefore, const Stamps& copy, const timespec& takenAt) {
    Manifest manifest;
    for (const auto& [rel, stamp] : copy) {
        const auto found = originalBefore.find(rel);
        const Stamp before = found == originalBefore.end() ? Stamp{} : found->second;
        manifest[rel] = {before, stamp, withinTick(before, takenAt)};
    }
    // What the copy left out although it was there unchanged is no late write: the comparison names it.
    for (const auto& [rel, stamp] : originalBefore) manifest.try_emplace(rel, Copied{stamp, Stamp{}, false});
    return manifest;
}

Manifest reversed(const Manifest& manifest) {
    Manifest out;
    for (const auto& [rel, copied] : manifest) out.emplace(rel, Copied{copied.copy, copied.original, false});
    return out;
}

std::optional<Stamp> stampOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return Stamp::of(st);
}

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

std::string copyTree(const fs::path& from, const fs::path& to, const std::string& relative, Manifest& manifest) {
    std::error_code ec;
    fs::permissions(to, fs::status(from, ec).permissions(), ec);
    fs::directory_iterator it(from, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path source = it->path();
        const fs::path target = to / source.filename();
        const std::string rel = relative.empty() ? source.filename().string() : relative + "/" + source.filename().string();
        const timespec readAt = stampClock();
        const auto before = stampOf(source);
        // Removed since the folder was listed: a removal the catch-up carries.
        if (!before && errno == ENOENT) continue;
        if (!before) return "cannot read " + source.string() + ": " + why(errno);
        std::error_code step;
        if (before->type == S_IFDIR) {
            if (!fs::create_directory(target, step)) return "cannot make " + target.string() + ": " + step.message();
            if (auto failure = copyTree(source, target, rel, manifest); !failure.empty()) {
                if (!fs::exists(fs::symlink_status(source))) continue;
                return failure;
            }
        } else if (before->type == S_IFREG) {
            if (!fs::copy_file(source, target, fs::copy_options::none, step)) {
                if (step == std::errc::no_such_file_or_directory && !fs::exists(fs::symlink_status(source))) continue;
                return "cannot copy " + source.string() + ": " + step.message();
            }
            const auto changed = fs::last_write_time(source, step);
            if (!step) fs::last_write_time(target, changed, step);
        } else if (before->type == S_IFLNK) {
            fs::copy_symlink(source, target, step);
            if (step == std::errc::no_such_file_or_directory && !fs::exists(fs::symlink_status(source))) continue;
            if (step) return "cannot copy " + source.string() + ": " + step.message();
        } else {
            return source.string() + " is neither a file, a folder nor a link";
        }
        const auto copy = stampOf(target);
        if (!copy) return "cannot read " + target.string() + ": " + why(errno);
        manifest[rel] = {*before, *copy, withinTick(*before, readAt)};
    }
    if (ec && ec != std::errc::no_such_file_or_directory) return "cannot read " + from.string() + ": " + ec.message();
    return {};
}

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
            if (auto failure = compareTrees(a, b); !failure.empty()) return failure;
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

namespace {

// Moves the finished `temporary` to `target`, over what is there or, without `replace`, only into a free
// name; the temporary goes when that fails. 0 or an errno.
int renameIntoPlace(const std::string& temporary, const std::string& target, bool replace) {
    const int error = replace ? (::rename(temporary.c_str(), target.c_str()) == 0 ? 0 : errno)
                              : files::renameWithoutReplacing(temporary, target);
    if (error != 0) ::unlink(temporary.c_str());
    return error;
}

using BeforeRename = std::function<void(const std::string& temporary)>;

// A new file beside `target` gets its bytes from `fill` (0 or an errno), then `mode` and `modified`, is
// flushed to disk and renamed into place; a failed one is removed. 0 or an errno; `made` is false when
// the new file could not be made at all. `beforeRename` hears of the finished temporary.
template <typename Fill>
int writeBeside(const std::string& target, mode_t mode, const timespec& modified, bool replace, const Fill& fill,
                bool& made, const BeforeRename& beforeRename = {}) {
    const std::string temporary = hiddenBeside(target, "tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    made = fd >= 0;
    if (!made) return errno;
    int error = fill(fd);
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    if (error == 0 && (::fchmod(fd, mode & 07777) != 0 || ::futimens(fd, times) != 0 || ::fsync(fd) != 0)) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return error;
    }
    if (beforeRename) beforeRename(temporary);
    return renameIntoPlace(temporary, target, replace);
}

int copyFileOver(const std::string& source, const std::string& target, bool replace, const BeforeRename& beforeRename) {
    Descriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    bool made = false;
    const int error = writeBeside(
        target, st.st_mode, st.st_mtim, replace, [&in](int fd) { return copyBytes(in.get(), fd) >= 0 ? 0 : errno; },
        made, beforeRename);
    struct stat t {};
    if (!made && replace && refusesNewNames(error) && ::lstat(target.c_str(), &t) == 0 && S_ISREG(t.st_mode))
        return overwrite(in.get(), st, target);
    return error;
}

}  // namespace

int writeInPlace(const std::string& target, const std::string& bytes, mode_t mode, const timespec& modified,
                 bool replace) {
    bool made = false;
    return writeBeside(
        target, mode, modified, replace, [&bytes](int fd) { return files::writeAll(fd, bytes) ? 0 : errno; }, made);
}

int copyFileOver(const std::string& source, const std::string& target, bool replace) {
    return copyFileOver(source, target, replace, {});
}

// ---- the carry-over ----

namespace {

// One entry of a walk, with the time just before its stamp was taken.
struct Seen {
    Stamp stamp;
    timespec readAt {};
};
using Walk = std::map<std::string, Seen>;

// Every entry below the folder. False, with why, when a part of it could not be read: such a walk is
// never taken for the folder's whole content.
bool walkInto(int dirFd, const std::string& folder, const std::string& prefix, Walk& out, std::string& why) {
    const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!d) {
        if (listFd >= 0) ::close(listFd);
        why = "cannot read " + folder + (prefix.empty() ? "" : "/" + prefix) + ": " + folders::why(errno);
        return false;
    }
    bool ok = true;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        const timespec readAt = stampClock();
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // removed meanwhile
            why = "cannot read " + folder + "/" + relative + ": " + folders::why(errno);
            ok = false;
            break;
        }
        out[relative] = {Stamp::of(st), readAt};
        if (S_ISDIR(st.st_mode)) {
            Descriptor sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub && errno == ENOENT) {
                out.erase(relative);
                continue;
            }
            if (!sub) {
                why = "cannot read " + folder + "/" + relative + ": " + folders::why(errno);
                ok = false;
                break;
            }
            if (!walkInto(sub.get(), folder, relative, out, why)) {
                ok = false;
                break;
            }
        }
        errno = 0;
    }
    if (ok && errno != 0) {
        why = "cannot read " + folder + (prefix.empty() ? "" : "/" + prefix) + ": " + folders::why(errno);
        ok = false;
    }
    ::closedir(d);
    return ok;
}

bool walk(const std::string& folder, Walk& out, std::string& why) {
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        why = "cannot read " + folder + ": " + folders::why(errno);
        return false;
    }
    return walkInto(fd.get(), folder, "", out, why);
}

// The same content: a file's bytes, a link's target.
bool sameContent(const std::string& a, const Stamp& as, const std::string& b, const Stamp& bs) {
    if (as.type != bs.type) return false;
    if (as.type == S_IFREG) return as.size == bs.size && sameBytes(a, b);
    if (as.type == S_IFLNK) return linkTarget(a) == linkTarget(b);
    return as.type == S_IFDIR;
}

// A database's companions: they hold its latest commits, and go with it.
constexpr std::string_view kCompanions[] = {"-wal", "-shm", "-journal"};

std::optional<std::string> companionOf(const std::string& rel) {
    for (const auto suffix : kCompanions)
        if (rel.size() > suffix.size() && rel.compare(rel.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            rel[rel.size() - suffix.size() - 1] != '/')
            return rel.substr(0, rel.size() - suffix.size());
    return std::nullopt;
}

struct Unions {
    std::vector<std::size_t> parent;
    explicit Unions(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
    std::size_t find(std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    }
    void join(std::size_t a, std::size_t b) { parent[find(a)] = find(b); }
};

// One path the carry looks at, on both sides.
struct Entry {
    std::string rel;
    const Seen* now = nullptr;           // in the source; null when it is not there
    std::optional<Stamp> there;          // in the target
    bool here = false, thereToo = false;  // changed in the source since its copy; in the target too
};

}  // namespace

namespace {

Carried carryPass(const std::string& from, const std::string& to, Manifest& manifest, bool inUse, CarryLog* log) {
    Carried result;
    auto note = [&result](const std::string& what) {
        if (result.left.empty()) result.left = what;
    };
    // A walk that did not see everything carries and removes nothing: what it missed is no removal.
    Walk seen;
    if (std::string why; !walk(from, seen, why)) {
        note(why);
        return result;
    }
    std::set<std::string> rels;
    for (const auto& [rel, s] : seen) rels.insert(rel);
    for (const auto& [rel, c] : manifest) rels.insert(rel);
    std::vector<Entry> entries;
    entries.reserve(rels.size());
    std::map<std::string, std::size_t> index;
    for (const auto& rel : rels) {
        Entry e;
        e.rel = rel;
        if (const auto s = seen.find(rel); s != seen.end()) e.now = &s->second;
        e.there = stampOf(to + "/" + rel);
        index[rel] = entries.size();
        entries.push_back(std::move(e));
    }
    auto copiedOf = [&manifest](const std::string& rel) -> Copied* {
        const auto found = manifest.find(rel);
        return found == manifest.end() ? nullptr : &found->second;
    };
    auto record = [&](const std::string& rel, const Copied& copied) {
        manifest[rel] = copied;
        if (log) log->entry(rel, copied);
    };

    // What changed where.
    for (auto& e : entries) {
        Copied* m = copiedOf(e.rel);
        const std::string source = from + "/" + e.rel, target = to + "/" + e.rel;
        if (!m) {
            e.here = e.now != nullptr;
        } else if (!e.now) {
            e.here = m->original.type != 0 || m->copy.type != 0;
        } else if (!m->original.same(e.now->stamp)) {
            e.here = true;
        } else if (m->unsure) {
            // Its time lay within a tick of its read: only its bytes tell whether it was written since.
            e.here = !(e.there && e.there->same(m->copy)) || !sameBytes(source, target);
            if (!e.here) {
                if (withinTick(e.now->stamp, e.now->readAt)) {
                    ++result.unsure;
                    result.settle = std::max(result.settle, settleTime(e.now->stamp, e.now->readAt));
                } else {
                    m->unsure = false;
                    if (log) log->entry(e.rel, *m);
                }
            }
        }
        if (inUse)
            e.thereToo = !m || m->copy.type == 0 ? e.there.has_value() : !e.there || !e.there->same(m->copy);
    }

    // A changed database's companions that only the target has (a program opened it there since).
    for (std::size_t i = 0, n = entries.size(); i < n; ++i) {
        if (!entries[i].here || companionOf(entries[i].rel)) continue;
        for (const auto suffix : kCompanions) {
            const std::string rel = entries[i].rel + std::string(suffix);
            if (index.count(rel)) continue;
            Entry e;
            e.rel = rel;
            e.there = stampOf(to + "/" + rel);
            if (!e.there) continue;
            e.thereToo = inUse;
            index[rel] = entries.size();
            entries.push_back(std::move(e));
        }
    }

    // Units: the names of one file (in either folder), and a database with its companions.
    Unions unions(entries.size());
    std::map<std::pair<dev_t, ino_t>, std::size_t> fromFiles, toFiles;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (e.now && e.now->stamp.type == S_IFREG) {
            const auto [it, fresh] = fromFiles.try_emplace({e.now->stamp.device, e.now->stamp.inode}, i);
            if (!fresh) unions.join(i, it->second);
        }
        // Only a copy still there: the number of one removed since may be a new file's by now.
        if (const Copied* m = copiedOf(e.rel); m && m->copy.type == S_IFREG && e.there && e.there->type == S_IFREG &&
                                               e.there->device == m->copy.device && e.there->inode == m->copy.inode) {
            const auto [it, fresh] = toFiles.try_emplace({m->copy.device, m->copy.inode}, i);
            if (!fresh) unions.join(i, it->second);
        }
        if (const auto base = companionOf(e.rel))
            if (const auto found = index.find(*base); found != index.end()) unions.join(i, found->second);
    }
    std::map<std::size_t, std::vector<std::size_t>> units;
    for (std::size_t i = 0; i < entries.size(); ++i) units[unions.find(i)].push_back(i);

    // Which units go, and what each of their members needs.
    std::vector<std::vector<std::size_t>> going;
    for (auto& [root, members] : units) {
        bool changed = false, conflict = false;
        for (const std::size_t i : members) changed = changed || entries[i].here;
        if (!changed) continue;
        if (inUse) {
            for (const std::size_t i : members) {
                auto& e = entries[i];
                if (!e.thereToo) continue;
                // Folders on both sides are one folder; the same content on both sides is carried already
                // (a run this one resumes, or the same write in both places): noted, and left as it is.
                const bool bothFolders = e.now && e.now->stamp.type == S_IFDIR && e.there && e.there->type == S_IFDIR;
                if (bothFolders ||
                    (e.now && e.there && sameContent(from + "/" + e.rel, e.now->stamp, to + "/" + e.rel, *e.there))) {
                    e.here = e.thereToo = false;
                    record(e.rel, {e.now->stamp, *e.there, false});
                    continue;
                }
                conflict = true;
            }
            changed = false;
            for (const std::size_t i : members) changed = changed || entries[i].here;
            if (!changed && !conflict) continue;
        }
        if (conflict) {
            // Reported by its file rather than a companion's.
            std::string shown = entries[members.front()].rel;
            for (const std::size_t i : members)
                if (!companionOf(entries[i].rel)) {
                    shown = entries[i].rel;
                    break;
                }
            result.conflicts.push_back(shown);
            continue;
        }
        going.push_back(members);
    }

    // Removed from the target first: what the source no longer has, what another type replaces, and a
    // database's companions about to be replaced (a new database beside an old log of its commits would
    // be live for a moment). Files and links now, folders deepest first after them.
    std::vector<std::string> foldersToRemove;
    std::vector<std::pair<std::string, const Seen*>> foldersToMake;
    for (const auto& members : going)
        for (const std::size_t i : members) {
            auto& e = entries[i];
            if (!e.here) continue;
            const bool gone = !e.now;
            const bool otherType = e.now && e.there && e.there->type != e.now->stamp.type;
            const bool companionReplaced = e.now && e.there && e.here && companionOf(e.rel) && e.there->type == S_IFREG;
            if (e.now && e.now->stamp.type == S_IFDIR && (!e.there || otherType)) foldersToMake.emplace_back(e.rel, e.now);
            if (!e.there || (!gone && !otherType && !companionReplaced)) continue;
            if (e.there->type == S_IFDIR) {
                foldersToRemove.push_back(e.rel);
                continue;
            }
            const std::string target = to + "/" + e.rel;
            // Noted first, with what it removes: a run killed before the unlink is told by the file still there.
            if (log) log->removing(e.rel, *e.there, gone);
            if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
                note("cannot remove " + target + ": " + why(errno));
                continue;
            }
            ++result.changed;
            e.there.reset();
            manifest.erase(e.rel);
        }
    std::sort(foldersToRemove.rbegin(), foldersToRemove.rend());
    for (const auto& rel : foldersToRemove) {
        const std::string target = to + "/" + rel;
        auto& e = entries[index[rel]];
        if (log && e.there) log->removing(rel, *e.there, !e.now);
        // A folder something was put in since stays.
        if (::rmdir(target.c_str()) != 0) {
            if (errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) note("cannot remove " + target + ": " + why(errno));
            if (errno != ENOENT) continue;
        }
        ++result.changed;
        e.there.reset();
        manifest.erase(rel);
    }
    // Folders made open to their owner while what they hold is carried in; their own modes once done.
    std::sort(foldersToMake.begin(), foldersToMake.end());
    std::vector<std::pair<std::string, mode_t>> modes;
    for (const auto& [rel, now] : foldersToMake) {
        const std::string target = to + "/" + rel;
        struct stat st {};
        if (::lstat((from + "/" + rel).c_str(), &st) != 0 || (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST)) {
            note("cannot make " + target + ": " + why(errno));
            continue;
        }
        modes.emplace_back(target, st.st_mode & 07777);
        ++result.changed;
        auto& e = entries[index[rel]];
        e.there = stampOf(target);
        if (e.there) record(rel, {now->stamp, *e.there, false});
    }

    // Files and links, unit by unit: each file once, its further names linked to it; a database before
    // its companions. The stamps are taken once the unit's last name is in place.
    auto putting = [&](const Entry& e) -> BeforeRename {
        if (!log) return {};
        return [log, rel = e.rel, stamp = e.now->stamp, there = e.there](const std::string& temporary) {
            log->putting(rel, temporary, stamp, there);
        };
    };
    for (const auto& members : going) {
        std::vector<std::size_t> order;
        for (const std::size_t i : members)
            if (!companionOf(entries[i].rel)) order.push_back(i);
        for (const std::size_t i : members)
            if (companionOf(entries[i].rel)) order.push_back(i);
        // Where each file of the source is in the target already, by its identity in the source.
        std::map<std::pair<dev_t, ino_t>, std::string> placed;
        for (const std::size_t i : members) {
            const auto& e = entries[i];
            if (e.now && e.now->stamp.type == S_IFREG && !e.here && e.there && e.there->type == S_IFREG)
                placed.try_emplace({e.now->stamp.device, e.now->stamp.inode}, to + "/" + e.rel);
        }
        for (const std::size_t i : order) {
            auto& e = entries[i];
            if (!e.now || !e.here || e.now->stamp.type == S_IFDIR) continue;
            const std::string source = from + "/" + e.rel, target = to + "/" + e.rel;
            int error = 0;
            if (e.now->stamp.type == S_IFREG) {
                const auto key = std::make_pair(e.now->stamp.device, e.now->stamp.inode);
                if (const auto found = placed.find(key); found != placed.end()) {
                    struct stat a {}, b {};
                    const bool linked = ::lstat(found->second.c_str(), &a) == 0 && ::lstat(target.c_str(), &b) == 0 &&
                                        a.st_dev == b.st_dev && a.st_ino == b.st_ino;
                    if (!linked) {
                        const std::string temporary = hiddenBeside(target, "tmp");
                        if (::link(found->second.c_str(), temporary.c_str()) != 0) {
                            error = errno;
                        } else {
                            if (const auto before = putting(e)) before(temporary);
                            error = renameIntoPlace(temporary, target, true);
                        }
                    }
                } else {
                    error = copyFileOver(source, target, true, putting(e));
                    if (error == 0) placed.emplace(key, target);
                }
            } else if (e.now->stamp.type == S_IFLNK) {
                std::error_code linkError;
                const auto linked = fs::read_symlink(source, linkError);
                const std::string temporary = hiddenBeside(target, "tmp");
                if (linkError) {
                    error = EIO;
                } else if (::symlink(linked.c_str(), temporary.c_str()) != 0) {
                    error = errno;
                } else {
                    if (const auto before = putting(e)) before(temporary);
                    error = renameIntoPlace(temporary, target, true);
                }
            } else {
                error = EINVAL;
            }
            if (error != 0) {
                note("cannot carry over " + source + ": " + why(error));
                continue;
            }
            ++result.changed;
        }
        // Every name of the unit, once its last one is in place: a name replaced or removed changes the
        // time of the file its other names share.
        for (const std::size_t i : members) {
            auto& e = entries[i];
            if (!e.now || e.now->stamp.type == S_IFDIR) continue;
            e.there = stampOf(to + "/" + e.rel);
            if (!e.there) continue;
            const Copied* m = copiedOf(e.rel);
            if (!e.here && m && m->original.same(e.now->stamp) && m->copy.same(*e.there)) continue;
            const bool unsure = !e.here && m ? m->unsure : withinTick(e.now->stamp, e.now->readAt);
            if (unsure) {
                ++result.unsure;
                result.settle = std::max(result.settle, settleTime(e.now->stamp, e.now->readAt));
            }
            record(e.rel, {e.now->stamp, *e.there, unsure});
        }
    }
    for (auto made = modes.rbegin(); made != modes.rend(); ++made) ::chmod(made->first.c_str(), made->second);
    // Folders the target made on its own side and the source holds too are one folder.
    for (auto& e : entries)
        if (e.now && e.now->stamp.type == S_IFDIR && e.there && e.there->type == S_IFDIR && !copiedOf(e.rel))
            record(e.rel, {e.now->stamp, *e.there, false});
    return result;
}

}  // namespace

Carried carryOver(const std::string& from, const std::string& to, Manifest& manifest, bool inUse, CarryLog* log) {
    Carried result = carryPass(from, to, manifest, inUse, log);
    // In use, files read within a tick of their last write are looked at again once it is over, so that
    // a resumed carry finds nothing left in doubt.
    for (int round = 0; inUse && result.left.empty() && result.unsure > 0 && round < 3; ++round) {
        pause(result.settle);
        const Carried again = carryPass(from, to, manifest, inUse, log);
        result.left = again.left;
        for (const auto& c : again.conflicts)
            if (std::find(result.conflicts.begin(), result.conflicts.end(), c) == result.conflicts.end())
                result.conflicts.push_back(c);
        result.changed += again.changed;
        result.unsure = again.unsure;
        result.settle = again.settle;
    }
    return result;
}

std::string catchUp(const std::string& from, const std::string& to, Manifest& manifest) {
    // A folder in use by a program that writes all the time is never caught up: the switch would lose
    // what it writes meanwhile.
    constexpr int kPasses = 12;
    constexpr double kSeconds = 60;
    const double start = now().secondsSince1970;
    for (int pass = 1;; ++pass) {
        beforePass();
        const Carried carried = carryOver(from, to, manifest, false);
        if (!carried.left.empty()) return carried.left;
        if (carried.changed == 0 && carried.unsure == 0) return {};
        if (pass >= kPasses || now().secondsSince1970 - start > kSeconds) return std::string(kKeepsChanging);
        // Only files read within a tick of their last write: compared again once that tick is over.
        if (carried.changed == 0) pause(carried.settle);
    }
}

std::string mergeInto(const std::string& old, const std::string& to) {
    std::string left;
    auto note = [&left](const std::string& what) {
        if (left.empty()) left = what;
    };
    std::error_code ec;
    fs::recursive_directory_iterator it(old, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string source = it->path().string();
        const std::string target = to + "/" + source.substr(old.size() + 1);
        struct stat s {}, t {};
        if (::lstat(source.c_str(), &s) != 0) {
            note("cannot read " + source + ": " + why(errno));
            continue;
        }
        const bool there = ::lstat(target.c_str(), &t) == 0;
        int error = 0;
        if (S_ISDIR(s.st_mode)) {
            if (!there) {
                if (::mkdir(target.c_str(), s.st_mode & 07777) != 0) error = errno;
            } else if (!S_ISDIR(t.st_mode)) {
                it.disable_recursion_pending();
                note(target + " is not a folder");
            }
        } else if (S_ISREG(s.st_mode)) {
            // Kept when the store's own is as late or later.
            if (!there || (S_ISREG(t.st_mode) && isLater(s, t) && !sameBytes(source, target)))
                error = copyFileOver(source, target, true);
        } else if (S_ISLNK(s.st_mode) && !there) {
            std::error_code linkError;
            const auto linked = fs::read_symlink(source, linkError);
            if (linkError || ::symlink(linked.c_str(), target.c_str()) != 0) error = linkError ? EIO : errno;
        }
        if (error != 0) note("cannot carry over " + source + ": " + why(error));
    }
    if (ec) note("cannot read " + old + ": " + ec.message());
    return left;
}

// ---- the saved state ----
// A header line, the two folders' identities, then one line per entry: a tag, the path's length, a
// space, the path's bytes (any byte may be in a name but "/" and NUL), the sixteen numbers of its two
// stamps and whether the first is unsure. The carry appends its steps in the same form, each a line:
// "=" an entry; "-" an entry about to be removed from the carry's target to be put again, "x" one
// about to be removed as its source no longer has it (each with the side it is on, "c" the copy or "o"
// the original, and the identity of what is removed); "?" a file made under a temporary name about to
// take its own (the side, that name, its identity, the stamp of what it was made from, and the identity
// of what it replaces); "!" the phase. The first form ("velko-carry 1", entries without tags) is still
// read.

namespace {

constexpr std::string_view kStateHeader = "velko-carry 2\n";
constexpr std::string_view kFirstStateHeader = "velko-carry 1\n";

void putStamp(std::string& out, const Stamp& s) {
    for (const long long v : {static_cast<long long>(s.type), static_cast<long long>(s.device),
                              static_cast<long long>(s.inode), static_cast<long long>(s.size),
                              static_cast<long long>(s.modified.tv_sec), static_cast<long long>(s.modified.tv_nsec),
                              static_cast<long long>(s.changed.tv_sec), static_cast<long long>(s.changed.tv_nsec)})
        out += " " + std::to_string(v);
}

std::string pathField(const std::string& path) { return std::to_string(path.size()) + " " + path; }

std::string entryLine(char tag, const std::string& rel, const Copied& copied) {
    std::string out(1, tag);
    out += " " + pathField(rel);
    putStamp(out, copied.original);
    putStamp(out, copied.copy);
    out += copied.unsure ? " 1\n" : " 0\n";
    return out;
}

const char* phaseName(CarryPhase phase) {
    switch (phase) {
        case CarryPhase::carrying: return "carrying";
        case CarryPhase::undoing: return "undoing";
        case CarryPhase::removing: return "removing";
    }
    return "carrying";
}

struct Reader {
    std::string_view text;
    std::size_t at = 0;
    bool ok = true;
    unsigned long long number() {
        while (at < text.size() && text[at] == ' ') ++at;
        const std::size_t start = at;
        unsigned long long n = 0;
        bool negative = at < text.size() && text[at] == '-';
        if (negative) ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') n = n * 10 + static_cast<unsigned>(text[at++] - '0');
        if (at == start) ok = false;
        return negative ? static_cast<unsigned long long>(-static_cast<long long>(n)) : n;
    }
    Stamp stamp() {
        Stamp s;
        s.type = static_cast<mode_t>(number());
        s.device = static_cast<dev_t>(number());
        s.inode = static_cast<ino_t>(number());
        s.size = static_cast<off_t>(number());
        s.modified.tv_sec = static_cast<time_t>(number());
        s.modified.tv_nsec = static_cast<long>(number());
        s.changed.tv_sec = static_cast<time_t>(number());
        s.changed.tv_nsec = static_cast<long>(number());
        return s;
    }
    std::string path() {
        const auto length = number();
        if (!ok || at >= text.size() || text[at] != ' ' || length > text.size() - at - 1) {
            ok = false;
            return {};
        }
        std::string out(text.substr(at + 1, length));
        at += 1 + length;
        return out;
    }
    std::string word() {
        while (at < text.size() && text[at] == ' ') ++at;
        const std::size_t start = at;
        while (at < text.size() && text[at] != ' ' && text[at] != '\n') ++at;
        return std::string(text.substr(start, at - start));
    }
    bool line() {
        if (at < text.size() && text[at] == '\n') {
            ++at;
            return true;
        }
        return ok = false;
    }
    // Whether a whole line (ended by its line feed) follows: a step being written when its writer was
    // killed ends the text without one.
    bool wholeLineAhead() const { return text.find('\n', at) != std::string_view::npos; }
};

// A file the carry made under a temporary name, about to take its own.
struct Putting {
    std::string rel, temporary;
    Identity identity, replaced;
    Stamp source;              // the stamp of what it was made from
    bool intoOriginal = false;  // carried back from the copy
};

// An entry the carry was about to remove, with the manifest's entry before.
struct Removing {
    std::string rel;
    Identity identity;
    bool intoOriginal = false, gone = false;
    std::optional<Copied> entry;
};

struct LoadedState {
    CarryState state;
    std::vector<Putting> putting;
    std::vector<Removing> removing;
};

std::optional<LoadedState> load(const std::string& path) {
    const auto text = files::readFile(path);
    if (!text) return std::nullopt;
    const bool first = text->compare(0, kFirstStateHeader.size(), kFirstStateHeader) == 0;
    if (!first && text->compare(0, kStateHeader.size(), kStateHeader) != 0) return std::nullopt;
    Reader r{*text, kStateHeader.size()};
    LoadedState loaded;
    CarryState& state = loaded.state;
    state.original.device = static_cast<dev_t>(r.number());
    state.original.inode = static_cast<ino_t>(r.number());
    state.copy.device = static_cast<dev_t>(r.number());
    state.copy.inode = static_cast<ino_t>(r.number());
    if (!r.ok || !r.line()) return std::nullopt;
    while (r.ok && r.at < r.text.size()) {
        if (!r.wholeLineAhead()) break;
        char tag = '=';
        if (!first) {
            tag = r.text[r.at];
            r.at += 1;
        }
        if (tag == '=') {
            const std::string rel = r.path();
            Copied copied;
            copied.original = r.stamp();
            copied.copy = r.stamp();
            if (!first) copied.unsure = r.number() != 0;
            if (!r.ok || !r.line()) return std::nullopt;
            state.manifest[rel] = copied;
            std::erase_if(loaded.putting, [&rel](const Putting& p) { return p.rel == rel; });
            std::erase_if(loaded.removing, [&rel](const Removing& p) { return p.rel == rel; });
        } else if (tag == '-' || tag == 'x') {
            Removing p;
            p.intoOriginal = r.word() == "o";
            p.rel = r.path();
            p.identity.device = static_cast<dev_t>(r.number());
            p.identity.inode = static_cast<ino_t>(r.number());
            p.gone = tag == 'x';
            if (!r.ok || !r.line()) return std::nullopt;
            if (const auto found = state.manifest.find(p.rel); found != state.manifest.end()) p.entry = found->second;
            state.manifest.erase(p.rel);
            if (p.gone) state.removed.push_back(p.rel);
            std::erase_if(loaded.removing, [&p](const Removing& q) { return q.rel == p.rel; });
            loaded.removing.push_back(std::move(p));
        } else if (tag == '?') {
            Putting p;
            p.intoOriginal = r.word() == "o";
            p.rel = r.path();
            p.temporary = r.path();
            p.identity.device = static_cast<dev_t>(r.number());
            p.identity.inode = static_cast<ino_t>(r.number());
            p.source = r.stamp();
            p.replaced.device = static_cast<dev_t>(r.number());
            p.replaced.inode = static_cast<ino_t>(r.number());
            if (!r.ok || !r.line()) return std::nullopt;
            std::erase_if(loaded.removing, [&p](const Removing& q) { return q.rel == p.rel; });
            loaded.putting.push_back(std::move(p));
        } else if (tag == '!') {
            const std::string phase = r.word();
            if (!r.line()) return std::nullopt;
            state.phase = phase == "undoing" ? CarryPhase::undoing
                          : phase == "removing" ? CarryPhase::removing
                                                : CarryPhase::carrying;
        } else {
            return std::nullopt;
        }
    }
    if (!r.ok) return std::nullopt;
    return loaded;
}

}  // namespace

bool saveCarryState(const std::string& path, const CarryState& state) {
    std::string out(kStateHeader);
    out += std::to_string(state.original.device) + " " + std::to_string(state.original.inode) + " " +
           std::to_string(state.copy.device) + " " + std::to_string(state.copy.inode) + "\n";
    for (const auto& [rel, copied] : state.manifest) out += entryLine('=', rel, copied);
    for (const auto& rel : state.removed) out += "x c " + pathField(rel) + " 0 0\n";
    if (state.phase != CarryPhase::carrying) out += std::string("! ") + phaseName(state.phase) + "\n";
    return files::writeAtomically(path, out, 0600);
}

std::optional<CarryState> loadCarryState(const std::string& path) {
    auto loaded = load(path);
    if (!loaded) return std::nullopt;
    return std::move(loaded->state);
}

std::optional<CarryState> carryStateOf(const std::string& path, const std::string& original, const std::string& copy) {
    auto loaded = load(path);
    if (!loaded) return std::nullopt;
    auto& state = loaded->state;
    const auto a = Identity::of(original), b = Identity::of(copy);
    if (!a || !b) return std::nullopt;
    const bool forward = *a == state.original && *b == state.copy;
    if (!forward && !(*a == state.copy && *b == state.original)) return std::nullopt;
    // Each side's folder and the stamp of an entry on it.
    const std::string& originalPath = forward ? original : copy;
    const std::string& copyPath = forward ? copy : original;
    auto sideStamp = [](Copied& c, bool intoOriginal) -> Stamp& { return intoOriginal ? c.original : c.copy; };
    // Identities the killed carry changed on each side (a name replaced or removed changes the time of
    // the file its other names share): entries of theirs are taken as they stand now.
    std::vector<std::pair<bool, Identity>> touched;
    // A file the killed carry had made under a temporary name: still there, it never took its own (it
    // goes); else the name took it, and what is there now under that name is the carry's to judge by
    // the entry, or another file of the user's since.
    for (const auto& p : loaded->putting) {
        touched.emplace_back(p.intoOriginal, p.identity);
        touched.emplace_back(p.intoOriginal, p.replaced);
        const std::string target = files::parentPath(p.temporary) + "/" + baseName(p.rel);
        const auto there = Identity::of(p.temporary), now = Identity::of(target);
        // The temporary still there, or what it was to replace still at the name (its temporary removed
        // since): it never took the name.
        if ((there && *there == p.identity) || (now && (p.replaced.inode != 0 || p.replaced.device != 0) && *now == p.replaced)) {
            if (there && *there == p.identity) ::unlink(p.temporary.c_str());
            // Never put in place: carried again, what stands there still being the one the entry names.
            if (const auto found = state.manifest.find(p.rel); found != state.manifest.end())
                sideStamp(found->second, !p.intoOriginal) = Stamp{};
            continue;
        }
        Stamp put{S_IFREG, p.identity.device, p.identity.inode, 0, {}, {}};
        if (const auto now = stampOf(target); now && now->device == p.identity.device && now->inode == p.identity.inode)
            put = *now;
        state.manifest[p.rel] = p.intoOriginal ? Copied{put, p.source, false} : Copied{p.source, put, false};
    }
    // An entry the killed carry was about to remove and that is still there was never removed.
    for (const auto& p : loaded->removing) {
        touched.emplace_back(p.intoOriginal, p.identity);
        const std::string target = (p.intoOriginal ? originalPath : copyPath) + "/" + p.rel;
        if (Identity::of(target) != p.identity || !p.entry) continue;
        state.manifest[p.rel] = *p.entry;
        std::erase(state.removed, p.rel);
    }
    for (auto& [rel, copied] : state.manifest)
        for (const auto& [intoOriginal, identity] : touched) {
            Stamp& stamp = sideStamp(copied, intoOriginal);
            if (stamp.type != S_IFREG || stamp.device != identity.device || stamp.inode != identity.inode) continue;
            const auto now = stampOf((intoOriginal ? originalPath : copyPath) + "/" + rel);
            if (now && now->device == identity.device && now->inode == identity.inode) stamp = *now;
        }
    return std::move(loaded->state);
}

void CarryLog::append(const std::string& line) {
    Descriptor fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd) return;
    if (files::writeAll(fd.get(), line)) ::fdatasync(fd.get());
}

bool removalsMatch(const CarryState& state, const std::string& original) {
    for (const auto& rel : state.removed) {
        struct stat st {};
        if (!state.manifest.count(rel) && ::lstat((original + "/" + rel).c_str(), &st) == 0) return false;
    }
    return true;
}

bool CarryLog::phase(CarryPhase phase) {
    Descriptor fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    return fd && files::writeAll(fd.get(), std::string("! ") + phaseName(phase) + "\n") && ::fdatasync(fd.get()) == 0;
}

void CarryLog::entry(const std::string& rel, const Copied& copied) {
    append(entryLine('=', rel, reversed_ ? Copied{copied.copy, copied.original, false} : copied));
}

void CarryLog::removing(const std::string& rel, const Stamp& what, bool gone) {
    append(std::string(gone ? "x " : "- ") + (reversed_ ? "o " : "c ") + pathField(rel) + " " +
           std::to_string(what.device) + " " + std::to_string(what.inode) + "\n");
}

void CarryLog::putting(const std::string& rel, const std::string& temporary, const Stamp& source,
                       const std::optional<Stamp>& replaced) {
    const auto identity = Identity::of(temporary);
    if (!identity) return;
    std::string line = std::string("? ") + (reversed_ ? "o " : "c ") + pathField(rel) + " " + pathField(temporary) + " " +
                       std::to_string(identity->device) + " " + std::to_string(identity->inode);
    putStamp(line, source);
    line += " " + std::to_string(replaced ? replaced->device : 0) + " " + std::to_string(replaced ? replaced->inode : 0);
    append(line + "\n");
}

}  // namespace support::folders
