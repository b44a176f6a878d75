#pragma once
// The steps that moving a folder of ours (the store's first start) and moving a user's folder to
// another disk (relocation) share, each built once: names exchanged in one step with a fallback where
// a file system refuses, a folder claimed by making it, removal through a descriptor of only what is
// still the folder that was made or checked, and the temporaries of processes that are gone.
// A step that fails changes nothing and answers an errno; none of them waits for anything.
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support/Clock.hpp"
#include "Support/Files.hpp"
#include "Support/FolderTree.hpp"

namespace support::folders {

void say(const std::string& line);  // one line on standard error
std::string baseName(const std::string& path);
std::string why(int error);
// A name made of decimal digits alone (a pid, an inode of /proc), as a number; at most ten digits.
std::optional<unsigned long> number(std::string_view text);

// A name beside `path` that no one else uses: hidden, and marked with this process and a counter
// (".<name>.<tag>-<pid>-<n>", the name cut short where the whole would pass NAME_MAX).
std::string hiddenBeside(const std::string& path, const char* tag);

bool isRealFolder(const std::string& path);
bool isLink(const std::string& path);
// A symbolic link that cannot be followed (a loop, or leading nowhere).
bool leadsNowhere(const std::string& path);
bool holdsSomething(const std::string& path);
// The old place already leads where the new one does (it was moved, or linked there by hand).
bool leadsTo(const std::string& from, const std::string& to);
// The stored target of a link; empty when it is none.
std::string linkTarget(const std::string& path);
bool isLater(const struct stat& a, const struct stat& b);
bool sameInode(const struct stat& a, const struct stat& b);

using files::Descriptor;

// The folder's own flock, taken without waiting: 0, EWOULDBLOCK while another holds it, or an errno.
int lockFolder(const std::string& path, int flags, Descriptor& held);

// The moves' time: the wall clock, or a test's.
Date now();
void setClockForTesting(std::shared_ptr<const Clock> clock);
// The moves' waits (a held folder looked at again, a tick of the file clock): a sleep, or a test's hook,
// which gets the seconds asked for; nullptr restores the sleep.
void pause(double seconds);
void setPauseForTesting(std::function<void(double seconds)> pause);
// Runs as each catch-up pass (FolderApply's catchUp) begins; nullptr for none. Tests only.
void beforePass();
void setPassForTesting(std::function<void()> hook);

// Swaps two names as one step: 0 or an errno; one of files::renameFlagsRefused where the file system
// cannot (NFS).
int exchangeNames(const std::string& a, const std::string& b);
// Which of the two entries was at `b` before an exchange began.
using IsB = std::function<bool(const std::string& path)>;
// Swaps two names; where that cannot be done in one step, by three renames through `scratch`, the
// name `a` missing between the first two and `b` between the last two. 0 or an errno. A folder a
// program makes at a missing name meanwhile joins the entry that had that name, a later file winning,
// and the renames go on. Any step that fails puts both entries back where they were; a folder made
// again then goes aside, is merged into the entry at its name, and is named in `madeAgain` (with its
// new name) when not all of it could be.
int exchangeOrRename(const std::string& a, const std::string& b, const std::string& scratch,
                     std::string* madeAgain = nullptr);
// Ends an exchangeOrRename killed between its renames: afterwards `scratch` is gone and both names
// stand swapped, or, where a folder made again stands in the way and cannot be merged, both stand as
// they were before (an errno then). Two names of one entry (a stand-in rename killed midway) are made
// one. `isB` tells the entry `b` had (default: a symbolic link).
int finishExchange(const std::string& a, const std::string& b, const std::string& scratch,
                   std::string* madeAgain = nullptr, const IsB& isB = {});
// Makes every file system lack the exchange of two names (as NFS does); `beforeLink` runs each time
// the store's move is about to make a link in a place it has just freed. nullptr restores them.
void setWithoutExchangeForTesting(std::function<void()> beforeLink);
void beforeLink();  // runs the hook above

// Removes the folder (or file, or link) at `path` only while it is the one of `identity`, through a
// descriptor, never following a link. True when nothing of it is left.
bool removeIfSame(const std::string& path, const Identity& identity);

// A new folder this process made, held by descriptors: removed by them when it is let go unkept,
// and only while it is still the folder that was made. Its flock (lockFolder) is held from the claim,
// also by a program the holder hands lockDescriptor() to, so that a repair never takes a folder
// something still writes into for one a killed run left.
class ClaimedFolder {
public:
    ClaimedFolder() = default;
    ClaimedFolder(const ClaimedFolder&) = delete;
    ClaimedFolder& operator=(const ClaimedFolder&) = delete;
    ~ClaimedFolder();

    // Makes `path` (its parent must exist); where the name is taken and `numbered`, the first free one
    // of `path` + " 2", " 3"…. 0 or an errno (EEXIST: taken, without `numbered`).
    int claim(const std::string& path, bool numbered, mode_t mode = 0700);
    const std::string& path() const { return path_; }
    const Identity& identity() const { return identity_; }
    bool claimed() const { return fd_ >= 0; }
    int lockDescriptor() const { return fd_; }
    // Removes it now; true when nothing of it is left.
    bool remove();
    // It stays when the object goes.
    void keep() { kept_ = true; }

private:
    std::string path_, name_;
    Identity identity_;
    int parentFd_ = -1, fd_ = -1;
    bool kept_ = false;
};

// Writes the file whole (files::writeAtomically), and again a few times when it failed because the
// folder it lies in was moved away from its path meanwhile, as a first start does where names cannot
// be swapped (the path leads there again a moment later). A write that still fails is said on
// standard error; false then.
bool writeRedoingMovedFolder(const std::string& path, std::string_view bytes);

// Temporaries left in `folder` by writers that are gone: ".<name>.<pid>.<n>.tmp" of atomic writes and
// ".<name>.tmp-<pid>-<n>" of the store's move. A writer still running keeps its own.
void removeStaleTemporaries(const std::string& folder);
// The same in the folder and every folder below it.
void removeStaleTemporariesBelow(const std::string& folder);
// Only the carry-over's (".<name>.tmp-<pid>-<n>"), in a user's folder, where an atomic write's name may
// be another program's.
void removeStaleCarryTemporariesBelow(const std::string& folder);
// The writer's pid in such a name, or nothing when it is none of them.
std::optional<pid_t> temporaryWriter(std::string_view name);

}  // namespace support::folders
