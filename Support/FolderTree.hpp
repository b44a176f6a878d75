#pragma once
// One walk of a folder gives all a folder move needs of it: every entry's stamp (which tells one state
// of an entry from the next), the time it was read, its permissions and a link's target, the folder's
// own identity, and its size as du counts it. Links are never followed; a walk that could not read a
// part of the folder is no walk at all (nothing carried or removed may rest on it).
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>

namespace support::folders {

// Which file or folder an entry is, so that a step never acts on one put in its place meanwhile.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
    static std::optional<Identity> of(const std::string& path);  // by lstat
    static std::optional<Identity> of(int fd);
};
struct IdentityHash {
    std::size_t operator()(const Identity& i) const {
        return std::hash<unsigned long long>()(static_cast<unsigned long long>(i.inode) * 1000003ULL ^ i.device);
    }
};
using Identities = std::unordered_set<Identity, IdentityHash>;

// What identifies one state of an entry: a file's stamp changes with every write.
struct Stamp {
    mode_t type = 0;  // 0: no entry
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified {}, changed {};

    static Stamp of(const struct stat& st) {
        return {static_cast<mode_t>(st.st_mode & S_IFMT), st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    Identity identity() const { return {device, inode}; }
    // A folder's times change with its entries, which are compared one by one.
    bool same(const Stamp& o) const {
        if (type != o.type || device != o.device || inode != o.inode) return false;
        return type == S_IFDIR || (size == o.size && sameTime(modified, o.modified) && sameTime(changed, o.changed));
    }
    // The same content as far as the stamp tells, whatever happened to the file's other names (removing
    // one changes the time of change of the others).
    bool sameWrite(const Stamp& o) const {
        if (type != o.type || device != o.device || inode != o.inode) return false;
        return type == S_IFDIR || (size == o.size && sameTime(modified, o.modified));
    }
    static bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
};

std::optional<Stamp> stampOf(const std::string& path);

// One entry of a walk.
struct Seen {
    Stamp stamp;
    timespec readAt {};  // the file clock just before the stamp was taken
    mode_t mode = 0;     // permission bits
};

struct Tree {
    std::map<std::string, Seen> entries;       // by path relative to the folder
    std::map<std::string, std::string> links;  // each link's target as stored
    Identity root;
    std::int64_t blocks = 0;  // 512-byte blocks of the folder and its entries, each file once (du's count)

    std::int64_t kilobytes() const { return (blocks + 1) / 2; }
    // The identities of the folder and of everything in it.
    Identities identities() const;
};

// Every entry below `folder`; nothing when a part of it could not be read, with why.
std::optional<Tree> walkTree(const std::string& folder, std::string* why = nullptr);

// The time file stamps are taken from (the coarse clock), read just before a stamp.
timespec stampClock();
// Whether a write in the same tick of the file clock as `readAt` could leave the stamp as it was (a
// regular file whose time lies within a tick of the read).
bool withinTick(const Stamp& s, const timespec& readAt);
// Seconds until a read would no longer lie within that tick.
double settleTime(const Stamp& s, const timespec& readAt);

}  // namespace support::folders
