#pragma once
// The one-time move of a folder of ours from its former place to its new one, so that nothing kept in
// the old place is lost. Contract:
// - `to` is used as soon as it holds something (a folder that is not empty, or anything else): it is
//   never overwritten, and a folder left in the old place then stays where it is, untouched.
// - `from` moves only while no other process holds one of the flock locks on its "*.lock" files: they
//   are all taken without waiting, and held until the move is over. Otherwise this run uses `from`.
// - A rename is the normal case. Across file systems the folder is copied beside `to`, compared with
//   the original, put in place with a rename and only then removed from `from`. A failed move leaves
//   `from` whole, and this run uses it.
// Every attempt writes one line on standard error: what moved where, or why it did not. The answer is
// settled once per process for each pair of places.
#include <functional>
#include <string>

namespace support::folders {

// The folder to use for this run: `to`, or `from` when it could not move.
std::string settle(const std::string& from, const std::string& to);

// The rename the move tries first; 0 or an errno. Tests make it fail (EXDEV: another file system) since
// they cannot mount; nullptr restores the real one.
using Rename = std::function<int(const std::string& from, const std::string& to)>;
void setRenameForTesting(Rename rename);

}  // namespace support::folders
