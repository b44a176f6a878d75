#pragma once
// Which processes hold something in a folder: an open file or folder, a working folder or root, a
// mapped file. Found by what they hold, not by the path /proc prints for it: the device and inode of
// each descriptor's object, working folder and root, and of each mapping, against the identities of
// the folder's entries, so that a program that reaches the folder through a bind mount or from another
// mount namespace is found as well; a path within the folder counts too (a file made since its
// entries were taken). A process this user may not look into (another user's) is no proof that nobody
// holds the folder: then each file of it is asked whether anyone at all has it open (a lease, which the
// kernel grants only to the sole opener, whoever the others are), and a file that cannot be asked
// counts as held. Kernel threads hold nothing. One pass over /proc, no path read but where the device
// matches, so the cost stays small with thousands of processes.
#include <sys/types.h>

#include <string>
#include <vector>

#include "Support/FolderTree.hpp"

namespace support::folders {

struct Holder {
    pid_t pid = 0;  // 0: a program this user may not look into, of unknown name
    std::string name;
    bool operator==(const Holder&) const = default;
};

// A folder a hold check looks at, with its walk (the identities of what is in it).
struct HeldFolder {
    std::string path;
    std::optional<Tree> tree;  // nothing: only the folder itself and paths within it count
};

// The processes other than this one that hold anything in one of the folders, by pid. Files whose
// identity is in `ignored` do not count (lock files the caller holds: a process waiting for one takes
// the one at its path once it gets it).
// Without `askFiles`, processes this user may not look into are passed over.
std::vector<Holder> holdersOf(const std::vector<HeldFolder>& folders, const std::vector<Identity>& ignored = {},
                              bool askFiles = true);
// The same, each folder walked first.
std::vector<Holder> holdersOf(const std::vector<std::string>& folders, const std::vector<Identity>& ignored = {});
// "name (pid), name (pid)"; "a program" when there is none.
std::string holdersText(const std::vector<Holder>& holders);
// The name a program this user may not look into is given.
inline constexpr const char* kUnknownHolder = "a program of another user";

// Makes every process look as if this user may not look into it (as an ordinary user sees root's), for
// the tests of the lease check; false restores it.
void setProcessesUnreadableForTesting(bool unreadable);

}  // namespace support::folders
