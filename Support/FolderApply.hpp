#pragma once
// Doing what a plan (FolderPlan.hpp) decided, one step at a time, each noted in the carry's journal
// before it is made, and each checked against what stands in the target right then: an entry is
// removed or replaced only while it is still the one the plan saw. Files are copied in chunks beside
// their name and renamed over it, never read whole.
//
// On top of it: a carry (walk, plan, do), the catch-up before a switch (carries until a pass finds
// nothing changed: that pass is the comparison), and the removal of a side no path leads to any more
// (only what is still as it was carried goes).
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support/FolderJournal.hpp"
#include "Support/FolderPlan.hpp"
#include "Support/FolderTree.hpp"

namespace support::folders {

bool sameBytes(const std::filesystem::path& a, const std::filesystem::path& b);
// Writes bytes beside `target` and renames them over it (or, without `replace`, only into a free
// name), with the given permissions and time of last change. 0 or an errno.
int writeInPlace(const std::string& target, const std::string& bytes, mode_t mode, const timespec& modified,
                 bool replace);
// Copies the file `source` whole, in chunks, beside `target` and renames it over it (without `replace`,
// only into a free name), with the source's permissions and time of last change. Where the folder
// refuses a new name (a read-only folder holding a writable file), an existing file is written in
// place. 0 or an errno.
int copyFileOver(const std::string& source, const std::string& target, bool replace);

struct Carried {
    std::string left;                    // the first thing not carried over; empty when all was
    std::vector<std::string> conflicts;  // units changed in both places, by a path of each: not carried
    std::size_t changed = 0;             // entries made, replaced or removed in the target
    std::size_t unsure = 0;              // entries whose bytes must be compared again at a later pass
    std::size_t vanished = 0;            // entries gone from the source between its walk and their step
    double settle = 0;                   // seconds until those may be compared for good
    std::optional<Tree> walked;          // the source as this carry's last walk saw it
    bool quiet() const { return left.empty() && conflicts.empty() && changed == 0 && unsure == 0 && vanished == 0; }
};

// Applies a plan made from the walk of `from` into `to`; the manifest follows what was carried.
Carried applyPlan(const Plan& plan, const std::string& from, const std::string& to, Manifest& manifest,
                  CarryLog& log);

// What changed in the folder `from` since it was copied (as `manifest` says), carried into `to`: walked,
// planned and applied. In use, files read within a tick of their last write are looked at again once
// it is over. A walk that did not complete carries and removes nothing.
Carried carryOver(const std::string& from, const std::string& to, Manifest& manifest, const PlanOptions& options,
                  CarryLog& log, std::optional<Tree> first = std::nullopt);
inline Carried carryOver(const std::string& from, const std::string& to, Manifest& manifest, bool inUse) {
    CarryLog none;
    return carryOver(from, to, manifest, PlanOptions{inUse, true}, none);
}

// Catch-up passes from `from` into the copy `to`, not yet in use, until one finds nothing changed: up
// to a number of passes that changed something, and a time (folders::now()); a pass that only waits for
// a tick of the file clock counts for nothing. Empty when the last pass found nothing; else why not, or
// kKeepsChanging. `walked` gets the source as that last pass saw it.
// `eachPass` runs as each pass begins; `first`, when given, is the walk of `from` its first pass uses,
// taken as that pass began (beforePass() run before it) at `startedAt` (folders::now()).
inline constexpr std::string_view kKeepsChanging = "it keeps changing";
struct FirstPass {
    Tree walk;
    double startedAt = 0;
};
std::string catchUp(const std::string& from, const std::string& to, Manifest& manifest, Tree* walked = nullptr,
                    const std::function<void()>& eachPass = {}, std::optional<FirstPass> first = std::nullopt);

// Removes the side no path leads to any more, `side` (the folder of `identity`), only as far as each
// entry is still as it was carried (`carried`, its stamps on that side, none of them in `unsure`), and
// only while `otherThere` says the folder in use is still there: it is asked before anything goes and
// before each folder. What stays is in `kept` (entries that changed or came since), `why` says why.
struct Removed {
    bool whole = false;
    std::vector<std::string> kept;
    std::string why;
};
Removed removeSide(const std::string& side, const Identity& identity, const std::map<std::string, Stamp>& carried,
                   const std::vector<std::string>& unsure, const std::function<bool()>& otherThere);

// Carries what `old` holds into `to`, where an entry as late or later is kept; nothing is removed from
// `to`. Empty when all was carried over, else the first thing that was not. `seen` gets the stamp of
// each entry of `old` as it was read, dealt with (carried, or older than the one in `to`).
std::string mergeInto(const std::string& old, const std::string& to, std::map<std::string, Stamp>* seen = nullptr);

// Copies what `from` holds into the folder `to`, which exists, noting each entry's stamps before and
// after in the manifest. Entries that vanish meanwhile are left out (a removal the catch-up carries).
// Empty on success, else what went wrong.
std::string copyTree(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& relative,
                     Manifest& manifest);

}  // namespace support::folders
