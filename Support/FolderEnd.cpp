#include "Support/FolderEnd.hpp"

#include <atomic>
#include <mutex>

#include "Support/FolderSteps.hpp"

namespace support::folders {

namespace {

// The waits for a folder a process holds, before and after a switch: about four seconds in all.
constexpr double kPauses[] = {0.1, 0.25, 0.5, 1, 2};
// Carries of a side that keeps changing after its switch, before it is kept as it is.
constexpr int kRounds = 12;
constexpr double kQuiet = 0.25;

struct Seams {
    std::mutex mutex;
    double quiet = kQuiet;
    std::function<void()> afterCarry;
    std::function<void()> ready;
};
Seams& seams() {
    static Seams* s = new Seams;  // never released: a late caller may still ask during exit
    return *s;
}

double quietSeconds() {
    std::lock_guard lock(seams().mutex);
    return seams().quiet;
}

void run(std::function<void()> Seams::*which) {
    std::function<void()> hook;
    {
        std::lock_guard lock(seams().mutex);
        hook = seams().*which;
    }
    if (hook) hook();
}

void remember(std::vector<Holder>& seen, const std::vector<Holder>& holders) {
    for (const auto& h : holders)
        if (std::find(seen.begin(), seen.end(), h) == seen.end()) seen.push_back(h);
}

// The side as the manifest knows it: what its holders may hold, and which folders to watch.
Tree sideTree(const Manifest& manifest, const Identity& root) {
    Tree tree;
    tree.root = root;
    for (const auto& [rel, copied] : manifest)
        if (copied.original.type != 0) tree.entries.emplace_hint(tree.entries.end(), rel, Seen{copied.original, {}, 0});
    return tree;
}

}  // namespace

std::vector<Holder> writersOf(const std::string& folder, const Tree& tree, const std::vector<Identity>& ignored) {
    for (int look = 0; look < 10; ++look)
        if (auto holders = holdersOf({{folder, tree}}, ignored); !holders.empty()) return holders;
    return {};
}

void setQuietForTesting(double seconds) {
    std::lock_guard lock(seams().mutex);
    seams().quiet = seconds < 0 ? kQuiet : seconds;
}

void setAfterCarryForTesting(std::function<void()> hook) {
    std::lock_guard lock(seams().mutex);
    seams().afterCarry = std::move(hook);
}

void setReadyForTesting(std::function<void()> hook) {
    std::lock_guard lock(seams().mutex);
    seams().ready = std::move(hook);
}

std::optional<NotReady> readyToSwitch(const std::string& original, const std::string& copy, Manifest& manifest,
                                      Tree& tree, const std::string& stateFile,
                                      const std::vector<std::string>& alsoHeld, const std::vector<Identity>& ignored,
                                      const std::function<void()>& afterSave) {
    const auto originalId = Identity::of(original), copyId = Identity::of(copy);
    if (!originalId || !copyId) return NotReady{NotReady::Why::failed, {}, "cannot read " + original};
    Watch watch;
    watch.cover(original, tree);
    std::vector<Holder> seen;
    for (std::size_t attempt = 0;; ++attempt) {
        if (!saveCarryState(stateFile, {*originalId, *copyId, manifest}))
            return NotReady{NotReady::Why::failed, {}, stateFile + " cannot be saved"};
        if (attempt == 0 && afterSave) afterSave();
        std::vector<HeldFolder> held{{original, tree}};
        for (const auto& path : alsoHeld)
            if (Identity::of(path)) held.push_back({path, walkTree(path)});
        const auto holders = holdersOf(held, ignored);
        // Nothing changed since the catch-up (the look itself changes nothing): the switch comes at once.
        if (holders.empty() && !watch.changed()) {
            run(&Seams::ready);
            return std::nullopt;
        }
        remember(seen, holders);
        if (attempt == std::size(kPauses)) return NotReady{NotReady::Why::held, holders.empty() ? seen : holders, {}};
        pause(kPauses[attempt]);
        // What changes from the start of the pass that finds nothing changed on is a reason for another.
        const std::string caught = catchUp(original, copy, manifest, &tree, [&watch] { watch.changed(); });
        watch.cover(original, tree);
        if (caught == kKeepsChanging) {
            remember(seen, writersOf(original, tree, ignored));
            return NotReady{NotReady::Why::keepsChanging, seen, std::string(caught)};
        }
        if (!caught.empty()) return NotReady{NotReady::Why::failed, seen, caught};
    }
}

Drained drain(const std::string& side, const std::string& into, Manifest& manifest, CarryLog& log,
              const DrainOptions& options) {
    Drained out;
    const auto sideId = Identity::of(side);
    const auto intoId = Identity::of(into);
    auto finish = [&out](Drained::Outcome outcome, std::string left = {}) {
        out.outcome = outcome;
        out.left = std::move(left);
        return out;
    };
    // Missing while it was being removed: nothing of it is left. Before, it went away (its disk), and
    // what was written in it is not carried yet.
    if (!sideId) return options.carryRemovals ? finish(Drained::Outcome::failed, side + " is away") : out;
    auto intoThere = [&] { return intoId && Identity::of(into) == intoId; };
    Tree tree = sideTree(manifest, *sideId);
    Watch watch;
    watch.cover(side, tree);
    bool removals = options.carryRemovals;
    std::size_t waits = 0;
    int rounds = 0;
    std::vector<Holder> seen;
    // A wait for the side's holders; false once the waits are over.
    auto waitFor = [&](const std::vector<Holder>& holders) {
        remember(seen, holders);
        if (waits >= std::min(options.waits, std::size(kPauses))) {
            out.holders = holders;
            return false;
        }
        pause(kPauses[waits++]);
        return true;
    };
    for (;;) {
        // The only whole copy within reach stays while the other is away.
        if (!intoThere()) return finish(Drained::Outcome::failed, into + " is away");
        // Whom this user may not look into is asked about by the files themselves once it was carried.
        if (auto holders = holdersOf({{side, tree}}, options.ignored, false); !holders.empty()) {
            if (!waitFor(holders)) return finish(Drained::Outcome::held);
            continue;
        }
        const Carried carried = carryOver(side, into, manifest, PlanOptions{true, removals}, log);
        run(&Seams::afterCarry);
        if (!carried.left.empty()) return finish(Drained::Outcome::failed, carried.left);
        if (!carried.conflicts.empty()) {
            out.conflicts = carried.conflicts;
            out.holders = holdersOf(std::vector<std::string>{side, into}, options.ignored);
            return finish(Drained::Outcome::conflict);
        }
        if (carried.walked) {
            tree = *carried.walked;
            watch.cover(side, tree);
        }
        // Changed again meanwhile: carried again, as long as it does not go on for good.
        const bool again = carried.changed > 0 || carried.vanished > 0 || carried.unsure > 0 || watch.changed();
        if (again || (quietSeconds() > 0 && watch.changedWithin(quietSeconds()))) {
            if (++rounds >= kRounds) {
                out.holders = seen;
                return finish(Drained::Outcome::held);
            }
            if (carried.changed == 0 && carried.vanished == 0 && carried.unsure > 0) pause(carried.settle);
            continue;
        }
        if (auto holders = holdersOf({{side, tree}}, options.ignored); !holders.empty()) {
            if (!waitFor(holders)) return finish(Drained::Outcome::held);
            continue;
        }
        if (watch.changed()) {
            if (++rounds >= kRounds) {
                out.holders = seen;
                return finish(Drained::Outcome::held);
            }
            continue;
        }
        // Quiet, and held by no one: only what is still as it was carried goes.
        if (options.beforeRemoval && !options.beforeRemoval()) return finish(Drained::Outcome::kept, "it is kept");
        log.phase(options.sideIsCopy ? CarryPhase::removingCopy : CarryPhase::removing);
        std::map<std::string, Stamp> carriedStamps;
        std::vector<std::string> unsure;
        for (const auto& [rel, copied] : manifest) {
            if (copied.original.type != 0) carriedStamps.emplace_hint(carriedStamps.end(), rel, copied.original);
            if (copied.unsure) unsure.push_back(rel);
        }
        // The removal's own events would only fill the watch's queue: each entry is checked as it goes.
        watch.stop();
        const Removed removed = removeSide(side, *sideId, carriedStamps, unsure, intoThere);
        if (removed.whole) return finish(Drained::Outcome::removed);
        out.removedAnything = true;
        if (carried.walked) watch.cover(side, *carried.walked);
        // Written since it was carried: carried again (nothing missing from it is a removal now).
        removals = false;
        if (++rounds >= kRounds || !intoThere() || removed.kept.empty()) return finish(Drained::Outcome::kept, removed.why);
        pause(kPauses[0]);
    }
}

Drained drainMerge(const std::string& side, const std::string& into, const DrainOptions& options) {
    Drained out;
    const auto sideId = Identity::of(side);
    const auto intoId = Identity::of(into);
    if (!sideId) return out;
    auto intoThere = [&] { return intoId && Identity::of(into) == intoId; };
    for (std::size_t waits = 0;; ++waits) {
        if (!intoThere()) {
            out.outcome = Drained::Outcome::failed;
            out.left = into + " is away";
            return out;
        }
        out.holders = holdersOf(std::vector<std::string>{side}, options.ignored);
        if (out.holders.empty()) break;
        if (waits >= std::min(options.waits, std::size(kPauses))) {
            out.outcome = Drained::Outcome::held;
            return out;
        }
        pause(kPauses[waits]);
    }
    std::map<std::string, Stamp> merged;
    if (auto left = mergeInto(side, into, &merged); !left.empty()) {
        out.outcome = Drained::Outcome::failed;
        out.left = left;
        return out;
    }
    const Removed removed = removeSide(side, *sideId, merged, {}, intoThere);
    if (!removed.whole) {
        out.outcome = Drained::Outcome::kept;
        out.left = removed.why;
        out.removedAnything = true;
    }
    return out;
}

std::optional<Drained> resume(const std::string& stateFile, const std::string& original, const std::string& copy,
                              DrainOptions options) {
    auto state = carryStateOf(stateFile, original, copy);
    if (!state) return std::nullopt;
    // The paths in the order the state names them.
    const bool swapped = Identity::of(original) != state->original;
    const std::string& o = swapped ? copy : original;
    const std::string& c = swapped ? original : copy;
    // The steps the killed run had begun are told by its temporaries: read as they stand, saved so, and
    // only then are those temporaries removed.
    if (!saveCarryState(stateFile, *state)) return std::nullopt;
    removeStaleCarryTemporariesBelow(o);
    removeStaleCarryTemporariesBelow(c);
    options.carryRemovals = state->phase == CarryPhase::carrying || state->phase == CarryPhase::undoing;
    options.sideIsCopy = state->phase == CarryPhase::undoing || state->phase == CarryPhase::removingCopy;
    if (!options.sideIsCopy) {
        CarryLog log(stateFile);
        return drain(o, c, state->manifest, log, options);
    }
    Manifest back = reversed(state->manifest);
    CarryLog log(stateFile, true);
    return drain(c, o, back, log, options);
}

}  // namespace support::folders
