#pragma once
// The steps of the store's first-start move (FolderMove.hpp), one file each: within one file system,
// across file systems, the repair of a move a killed start left, and the suite's files in a shared
// folder. Only the move's own files include this.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support/FolderEnd.hpp"
#include "Support/FolderMove.hpp"
#include "Support/FolderSteps.hpp"

namespace support::folders::parts {

// Puts a link to `to` at `from` where two names cannot be swapped; each folder found at `from` goes
// aside first, listed in `asides`. 0 or an errno.
int linkWithoutExchange(const std::string& from, const std::string& to, std::vector<std::string>& asides);
// Carries what folders set aside at the old place hold into `to` and removes them. Empty when all went.
std::string carryAsides(const std::vector<std::string>& asides, const std::string& to, std::size_t first = 0);
// 0, EXDEV across file systems, or an errno. Both moves run under the caller's lock of the folder.
int moveWithinFileSystem(const std::string& from, const std::string& to, std::string& note);
// The folder to use: `to` once moved, else `from`.
// `locks`: the lock files this start holds, which a program waiting for one may hold open meanwhile.
std::string moveAcross(const std::string& from, const std::string& to, const std::function<void()>& afterCopy,
                       const std::vector<Identity>& locks);
// Why a drained old folder stays, as a clause; empty when it went.
std::string endText(const Drained& drained, const std::string& to);
// Where a move across file systems saves its carry-over's state before the switch, beside the old place.
std::string carryStateBeside(const std::string& from);
// Finishes or undoes a move a killed start left; nothing, or why it could not look now.
std::optional<std::string> repair(const std::string& from, const std::string& to);
std::vector<std::string> namesStarting(const std::string& folder, const std::vector<std::string>& prefixes);
bool movedByAnother(const std::string& from, const std::string& to);
// Says why the move failed and answers the folder to use.
std::string failed(const std::string& from, const std::string& to, const std::string& reason);
std::string moveFiles(const std::string& from, const std::string& to, const std::function<bool(std::string_view)>& ours,
                      const Combine& combine);

}  // namespace support::folders::parts
