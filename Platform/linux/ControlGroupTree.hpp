#pragma once
// The control groups of all processes from the groups' own tree: each group folder lists its
// processes in cgroup.procs, so one walk of a tree with few groups answers for many processes at a
// fraction of the cost of reading every process's own cgroup file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::cgroups {

// Where this mount namespace shows the unified hierarchy and systemd's named one, from the text of a
// mountinfo file; each empty unless mounted from its own root, where its folders are the paths the
// processes' cgroup files give.
struct Mounts {
    std::string unified;
    std::string named;
};
Mounts mountsOf(std::string_view mountinfo);

// Whether a comma-separated list (mount options, a cgroup line's controllers) holds the item.
bool listHas(std::string_view list, std::string_view item);

// Adds pid -> path from the hierarchy's root ("/" for the root itself) for every process listed below
// `mount`. Each group folder costs one from `budget`; false, with `out` partly filled, when it runs
// out or the mount cannot be read.
bool walk(const std::string& mount, std::size_t& budget, std::unordered_map<std::int32_t, std::string>& out);

}  // namespace platform::cgroups
