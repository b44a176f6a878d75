#pragma once
// The end of every folder move, in one place: the store's first-start move, and relocation's move,
// put-back and the undoing of either. Each copies its folder its own way and switches its own names;
// what comes before and after the switch is this:
// - Before: the copy is caught up until a pass finds nothing changed (that pass is the comparison),
//   the carry's state is saved, and the switch may come only while no process holds anything in the
//   folder and nothing was opened or changed in it since that was looked at.
// - After: the side no path leads to any more (the original after a switch, the copy after an undo) is
//   drained: once no process holds anything in it, what changed in it since its copy is carried into
//   the folder in use, again as long as it keeps changing (a watch reports every change of it, whoever
//   makes it), and once it has been quiet a while, it is removed, each entry only while it is still as
//   it was carried, and only while the folder in use is there. A side held too long, changed in both
//   places, or holding what cannot be carried is kept, for the caller to name.
// A killed run is resumed from the saved state by the same steps (resume()).
#include <string>
#include <vector>

#include "Support/FolderApply.hpp"
#include "Support/FolderHolders.hpp"
#include "Support/FolderJournal.hpp"
#include "Support/FolderWatch.hpp"

namespace support::folders {

// Why a folder is not switched now.
struct NotReady {
    enum class Why { held, keepsChanging, failed } why = Why::held;
    std::vector<Holder> holders;  // who holds it, or was seen holding it while it changed
    std::string text;             // failed: what went wrong
};

// Right before the switch of `original` (walked as `tree`) for its copy `copy`: the state saved in
// `stateFile`, and no process holding anything in `original` or in `alsoHeld`, nor anything opened or
// changed since; while that is not so, a little wait, a catch-up pass and another look, a few times.
// Nothing when the caller may switch at once. `ignored`: files the caller holds (its lock files).
// `afterSave` runs once the state is first saved.
std::optional<NotReady> readyToSwitch(const std::string& original, const std::string& copy, Manifest& manifest,
                                      Tree& tree, const std::string& stateFile,
                                      const std::vector<std::string>& alsoHeld = {},
                                      const std::vector<Identity>& ignored = {},
                                      const std::function<void()>& afterSave = {});

// How the draining of a side ended.
struct Drained {
    enum class Outcome {
        removed,   // carried whole and removed
        held,      // a process kept holding it (or it kept changing): kept, nothing of it removed
        conflict,  // a unit changed in both places: kept
        failed,    // what changed in it could not be carried (`left` says why): kept
        kept,      // carried, but not all of it could go (`left` says why)
    };
    Outcome outcome = Outcome::removed;
    std::vector<Holder> holders;         // held: who holds it; conflict: who holds either side now
    std::vector<std::string> conflicts;  // conflict: a path of each unit
    std::string left;
    bool removedAnything = false;        // kept: some of it went (what is left is only what was not carried)
};

struct DrainOptions {
    std::vector<Identity> ignored = {};  // files the caller holds
    bool carryRemovals = true;          // false: the side was partly removed already; nothing missing from it is a removal
    bool sideIsCopy = false;            // which side of the saved state is drained (its removal phase)
    // The waits for a side a process holds before it is kept (about four seconds in all at most); a
    // file a killed program had open may count as open for a moment after its end.
    std::size_t waits = 5;
    // Runs once the side was carried whole, just before it is removed; false keeps it.
    std::function<bool()> beforeRemoval = {};
};

// Drains `side` into `into` (the folder in use), the manifest seen from `side`'s side, each step noted
// in `log`.
Drained drain(const std::string& side, const std::string& into, Manifest& manifest, CarryLog& log,
              const DrainOptions& options = {});

// Drains a folder that holds writes of programs but no copy of anything (a folder a program made again
// at a name while it was missing): once no process holds it, merged into `into` (where an entry as late
// or later is kept, and nothing is removed), and removed as far as it is still as it was merged.
Drained drainMerge(const std::string& side, const std::string& into, const DrainOptions& options = {});

// A program that keeps writing into a folder holds it now and then: looked for a few times, so that a
// refusal can name it. Empty when none was seen.
std::vector<Holder> writersOf(const std::string& folder, const Tree& tree, const std::vector<Identity>& ignored = {});

// Goes on with the end of a move that a killed run left, from the state saved in `stateFile` for the two
// folders where they stand now: the phase tells which of them no path leads to any more and how far it
// came. Nothing when the state is not theirs.
std::optional<Drained> resume(const std::string& stateFile, const std::string& original, const std::string& copy,
                              DrainOptions options = {});

// The seconds a drained side must stay quiet before it goes (0 for none); tests only. Negative restores it.
void setQuietForTesting(double seconds);
// Runs once a drained side was carried, before it is looked at again; nullptr for none. Tests only.
void setAfterCarryForTesting(std::function<void()> hook);
// Runs when readyToSwitch lets the switch come, right before it; nullptr for none. Tests only.
void setReadyForTesting(std::function<void()> hook);

}  // namespace support::folders
