#include "Support/FolderApply.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <unordered_map>

#include "Support/Files.hpp"
#include "Support/FolderSteps.hpp"

namespace support::folders {

namespace fs = std::filesystem;
using files::Descriptor;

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

// Told of a finished temporary just before it takes its name; false leaves the name as it is.
using BeforeRename = std::function<bool(const std::string& temporary)>;

// Removes the file `path` when it is still as `seen` and no program has it open (a write lease is granted
// only to a file's sole opener): 0, ENOENT when it is gone, EAGAIN when it changed or is open, or another
// errno. Where leases are not to be had (a file this user may not open or lease), its stamp alone decides.
int removeFileIfUntouched(const std::string& path, const Stamp& seen) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd && errno != EACCES && errno != EPERM) return errno == ENOENT ? ENOENT : EAGAIN;
    struct stat st {};
    if (fd ? ::fstat(fd.get(), &st) != 0 : ::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? ENOENT : EAGAIN;
    if (!seen.sameWrite(Stamp::of(st))) return EAGAIN;
    if (!fd) return ::unlink(path.c_str()) == 0 ? 0 : errno;
    const files::SoleOpener sole(fd.get());
    if (sole.error() == EAGAIN) return EAGAIN;
    // One that began to open it meanwhile waits for the lease, and would then get a file no name leads to.
    if (sole.error() == 0 && !sole.stillSole()) return EAGAIN;
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

bool removeIfUntouched(const std::string& path, const Stamp& seen) { return removeFileIfUntouched(path, seen) == 0; }

// Moves the finished `temporary` to `target`, over what is there or, without `replace`, only into a free
// name; the temporary goes when that fails (or `beforeRename` says no: EAGAIN). 0 or an errno.
// With `replaced`, the two names are swapped and the file replaced goes only when it is still as
// `replaced` and open nowhere: in a folder in use, a program may have opened it through its name, or
// written into it, after it was looked at. Else it takes its name back (EAGAIN: another pass).
int renameIntoPlace(const std::string& temporary, const std::string& target, bool replace,
                    const BeforeRename& beforeRename = {}, const Stamp* replaced = nullptr) {
    if (beforeRename && !beforeRename(temporary)) {
        ::unlink(temporary.c_str());
        return EAGAIN;
    }
    if (!replace) {
        const int error = files::renameWithoutReplacing(temporary, target);
        if (error != 0) ::unlink(temporary.c_str());
        return error;
    }
    // A file of several names is replaced name by name, as the unit's other names follow.
    struct stat there {};
    const bool single = replaced && replaced->type == S_IFREG && ::lstat(target.c_str(), &there) == 0 &&
                        S_ISREG(there.st_mode) && there.st_nlink == 1;
    const auto ours = single ? stampOf(temporary) : std::nullopt;
    int error = ours ? exchangeNames(temporary, target) : EINVAL;
    if (error == 0) {
        if (removeIfUntouched(temporary, *replaced)) return 0;
        // Written or open since: it takes its name back; ours goes unless a program took it up meanwhile
        // (then both stay, the other under the temporary's name, and the next pass finds a conflict).
        if (exchangeNames(temporary, target) == 0) {
            // A symbolic link, or another name of a file placed before, holds nothing of its own.
            struct stat back {};
            if (::lstat(temporary.c_str(), &back) == 0 && S_ISREG(back.st_mode) && back.st_nlink == 1)
                removeIfUntouched(temporary, *ours);
            else
                ::unlink(temporary.c_str());
        }
        return EAGAIN;
    }
    if (ours && !files::renameFlagsRefused(error)) {
        ::unlink(temporary.c_str());
        return error == ENOENT ? EAGAIN : error;  // gone from the target since it was looked at
    }
    error = ::rename(temporary.c_str(), target.c_str()) == 0 ? 0 : errno;
    if (error != 0) ::unlink(temporary.c_str());
    return error;
}

// A new file beside `target` gets its bytes from `fill` (0 or an errno), then `mode` and `modified`, is
// flushed to disk and renamed into place; a failed one is removed. 0 or an errno; `made` is false when
// the new file could not be made at all.
template <typename Fill>
int writeBeside(const std::string& target, mode_t mode, const timespec& modified, bool replace, const Fill& fill,
                bool& made, const BeforeRename& beforeRename = {}, const Stamp* replaced = nullptr) {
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
    return renameIntoPlace(temporary, target, replace, beforeRename, replaced);
}

// Gone, or another entry in its place now (a database's companion removed and made again): what was
// looked at of it vanished meanwhile, for the next pass to see as it is.
bool vanishedSince(const std::string& path, const Stamp& seen) {
    const auto now = stampOf(path);
    return !now || !now->sameWrite(seen);
}

// ENOENT when the source is gone.
int copyFileOver(const std::string& source, const std::string& target, bool replace, const BeforeRename& beforeRename,
                 const Stamp* replaced = nullptr) {
    Descriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    bool made = false;
    const int error = writeBeside(
        target, st.st_mode, st.st_mtim, replace, [&in](int fd) { return copyBytes(in.get(), fd) >= 0 ? 0 : errno; },
        made, beforeRename, replaced);
    struct stat t {};
    if (!made && replace && refusesNewNames(error) && ::lstat(target.c_str(), &t) == 0 && S_ISREG(t.st_mode)) {
        if (beforeRename && !beforeRename({})) return EAGAIN;
        return overwrite(in.get(), st, target);
    }
    return error;
}

}  // namespace

bool sameBytes(const fs::path& a, const fs::path& b) {
    std::error_code ec1, ec2;
    if (fs::file_size(a, ec1) != fs::file_size(b, ec2) || ec1 || ec2) return false;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    std::vector<char> bx(1 << 16), by(1 << 16);
    for (;;) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        if (x.gcount() != y.gcount()) return false;
        if (x.gcount() == 0) return !x.bad() && !y.bad();
        if (std::memcmp(bx.data(), by.data(), static_cast<std::size_t>(x.gcount())) != 0) return false;
    }
}

int writeInPlace(const std::string& target, const std::string& bytes, mode_t mode, const timespec& modified,
                 bool replace) {
    bool made = false;
    return writeBeside(
        target, mode, modified, replace, [&bytes](int fd) { return files::writeAll(fd, bytes) ? 0 : errno; }, made);
}

int copyFileOver(const std::string& source, const std::string& target, bool replace) {
    return copyFileOver(source, target, replace, {});
}

// ---- doing a plan ----

Carried applyPlan(const Plan& plan, const std::string& from, const std::string& to, Manifest& manifest,
                  CarryLog& log) {
    Carried result;
    result.conflicts = plan.conflicts;
    result.unsure = plan.unsure;
    result.settle = plan.settle;
    auto note = [&result](const std::string& what) {
        if (result.left.empty()) result.left = what;
    };
    auto record = [&](const std::string& rel, const Copied& copied) {
        manifest[rel] = copied;
        log.entry(rel, copied);
    };
    for (const auto& [rel, copied] : plan.noted) record(rel, copied);

    // Names whose removal stood back, and the databases whose companions they are: their unit waits for the
    // next pass whole (a new database beside the old log of its commits would take that log for its own).
    std::set<std::string> stoodBack;
    auto standBack = [&](const std::string& rel) {
        ++result.vanished;  // looked at again by the next pass
        stoodBack.insert(rel);
        if (const auto database = companionOf(rel)) stoodBack.insert(*database);
    };
    for (const auto& removal : plan.removals) {
        const std::string target = to + "/" + removal.rel;
        // Only what the plan saw: a program may have put something else there since.
        const auto now = stampOf(target);
        if (!now) {
            manifest.erase(removal.rel);
            continue;
        }
        if (!now->sameWrite(removal.what)) {
            standBack(removal.rel);
            continue;
        }
        // Noted first, with what it removes: a run killed before the removal is told by the entry still there.
        log.removing(removal.rel, removal.what, removal.gone);
        const bool folder = removal.what.type == S_IFDIR;
        // A file goes only while no program has it open: one may have opened it through the folder in use
        // since it was looked at, and would go on writing into a file no name leads to.
        const int error = folder ? (::rmdir(target.c_str()) == 0 ? 0 : errno)
                          : removal.what.type == S_IFREG ? removeFileIfUntouched(target, removal.what)
                                                         : (::unlink(target.c_str()) == 0 ? 0 : errno);
        if (error == EAGAIN) {
            standBack(removal.rel);
            continue;
        }
        if (error != 0) {
            // A folder something was put in since stays.
            if (folder && (error == ENOTEMPTY || error == EEXIST)) continue;
            if (error != ENOENT) {
                note("cannot remove " + target + ": " + why(error));
                continue;
            }
        }
        ++result.changed;
        manifest.erase(removal.rel);
    }

    // Folders made open to their owner while what they hold is carried in; their own modes once done.
    std::vector<std::pair<std::string, mode_t>> modes;
    for (const auto& folder : plan.folders) {
        const std::string target = to + "/" + folder.rel;
        if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) {
            note("cannot make " + target + ": " + why(errno));
            continue;
        }
        const auto made = stampOf(target);
        if (!made || made->type != S_IFDIR) {
            note("cannot make " + target + ": " + why(made ? EEXIST : errno));
            continue;
        }
        modes.emplace_back(target, folder.mode);
        ++result.changed;
        record(folder.rel, {folder.source, *made, false});
    }

    // Files and links, unit by unit; a name is taken only while it holds what the plan saw.
    for (const auto& unit : plan.units) {
        if (std::any_of(unit.members.begin(), unit.members.end(),
                        [&](const Member& m) { return stoodBack.count(m.rel) != 0; }))
            continue;
        // Names not put: what the plan saw of them on either side is no carried state.
        std::set<std::string> notPut;
        for (const auto& put : unit.puts) {
            const std::string source = from + "/" + put.rel, target = to + "/" + put.rel;
            const BeforeRename putting = [&](const std::string& temporary) {
                const auto now = stampOf(target);
                if (put.replaces ? !now || !now->sameWrite(*put.replaces) : now.has_value()) return false;
                if (!temporary.empty()) log.putting(put.rel, temporary, put.source, put.replaces);
                return true;
            };
            const Stamp* replaced = put.replaces ? &*put.replaces : nullptr;
            int error = 0;
            if (!put.linkTo.empty()) {
                const std::string placed = to + "/" + put.linkTo;
                struct stat a {}, b {};
                if (::lstat(placed.c_str(), &a) == 0 && ::lstat(target.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
                    a.st_ino == b.st_ino)
                    continue;  // one file already
                const std::string temporary = hiddenBeside(target, "tmp");
                error = ::link(placed.c_str(), temporary.c_str()) != 0
                            ? errno
                            : renameIntoPlace(temporary, target, true, putting, replaced);
            } else if (put.symlink) {
                const std::string temporary = hiddenBeside(target, "tmp");
                error = ::symlink(put.symlink->c_str(), temporary.c_str()) != 0
                            ? errno
                            : renameIntoPlace(temporary, target, true, putting, replaced);
            } else if (put.source.type == S_IFREG) {
                error = copyFileOver(source, target, true, putting, replaced);
            } else {
                error = EINVAL;
            }
            if (error == EAGAIN || (error == ENOENT && vanishedSince(source, put.source))) {
                ++result.vanished;  // gone from the source, or changed in the target since: another pass
                notPut.insert(put.rel);
                continue;
            }
            if (error != 0) {
                note("cannot carry over " + source + ": " + why(error));
                notPut.insert(put.rel);
                continue;
            }
            ++result.changed;
        }
        // Every name of the unit, once its last one is in place: a name replaced or removed changes the
        // time of the file its other names share.
        for (const auto& member : unit.members) {
            if (notPut.count(member.rel)) continue;
            const auto there = stampOf(to + "/" + member.rel);
            if (!there) continue;
            const auto m = manifest.find(member.rel);
            if (!member.changed && m != manifest.end() && m->second.original.same(member.source) &&
                m->second.copy.same(*there))
                continue;
            const bool unsure = !member.changed && m != manifest.end() ? m->second.unsure : member.withinTick;
            if (unsure) {
                ++result.unsure;
                result.settle = std::max(result.settle, member.settle);
            }
            record(member.rel, {member.source, *there, unsure});
        }
    }
    for (auto made = modes.rbegin(); made != modes.rend(); ++made) ::chmod(made->first.c_str(), made->second);
    return result;
}

Carried carryOver(const std::string& from, const std::string& to, Manifest& manifest, const PlanOptions& options,
                  CarryLog& log, std::optional<Tree> first) {
    Carried result;
    for (int round = 0;; ++round) {
        std::string failure;
        auto walked = round == 0 && first ? std::move(first) : walkTree(from, &failure);
        if (!walked) {
            // A walk that did not see everything carries and removes nothing: what it missed is no removal.
            result.left = failure;
            return result;
        }
        // The target is looked at only where the plan asks, each path once.
        std::unordered_map<std::string, std::optional<Stamp>> seen;
        const Looks looks{
            [&](const std::string& rel) -> std::optional<Stamp> {
                auto [it, fresh] = seen.try_emplace(rel);
                if (fresh) it->second = stampOf(to + "/" + rel);
                return it->second;
            },
            [&](const std::string& rel) -> bool {
                const std::string a = from + "/" + rel, b = to + "/" + rel;
                const auto link = walked->links.find(rel);
                return link != walked->links.end() ? linkTarget(b) == link->second : sameBytes(a, b);
            }};
        const Plan plan = planCarry(*walked, manifest, looks, options);
        const Carried pass = applyPlan(plan, from, to, manifest, log);
        if (result.left.empty()) result.left = pass.left;
        for (const auto& c : pass.conflicts)
            if (std::find(result.conflicts.begin(), result.conflicts.end(), c) == result.conflicts.end())
                result.conflicts.push_back(c);
        result.changed += pass.changed;
        result.vanished += pass.vanished;
        result.unsure = pass.unsure;
        result.settle = pass.settle;
        result.walked = std::move(walked);
        // In use, files read within a tick of their last write are looked at again once it is over, so
        // that a resumed carry finds nothing left in doubt.
        if (!options.inUse || !result.left.empty() || pass.unsure == 0 || round >= 3) return result;
        pause(pass.settle);
    }
}

std::string catchUp(const std::string& from, const std::string& to, Manifest& manifest, Tree* walked,
                    const std::function<void()>& eachPass, std::optional<FirstPass> first) {
    // A folder in use by a program that writes all the time is never caught up: the switch would lose
    // what it writes meanwhile.
    constexpr int kPasses = 12;
    constexpr double kSeconds = 60;
    const double start = first ? first->startedAt : now().secondsSince1970;
    for (int changing = 0;;) {
        // A first walk given was taken as its pass began.
        std::optional<Tree> walk;
        if (first) {
            walk = std::move(first->walk);
            first.reset();
        } else {
            beforePass();
            if (eachPass) eachPass();
        }
        CarryLog none;
        const Carried carried = carryOver(from, to, manifest, PlanOptions{false, true}, none, std::move(walk));
        if (walked && carried.walked) *walked = *carried.walked;
        if (!carried.left.empty()) return carried.left;
        if (carried.changed == 0 && carried.unsure == 0 && carried.vanished == 0) return {};
        if (carried.changed > 0 || carried.vanished > 0) ++changing;
        if (changing >= kPasses || now().secondsSince1970 - start > kSeconds) return std::string(kKeepsChanging);
        // Only files read within a tick of their last write: compared again once that tick is over.
        if (carried.changed == 0 && carried.vanished == 0) pause(carried.settle);
    }
}

// ---- the removal of a side ----

namespace {

// The folders of a side, opened one part at a time and never through a link, each only while it is
// the folder that was carried.
class Folders {
public:
    Folders(int sideFd, const std::map<std::string, Stamp>& carried) : carried_(carried) { open_[""] = sideFd; }
    ~Folders() {
        for (auto& [rel, fd] : open_)
            if (!rel.empty() && fd >= 0) ::close(fd);
    }
    Folders(const Folders&) = delete;
    Folders& operator=(const Folders&) = delete;

    // The descriptor of the folder `rel` of the side; kGone when it is not there any more, -1 when it
    // cannot be opened as that folder.
    static constexpr int kGone = -2;
    int at(const std::string& rel) {
        if (const auto found = open_.find(rel); found != open_.end()) return found->second;
        const auto slash = rel.rfind('/');
        const std::string parentRel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
        const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        const int parent = at(parentRel);
        if (parent == kGone) return open_[rel] = kGone;
        int fd = parent < 0 ? -1 : ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && parent >= 0 && errno == ENOENT) return open_[rel] = kGone;
        struct stat st {};
        if (fd < 0 && parent >= 0 && errno == EACCES && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_uid == ::geteuid() && ::fchmodat(parent, name.c_str(), (st.st_mode | S_IRWXU) & 07777, 0) == 0)
            fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const auto c = carried_.find(rel);
        if (fd >= 0 && (::fstat(fd, &st) != 0 || c == carried_.end() || c->second.type != S_IFDIR ||
                        Identity{st.st_dev, st.st_ino} != c->second.identity())) {
            ::close(fd);
            fd = -1;
        }
        // A folder of the user's own that the user may not change is made changeable before it is emptied.
        if (fd >= 0 && st.st_uid == ::geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU)
            ::fchmod(fd, (st.st_mode | S_IRWXU) & 07777);
        open_[rel] = fd;
        return fd;
    }
    void forget(const std::string& rel) {
        if (const auto found = open_.find(rel); found != open_.end() && !rel.empty()) {
            if (found->second >= 0) ::close(found->second);
            open_.erase(found);
        }
    }

private:
    const std::map<std::string, Stamp>& carried_;
    std::map<std::string, int> open_;
};

}  // namespace

Removed removeSide(const std::string& side, const Identity& identity, const std::map<std::string, Stamp>& carried,
                   const std::vector<std::string>& unsure, const std::function<bool()>& otherThere) {
    Removed out;
    auto keep = [&out](const std::string& rel) { out.kept.push_back(rel); };
    Descriptor parent(::open(files::parentPath(side).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Descriptor sideFd(::open(side.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sideFd) {
        if (errno == ENOENT && !Identity::of(side)) out.whole = true;  // removed already
        else out.why = "cannot open it: " + why(errno);
        return out;
    }
    if (!parent || Identity::of(sideFd.get()) != identity) {
        out.why = "it is another folder now";
        return out;
    }
    if (!otherThere()) {
        out.why = "the folder it was carried into is away";
        return out;
    }
    struct stat st {};
    if (::fstat(sideFd.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU)
        ::fchmod(sideFd.get(), (st.st_mode | S_IRWXU) & 07777);
    // What is still in doubt is not taken for carried.
    std::map<std::string, Stamp> doubtless;
    if (!unsure.empty()) {
        doubtless = carried;
        for (const auto& rel : unsure) doubtless.erase(rel);
    }
    const std::map<std::string, Stamp>& expected = unsure.empty() ? carried : doubtless;
    Folders folders(sideFd.get(), expected);
    bool stopped = false;
    // Deepest first, so that a folder comes after what it holds.
    for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
        const auto& [rel, stamp] = *it;
        if (stamp.type == 0) continue;
        if (stopped) {
            keep(rel);
            continue;
        }
        const auto slash = rel.rfind('/');
        const std::string parentRel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
        const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        const int dir = folders.at(parentRel);
        if (dir == Folders::kGone) continue;  // removed already, with the folder it was in
        if (dir < 0) {
            keep(rel);
            continue;
        }
        struct stat now {};
        if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) keep(rel);
            continue;
        }
        if (!stamp.sameWrite(Stamp::of(now))) {
            keep(rel);  // written since it was carried, or another entry now
            continue;
        }
        if (stamp.type == S_IFDIR) {
            if (!otherThere()) {
                out.why = "the folder it was carried into went away";
                stopped = true;
                keep(rel);
                continue;
            }
            folders.forget(rel);
            if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) keep(rel);  // it holds more
        } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
            keep(rel);
        }
    }
    if (out.kept.empty() && !stopped) {
        struct stat entry {};
        const std::string name = baseName(side);
        if (::fstatat(parent.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
            Identity{entry.st_dev, entry.st_ino} == identity && ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0)
            keep(".");  // something came into it since
    }
    std::sort(out.kept.begin(), out.kept.end());
    out.whole = out.kept.empty() && !stopped;
    if (!out.whole && out.why.empty()) out.why = "it holds what was not carried: " + out.kept.front();
    return out;
}

// ---- merging and copying ----

std::string mergeInto(const std::string& old, const std::string& to, std::map<std::string, Stamp>* seen) {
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
            // Kept when the one there is as late or later.
            if (!there || (S_ISREG(t.st_mode) && isLater(s, t) && !sameBytes(source, target))) {
                // The folder is in use: the file there goes only as it was looked at, and open nowhere.
                const Stamp replaced = Stamp::of(t);
                error = copyFileOver(source, target, true, {}, there ? &replaced : nullptr);
            }
        } else if (S_ISLNK(s.st_mode) && !there) {
            std::error_code linkError;
            const auto linked = fs::read_symlink(source, linkError);
            if (linkError || ::symlink(linked.c_str(), target.c_str()) != 0) error = linkError ? EIO : errno;
        }
        if (error == EAGAIN) note("cannot carry over " + source + ": " + target + " changed meanwhile");
        else if (error != 0) note("cannot carry over " + source + ": " + why(error));
        else if (seen) (*seen)[source.substr(old.size() + 1)] = Stamp::of(s);
    }
    if (ec) note("cannot read " + old + ": " + ec.message());
    return left;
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
                if (vanishedSince(source, *before)) continue;
                return failure;
            }
        } else if (before->type == S_IFREG) {
            if (!fs::copy_file(source, target, fs::copy_options::none, step)) {
                if (step == std::errc::no_such_file_or_directory && vanishedSince(source, *before)) continue;
                return "cannot copy " + source.string() + ": " + step.message();
            }
            const auto changed = fs::last_write_time(source, step);
            if (!step) fs::last_write_time(target, changed, step);
        } else if (before->type == S_IFLNK) {
            fs::copy_symlink(source, target, step);
            if (step == std::errc::no_such_file_or_directory && vanishedSince(source, *before)) continue;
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

}  // namespace support::folders
