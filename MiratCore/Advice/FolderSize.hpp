#pragma once
// The disk space a folder (or file) takes, as the disk-usage tool reports it, under a hard time limit:
// a folder that cannot be measured in time has no size rather than a wrong one. Safe to call from
// many threads at once; each call runs its own du.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirat {

// Kilobytes (1024-byte units) from "du -sk", or nothing when du cannot start, runs past `timeLimit`
// seconds (it is killed then) or prints no number. du's exit status is not consulted: a total printed
// despite unreadable subfolders counts.
std::optional<std::int64_t> folderKilobytes(const std::string& path, double timeLimit);

namespace FolderSize {
// The first non-empty tab-separated piece of du's output as a decimal integer.
std::optional<std::int64_t> parseOutput(std::string_view text);
}  // namespace FolderSize

}  // namespace mirat
