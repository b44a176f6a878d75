#pragma once
// Relocation moves a big folder of the home to another disk and leaves a symbolic link at its old
// place, puts it back, and keeps regrowing folders usable while their disk is away. Every step is built
// to lose nothing: the copy is compared before the original is replaced, a failure after the copy has
// started leaves the original in place, and nothing is removed that the operation did not make or that
// is not what the record says.
//
// Several programs of the suite change "relocations.json": move, put-back and re-link each hold a lock
// file in the store folder while they load, change and save it, so one never undoes another's change.
// Each also holds one folder's own lock (an flock in the store folder) from its folder test to its
// end, and first finishes or undoes what a run killed at any step left, so that the old path leads to
// the data at every moment: the link is made beside the folder and the two names exchanged. A write
// that succeeded during a move is never lost: the copy is caught up until a pass finds nothing
// changed, the switch comes at once once no process holds anything in the folder (a folder held a
// while longer is refused and left as it was), and only what changed in the instants before it is
// carried over, once no process holds the original (Support's FolderEnd: the one end of every folder
// move). A file changed in both places then undoes the switch. The side no path leads to any more goes
// entry by entry, each only while it is still as it was carried. Folders that hold writes not yet
// carried where they belong are named in the folder's journal and in the failure's message, and are
// carried before any other operation on the folder, which is refused until they can be.
// A records file that no longer decodes is renamed aside ("relocations.json.unreadable-<seconds>", with
// "-1", "-2"… after it when an earlier copy has that name) before the next save replaces it.
//
// All operations block their caller; the copy and the in-use test run without a time limit.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "MiratCore/Disk/DiskUsage.hpp"
#include "Support/Date.hpp"
#include "Support/Error.hpp"

namespace mirat::Relocation {

using Json = nlohmann::json;
using support::Date;

// ---- records ----

struct Target {
    std::string id;
    std::string title;
    std::string path;  // relative to the home folder
    bool regrows = false;
    bool protected_ = false;  // lies where privacy protection applies ("protected" is a C++ keyword)

    bool operator==(const Target&) const = default;
};

struct Candidate {
    std::string id;
    std::string title;
    std::string path;
    std::optional<std::int64_t> bytes;
    bool regrows = false;
    std::optional<std::string> blocked;

    bool operator==(const Candidate&) const = default;
};

struct Record {
    std::string id;
    std::string title;
    std::string source;
    std::string destination;
    std::string volumeName;
    std::int64_t bytes = 0;
    Date date;
    bool regrows = false;
    bool fallback = false;

    bool operator==(const Record&) const = default;
};

struct Disk {
    std::string path;
    std::string name;
    std::int64_t totalBytes = 0;
    std::int64_t freeBytes = 0;
    std::string format;
    bool encrypted = false;
    std::optional<std::string> problem;

    bool operator==(const Disk&) const = default;
};

// The error of move, put-back, re-link and the copy; what() is the message alone.
class Failure : public support::Error {
public:
    enum class Case { refused, copyFailed, mismatch, linkFailed };
    Failure(Case kind, const std::string& message) : support::Error(message), kind(kind), message(message) {}

    Case kind;
    std::string message;

    bool operator==(const Failure& other) const { return kind == other.kind && message == other.message; }
};

struct Suggestion {
    std::string id;
    Date created;
    std::vector<std::string> itemIDs;
    std::string reason;
    std::string status;
    std::vector<std::string> moved;
    std::optional<Date> answeredAt;

    // A new pending suggestion: a fresh UUID, created now, nothing moved yet.
    static Suggestion make(std::vector<std::string> itemIDs, std::string reason, Date now = Date::now());
    bool operator==(const Suggestion&) const = default;
};

inline constexpr std::int64_t minimumBytes = 200000000;
inline constexpr std::string_view blockedText = "needs Full Disk Access for Velko Quenda";

// The 16 folders of a home that may be moved, in the order every operation walks them.
const std::vector<Target>& targets();
// The seven process names the in-use test never reports.
const std::vector<std::string>& inUseIgnored();

// ---- the records file ----

// $VELKO_RELOCATIONS_FILE when set, even to the empty text.
std::optional<std::string> recordsFileOverride();
// The override, else "relocations.json" in the store folder; worked out at every call.
std::string recordsFile();
// The records in file order; empty when the file is missing, unreadable or does not decode as a whole.
std::vector<Record> loadRecords();
// Replaces the whole file (pretty, sorted keys). Creates the store folder, never the folder of an
// overriding file; a file there that does not decode is renamed aside first. Errors are swallowed.
void saveRecords(const std::vector<Record>& records);

// The file's coding: nothing when the text is not an array of complete records with ISO-8601 dates.
std::optional<std::vector<Record>> decodeRecords(std::string_view text);
// Nothing when a text is not valid UTF-8.
std::optional<std::string> encodeRecords(const std::vector<Record>& records);

// ---- candidates and disks ----

std::vector<Candidate> candidates(const std::string& home, double timeLimit);
// The external volumes of DiskUsage::volumes, each checked.
std::vector<Disk> disks();
Disk checkDisk(const DiskUsage::Volume& volume);
// A refusal text, or nothing when the folder may be moved.
std::optional<std::string> checkFolder(const std::string& folder, const std::string& home);

struct DiskFlags {
    bool image = false;      // a loop device
    bool encrypted = false;  // dm-crypt, directly or below another mapping
};
DiskFlags diskFlags(const std::string& volumePath);

bool isFolder(const std::string& path);
bool isLink(const std::string& path);
std::optional<std::int64_t> folderBytes(const std::string& path, double timeLimit);

// ---- move ----

// Throws Failure. `disk` and `destinationFolder` may each be absent, not both. `kept`, where given, is
// emptied: nothing is kept beside a file any more (a change in both places undoes the switch).
Record move(const std::string& id, const std::string& title, const std::string& source,
            const std::optional<Disk>& disk, const std::optional<std::string>& destinationFolder, bool regrows,
            const std::string& actor, const std::string& home, std::vector<std::string>* kept = nullptr);

// Names of the current user's processes with a file open at or below the folder, sorted, each once.
std::vector<std::string> inUseBy(const std::string& folder);
// Names from lsof's -Fcn output.
std::vector<std::string> inUseNames(std::string_view lsofOutput, const std::string& folder);
// Copies a folder with its permissions, dates and links; throws Failure (copyFailed). The destination
// must not exist yet: a failed copy is removed, and only what the copy made may be.
void copyFolder(const std::string& source, const std::string& destination);
// relative path -> "d", "l" + link target, or "f" + size; nothing when anything cannot be read.
std::optional<std::map<std::string, std::string>> inventory(const std::string& folder);
// Nothing when the copy agrees with the source in paths, types, sizes and link targets.
std::optional<std::string> compareCopy(const std::string& source, const std::string& copy);
// The first free path of disk/"Velko Quenda — <computer>"/<path relative to home>[ N].
std::string defaultDestination(const std::string& source, const std::string& diskPath, const std::string& home);
// PRETTY_HOSTNAME of /etc/machine-info, else the host name; "/" made "-"; "Mac" when there is none.
std::string computerName();

// ---- put back and re-link ----

// Throws Failure. As move: a file changed both on the disk and at home as the folder is switched undoes
// the switch and names the program writing there; `kept`, where given, is emptied.
void putBack(const Record& record, const std::string& actor, std::vector<std::string>* kept = nullptr);
// Returns the records whose destination is absent, as read, in file order.
std::vector<Record> relink(const std::string& actor);
void removeEmptyParents(const std::string& path);

// ---- suggestions, "moves/pending" and "moves/done" ----

void saveSuggestion(const Suggestion& suggestion);
std::vector<Suggestion> pendingSuggestions();
void finishSuggestion(const Suggestion& suggestion);
std::optional<Suggestion> findSuggestion(std::string_view id);

// Compact JSON, dates as seconds since 2001; nothing when a text is not valid UTF-8 or a date not finite.
std::optional<std::string> encodeSuggestion(const Suggestion& suggestion);
std::optional<Suggestion> decodeSuggestion(std::string_view text);

// ---- JSON ----
void to_json(Json& j, const Candidate& v);
void from_json(const Json& j, Candidate& v);
void to_json(Json& j, const Disk& v);
void from_json(const Json& j, Disk& v);
void to_json(Json& j, const Record& v);
void from_json(const Json& j, Record& v);

namespace detail {
// Image and encryption flags of block device major:minor, read below a sysfs root ("/sys").
DiskFlags deviceFlags(const std::string& sysRoot, unsigned major, unsigned minor);
// The value of PRETTY_HOSTNAME in machine-info text, unquoted; nothing when absent or empty.
std::optional<std::string> prettyHostname(std::string_view machineInfo);
// Replaces the statfs type reading; an empty function restores it. Tests only.
void setFileSystemTypeForTesting(std::function<std::string(const std::string&)> reader);
// Under the folder's lock, finishes or undoes what a move, put-back or re-link killed at any step left
// at `source`, as each operation does first. Tests only.
void finishInterruptedForTesting(const std::string& source);
// Runs once a move's or put-back's copy was caught up, just before the switch (each time it is tried),
// and right after the switch; nullptr for none.
void setBeforeSwitchForTesting(std::function<void()> hook);
void setAfterSwitchForTesting(std::function<void()> hook);
}  // namespace detail

}  // namespace mirat::Relocation
