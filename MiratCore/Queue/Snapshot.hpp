#pragma once
// The manifest of a project folder sent for a run on another Mac: which of the caller's candidate
// files may go (no unsafe paths, derived folders, secrets or links out of the project), one entry per
// file with its size, mode and SHA-256, the comparison of two manifests and the size limits.
// Nothing is sent from here; the caller lists the candidates and says how to read a link.
//
// `entry` reads only inside the project: a path whose folder part resolves (links followed) outside
// the project folder is refused, and so is anything that is neither a regular file nor a folder, so
// that a FIFO or a device cannot block or never end a read.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/Error.hpp"

namespace mirat::Snapshot {

// The link file type in the `mode` field (S_IFLNK as the manifest's peers know it).
inline constexpr std::uint16_t symlinkType = 0xA000;
// Every link's mode: the link type with permissions 0755.
inline constexpr std::uint16_t symlinkMode = 0xA1ED;
inline constexpr std::size_t maxFiles = 20000;
// Per file and for all files together.
inline constexpr std::int64_t maxBytes = 500000000;
// Components that keep a path out wherever they stand; compared exactly, with case.
inline constexpr std::array<std::string_view, 5> skippedFolders{".git", ".build", "DerivedData", "node_modules", ".venv"};
// Only as the first component: app/build is a source folder, build/ a product folder.
inline constexpr std::string_view buildFolder = "build";
inline constexpr std::size_t chunkBytes = 1 << 20;

struct ManifestEntry {
    std::string path;  // relative to the project folder, exactly as the caller gave it
    std::int64_t size = 0;  // for a link, the bytes of its target text
    std::uint16_t mode = 0;  // permission bits, or symlinkMode
    std::string sha256;  // 64 lowercase hexadecimal digits, of the contents or of a link's target text

    bool isSymlink() const { return (mode & 0xF000) == symlinkType; }
    bool operator==(const ManifestEntry&) const = default;
};
void to_json(nlohmann::json& j, const ManifestEntry& e);
// All four keys are required.
void from_json(const nlohmann::json& j, ManifestEntry& e);

// A file the manifest could not be built for. `errorNumber` is the system's error, 0 when the path was
// refused for lying outside the project or for not being a file; what() names the path either way.
class Error : public support::Error {
public:
    Error(const std::string& path, int errorNumber);
    Error(const std::string& path, const std::string& reason);
    int errorNumber() const { return errorNumber_; }

private:
    int errorNumber_ = 0;
};

struct Selection {
    std::vector<std::string> kept;
    std::vector<std::string> skipped;
};

// The target text of the link at a path relative to the project folder, nothing when it is no link.
using LinkTarget = std::function<std::optional<std::string>(const std::string&)>;

// Sorts the candidates, in input order, into kept and skipped. `linkTarget` is asked only about
// paths that passed every other check, once each. A link stays when its target, taken relative to
// the link's folder, lies in the root (standardized textually, no link resolved) or is the root.
Selection select(const std::string& root, const std::vector<std::string>& paths, const LinkTarget& linkTarget);

// Not empty, not absolute, no NUL and no ".." component.
bool isSafePath(std::string_view path);

// The entry of one file, read in chunks of chunkBytes. A link (the last component only) gives its
// target text's size and digest with symlinkMode. Throws Error.
ManifestEntry entry(const std::string& root, const std::string& path);
// One entry per path, in input order; the first failure is thrown and nothing else is returned.
std::vector<ManifestEntry> entries(const std::string& root, const std::vector<std::string>& paths);

// Paths of current entries that are new or differ from the previous entry of that path in size or
// digest (the later of two previous entries of one path counts); a change of mode alone is no change.
std::vector<std::string> changedPaths(const std::vector<ManifestEntry>& current, const std::vector<ManifestEntry>& since);
// Paths of previous entries that no current entry has, in previous order.
std::vector<std::string> removedPaths(const std::vector<ManifestEntry>& current, const std::vector<ManifestEntry>& since);

// The first limit the snapshot breaks, as the message shown to the user: too many files, one file
// too big, all files together too big (a sum that overflows included). Nothing within the limits.
std::optional<std::string> limitProblem(const std::vector<ManifestEntry>& entries);

std::string sha256Hex(std::string_view bytes);

}  // namespace mirat::Snapshot
