#include "Support/FolderCarry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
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
            if (!sub || !stampsInto(sub.get(), relative, out)) {
                ok = false;
                break;
            }
        }
    }
    ::closedir(d);
    return ok;
}

}  // namespace

std::optional<Stamps> stampsOf(const std::string& folder) {
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Stamps stamps;
    if (!fd || !stampsInto(fd.get(), "", stamps)) return std::nullopt;
    return stamps;
}

Manifest manifestOf(const Stamps& originalBefore, const Stamps& copy) {
    Manifest manifest;
    for (const auto& [rel, stamp] : copy) {
        const auto found = originalBefore.find(rel);
        manifest[rel] = {found == originalBefore.end() ? Stamp{} : found->second, stamp};
    }
    // What the copy left out although it was there unchanged is no late write: the comparison names it.
    for (const auto& [rel, stamp] : originalBefore) manifest.try_emplace(rel, Copied{stamp, Stamp{}});
    return manifest;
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

// Copies what `from` holds into the folder `to`, which exists. Empty on success, else what went wrong.
std::string copyTree(const fs::path& from, const fs::path& to, const std::string& relative, Manifest& manifest) {
    std::error_code ec;
    fs::permissions(to, fs::status(from, ec).permissions(), ec);
    fs::directory_iterator it(from, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path source = it->path();
        const fs::path target = to / source.filename();
        const std::string rel = relative.empty() ? source.filename().string() : relative + "/" + source.filename().string();
        const auto before = stampOf(source);
        if (!before) return "cannot read " + source.string() + ": " + why(errno);
        std::error_code step;
        if (before->type == S_IFDIR) {
            if (!fs::create_directory(target, step)) return "cannot make " + target.string() + ": " + step.message();
            if (auto failure = copyTree(source, target, rel, manifest); !failure.empty()) return failure;
        } else if (before->type == S_IFREG) {
            if (!fs::copy_file(source, target, fs::copy_options::none, step))
                return "cannot copy " + source.string() + ": " + step.message();
            const auto changed = fs::last_write_time(source, step);
            if (!step) fs::last_write_time(target, changed, step);
        } else if (before->type == S_IFLNK) {
            fs::copy_symlink(source, target, step);
            if (step) return "cannot copy " + source.string() + ": " + step.message();
        } else {
            return source.string() + " is neither a file, a folder nor a link";
        }
        const auto copy = stampOf(target);
        if (!copy) return "cannot read " + target.string() + ": " + why(errno);
        manifest[rel] = {*before, *copy};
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

// A new file beside `target` gets its bytes from `fill` (0 or an errno), then `mode` and `modified`, is
// flushed to disk and renamed into place; a failed one is removed. 0 or an errno; `made` is false when
// the new file could not be made at all.
template <typename Fill>
int writeBeside(const std::string& target, mode_t mode, const timespec& modified, bool replace, const Fill& fill,
                bool& made) {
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
    return renameIntoPlace(temporary, target, replace);
}

}  // namespace

// Writes bytes beside `target` and renames them over it (or, without `replace`, only into a free
// name), with the given permissions and time of last change. 0 or an errno.
int writeInPlace(const std::string& target, const std::string& bytes, mode_t mode, const timespec& modified,
                 bool replace) {
    bool made = false;
    return writeBeside(
        target, mode, modified, replace, [&bytes](int fd) { return files::writeAll(fd, bytes) ? 0 : errno; }, made);
}

int copyFileOver(const std::string& source, const std::string& target, bool replace) {
    Descriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    bool made = false;
    const int error = writeBeside(
        target, st.st_mode, st.st_mtim, replace, [&in](int fd) { return copyBytes(in.get(), fd) >= 0 ? 0 : errno; },
        made);
    struct stat t {};
    if (!made && replace && refusesNewNames(error) && ::lstat(target.c_str(), &t) == 0 && S_ISREG(t.st_mode))
        return overwrite(in.get(), st, target);
    return error;
}

std::string keptName(const std::string& target, int n) {
    const std::string suffix = n <= 1 ? " (kept from the old place)" : " (kept from the old place " + std::to_string(n) + ")";
    return files::parentPath(target) + "/" + files::boundedName("", baseName(target), suffix);
}

namespace {

// The same content: a file's bytes, a link's target.
bool sameContent(const std::string& a, const Stamp& as, const std::string& b, const Stamp& bs) {
    if (as.type != bs.type) return false;
    if (as.type == S_IFREG) return as.size == bs.size && sameBytes(a, b);
    if (as.type == S_IFLNK) return linkTarget(a) == linkTarget(b);
    return as.type == S_IFDIR;
}

// Makes `target` what `source` is (a file, whole, or a link); 0 or an errno.
int carryEntry(const std::string& source, const Stamp& now, const std::string& target, bool replace) {
    if (now.type == S_IFREG) return copyFileOver(source, target, replace);
    if (now.type != S_IFLNK) return EINVAL;
    std::error_code linkError;
    const auto linked = fs::read_symlink(source, linkError);
    if (linkError) return EIO;
    const std::string temporary = hiddenBeside(target, "tmp");
    if (::symlink(linked.c_str(), temporary.c_str()) != 0) return errno;
    return renameIntoPlace(temporary, target, replace);
}

// Makes `target` another name of the file `existing`, replacing what it was; 0 or an errno.
int linkOver(const std::string& existing, const std::string& target) {
    struct stat a {}, b {};
    // Already one file (a resumed run): a rename between two names of one file would do nothing.
    if (::lstat(existing.c_str(), &a) == 0 && ::lstat(target.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
        return 0;
    const std::string temporary = hiddenBeside(target, "tmp");
    if (::link(existing.c_str(), temporary.c_str()) != 0) return errno;
    return renameIntoPlace(temporary, target, true);
}

}  // namespace

Carried carryOver(const std::string& old, const std::string& to, Manifest& manifest, bool inUse) {
    std::vector<std::string> seen;
    std::vector<std::pair<std::string, mode_t>> madeFolders;
    // Each original file carried, by identity, with where it went.
    std::map<std::pair<dev_t, ino_t>, std::string> carriedFiles;
    // Files of the copy a name of which this run replaced.
    std::set<std::pair<dev_t, ino_t>> touched;
    Carried result;
    auto note = [&result](const std::string& what) {
        if (result.left.empty()) result.left = what;
    };
    std::error_code ec;
    fs::recursive_directory_iterator it(old, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string source = it->path().string();
        const std::string rel = source.substr(old.size() + 1);
        const std::string target = to + "/" + rel;
        seen.push_back(rel);
        const auto found = manifest.find(rel);
        const Copied* copied = found == manifest.end() ? nullptr : &found->second;
        // Taken before the bytes are read: a write meanwhile shows at the next pass.
        const auto now = stampOf(source);
        if (!now) {
            note("cannot read " + source + ": " + why(errno));
            continue;
        }
        if (copied && copied->original.same(*now)) continue;
        const auto there = stampOf(target);
        if (now->type == S_IFDIR) {
            // Made open to its owner while what it holds is carried in; its own mode once done.
            struct stat st {};
            if (!there && (::lstat(source.c_str(), &st) != 0 || ::mkdir(target.c_str(), 0700) != 0)) {
                note("cannot make " + target + ": " + why(errno));
                continue;
            }
            if (!there) madeFolders.emplace_back(target, st.st_mode & 07777);
            if (const auto made = stampOf(target)) manifest[rel] = {*now, *made};
            continue;
        }
        // Changed in the copy too since the switch (made, changed, replaced or removed there)?
        // A file of the copy that this run gave another name's content keeps its stamp only in part.
        const bool touchedHere = there && copied && there->type == S_IFREG && there->device == copied->copy.device &&
                                 there->inode == copied->copy.inode && touched.count({there->device, there->inode});
        const bool changedThere =
            inUse && (copied ? !there || (!there->same(copied->copy) && !touchedHere) : there.has_value());
        if (!changedThere) {
            // Names of one file in the original stay names of one file in the copy.
            const auto linked = now->type == S_IFREG ? carriedFiles.find({now->device, now->inode}) : carriedFiles.end();
            if (there && there->type == S_IFREG) touched.insert({there->device, there->inode});
            const int error = linked != carriedFiles.end() ? linkOver(linked->second, target)
                                                           : carryEntry(source, *now, target, true);
            if (error != 0) {
                note("cannot carry over " + source + ": " + why(error));
                continue;
            }
            if (now->type == S_IFREG) carriedFiles.emplace(std::make_pair(now->device, now->inode), target);
        } else if (there && sameContent(source, *now, target, *there)) {
            // The same on both sides: carried already, by a run this one resumes (which may have carried
            // one name of a file alone).
            if (now->type == S_IFREG) {
                const auto linked = carriedFiles.find({now->device, now->inode});
                if (linked == carriedFiles.end())
                    carriedFiles.emplace(std::make_pair(now->device, now->inode), target);
                else if (const int error = linkOver(linked->second, target); error != 0)
                    note("cannot carry over " + source + ": " + why(error));
            }
        } else {
            // Both changed it: the version in use stays, the original's is kept whole beside it.
            bool done = false;
            for (int n = 1; !done && n < 1000; ++n) {
                const std::string kept = keptName(target, n);
                const auto keptStamp = stampOf(kept);
                if (keptStamp) {
                    if (sameContent(source, *now, kept, *keptStamp)) {
                        done = true;
                        if (std::find(result.kept.begin(), result.kept.end(), kept.substr(to.size() + 1)) ==
                            result.kept.end())
                            result.kept.push_back(kept.substr(to.size() + 1));
                    }
                    continue;
                }
                const int error = carryEntry(source, *now, kept, false);
                if (error == EEXIST) continue;
                if (error != 0) {
                    note("cannot keep " + source + " as " + kept + ": " + why(error));
                    break;
                }
                result.kept.push_back(kept.substr(to.size() + 1));
                done = true;
            }
            if (done) manifest[rel].original = *now;
            continue;
        }
        if (const auto made = stampOf(target)) manifest[rel] = {*now, *made};
    }
    if (ec) note("cannot read " + old + ": " + ec.message());
    for (auto made = madeFolders.rbegin(); made != madeFolders.rend(); ++made) ::chmod(made->first.c_str(), made->second);
    // Removed from the old folder after the copy: removed from the copy too, unless changed there since.
    std::sort(seen.begin(), seen.end());
    for (auto found = manifest.rbegin(); found != manifest.rend();) {
        const std::string rel = found->first;
        const Copied copied = found->second;
        ++found;
        if (std::binary_search(seen.begin(), seen.end(), rel)) continue;
        const std::string target = to + "/" + rel;
        const auto now = stampOf(target);
        if (!now || !now->same(copied.copy)) continue;
        if (now->type == S_IFDIR ? ::rmdir(target.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST
                                 : ::unlink(target.c_str()) != 0 && errno != ENOENT)
            note("cannot remove " + target + ": " + why(errno));
    }
    return result;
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
// A header line, then one line per entry: the path's length, a space, the path's bytes (any byte may
// be in a name but "/" and NUL), and the sixteen numbers of its two stamps.

namespace {

constexpr std::string_view kStateHeader = "velko-carry 1\n";

void putStamp(std::string& out, const Stamp& s) {
    for (const long long v : {static_cast<long long>(s.type), static_cast<long long>(s.device),
                              static_cast<long long>(s.inode), static_cast<long long>(s.size),
                              static_cast<long long>(s.modified.tv_sec), static_cast<long long>(s.modified.tv_nsec),
                              static_cast<long long>(s.changed.tv_sec), static_cast<long long>(s.changed.tv_nsec)})
        out += " " + std::to_string(v);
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
    bool line() {
        if (at < text.size() && text[at] == '\n') {
            ++at;
            return true;
        }
        return ok = false;
    }
};

}  // namespace

bool saveCarryState(const std::string& path, const CarryState& state) {
    std::string out(kStateHeader);
    out += std::to_string(state.original.device) + " " + std::to_string(state.original.inode) + " " +
           std::to_string(state.copy.device) + " " + std::to_string(state.copy.inode) + "\n";
    for (const auto& [rel, copied] : state.manifest) {
        out += std::to_string(rel.size()) + " " + rel;
        putStamp(out, copied.original);
        putStamp(out, copied.copy);
        out += "\n";
    }
    return files::writeAtomically(path, out, 0600);
}

std::optional<CarryState> loadCarryState(const std::string& path) {
    const auto text = files::readFile(path);
    if (!text || text->compare(0, kStateHeader.size(), kStateHeader) != 0) return std::nullopt;
    Reader r{*text, kStateHeader.size()};
    CarryState state;
    state.original.device = static_cast<dev_t>(r.number());
    state.original.inode = static_cast<ino_t>(r.number());
    state.copy.device = static_cast<dev_t>(r.number());
    state.copy.inode = static_cast<ino_t>(r.number());
    if (!r.ok || !r.line()) return std::nullopt;
    while (r.ok && r.at < r.text.size()) {
        const auto length = r.number();
        if (!r.ok || r.at >= r.text.size() || r.text[r.at] != ' ' || length > r.text.size() - r.at - 1)
            return std::nullopt;
        const std::string rel(r.text.substr(r.at + 1, length));
        r.at += 1 + length;
        Copied copied;
        copied.original = r.stamp();
        copied.copy = r.stamp();
        if (!r.ok || !r.line()) return std::nullopt;
        state.manifest.emplace(rel, copied);
    }
    if (!r.ok) return std::nullopt;
    return state;
}

std::optional<CarryState> carryStateOf(const std::string& path, const std::string& original, const std::string& copy) {
    auto state = loadCarryState(path);
    if (!state || Identity::of(original) != state->original || Identity::of(copy) != state->copy) return std::nullopt;
    return state;
}

}  // namespace support::folders
