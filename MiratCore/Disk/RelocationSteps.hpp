#pragma once
// What move, put-back and re-link share: the lock of one moved folder, the records changed under the
// records' lock, the identity of a fallback folder, the temporary names beside the folder, and the
// repair of what a killed operation left (RelocationRepair.cpp). Only Relocation*.cpp include this.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MiratCore/Disk/Relocation.hpp"
#include "Support/Files.hpp"
#include "Support/FolderSteps.hpp"

namespace mirat::Relocation::steps {

// The names beside a folder's old place, each kept by one step:
struct Names {
    std::string source;
    std::string moving;     // move: a link to the copy while it is made, then the original set aside
    std::string back;       // put-back: the copy coming home, then the link or the fallback folder
    std::string temporary;  // re-link: the new link or the new fallback folder, then the one replaced
    explicit Names(const std::string& source)
        : source(source), moving(source + ".mirat-moving"), back(source + ".mirat-back"),
          temporary(source + ".mirat-temporary") {}
    // Where an exchange refused by the file system keeps the first name for a moment.
    static std::string scratch(const std::string& name) { return name + ".swap"; }
    // Whether every name beside the folder fits in a name (its longest: a re-link's scratch name, and
    // what moves a leftover out of the way adds).
    bool fit() const;
};

// The exclusive lock on one folder's moves, held from the folder test to the end of a move, put-back
// or re-link: an flock in the store folder, let go by a killed holder. Waits unless `wait` is false;
// locked() tells whether it was taken.
support::files::FileLock folderLock(const std::string& source, bool wait);

// Loads the records, lets `change` change them, and saves them, under the records' lock; true when
// saved (or nothing changed). Temporaries of the records file left by writers that are gone go too.
bool updateRecords(const std::function<bool(std::vector<Record>&)>& change);
std::optional<Record> recordOf(const std::string& source);

// The fallback folder re-link made at a source, remembered by identity in the store folder, so that
// no other folder found there is ever taken for it.
// False when it cannot be remembered: no fallback folder is made then.
bool rememberFallback(const std::string& source, const support::folders::Identity& identity,
                      const std::string& destination);
// The disk's folder the remembered fallback folder stands in for.
std::optional<std::string> fallbackDestination(const std::string& source);
void forgetFallback(const std::string& source);
bool isFallbackFolder(const std::string& path, const std::string& source);

// The moved folder's permissions, so that a fallback folder made while the disk is away gets them.
void rememberMode(const std::string& source, unsigned mode);
std::optional<unsigned> rememberedMode(const std::string& source);
void forgetMode(const std::string& source);
// Where move and put-back save their carry-over's state before the switch, for the repair to resume.
std::string carryStateFile(const std::string& source);

// Moves what is in the way of a step under a free name beside it ("<name>-left", "-1"…), so that a
// leftover that could not be removed never blocks a later operation. False when it stays.
bool moveOutOfTheWay(const std::string& path);
// Removes a leftover, or moves it out of the way when it cannot be removed.
void removeOrMoveAside(const std::string& path, const std::optional<support::folders::Identity>& identity);

// The journal of one folder: "relocations.d/<key>.journal" in the store folder, written before an
// operation's first change and gone once nothing of it is left. It names the folder, so that every
// later operation finds it, and the folder the operation made (by identity, so that no other folder
// found under that name is ever taken for it), and keeps naming a copy that could not be removed yet.
// It also names folders that hold writes not yet carried where they belong ("stranded"): a copy
// set aside when a switch was undone, an original kept while a program held it, a folder a program made
// again while the name was missing. Each stays until an operation carries it into `into` (resuming the
// carry from its saved state, or by a merge where `merge` says so) and removes it.
struct Journal {
    struct Made {
        std::string path;
        std::optional<support::folders::Identity> identity;  // none: killed before it was known
    };
    struct Stranded {
        Made folder;
        std::string into;
        bool merge = false;
        std::string was;  // where it stood before it was moved out of the way (named first)
    };
    std::string source;
    std::optional<Made> made;
    std::vector<Made> leftovers;
    std::vector<Stranded> stranded;
};
std::optional<Journal> readJournal(const std::string& source);
bool writeJournal(const Journal& journal);
// The folders the journal names.
std::vector<std::string> journaledSources();
// Names `path` in the journal as a folder holding writes not yet carried into `into`, under the first
// free name of "<path>-left", "-1"…, and only then moves it there (a run killed between the two is told
// by its identity at its former place). The name it has now; it stays where it is, named there, when it
// cannot be moved.
std::string strandAside(Journal& journal, const std::string& path, const std::string& into, bool merge);

// An operation's journal from its first change to its end: ends() forgets what it made (it was kept
// or removed), and the file goes when nothing of it is left beside the folder.
class Journaled {
public:
    explicit Journaled(const std::string& source);
    ~Journaled();
    Journaled(const Journaled&) = delete;
    Journaled& operator=(const Journaled&) = delete;
    // Written before the first change; false when it cannot be.
    bool begin(std::optional<Journal::Made> made = std::nullopt);
    bool made(const Journal::Made& made);
    // What it made could not be removed: named until a later repair removes it.
    void leftover();
    // A folder holding writes not yet carried into `into`: named until an operation carries them.
    void strand(const std::string& path, const std::string& into, bool merge);
    // The same, moved out of the way first (strandAside); the name it has now.
    std::string strandAside(const std::string& path, const std::string& into, bool merge);

private:
    Journal journal_;
};

// What the repair of one folder did.
struct Repaired {
    bool acted = false;                // an interrupted operation was found
    std::optional<std::string> busy;   // why it could not finish now
};

// Finishes or undoes, under the folder's lock, what a move, put-back or re-link killed at any step
// left at `source`, so that the old path leads to the data, the record says what is on disk, and no
// temporary name blocks the next operation.
Repaired finishInterrupted(const std::string& source);
// The same for every other folder the journal names whose lock is free now.
void finishOthersInterrupted(const std::string& source);

// Called once a move's or put-back's copy was caught up, just before the switch; and right after it.
// Tests only.
void runBeforeSwitch();
void runAfterSwitch();

}  // namespace mirat::Relocation::steps
