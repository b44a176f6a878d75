#include "Support/FolderCarry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "Support/Files.hpp"
#include "Support/FolderSteps.hpp"

namespace support::folders {

namespace fs = std::filesystem;

namespace {

// Appends the bytes of `source` from `offset` on to `target`.
bool appendTail(const std::string& source, off_t offset, const std::string& target) {
    std::ifstream in(source, std::ios::binary);
    if (!in.seekg(offset)) return false;
    std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool ok = ::write(fd, tail.data(), tail.size()) == static_cast<ssize_t>(tail.size());
    return ::close(fd) == 0 && ok;
}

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

// Writes bytes beside `target` and renames them over it (or, without `replace`, only into a free
// name), with the given permissions and time of last change. 0 or an errno.
int writeInPlace(const std::string& target, const std::string& bytes, mode_t mode, const timespec& modified,
                 bool replace) {
    const std::string temporary = hiddenBeside(target, "tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int error = files::writeAll(fd, bytes) ? 0 : errno;
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    if (error == 0 && (::fchmod(fd, mode & 07777) != 0 || ::futimens(fd, times) != 0 || ::fsync(fd) != 0)) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0)
        error = replace ? (::rename(temporary.c_str(), target.c_str()) == 0 ? 0 : errno)
                        : files::renameWithoutReplacing(temporary, target);
    if (error != 0) ::unlink(temporary.c_str());
    return error;
}


// What programs changed in the old folder (now at `old`, where nothing reaches it any more) after it
// was copied, carried into `to`, the copy in use since. An entry that changed in `to` too keeps that
// later change, but bytes appended to a file in both places are kept from both. Empty when all was
// carried over, else the first thing that was not.
std::string carryOver(const std::string& old, const std::string& to, const Manifest& manifest) {
    std::vector<std::string> seen;
    std::string left;
    auto note = [&left](const std::string& what) {
        if (left.empty()) left = what;
    };
    // Is the entry of `to` still the copy made of it (or missing)?
    auto stillCopy = [&](const std::string& target, const Copied* copied) {
        const auto now = stampOf(target);
        return !now || (copied && now->same(copied->copy));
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
        struct stat st {};
        if (::lstat(source.c_str(), &st) != 0) {
            note("cannot read " + source + ": " + why(errno));
            continue;
        }
        const Stamp now = Stamp::of(st);
        if (copied && copied->original.same(now)) continue;
        if (now.type == S_IFDIR) {
            if (!stampOf(target) && ::mkdir(target.c_str(), st.st_mode & 07777) != 0) note("cannot make " + target + ": " + why(errno));
            continue;
        }
        if (stillCopy(target, copied)) {
            int error = 0;
            if (now.type == S_IFREG) {
                const auto bytes = files::readFile(source);
                error = bytes ? writeInPlace(target, *bytes, st.st_mode, st.st_mtim, true) : EIO;
            } else if (now.type == S_IFLNK) {
                std::error_code linkError;
                const auto linked = fs::read_symlink(source, linkError);
                const std::string temporary = hiddenBeside(target, "tmp");
                if (linkError || ::symlink(linked.c_str(), temporary.c_str()) != 0) error = linkError ? EIO : errno;
                if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) {
                    error = errno;
                    ::unlink(temporary.c_str());
                }
            }
            if (error != 0) note("cannot carry over " + source + ": " + why(error));
            continue;
        }
        // Changed in both places: appends to the same file keep what each added.
        const auto there = stampOf(target);
        if (copied && now.type == S_IFREG && now.inode == copied->original.inode && now.size > copied->original.size &&
            there && there->type == S_IFREG && there->inode == copied->copy.inode && there->size >= copied->copy.size &&
            !appendTail(source, copied->original.size, target))
            note("cannot carry over what was appended to " + source);
    }
    if (ec) note("cannot read " + old + ": " + ec.message());
    // Removed from the old folder after the copy: removed from the copy too, unless changed there since.
    std::sort(seen.begin(), seen.end());
    for (auto found = manifest.rbegin(); found != manifest.rend(); ++found) {
        const auto& [rel, copied] = *found;
        if (std::binary_search(seen.begin(), seen.end(), rel)) continue;
        const std::string target = to + "/" + rel;
        const auto now = stampOf(target);
        if (!now || !now->same(copied.copy)) continue;
        if (now->type == S_IFDIR ? ::rmdir(target.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST
                                 : ::unlink(target.c_str()) != 0 && errno != ENOENT)
            note("cannot remove " + target + ": " + why(errno));
    }
    return left;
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
            if (!there || (S_ISREG(t.st_mode) && isLater(s, t) && !sameBytes(source, target))) {
                const auto bytes = files::readFile(source);
                error = bytes ? writeInPlace(target, *bytes, s.st_mode, s.st_mtim, true) : EIO;
            }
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


}  // namespace support::folders
