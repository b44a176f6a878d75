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
#include <set>

#include <unicode/unistr.h>

#include "MiratCore/Advice/FolderSize.hpp"
#include "MiratCore/Disk/Relocation.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "Support/Files.hpp"
#include "Support/Paths.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"

namespace mirat::Relocation {

namespace {

using Case = Failure::Case;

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

// Held while a writer loads, changes and saves the records.
support::files::FileLock recordsLock() {
    return support::files::FileLock(MiratStore::path("relocations.lock"), support::files::FileLock::Mode::exclusiveWaiting);
}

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

std::string linkTarget(const std::string& path) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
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
    if (support::files::exists(destination)) throw Failure(Case::copyFailed, destination + " already exists");
    auto result = support::spawn::runUnlimited(support::tools::path("cp"), {"-a", "-T", "--", source, destination});
    if (!result.started) throw Failure(Case::copyFailed, result.error);
    if (result.exitCode == 0) return;
    support::files::removeTree(destination);
    auto lines = nonEmptyLines(decodeUtf8(result.stderrText));
    if (!lines.empty()) throw Failure(Case::copyFailed, lines.front());
    throw Failure(Case::copyFailed, "cp " + std::to_string(result.exitCode >= 0 ? result.exitCode : result.signal));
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

Record move(const std::string& id, const std::string& title, const std::string& source,
            const std::optional<Disk>& disk, const std::optional<std::string>& destinationFolder, bool regrows,
            const std::string& actor, const std::string& home) {
    if (!isFolder(source)) throw Failure(Case::refused, source + " is not a folder here");
    if (!disk && !destinationFolder) throw Failure(Case::refused, "choose a disk or a folder to move it to");

    const std::int64_t bytes = folderKilobytes(source, kSizeLimit).value_or(0) * 1024;

    if (disk) {
        if (disk->problem) throw Failure(Case::refused, disk->name + ": " + *disk->problem);
        const std::int64_t need = bytes + bytes / 10 + 1000000000;
        if (disk->freeBytes < need)
            throw Failure(Case::refused, disk->name + " has " + std::to_string(disk->freeBytes / kGiB) + " GB free, " +
                                             std::to_string(need / kGiB) + " GB needed");
    }

    if (auto names = inUseBy(source); !names.empty())
        throw Failure(Case::refused, "in use by " + joined(names) + "; quit it first");

    const std::string destination = destinationFolder
                                        ? *destinationFolder + "/" + DiskUsage::lastPathComponent(source)
                                        : defaultDestination(source, disk->path, home);
    // A failed move removes its destination: it must be a new folder, and not one inside what is moved.
    if (support::files::exists(destination)) throw Failure(Case::refused, destination + " already exists");
    const std::string realSource = resolved(source);
    if (overlap(resolved(destination), realSource))
        throw Failure(Case::refused, destination + " lies inside the folder to move");

    support::files::createDirectories(support::files::parentPath(destination));
    copyFolder(source, destination);

    if (auto difference = compareCopy(source, destination)) {
        support::files::removeTree(destination);
        throw Failure(Case::mismatch, "the copy differs from the original (" + *difference + "); nothing was changed");
    }

    const std::string aside = source + ".mirat-moving";
    if (::rename(source.c_str(), aside.c_str()) != 0) {
        const int error = errno;
        support::files::removeTree(destination);
        throw Failure(Case::linkFailed, "could not set the original aside: " + errorText(error));
    }
    if (::symlink(destination.c_str(), source.c_str()) != 0) {
        const int error = errno;
        ::rename(aside.c_str(), source.c_str());
        support::files::removeTree(destination);
        throw Failure(Case::linkFailed, "could not create the link: " + errorText(error));
    }
    if (isFolder(aside)) support::files::removeTree(aside);

    Record record{id,    title, source, destination, disk ? disk->name : destinationFolder.value_or(""),
                  bytes, Date::now(), regrows, false};
    {
        auto lock = recordsLock();
        auto records = loadRecords();
        std::erase_if(records, [&](const Record& r) { return r.source == source; });
        records.push_back(record);
        saveRecords(records);
    }
    appendAction(actor, "moved", title, std::to_string(bytes / kMiB) + " MB → " + record.volumeName);
    return record;
}

// ---- put back ----

void putBack(const Record& record, const std::string& actor) {
    const std::string& source = record.source;
    const std::string& destination = record.destination;
    // Only what the record describes is replaced: the link it made, or the fallback folder re-link made.
    const bool sourceIsLink = isLink(source) && linkTarget(source) == destination;
    const bool sourceIsFallback = record.fallback && isFolder(source);
    if (!sourceIsLink && !sourceIsFallback)
        throw Failure(Case::refused, source + " is not the moved folder's link; nothing was changed");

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

    auto names = inUseBy(destination);
    if (isFolder(source)) {
        auto local = inUseBy(source);
        names.insert(names.end(), local.begin(), local.end());
    }
    if (!names.empty()) throw Failure(Case::refused, "in use by " + joined(names) + "; quit it first");

    const std::string back = source + ".mirat-back";
    support::files::removeTree(back);
    copyFolder(destination, back);
    if (auto difference = compareCopy(destination, back)) {
        support::files::removeTree(back);
        throw Failure(Case::mismatch, "the copy differs (" + *difference + "); nothing was changed");
    }

    // Checked again right before: only the link, or the fallback folder, goes.
    if (isLink(source))
        ::unlink(source.c_str());
    else if (record.fallback && isFolder(source))
        support::files::removeTree(source);
    if (::rename(back.c_str(), source.c_str()) != 0) {
        const int error = errno;
        if (!support::files::exists(source)) ::symlink(destination.c_str(), source.c_str());
        support::files::removeTree(back);
        throw Failure(Case::linkFailed, "could not put it back: " + errorText(error));
    }

    if (isFolder(destination)) support::files::removeTree(destination);
    removeEmptyParents(destination);

    {
        auto lock = recordsLock();
        auto records = loadRecords();
        std::erase_if(records, [&](const Record& r) { return r.source == source; });
        saveRecords(records);
    }
    appendAction(actor, "moved_back", record.title, std::to_string(bytes / kMiB) + " MB ← " + record.volumeName);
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

std::vector<Record> relink(const std::string& actor) {
    auto lock = recordsLock();
    auto records = loadRecords();
    bool changed = false;
    std::vector<Record> absent;
    for (auto& record : records) {
        const std::string& source = record.source;
        struct stat st {};
        if (::stat(record.destination.c_str(), &st) == 0) {
            if (!record.fallback) continue;
            if (isFolder(source) && !inUseBy(source).empty()) continue;
            const std::string temporary = source + ".mirat-temporary";
            bool setAside = false;
            if (isFolder(source)) setAside = ::rename(source.c_str(), temporary.c_str()) == 0;
            if (::symlink(record.destination.c_str(), source.c_str()) == 0) {
                // Only the fallback folder moved aside in this pass is dropped.
                if (setAside) support::files::removeTree(temporary);
                record.fallback = false;
                changed = true;
                appendAction(actor, "move_linked", record.title, record.volumeName);
            } else if (setAside && isFolder(temporary)) {
                ::rename(temporary.c_str(), source.c_str());
            }
        } else {
            absent.push_back(record);
            if (record.regrows && !record.fallback && isLink(source)) {
                ::unlink(source.c_str());
                if (::mkdir(source.c_str(), 0755) == 0) {
                    record.fallback = true;
                    changed = true;
                    appendAction(actor, "move_fallback", record.title, record.volumeName);
                } else {
                    ::symlink(record.destination.c_str(), source.c_str());
                }
            }
        }
    }
    if (changed) saveRecords(records);
    return absent;
}

}  // namespace mirat::Relocation
