#pragma once
// Deciding what a carry does, apart from doing it (FolderApply.hpp). From the walk of the folder a
// carry goes from, what was copied (the manifest) and what the target holds where that matters, a plan
// says what to remove from the target, which folders to make, which units to put (a file with its other
// names, a database with its companions "-wal", "-shm", "-journal"), what changed in both places (a
// conflict: left as it is in each), and what is only noted. Bytes are never spliced: an entry changed
// in one place is taken whole. A plan reads nothing itself: the target and the bytes are asked through
// `Looks`, so that plans are tested on data alone.
//
// The removal of a side no path leads to any more is planned the same way: an entry goes only while its
// stamp is still the one that was carried (or copied); anything else keeps the side.
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Support/FolderTree.hpp"

namespace support::folders {

// What was copied: each entry's stamp in the original as it was before its copy (type 0 when it was
// not there yet), and its copy's. `unsure`: the original's time lay within a clock tick of the moment
// it was read, so a write in that same tick would leave the stamp as it is (coarse file times); its
// bytes are compared again.
struct Copied {
    Stamp original, copy;
    bool unsure = false;
};
using Manifest = std::map<std::string, Copied>;  // by path relative to the folder

// The manifest seen from the copy's side: for carrying back what was written into the copy.
Manifest reversed(const Manifest& manifest);

// The manifest of a copy another program made: the original's walk from before it started (taken at
// `takenAt`), the copy's once it ended. `suspect` gets the entries the copy may lack or hold otherwise
// than the original did (missing, of another type, size or link target): a copier's fault, unless the
// original changed meanwhile (copierMissed tells).
Manifest manifestOf(const Tree& before, const Tree& copy, const timespec& takenAt,
                    std::vector<std::string>* suspect = nullptr);
// Of the suspects, the first one the original still holds as it was before the copy: the copier left it
// out or got it wrong. Nothing when the original changed there (the catch-up carries it).
std::optional<std::string> copierMissed(const std::vector<std::string>& suspect, const Manifest& manifest,
                                        const Tree& now);
// The words of a difference between a folder and its copy: "N entries against M" when they hold a
// different number of entries, else the first entry that differs.
std::string differenceText(const Tree& original, const Tree& copy, const std::string& firstDifference);

// What a plan needs of the target, and of the bytes of both sides.
struct Looks {
    // The target's entry at `rel` now; nothing when it has none.
    std::function<std::optional<Stamp>(const std::string& rel)> there;
    // Whether the entries at `rel` on both sides (of one type and size) hold the same bytes or target.
    std::function<bool(const std::string& rel)> sameContent;
};

struct PlanOptions {
    // The target is the folder in use: a unit changed there too since its copy is a conflict. Without
    // it (before the switch) the target is the mover's alone and takes every change.
    bool inUse = false;
    // An entry the source no longer has is removed from the target. Off where the source is being
    // removed by the mover itself: what is missing from it then is no removal by its programs.
    bool removals = true;
};

struct Removal {
    std::string rel;
    Stamp what;         // what is in the target now, which is what goes
    bool gone = false;  // the source no longer has it (else it is replaced)
};
struct NewFolder {
    std::string rel;
    Stamp source;
    mode_t mode = 0;
};
struct Put {
    std::string rel;
    Stamp source;
    std::string linkTo;   // another name of the same file, placed before: linked rather than copied
    std::optional<std::string> symlink;  // a link's target: a link made rather than a file copied
    std::optional<Stamp> replaces;       // what stands at its name in the target now
};
struct Member {
    std::string rel;
    Stamp source;
    bool changed = false;
    bool withinTick = false;
    double settle = 0;  // seconds until its bytes may be compared for good
};
// Names of one file (in either folder) and a database with its companions, carried together.
struct Unit {
    std::vector<Put> puts;        // a file before its other names, a database before its companions
    std::vector<Member> members;  // every name of the unit (not folders): stamped once all are in place
};

struct Plan {
    std::vector<Removal> removals;  // files and links first, then folders deepest first
    std::vector<NewFolder> folders;
    std::vector<Unit> units;
    std::vector<std::pair<std::string, Copied>> noted;  // manifest entries that change without a step
    std::vector<std::string> conflicts;                 // units changed in both places, by a path of each
    std::size_t unsure = 0;                             // entries whose bytes must be compared again later
    double settle = 0;                                  // seconds until those may be compared for good
    bool quiet() const { return removals.empty() && folders.empty() && units.empty() && unsure == 0; }
};

// What changed in the folder walked as `from` since it was copied (as `manifest` says), to carry into
// the target. Run again over a manifest that follows what was carried, it plans nothing for what was.
Plan planCarry(const Tree& from, const Manifest& manifest, const Looks& looks, const PlanOptions& options);

// The removal of a side no path leads to any more, walked as `side`, whose entries were carried as
// `carried` says (their stamps on that side). `removable` are the entries that may go (deepest first,
// folders after what they hold); `kept` those that hold what was not carried (changed since, new, or
// still in doubt), each with the folders above it.
struct RemovalPlan {
    std::vector<std::string> removable;
    std::vector<std::string> kept;
};
RemovalPlan planRemoval(const Tree& side, const std::map<std::string, Stamp>& carried,
                        const std::vector<std::string>& unsure = {});

// A database's companions: they hold its latest commits, and go with it. The database's path, or
// nothing when `rel` is none.
std::optional<std::string> companionOf(const std::string& rel);

}  // namespace support::folders
