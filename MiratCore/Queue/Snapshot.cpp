#include "MiratCore/Queue/Snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "Support/HexDigits.hpp"
#include "MiratCore/Queue/SecretPaths.hpp"
#include "Support/Crypto.hpp"
#include "Support/Json.hpp"
#include "Support/Paths.hpp"
#include "Support/Files.hpp"

namespace mirat::Snapshot {

namespace {

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// `path` is `root` or lies below it; both standardized or both resolved.
bool within(const std::string& path, const std::string& root) {
    if (path == root || root == "/") return true;
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

std::string digestHex(const support::crypto::Digest& digest) {
    std::string out;
    out.reserve(64);
    for (const auto& pair : hexDigits(digest)) out += pair;
    return out;
}

using Fd = support::files::Descriptor;

std::optional<std::string> readLinkAt(int dir, const char* name) {
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(dir, name, buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);  // may have been cut short
    }
}

std::string resolvedRoot(const std::string& root) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(root.c_str(), nullptr), &std::free);
    if (!real) throw Error(root, errno);
    return real.get();
}

bool isFileOrFolder(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

ManifestEntry entryIn(const std::string& root, const std::string& realRoot, const std::string& path,
                      std::vector<char>& buffer) {
    const std::string full = (root.empty() || root.back() != '/') ? root + "/" + path : root + path;
    // The system call would stop at the NUL and read another file than the one named.
    if (full.find('\0') != std::string::npos) throw Error(full, EINVAL);
    const std::size_t slash = full.rfind('/');
    const std::string folder = slash == 0 ? "/" : full.substr(0, slash);
    std::string name = full.substr(slash + 1);
    if (name.empty()) name = ".";  // "docs/": the folder itself, which fails at its read

    // The folder part with every link followed must stay in the project: a component linked to a
    // folder elsewhere would otherwise send that folder's files.
    std::unique_ptr<char, decltype(&std::free)> realFolder(::realpath(folder.c_str(), nullptr), &std::free);
    if (!realFolder) throw Error(full, errno);
    if (!within(realFolder.get(), realRoot)) throw Error(full, "lies outside the project folder");
    Fd dir(::open(realFolder.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) throw Error(full, errno);

    ManifestEntry e;
    e.path = path;
    if (auto target = readLinkAt(dir.get(), name.c_str())) {
        e.size = static_cast<std::int64_t>(target->size());
        e.mode = symlinkMode;
        e.sha256 = sha256Hex(*target);
        return e;
    }

    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw Error(full, errno);
    // Opening a device can itself have effects: refuse before opening, and again on the descriptor.
    if (!isFileOrFolder(st.st_mode)) throw Error(full, "is not a regular file");
    e.size = static_cast<std::int64_t>(st.st_size);
    e.mode = static_cast<std::uint16_t>(st.st_mode & 07777);

    Fd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) throw Error(full, errno);
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) throw Error(full, errno);
    if (!isFileOrFolder(opened.st_mode)) throw Error(full, "is not a regular file");

    support::crypto::Sha256 hasher;
    for (;;) {
        ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error(full, errno);
        }
        if (n == 0) break;
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    e.sha256 = digestHex(hasher.finish());
    return e;
}

}  // namespace

void to_json(nlohmann::json& j, const ManifestEntry& e) {
    j = nlohmann::json{{"path", e.path}, {"size", e.size}, {"mode", e.mode}, {"sha256", e.sha256}};
}

void from_json(const nlohmann::json& j, ManifestEntry& e) {
    using support::json::required;
    required(j, "path", e.path);
    required(j, "size", e.size);
    required(j, "mode", e.mode);
    required(j, "sha256", e.sha256);
}

namespace {
// what() is a C string: a NUL inside the path would cut the message short.
std::string shown(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '\0')
            out.append("\\0");
        else
            out.push_back(c);
    }
    return out;
}
}  // namespace

Error::Error(const std::string& path, int errorNumber)
    : support::Error(shown(path) + ": " + std::strerror(errorNumber)), errorNumber_(errorNumber) {}

Error::Error(const std::string& path, const std::string& reason) : support::Error(shown(path) + ": " + reason) {}

bool isSafePath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
    for (auto part : components(path))
        if (part == "..") return false;
    return true;
}

Selection select(const std::string& root, const std::vector<std::string>& paths, const LinkTarget& linkTarget) {
    const std::string r = support::paths::standardize(root);
    Selection out;
    for (const auto& path : paths) {
        const auto parts = components(path);
        bool keep = isSafePath(path) && !parts.empty();
        keep = keep && std::none_of(parts.begin(), parts.end(), [](std::string_view part) {
                   return std::find(skippedFolders.begin(), skippedFolders.end(), part) != skippedFolders.end();
               });
        keep = keep && parts.front() != buildFolder;
        keep = keep && !SecretPaths::isSecret(path);
        if (keep) {
            if (auto target = linkTarget(path)) {
                std::string resolved;
                if (!target->empty() && target->front() == '/') {
                    resolved = *target;
                } else {
                    resolved = r;
                    for (std::size_t i = 0; i + 1 < parts.size(); ++i) resolved.append("/").append(parts[i]);
                    resolved.append("/").append(*target);
                }
                keep = within(support::paths::standardize(resolved), r);
            }
        }
        (keep ? out.kept : out.skipped).push_back(path);
    }
    return out;
}

ManifestEntry entry(const std::string& root, const std::string& path) {
    std::vector<char> buffer(chunkBytes);
    return entryIn(root, resolvedRoot(root), path, buffer);
}

std::vector<ManifestEntry> entries(const std::string& root, const std::vector<std::string>& paths) {
    std::vector<ManifestEntry> out;
    if (paths.empty()) return out;
    const std::string realRoot = resolvedRoot(root);
    std::vector<char> buffer(chunkBytes);
    out.reserve(paths.size());
    for (const auto& path : paths) out.push_back(entryIn(root, realRoot, path, buffer));
    return out;
}

std::vector<std::string> changedPaths(const std::vector<ManifestEntry>& current, const std::vector<ManifestEntry>& since) {
    std::map<std::string_view, const ManifestEntry*> previous;
    for (const auto& e : since) previous[e.path] = &e;
    std::vector<std::string> out;
    for (const auto& e : current) {
        auto it = previous.find(e.path);
        if (it == previous.end() || it->second->size != e.size || it->second->sha256 != e.sha256) out.push_back(e.path);
    }
    return out;
}

std::vector<std::string> removedPaths(const std::vector<ManifestEntry>& current, const std::vector<ManifestEntry>& since) {
    std::set<std::string_view> present;
    for (const auto& e : current) present.insert(e.path);
    std::vector<std::string> out;
    for (const auto& e : since)
        if (!present.contains(e.path)) out.push_back(e.path);
    return out;
}

std::optional<std::string> limitProblem(const std::vector<ManifestEntry>& entries) {
    if (entries.size() > maxFiles)
        return "the snapshot has " + std::to_string(entries.size()) + " files (limit " + std::to_string(maxFiles) + ")";
    for (const auto& e : entries)
        if (e.size > maxBytes) return e.path + " is over the snapshot limit (500 MB)";
    std::int64_t sum = 0;
    for (const auto& e : entries)
        if (__builtin_add_overflow(sum, e.size, &sum) || sum > maxBytes) return std::string("the snapshot is over 500 MB (the limit)");
    return std::nullopt;
}

std::string sha256Hex(std::string_view bytes) { return digestHex(support::crypto::sha256(bytes)); }

}  // namespace mirat::Snapshot
