#pragma once
// Copying a folder and carrying into the copy what programs wrote into the original after it was
// copied. Both folder moves use it: a catch-up pass before the switch carries what changed during the
// copy, the original is then set aside where no program reaches it any more, and only then is what
// changed in it since carried over, so that a write that succeeded is never lost. Bytes are never
// spliced: an entry changed in one place only takes that version whole; one changed in both keeps the
// copy's (in use since the switch), and the original's stands whole beside it under a name that says
// so. Files are copied in chunks, never read whole. What the carry-over compares against is saved
// beside the move's journal before the switch, so that a killed run's repair resumes the same carry.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support/FolderSteps.hpp"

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
// Copies the file `source` whole, in chunks, beside `target` and renames it over it (without `replace`,
// only into a free name), with the source's permissions and time of last change. Where the folder
// refuses a new name (a read-only folder holding a writable file), an existing file is written in
// place. 0 or an errno.
int copyFileOver(const std::string& source, const std::string& target, bool replace);

// The name under which an original's version of `target`, changed in both places, is kept beside it:
// "<name> (kept from the old place)", then " 2", " 3"….
std::string keptName(const std::string& target, int n);

struct Carried {
    std::string left;               // the first thing not carried over; empty when all was
    std::vector<std::string> kept;  // the versions kept beside, relative to the copy
};
// What changed in the folder `old` after it was copied (as `manifest` says), carried into `to`. With
// `inUse`, `to` has been the folder in use since the switch: an entry changed there too keeps that
// version, and the original's is kept beside it whole. Without it (the catch-up before the switch) the
// copy is the mover's alone and takes every change. The manifest follows what was carried. Run again
// over the same manifest (a repair resuming a killed carry), what was carried already is left as it is.
Carried carryOver(const std::string& old, const std::string& to, Manifest& manifest, bool inUse = true);
// Carries what `old` holds into `to`, where an entry as late or later is kept. Empty when all was
// carried over, else the first thing that was not.
std::string mergeInto(const std::string& old, const std::string& to);

// What a carry-over needs, saved beside the move's journal before the switch: which folder is the
// original and which the copy, and the manifest.
struct CarryState {
    Identity original, copy;
    Manifest manifest;
};
bool saveCarryState(const std::string& path, const CarryState& state);
// Nothing when it is missing or damaged.
std::optional<CarryState> loadCarryState(const std::string& path);
// The saved state when it is the one of `original` and `copy` as they stand now.
std::optional<CarryState> carryStateOf(const std::string& path, const std::string& original, const std::string& copy);

}  // namespace support::folders
