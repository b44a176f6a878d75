#pragma once
// Copying a folder and carrying into the copy what programs wrote into the original after it was
// copied. Both folder moves use it: the original is set aside where no program reaches it any more, and
// only then is what changed in it since its copy carried over, so that a write that succeeded is never
// lost. An entry changed in the copy too keeps that later change; bytes appended to a file in both
// places are kept from both.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace support::folders {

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
    // A folder's times change with its entries, which are compared one by one.
    bool same(const Stamp& o) const {
        if (type != o.type || device != o.device || inode != o.inode) return false;
        return type == S_IFDIR || (size == o.size && modified.tv_sec == o.modified.tv_sec &&
                                   modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
                                   changed.tv_nsec == o.changed.tv_nsec);
    }
};

// What was copied: each entry's stamp in the original as it was before its copy (type 0 when it was
// not there yet), and its copy's.
struct Copied {
    Stamp original, copy;
};
using Manifest = std::map<std::string, Copied>;  // by path relative to the folder
using Stamps = std::map<std::string, Stamp>;     // by path relative to the folder

std::optional<Stamp> stampOf(const std::string& path);
// Every entry below the folder; nothing when a part of it cannot be read.
std::optional<Stamps> stampsOf(const std::string& folder);
// The manifest of a copy made by another program: the original's stamps taken before it started,
// the copy's once it ended.
Manifest manifestOf(const Stamps& originalBefore, const Stamps& copy);

bool sameBytes(const std::filesystem::path& a, const std::filesystem::path& b);
// Copies what `from` holds into the folder `to`, which exists. Empty on success, else what went wrong.
std::string copyTree(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& relative,
                     Manifest& manifest);
// Empty when the copy holds exactly what the original does, bytes included.
std::string compareTrees(const std::filesystem::path& original, const std::filesystem::path& copy);
// Writes bytes beside `target` and renames them over it (or, without `replace`, only into a free
// name), with the given permissions and time of last change. 0 or an errno.
int writeInPlace(const std::string& target, const std::string& bytes, mode_t mode, const timespec& modified,
                 bool replace);
// What programs changed in the old folder (now at `old`, where nothing reaches it any more) after it
// was copied, carried into `to`, the copy in use since. Empty when all was carried over, else the
// first thing that was not.
std::string carryOver(const std::string& old, const std::string& to, const Manifest& manifest);
// Carries what `old` holds into `to`, where an entry as late or later is kept. Empty when all was
// carried over, else the first thing that was not.
std::string mergeInto(const std::string& old, const std::string& to);

}  // namespace support::folders
