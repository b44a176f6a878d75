#pragma once
// Copying a folder and carrying into the copy what programs wrote into the original after it was
// copied. Both folder moves use it: catch-up passes run until one finds nothing changed, the switch
// comes right after the last (once no program holds the folder), and only what changed in the instants
// before it is carried over afterwards. Bytes are never spliced: an entry changed in one place is taken
// whole. Names of one file, and a database with its companions ("-wal", "-shm", "-journal"), are
// carried as one unit. After the switch a unit changed in both places is not carried: it is reported,
// and the caller undoes the switch or keeps the original. A walk that did not complete carries and
// removes nothing. Files are copied in chunks, never read whole. What the carry-over compares against
// is saved before the switch, and its progress is appended as it goes, so that a killed run's repair
// resumes exactly where it stopped.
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
// not there yet), and its copy's. `unsure`: the original's time lay within a clock tick of the moment
// it was read, so a write in that same tick would leave the stamp as it is (coarse file times); its
// bytes are compared again.
struct Copied {
    Stamp original, copy;
    bool unsure = false;
};
using Manifest = std::map<std::string, Copied>;  // by path relative to the folder
using Stamps = std::map<std::string, Stamp>;     // by path relative to the folder

std::optional<Stamp> stampOf(const std::string& path);
// Every entry below the folder; nothing when a part of it cannot be read.
std::optional<Stamps> stampsOf(const std::string& folder);
// The time file stamps are taken from (the coarse clock), read just before stamps whose files are read
// after them.
timespec stampClock();
// The manifest of a copy made by another program: the original's stamps taken at `takenAt`, before it
// started, the copy's once it ended.
Manifest manifestOf(const Stamps& originalBefore, const Stamps& copy, const timespec& takenAt);
// The manifest seen from the copy's side: for carrying back what was written into the copy.
Manifest reversed(const Manifest& manifest);

bool sameBytes(const std::filesystem::path& a, const std::filesystem::path& b);
// Copies what `from` holds into the folder `to`, which exists. Entries that vanish meanwhile are left
// out (a removal the catch-up carries). Empty on success, else what went wrong.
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

class CarryLog;

struct Carried {
    std::string left;                    // the first thing not carried over; empty when all was
    std::vector<std::string> conflicts;  // units changed in both places, by a path of each: not carried
    std::size_t changed = 0;             // entries made, replaced or removed in the target
    std::size_t unsure = 0;              // entries whose bytes must be compared again at a later pass
    double settle = 0;                   // seconds until those may be compared for good
    bool quiet() const { return left.empty() && conflicts.empty() && changed == 0 && unsure == 0; }
};
// What changed in the folder `from` since it was copied (as `manifest` says), carried into `to`. With
// `inUse`, `to` has been the folder in use since the switch: a unit changed there too is a conflict and
// stays as it is in both places. Without it (a catch-up pass before the switch) the copy is the mover's
// alone and takes every change. The manifest follows what was carried, and `log`, when given, gets each
// step as it is made. Run again over the same manifest (a repair resuming a killed carry), what was
// carried already is left as it is.
Carried carryOver(const std::string& from, const std::string& to, Manifest& manifest, bool inUse,
                  CarryLog* log = nullptr);

// Catch-up passes from `from` into the copy `to`, not yet in use, until one finds nothing changed: up
// to a number of passes and a time (folders::now()). Empty when the last pass found nothing; else why
// not, or kKeepsChanging.
inline constexpr std::string_view kKeepsChanging = "it keeps changing";
std::string catchUp(const std::string& from, const std::string& to, Manifest& manifest);

// Carries what `old` holds into `to`, where an entry as late or later is kept. Empty when all was
// carried over, else the first thing that was not.
std::string mergeInto(const std::string& old, const std::string& to);

// What a carry-over needs, saved before the switch: which folder is the original and which the copy,
// the manifest, and how far the operation came.
enum class CarryPhase {
    carrying,  // the copy is in use; what changed in the original since its copy goes into it
    undoing,   // the original is in use again; what was written into the copy goes back into it
    removing,  // all was carried: the original is being removed, and nothing is carried any more
};
struct CarryState {
    Identity original, copy;
    Manifest manifest;
    CarryPhase phase = CarryPhase::carrying;
    std::vector<std::string> removed;  // entries the carry removed from its target, in order
};
bool saveCarryState(const std::string& path, const CarryState& state);
// Nothing when it is missing or damaged. Steps written while a file was being put in place are read as
// the carry left them.
std::optional<CarryState> loadCarryState(const std::string& path);
// Whether every entry a carry removed from its target as its source no longer had it is missing from
// `original` too: an original that still holds one is no folder to remove.
bool removalsMatch(const CarryState& state, const std::string& original);
// The saved state when it is the one of `original` and `copy` as they stand now (in either order).
std::optional<CarryState> carryStateOf(const std::string& path, const std::string& original, const std::string& copy);

// The steps of one carry-over, appended to its saved state and flushed as they are made.
class CarryLog {
public:
    // `reversed`: the carry goes from the copy back into the original.
    explicit CarryLog(std::string path, bool reversed = false) : path_(std::move(path)), reversed_(reversed) {}
    bool phase(CarryPhase phase);
    // Manifest entries as the carry sees them (from its source's side).
    void entry(const std::string& rel, const Copied& copied);
    // `what` is about to be removed from the target: to be put again, or (`gone`) as the source no longer
    // has it.
    void removing(const std::string& rel, const Stamp& what, bool gone);
    // A file made under `temporary` from the source's `source` is about to take the name `rel` in the
    // carry's target, replacing `replaced` there.
    void putting(const std::string& rel, const std::string& temporary, const Stamp& source,
                 const std::optional<Stamp>& replaced);

private:
    void append(const std::string& line);
    std::string path_;
    bool reversed_;
};

}  // namespace support::folders
