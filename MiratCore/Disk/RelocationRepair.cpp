// The repair of a move, put-back or re-link killed at any step. Every operation runs it first, under
// the folder's lock, so a killed run's leftovers are finished or undone before anything else. What
// each kill leaves (S the old place, D the copy on the disk, R the record of S; "fallback" is the
// folder re-link made, known by its identity) and what the repair does:
//
// | killed in                         | left on disk                                   | repair                                  |
// |-----------------------------------|------------------------------------------------|-----------------------------------------|
// | any exchange where names cannot    | `<name>.swap` holds one of the two; S may be   | the two renames are finished first, or  |
// | be swapped (three renames)         | missing, or a folder a program made again      | both entries put back (the folder made  |
// |                                   | (`.<name>.made-again-*` once set aside)         | again merged in, else named)            |
// | move: journal to the claim        | the destination's parents, maybe its folder    | removed while empty                     |
// | move: claim to the record's save  | S the folder; `.mirat-moving` a link to D, the | D removed (unless a record keeps it),   |
// |                                   | copy (maybe partial); R maybe saved for D      | R for D dropped, the link removed       |
// | move: switch to the removal       | S a link to D; `.mirat-moving` the original;   | once no process holds the original, the |
// |                                   | R saved; the carry's state and its steps; D    | carry-over resumed from its state and   |
// |                                   | may hold `.<name>.tmp-<pid>-<n>` temporaries   | steps (a change in both places keeps    |
// |                                   |                                                | the original aside, named), and it is   |
// |                                   |                                                | removed entry by entry as carried; in   |
// |                                   |                                                | the removal nothing of it is carried    |
// |                                   |                                                | but what was written since              |
// | move: undoing the switch          | S the original again; `.mirat-moving` a link   | once no process holds D, what it got    |
// |                                   | to D; the state says "undoing" (or "removing-  | since the switch carried back, then D   |
// |                                   | copy" once that was carried)                   | removed as carried, or kept and named   |
// | move: removal that cannot end     | `.mirat-moving` partly removed                 | kept and named ("-left") until carried  |
// | put-back: copy and compare        | `.mirat-back` a partial copy; S the link or    | the copy removed                        |
// |                                   | the fallback                                    |                                         |
// | put-back: switch to the end       | S the copy; `.mirat-back` the link, the        | the fallback removed, the carry-over    |
// |                                   | fallback, or a link to D; R maybe dropped       | from D resumed from its state and steps,|
// |                                   |                                                | R dropped, D (once no process holds it, |
// |                                   |                                                | as carried, else named) and the link    |
// |                                   |                                                | removed; with the disk away, D named    |
// |                                   |                                                | until it is back                        |
// | put-back: undoing the switch      | S the link; `.mirat-back` the copy holding     | what was written at home carried to D   |
// |                                   | writes made at home since the switch (partly   | and the copy removed as carried; with   |
// |                                   | removed once the state says "removing-copy")   | the disk away the copy named ("-left"), |
// |                                   |                                                | the only whole copy within reach        |
// | re-link, disk away: before the    | `.mirat-temporary` the new empty fallback; S   | R.fallback set: switched; else removed  |
// | switch                            | the link                                       |                                         |
// | re-link, disk away: after it      | S the fallback; `.mirat-temporary` the link    | the link removed                        |
// | re-link, disk back: before the    | S the fallback; `.mirat-temporary` a link to D | R.fallback cleared: switched, fallback  |
// | switch                            |                                                | removed; else the link removed          |
// | re-link, disk back: after it      | S the link; `.mirat-temporary` the fallback    | fallback removed, R.fallback cleared    |
// | re-link of an older build         | R.fallback with the link in place              | R.fallback cleared                      |
// | a records file save               | `.relocations.json.<pid>.<n>.tmp`              | removed once its writer is gone         |
// Folders the journal names as holding writes not yet carried ("stranded") are carried where they
// belong (their carry resumed from its state, or merged) and removed once that can be done; until then
// every operation on the folder is refused.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "MiratCore/Disk/RelocationSteps.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "Support/Crypto.hpp"
#include "Support/FolderEnd.hpp"
#include "Support/Paths.hpp"
#include "Support/SetAside.hpp"

namespace mirat::Relocation {

namespace {

namespace folders = support::folders;
using folders::Drained;
using folders::Identity;

std::mutex& seamMutex() {
    static std::mutex m;
    return m;
}
std::function<void()>& beforeSwitch() {
    static std::function<void()> hook;
    return hook;
}
std::function<void()>& afterSwitch() {
    static std::function<void()> hook;
    return hook;
}

// One name per folder, the same however the caller spells its parents.
std::string key(const std::string& source) {
    const std::string parent = support::files::parentPath(support::paths::standardize(source));
    const std::string real = support::paths::resolvingLinks(parent).value_or(parent);
    return support::crypto::hex(support::crypto::sha256(real + "/" + folders::baseName(source))).substr(0, 24);
}

std::string stateFile(const std::string& source, const char* ending) {
    return MiratStore::path("relocations.d/" + key(source) + ending);
}

bool dropRecordFor(const std::string& source, const std::string& destination) {
    return steps::updateRecords([&](std::vector<Record>& records) {
        return std::erase_if(records, [&](const Record& r) { return r.source == source && r.destination == destination; }) > 0;
    });
}

bool setFallbackFlag(const std::string& source, bool fallback) {
    return steps::updateRecords([&](std::vector<Record>& records) {
        bool changed = false;
        for (auto& r : records)
            if (r.source == source && r.fallback != fallback) {
                r.fallback = fallback;
                changed = true;
            }
        return changed;
    });
}

bool recordedElsewhere(const std::string& destination, const std::string& source) {
    for (const auto& r : loadRecords())
        if (r.destination == destination && r.source != source) return true;
    return false;
}

std::string stillWritten(const std::string& path) {
    return "a copy an interrupted run started still writes into " + path + "; try again once it ends";
}

// A copy still written by the program a run handed the copy's lock to (ClaimedFolder): that run may be
// gone, its copier not yet.
bool copierRunning(const std::string& path, steps::Repaired& out) {
    folders::Descriptor held;
    if (folders::lockFolder(path, O_NOFOLLOW, held) != EWOULDBLOCK) return false;
    out.busy = stillWritten(path);
    return true;
}

// Removes a folder an operation made, only while it is that folder and nothing writes into it any
// more. True when it is gone, or what has the name now is not it.
bool removeMade(const steps::Journal::Made& made, steps::Repaired& out) {
    struct stat st {};
    if (::lstat(made.path.c_str(), &st) != 0) {
        if (errno != ENOENT) return false;
        // Killed before it was made (its parents may be), or once it was removed: the folders made for it go.
        removeEmptyParents(made.path);
        return true;
    }
    if (!S_ISDIR(st.st_mode)) return true;
    if (!made.identity) {
        // Killed between making it and noting which it is: then it is still empty.
        if (::rmdir(made.path.c_str()) == 0) removeEmptyParents(made.path);
        return true;
    }
    if (Identity{st.st_dev, st.st_ino} != *made.identity) return true;
    if (copierRunning(made.path, out)) return false;
    if (!folders::removeIfSame(made.path, *made.identity)) {
        folders::say("Kept " + made.path + ", a copy an interrupted move made, which could not be removed");
        return false;
    }
    removeEmptyParents(made.path);
    return true;
}

// The saved state of the carry between `a` and `b` (either way round).
std::optional<folders::CarryState> stateOf(const std::string& source, const std::string& a, const std::string& b) {
    return folders::carryStateOf(steps::carryStateFile(source), a, b);
}

// Goes on with the end of a move between `a` and `b` (either way round) that a killed run left, from
// its saved state: once no program holds the side no path leads to, carried, and removed as far as it is
// still as it was carried. Nothing when the state is not theirs.
std::optional<Drained> resumeEnd(const std::string& source, const std::string& a, const std::string& b,
                                 folders::DrainOptions options = {}) {
    return folders::resume(steps::carryStateFile(source), a, b, std::move(options));
}

// Why a drained folder stays, as a clause.
std::string whyKept(const Drained& drained) {
    switch (drained.outcome) {
        case Drained::Outcome::removed: return {};
        case Drained::Outcome::held: return "in use by " + folders::holdersText(drained.holders);
        case Drained::Outcome::conflict: return drained.conflicts.front() + " was changed in both places";
        case Drained::Outcome::failed:
        case Drained::Outcome::kept: return drained.left.empty() ? "it cannot be removed" : drained.left;
    }
    return {};
}

// What a folder kept beside one holds must reach the folder before any other operation on it.
void keptBusy(const std::string& path, const std::string& into, const std::string& why, steps::Repaired& out) {
    if (!out.busy)
        out.busy = path + " holds writes not yet carried into " + into + " (" + why + "); quit what uses it or "
                   "connect its disk, and try again; nothing was changed";
}

// The move: `.mirat-moving` is a link to the copy until the switch, the original after it.
void finishMove(const steps::Names& n, std::optional<steps::Journal>& journal, steps::Repaired& out) {
    struct stat st {};
    if (::lstat(n.moving.c_str(), &st) != 0) {
        // Killed once the journal named the destination, before the link beside the folder told of it:
        // what was made for it (its parents, maybe the folder itself, still empty) goes.
        if (journal && journal->made && !journal->made->identity && !steps::recordOf(n.source)) {
            removeMade(*journal->made, out);
            journal->made.reset();
            steps::writeJournal(*journal);
        }
        return;
    }
    const auto record = steps::recordOf(n.source);
    // Named in the journal (moved out of the way unless it is the copy on the disk), and carried before
    // anything else is done to the folder.
    auto strand = [&](const std::string& path, const std::string& into, bool merge, const std::string& why) {
        if (!journal) journal = steps::Journal{n.source, std::nullopt, {}, {}};
        std::string at = path;
        if (path == n.moving) {
            at = steps::strandAside(*journal, path, into, merge);
        } else {
            if (journal->made && journal->made->path == path) journal->made.reset();
            journal->stranded.push_back({{path, folders::Identity::of(path)}, into, merge, ""});
            steps::writeJournal(*journal);
        }
        folders::say("Kept " + at + ", which holds writes not carried into " + into + " (" + why + ")");
        keptBusy(at, into, why, out);
    };
    // The copy a move made, once nothing of it is in use: gone, and named no more.
    auto forgetCopy = [&](const std::string& copy) {
        if (journal && journal->made && journal->made->path == copy) {
            if (!recordedElsewhere(copy, n.source) && !removeMade(*journal->made, out)) {
                if (out.busy) return;  // its copier still writes into it: looked at again later
                journal->leftovers.push_back(*journal->made);
            }
            journal->made.reset();
            steps::writeJournal(*journal);
        }
    };
    if (S_ISLNK(st.st_mode)) {
        const std::string copy = folders::linkTarget(n.moving);
        if (folders::isRealFolder(n.source)) {
            const auto state = folders::isRealFolder(copy) ? stateOf(n.source, n.source, copy) : std::nullopt;
            if (record && record->destination == copy) dropRecordFor(n.source, copy);
            if (state && (state->phase == folders::CarryPhase::undoing || state->phase == folders::CarryPhase::removingCopy)) {
                // Killed while a switch was undone: once no program holds the copy, what was written into it
                // through the link goes back, and it goes.
                const auto drained = resumeEnd(n.source, n.source, copy);
                if (drained && drained->outcome != Drained::Outcome::removed) {
                    strand(copy, n.source, false, whyKept(*drained));
                    ::unlink(n.moving.c_str());
                    return;
                }
                removeEmptyParents(copy);
            }
            // Killed before the switch: the original never left. Only the folder the journal says this
            // move made goes, and it stays named there while it cannot.
            forgetCopy(copy);
            if (out.busy) return;
            ::unlink(n.moving.c_str());
            ::unlink(steps::carryStateFile(n.source).c_str());
        } else if (folders::isLink(n.source) && folders::linkTarget(n.source) == copy) {
            ::unlink(n.moving.c_str());
        }
        return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    if (folders::isLink(n.source)) {
        const std::string copy = folders::linkTarget(n.source);
        if (!record || record->destination != copy || !folders::isRealFolder(copy)) return;  // not ours to judge
        const auto state = stateOf(n.source, n.moving, copy);
        if (!state) {
            // Killed after the switch by a build that kept no state: what the original holds is merged.
            const auto drained = folders::drainMerge(n.moving, copy);
            if (drained.outcome != Drained::Outcome::removed) strand(n.moving, copy, true, whyKept(drained));
            return;
        }
        if (state->phase == folders::CarryPhase::undoing) {
            // Killed while undoing the switch, before the names went back: undone now, and what was written
            // into the copy through the link goes back once no program holds it.
            if (folders::exchangeOrRename(n.source, n.moving, steps::Names::scratch(n.moving)) == 0) {
                dropRecordFor(n.source, copy);
                const auto drained = resumeEnd(n.source, n.source, copy);
                if (drained && drained->outcome != Drained::Outcome::removed) {
                    strand(copy, n.source, false, whyKept(*drained));
                } else {
                    removeEmptyParents(copy);
                    forgetCopy(copy);
                    ::unlink(steps::carryStateFile(n.source).c_str());
                }
                ::unlink(n.moving.c_str());
            }
            return;
        }
        // Killed after the switch: once no program holds the original, what was written into it before it
        // went aside goes into the copy in use (unless the carry was over and only its removal was left),
        // and it goes.
        const auto drained = resumeEnd(n.source, n.moving, copy);
        if (drained && drained->outcome == Drained::Outcome::removed) {
            ::unlink(steps::carryStateFile(n.source).c_str());
            return;
        }
        if (drained) strand(n.moving, copy, false, whyKept(*drained));
    } else if (::lstat(n.source.c_str(), &st) != 0) {
        // An older build killed between setting the original aside and making its link.
        support::files::renameWithoutReplacing(n.moving, n.source);
    } else if (const auto state = folders::loadCarryState(steps::carryStateFile(n.source));
               state && folders::Identity::of(n.moving) == state->original) {
        // The original itself, and another folder at the old path (a program made it again while the name
        // was missing): the original goes back there, and what that folder holds joins it.
        const std::string madeAgain = folders::hiddenBeside(n.source, "made-again");
        if (support::files::renameWithoutReplacing(n.source, madeAgain) != 0 ||
            support::files::renameWithoutReplacing(n.moving, n.source) != 0)
            return;
        if (const auto drained = folders::drainMerge(madeAgain, n.source); drained.outcome != Drained::Outcome::removed)
            strand(madeAgain, n.source, true, whyKept(drained));
    } else {
        // Beside a folder that is home again: what an earlier move could not remove.
        steps::moveOutOfTheWay(n.moving);
    }
}

// Put-back: `.mirat-back` is the copy until the switch; after it, the link or the fallback folder it
// replaced, which goes last. The disk's folder is named by the record, the link, or the fallback's state.
void finishPutBack(const steps::Names& n, std::optional<steps::Journal>& journal, steps::Repaired& out) {
    struct stat st {};
    const auto record = steps::recordOf(n.source);
    const bool backThere = ::lstat(n.back.c_str(), &st) == 0;
    const bool backIsFallback = backThere && steps::isFallbackFolder(n.back, n.source);
    // Named in the journal (moved out of the way when it is the copy beside the folder), and carried
    // before anything else is done to the folder.
    auto strand = [&](const std::string& path, const std::string& into, const std::string& why,
                      std::optional<Identity> identity = std::nullopt) {
        if (!journal) journal = steps::Journal{n.source, std::nullopt, {}, {}};
        std::string at = path;
        if (path == n.back) {
            at = steps::strandAside(*journal, path, into, false);
        } else {
            journal->stranded.push_back({{path, identity ? identity : folders::Identity::of(path)}, into, false, ""});
            steps::writeJournal(*journal);
        }
        folders::say("Kept " + at + ", which holds writes not carried into " + into + " (" + why + ")");
        keptBusy(at, into, why, out);
    };
    std::string destination = record ? record->destination : std::string();
    if (destination.empty() && backThere && S_ISLNK(st.st_mode)) destination = folders::linkTarget(n.back);
    if (destination.empty()) destination = steps::fallbackDestination(n.source).value_or("");
    if (backThere && S_ISDIR(st.st_mode) && !backIsFallback) {
        if (folders::isLink(n.source) || steps::isFallbackFolder(n.source, n.source)) {
            if (copierRunning(n.back, out)) return;
            const auto saved = folders::loadCarryState(steps::carryStateFile(n.source));
            if (saved && (saved->phase == folders::CarryPhase::undoing || saved->phase == folders::CarryPhase::removingCopy) &&
                folders::Identity::of(n.back) == saved->copy) {
                // Killed while a switch was undone: once no program holds the home copy, what was written
                // there goes to the disk, and it goes; while the disk is away it stays, the only whole copy.
                if (!folders::isRealFolder(destination)) {
                    strand(n.back, destination, "the disk is away");
                    return;
                }
                const auto drained = resumeEnd(n.source, n.back, destination);
                if (drained && drained->outcome != Drained::Outcome::removed) {
                    strand(n.back, destination, whyKept(*drained));
                    return;
                }
                ::unlink(steps::carryStateFile(n.source).c_str());
                return;
            }
            // Killed before the switch: the copy was never in use, and goes.
            support::files::removeTree(n.back);
            ::unlink(steps::carryStateFile(n.source).c_str());
        } else if (::lstat(n.source.c_str(), &st) != 0) {
            support::files::renameWithoutReplacing(n.back, n.source);  // an older build's compared copy
        } else {
            steps::moveOutOfTheWay(n.back);
        }
        return;
    }
    if (!folders::isRealFolder(n.source) || steps::isFallbackFolder(n.source, n.source)) return;
    // The folder is home: finished from where the kill stopped it.
    if (!backThere && (record || destination.empty())) return;  // not a put-back's
    auto done = [&] {
        if (backThere) steps::removeOrMoveAside(n.back, folders::Identity::of(n.back));
        steps::forgetFallback(n.source);
    };
    if (folders::isRealFolder(destination)) {
        if (const auto state = stateOf(n.source, destination, n.source)) {
            if (state->phase == folders::CarryPhase::undoing) {
                // Killed while undoing the switch, before the names went back: undone now.
                if (backThere && folders::exchangeOrRename(n.back, n.source, steps::Names::scratch(n.back)) == 0)
                    finishPutBack(n, journal, out);
                return;
            }
            // Killed after the switch: once no program holds the disk's folder, what was written there comes
            // home, the record goes, and then the disk's folder.
            folders::DrainOptions options;
            options.beforeRemoval = [&] { return !record || dropRecordFor(n.source, destination); };
            const auto drained = resumeEnd(n.source, destination, n.source, options);
            if (record) dropRecordFor(n.source, destination);
            if (drained && drained->outcome == Drained::Outcome::removed) {
                ::unlink(steps::carryStateFile(n.source).c_str());
                removeEmptyParents(destination);
            } else if (drained && !recordedElsewhere(destination, n.source)) {
                strand(destination, n.source, whyKept(*drained));
            }
            done();
            return;
        }
    } else if (!destination.empty()) {
        // The disk went away after the switch: what was written there before it is carried once it is back.
        const auto saved = folders::loadCarryState(steps::carryStateFile(n.source));
        if (saved && saved->phase != folders::CarryPhase::removing && folders::Identity::of(n.source) == saved->copy) {
            if (record) dropRecordFor(n.source, destination);
            strand(destination, n.source, "its disk is away", saved->original);
            done();
            return;
        }
    }
    ::unlink(steps::carryStateFile(n.source).c_str());
    if (record && !dropRecordFor(n.source, destination)) return;
    // No state to tell what of it was carried (an older build's put-back): merged, never taken for gone.
    if (!destination.empty() && folders::isRealFolder(destination) && !recordedElsewhere(destination, n.source)) {
        if (const auto drained = folders::drainMerge(destination, n.source); drained.outcome != Drained::Outcome::removed)
            strand(destination, n.source, whyKept(drained));
    }
    // Killed while the disk's emptied folders were removed: the rest of them go.
    if (!destination.empty() && !folders::isRealFolder(destination)) removeEmptyParents(destination);
    done();
}

// Folders that hold writes not yet carried where they belong: carried and removed once that can be; until
// then no other operation is done to the folder.
void finishStranded(const std::string& source, std::optional<steps::Journal>& journal, steps::Repaired& out) {
    if (!journal || journal->stranded.empty()) return;
    std::vector<steps::Journal::Stranded> still;
    for (auto s : journal->stranded) {
        // Named before it was moved out of the way, and killed in between: moved now.
        if (!folders::Identity::of(s.folder.path) && !s.was.empty() && s.folder.identity &&
            folders::Identity::of(s.was) == *s.folder.identity &&
            support::files::renameWithoutReplacing(s.was, s.folder.path) != 0)
            s.folder.path = s.was;
        const auto now = folders::Identity::of(s.folder.path);
        if (!now) {
            // Gone, or on a disk that is away (its folder missing too).
            if (!support::files::exists(support::files::parentPath(s.folder.path))) {
                still.push_back(s);
                keptBusy(s.folder.path, s.into, "its disk is away", out);
            }
            continue;
        }
        if (s.folder.identity && *now != *s.folder.identity) continue;
        if (!folders::isRealFolder(s.into) || !folders::isRealFolder(s.folder.path)) {
            still.push_back(s);
            keptBusy(s.folder.path, s.into, s.into + " is away", out);
            continue;
        }
        const bool ownState = stateOf(source, s.folder.path, s.into).has_value();
        std::optional<Drained> drained = resumeEnd(source, s.folder.path, s.into);
        if (!drained && s.merge) drained = folders::drainMerge(s.folder.path, s.into);
        if (!drained || drained->outcome != Drained::Outcome::removed) {
            still.push_back(s);
            keptBusy(s.folder.path, s.into, drained ? whyKept(*drained) : "what it holds was written in both places", out);
            continue;
        }
        if (ownState) ::unlink(steps::carryStateFile(source).c_str());
        removeEmptyParents(s.folder.path);
        folders::say("Carried what " + s.folder.path + " held into " + s.into + ", and removed it");
    }
    if (still.size() != journal->stranded.size()) {
        journal->stranded = std::move(still);
        steps::writeJournal(*journal);
    }
}

// Re-link: `.mirat-temporary` is the new link or the new fallback folder until the switch, the one
// replaced after it. Which way it went is told by the flag, saved before the switch.
void finishRelink(const steps::Names& n) {
    struct stat st {};
    if (::lstat(n.temporary.c_str(), &st) != 0) {
        // An older build's re-link killed after its link but before its save.
        if (auto record = steps::recordOf(n.source); record && record->fallback && folders::isLink(n.source) &&
                                                      folders::linkTarget(n.source) == record->destination)
            setFallbackFlag(n.source, false);
        return;
    }
    const auto record = steps::recordOf(n.source);
    const bool sourceIsLink = folders::isLink(n.source);
    const bool sourceIsFallback = steps::isFallbackFolder(n.source, n.source);
    const std::string scratch = steps::Names::scratch(n.temporary);
    if (S_ISLNK(st.st_mode)) {
        if (sourceIsFallback && record && !record->fallback) {
            // Disk back, flag saved: the switch is finished.
            if (folders::exchangeOrRename(n.source, n.temporary, scratch) == 0) {
                steps::removeOrMoveAside(n.temporary, Identity::of(n.temporary));
                steps::forgetFallback(n.source);
            }
            return;
        }
        if (sourceIsFallback || sourceIsLink) ::unlink(n.temporary.c_str());
        return;
    }
    if (!S_ISDIR(st.st_mode) || !steps::isFallbackFolder(n.temporary, n.source)) {
        // A fallback folder made but not yet remembered is empty; anything else stays, out of the way.
        if (!S_ISDIR(st.st_mode) || ::rmdir(n.temporary.c_str()) != 0) steps::moveOutOfTheWay(n.temporary);
        return;
    }
    if (sourceIsLink && record && record->fallback) {
        // Disk away, flag saved: the switch is finished.
        if (folders::exchangeOrRename(n.source, n.temporary, scratch) == 0) ::unlink(n.temporary.c_str());
        return;
    }
    if (sourceIsLink || folders::isRealFolder(n.source)) {
        steps::removeOrMoveAside(n.temporary, Identity::of(n.temporary));
        if (sourceIsLink) {
            steps::forgetFallback(n.source);
            setFallbackFlag(n.source, false);
        }
    }
}

nlohmann::json madeJson(const steps::Journal::Made& made) {
    nlohmann::json j{{"path", made.path}};
    if (made.identity) {
        j["device"] = static_cast<std::uint64_t>(made.identity->device);
        j["inode"] = static_cast<std::uint64_t>(made.identity->inode);
    }
    return j;
}

std::optional<steps::Journal::Made> madeIn(const nlohmann::json& j) {
    if (!j.is_object() || !j.contains("path") || !j["path"].is_string()) return std::nullopt;
    steps::Journal::Made made{j["path"].get<std::string>(), std::nullopt};
    if (j.contains("device") && j.contains("inode") && j["device"].is_number_unsigned() &&
        j["inode"].is_number_unsigned())
        made.identity = Identity{static_cast<dev_t>(j["device"].get<std::uint64_t>()),
                                 static_cast<ino_t>(j["inode"].get<std::uint64_t>())};
    return made;
}

std::optional<steps::Journal> journalIn(const std::string& file) {
    const auto text = support::files::readFile(file);
    if (!text) return std::nullopt;
    const auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object() || !j.contains("source") || !j["source"].is_string()) return std::nullopt;
    steps::Journal journal{j["source"].get<std::string>(), std::nullopt, {}, {}};
    if (j.contains("made")) journal.made = madeIn(j["made"]);
    if (j.contains("leftovers") && j["leftovers"].is_array())
        for (const auto& m : j["leftovers"])
            if (auto made = madeIn(m)) journal.leftovers.push_back(*made);
    if (j.contains("stranded") && j["stranded"].is_array())
        for (const auto& m : j["stranded"])
            if (auto made = madeIn(m); made && m.contains("into") && m["into"].is_string())
                journal.stranded.push_back({*made, m["into"].get<std::string>(), m.value("merge", false),
                                            m.contains("was") && m["was"].is_string() ? m["was"].get<std::string>() : ""});
    return journal;
}

bool anythingBeside(const steps::Names& n) {
    for (const std::string* name : {&n.moving, &n.back, &n.temporary})
        if (support::files::exists(*name) || support::files::exists(steps::Names::scratch(*name))) return true;
    return false;
}

// The journal goes once nothing of an operation is left beside the folder but copies not yet removed.
void settleJournal(const std::string& source) {
    const steps::Names n(source);
    if (anythingBeside(n)) return;
    auto journal = steps::readJournal(source);
    if (!journal) return;
    if (journal->leftovers.empty() && journal->stranded.empty()) {
        ::unlink(stateFile(source, ".journal").c_str());
    } else if (journal->made) {
        journal->made.reset();
        steps::writeJournal(*journal);
    }
}

}  // namespace

namespace steps {

std::string carryStateFile(const std::string& source) { return stateFile(source, ".carry"); }

bool Names::fit() const {
    return folders::baseName(source).size() + std::string_view(".mirat-temporary.swap").size() <= NAME_MAX;
}

support::files::FileLock folderLock(const std::string& source, bool wait) {
    using Mode = support::files::FileLock::Mode;
    return support::files::FileLock(stateFile(source, ".lock"), wait ? Mode::exclusiveWaiting : Mode::exclusiveNonBlocking);
}

bool updateRecords(const std::function<bool(std::vector<Record>&)>& change) {
    support::files::FileLock lock(MiratStore::path("relocations.lock"), support::files::FileLock::Mode::exclusiveWaiting);
    folders::removeStaleTemporaries(support::files::parentPath(recordsFile()));
    auto records = loadRecords();
    if (!change(records)) return true;
    saveRecords(records);
    // Saves are silent: what the file holds now tells. Dates lose their fraction of a second there.
    const auto saved = loadRecords();
    return std::equal(saved.begin(), saved.end(), records.begin(), records.end(), [](const Record& a, const Record& b) {
        return a.source == b.source && a.destination == b.destination && a.fallback == b.fallback;
    });
}

std::optional<Record> recordOf(const std::string& source) {
    for (auto& r : loadRecords())
        if (r.source == source) return r;
    return std::nullopt;
}

bool rememberFallback(const std::string& source, const Identity& identity, const std::string& destination) {
    return support::files::writeAtomicallyOrSay(stateFile(source, ".fallback"), std::to_string(identity.device) + " " +
                                                                                  std::to_string(identity.inode) +
                                                                                  "\n" + destination + "\n");
}

std::optional<std::string> fallbackDestination(const std::string& source) {
    const auto text = support::files::readFile(stateFile(source, ".fallback"));
    if (!text) return std::nullopt;
    const auto first = text->find('\n');
    if (first == std::string::npos || text->size() < first + 2) return std::nullopt;
    return text->substr(first + 1, text->size() - first - 2);
}

void forgetFallback(const std::string& source) { ::unlink(stateFile(source, ".fallback").c_str()); }

bool isFallbackFolder(const std::string& path, const std::string& source) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const auto text = support::files::readFile(stateFile(source, ".fallback"));
    if (!text) {
        // A fallback folder an older build made is known by the record alone, and only at the source.
        const auto record = recordOf(source);
        return path == source && record && record->fallback;
    }
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(text->c_str(), "%llu %llu", &device, &inode) != 2) return false;
    return st.st_dev == device && st.st_ino == inode;
}

void rememberMode(const std::string& source, unsigned mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%o\n", mode & 07777);
    support::files::writeAtomicallyOrSay(stateFile(source, ".mode"), text);
}

std::optional<unsigned> rememberedMode(const std::string& source) {
    const auto text = support::files::readFile(stateFile(source, ".mode"));
    unsigned mode = 0;
    if (!text || std::sscanf(text->c_str(), "%o", &mode) != 1) return std::nullopt;
    return mode & 07777;
}

void forgetMode(const std::string& source) { ::unlink(stateFile(source, ".mode").c_str()); }

bool moveOutOfTheWay(const std::string& path) {
    const auto aside = support::files::setAside(path, path + "-left");
    if (aside) folders::say("Left " + *aside + ", which could not be removed");
    return aside.has_value();
}

void removeOrMoveAside(const std::string& path, const std::optional<Identity>& identity) {
    if (identity && folders::removeIfSame(path, *identity)) return;
    if (folders::isRealFolder(path) || folders::isLink(path)) moveOutOfTheWay(path);
}

std::optional<Journal> readJournal(const std::string& source) {
    auto journal = journalIn(stateFile(source, ".journal"));
    if (journal && journal->source != source) return std::nullopt;
    return journal;
}

bool writeJournal(const Journal& journal) {
    nlohmann::json j{{"source", journal.source}, {"leftovers", nlohmann::json::array()}};
    if (journal.made) j["made"] = madeJson(*journal.made);
    for (const auto& m : journal.leftovers) j["leftovers"].push_back(madeJson(m));
    if (!journal.stranded.empty()) {
        j["stranded"] = nlohmann::json::array();
        for (const auto& s : journal.stranded) {
            auto e = madeJson(s.folder);
            e["into"] = s.into;
            e["merge"] = s.merge;
            if (!s.was.empty()) e["was"] = s.was;
            j["stranded"].push_back(e);
        }
    }
    return support::files::writeAtomically(stateFile(journal.source, ".journal"), j.dump());
}

std::vector<std::string> journaledSources() {
    std::vector<std::string> sources;
    const std::string folder = MiratStore::path("relocations.d");
    DIR* d = ::opendir(folder.c_str());
    if (!d) return sources;
    std::vector<std::string> files;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.size() > 8 && name[0] != '.' && name.substr(name.size() - 8) == ".journal") files.emplace_back(name);
    }
    ::closedir(d);
    std::sort(files.begin(), files.end());
    for (const auto& name : files)
        if (auto journal = journalIn(folder + "/" + name)) sources.push_back(journal->source);
    return sources;
}

Journaled::Journaled(const std::string& source) : journal_(readJournal(source).value_or(Journal{source, {}, {}, {}})) {
    journal_.made.reset();
}

Journaled::~Journaled() { settleJournal(journal_.source); }

bool Journaled::begin(std::optional<Journal::Made> made) {
    journal_.made = std::move(made);
    return writeJournal(journal_);
}

bool Journaled::made(const Journal::Made& made) { return begin(made); }

void Journaled::leftover() {
    if (journal_.made) journal_.leftovers.push_back(*journal_.made);
    journal_.made.reset();
    writeJournal(journal_);
}

void Journaled::strand(const std::string& path, const std::string& into, bool merge) {
    if (journal_.made && journal_.made->path == path) journal_.made.reset();
    journal_.stranded.push_back({{path, Identity::of(path)}, into, merge, ""});
    writeJournal(journal_);
}

std::string Journaled::strandAside(const std::string& path, const std::string& into, bool merge) {
    return steps::strandAside(journal_, path, into, merge);
}

std::string strandAside(Journal& journal, const std::string& path, const std::string& into, bool merge) {
    const auto identity = Identity::of(path);
    if (journal.made && journal.made->path == path) journal.made.reset();
    for (int n = 0; identity && n < 100; ++n) {
        const std::string aside = path + "-left" + (n == 0 ? "" : "-" + std::to_string(n));
        if (support::files::exists(aside) || folders::isLink(aside)) continue;
        journal.stranded.push_back({{aside, identity}, into, merge, path});
        if (!writeJournal(journal)) break;
        if (support::files::renameWithoutReplacing(path, aside) == 0) return aside;
        journal.stranded.pop_back();
    }
    journal.stranded.push_back({{path, identity}, into, merge, ""});
    writeJournal(journal);
    return path;
}

Repaired finishInterrupted(const std::string& source) {
    const Names n(source);
    Repaired out;
    auto journal = readJournal(source);
    out.acted = journal || anythingBeside(n);
    if (journal && !journal->leftovers.empty()) {
        // Copies earlier runs could not remove.
        std::vector<Journal::Made> still;
        for (const auto& made : journal->leftovers)
            if (!removeMade(made, out)) still.push_back(made);
        if (still.size() != journal->leftovers.size()) {
            journal->leftovers = std::move(still);
            writeJournal(*journal);
        }
        out.busy.reset();  // an old copy still being written blocks nothing of this folder
    }
    // Saves of the carry-over's state killed before their rename.
    folders::removeStaleTemporaries(support::files::parentPath(carryStateFile(source)));
    // Renames in place of an exchange killed midway are finished first (or undone): each tells the
    // entry that had the second name by its kind.
    const auto record = recordOf(source);
    std::string madeAgain;
    auto strandMadeAgain = [&] {
        if (madeAgain.empty()) return;
        if (!journal) journal = Journal{source, std::nullopt, {}, {}};
        journal->stranded.push_back({{madeAgain, Identity::of(madeAgain)}, source, true, ""});
        writeJournal(*journal);
        madeAgain.clear();
    };
    folders::finishExchange(source, n.moving, Names::scratch(n.moving), &madeAgain);
    strandMadeAgain();
    folders::finishExchange(source, n.temporary, Names::scratch(n.temporary), &madeAgain, [&](const std::string& p) {
        // Falling back, the new folder had the name; linking again, the new link.
        return record && record->fallback ? isFallbackFolder(p, source) : folders::isLink(p);
    });
    strandMadeAgain();
    folders::finishExchange(n.back, source, Names::scratch(n.back), &madeAgain, [&](const std::string& p) {
        return folders::isLink(p) || isFallbackFolder(p, source);
    });
    strandMadeAgain();
    finishStranded(source, journal, out);
    if (out.busy) return out;
    finishMove(n, journal, out);
    if (out.busy) return out;
    finishPutBack(n, journal, out);
    if (out.busy) return out;
    finishRelink(n);
    // A merge into the folder killed midway leaves its temporaries (looked at only once the carry's state
    // told which of its own took their names).
    if (out.acted && folders::isRealFolder(source)) folders::removeStaleCarryTemporariesBelow(source);
    // A save of this folder's state killed midway.
    folders::removeStaleTemporaries(MiratStore::path("relocations.d"));
    settleJournal(source);
    return out;
}

void finishOthersInterrupted(const std::string& source) {
    for (const auto& other : journaledSources()) {
        if (other == source) continue;
        // One another operation holds now is its own to finish.
        auto lock = folderLock(other, false);
        if (lock.locked()) finishInterrupted(other);
    }
}

void runBeforeSwitch() {
    std::function<void()> hook;
    {
        std::lock_guard g(seamMutex());
        hook = beforeSwitch();
    }
    if (hook) hook();
}

void runAfterSwitch() {
    std::function<void()> hook;
    {
        std::lock_guard g(seamMutex());
        hook = afterSwitch();
    }
    if (hook) hook();
}

}  // namespace steps

namespace detail {
void finishInterruptedForTesting(const std::string& source) {
    auto lock = steps::folderLock(source, true);
    steps::finishInterrupted(source);
}

void setBeforeSwitchForTesting(std::function<void()> hook) {
    std::lock_guard g(seamMutex());
    beforeSwitch() = std::move(hook);
}

void setAfterSwitchForTesting(std::function<void()> hook) {
    std::lock_guard g(seamMutex());
    afterSwitch() = std::move(hook);
}
}  // namespace detail

}  // namespace mirat::Relocation
