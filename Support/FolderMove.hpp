#pragma once
// The one-time move of a folder of ours from its former place to its new one, so that nothing kept in
// the old place is lost, and no write made there later either: by a program that settled on the old
// place before the move, or by an older build that knows only that place. Contract:
// - Once the data is in the new place, the old place is a symbolic link to it, so every path into the
//   old place leads where the suite reads. A program that answered the old place asks again on each
//   look-up whether it now leads to the new one, and from then on answers the new place.
// - `to` is used as soon as it holds something (a folder that is not empty, or anything else): it is
//   never overwritten, and a folder left in the old place then stays where it is, untouched.
// - `from` moves only while no other process holds one of the flock locks on its "*.lock" files: they
//   are all taken without waiting, and held until the move is over. Otherwise this run uses `from`.
// - Within one file system the folder is swapped into place so that the old path leads to it at every
//   moment. Across file systems it is copied into ".<name>.moving" beside `to` (a name one start at a
//   time claims, and a stale one is removed), caught up until a pass finds nothing changed, compared,
//   and switched at once, only while no other process holds anything in `from` (one waiting for a lock
//   this start holds does not count; one that holds it a few seconds longer leaves `from` in use, and
//   a later start tries again): reached through a link at `to`, the old path is turned into the link,
//   and only then the copy takes the name `to`. What was written into the old folder in the instants
//   before is carried over (FolderEnd.hpp: whole files, a database with its companions), and the old
//   folder is removed once no process holds it; a file changed in both places keeps it beside, named.
//   A failed move leaves `from` whole, and this run uses it. Where two names cannot be swapped, the
//   old folder is renamed and the link made
//   after; a folder an older build makes at the old place in between is set aside and what it holds
//   carried into the store (a later write wins), and the link made again.
// - A start killed at any step leaves the data where the next start finds it: through the old path, or
//   (where names cannot be swapped, between a rename and its link) at the new place or in the work
//   copy. The next start finishes or undoes that move before anything else, from what the move leaves:
//   the new place a link of ours, hidden links and set-aside folders beside the old place, the work
//   copy. The mover holds a lock on the folder it moves, so a move in progress is never taken for one
//   that was killed. A link at `to` that leads nowhere holds nothing.
// Every attempt writes one line on standard error: what moved where, or why it did not. Nothing is
// said when there is nothing to move or the old place already leads to the new one. The answer is
// settled once per process for each pair of places; a look-up of one pair never waits for another's.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace support::folders {

// The folder to use for this run: `to`, or `from` when it could not move.
std::string settle(const std::string& from, const std::string& to);

// The suite's own files in a folder other programs keep theirs in too (~/Library/Preferences): only the
// names `ours` accepts (files, never links) move into `to`; everything else stays. Each start looks
// again, since an older build may write one of them at the old place at any time: a file that `to`
// lacks is moved there, and one found in both places is read into `to`'s through `combine` (the text
// of the file written earlier, then the later one's; nothing when they cannot be combined), and the old
// file is then removed. Without `combine` a file found in both places stays where it is. Answers `to`, or `from`
// when the old folder may not be changed (outside the home folder or through a link) or `to` cannot be
// made. One line on standard error for each file moved, read in, or left behind by a failure.
using Combine = std::function<std::optional<std::string>(const std::string& earlier, const std::string& later)>;
std::string settleFiles(const std::string& from, const std::string& to,
                        const std::function<bool(std::string_view name)>& ours, const Combine& combine = {});

// The step that moves the folder within one file system; 0 or an errno. Tests make it fail (EXDEV:
// another file system) since they cannot mount; nullptr restores the real one.
using Rename = std::function<int(const std::string& from, const std::string& to)>;
void setRenameForTesting(Rename rename);
// Called across file systems once the copy was compared, before it is put in place; nullptr for none.
void setAfterCopyForTesting(std::function<void()> hook);
// Makes every file system lack the exchange of two names (as NFS does); `beforeLink` runs each time
// the old place is free, just before the link to the new place is made there. nullptr restores them.
void setWithoutExchangeForTesting(std::function<void()> beforeLink);

}  // namespace support::folders
