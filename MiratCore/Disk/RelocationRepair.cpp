// The repair of a move, put-back or re-link killed at any step. Every operation runs it first, under
// the folder's lock, so a killed run's leftovers are finished or undone before anything else. What
// each kill leaves (S the old place, D the copy on the disk, R the record of S; "fallback" is the
// folder re-link made, known by its identity) and what the repair does:
//
// | killed in                         | left on disk                                   | repair                                  |
// |-----------------------------------|------------------------------------------------|-----------------------------------------|
// | any exchange where names cannot    | `<name>.swap` holds one of the two; S may be   | the two renames are finished first      |
// | be swapped (three renames)         | missing                                        |                                         |
// | move: claim to the record's save  | S the folder; `.mirat-moving` a link to D, the | D removed (unless a record keeps it),   |
// |                                   | copy (maybe partial); R maybe saved for D      | R for D dropped, the link removed       |
// | move: switch to the removal       | S a link to D; `.mirat-moving` the original;   | the carry-over resumed from its saved   |
// |                                   | R saved; the carry's state saved; D may hold   | state (else merged), the carry's        |
// |                                   | `.<name>.tmp-<pid>-<n>` temporaries            | temporaries swept, the original removed |
// | move: removal that cannot end     | `.mirat-moving` partly removed                 | moved out of the way ("-left")          |
// | put-back: copy and compare        | `.mirat-back` a partial copy; S the link or    | the copy removed                        |
// |                                   | the fallback                                    |                                         |
// | put-back: switch to the end       | S the copy; `.mirat-back` the link, the        | the fallback removed, the carry-over    |
// |                                   | fallback, or a link to D; R maybe dropped       | from D resumed while R is there, R      |
// |                                   |                                                | dropped, D and the link removed         |
// | re-link, disk away: before the    | `.mirat-temporary` the new empty fallback; S   | R.fallback set: switched; else removed  |
// | switch                            | the link                                       |                                         |
// | re-link, disk away: after it      | S the fallback; `.mirat-temporary` the link    | the link removed                        |
// | re-link, disk back: before the    | S the fallback; `.mirat-temporary` a link to D | R.fallback cleared: switched, fallback  |
// | switch                            |                                                | removed; else the link removed          |
// | re-link, disk back: after it      | S the link; `.mirat-temporary` the fallback    | fallback removed, R.fallback cleared    |
// | re-link of an older build         | R.fallback with the link in place              | R.fallback cleared                      |
// | a records file save               | `.relocations.json.<pid>.<n>.tmp`              | removed once its writer is gone         |
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "MiratCore/Disk/RelocationSteps.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "Support/Crypto.hpp"
#include "Support/FolderCarry.hpp"
#include "Support/Paths.hpp"
#include "Support/SetAside.hpp"

namespace mirat::Relocation {

namespace {

namespace folders = support::folders;
using folders::Identity;

std::mutex& seamMutex() {
    static std::mutex m;
    return m;
}
std::function<void()>& beforeSwitch() {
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
    if (::lstat(made.path.c_str(), &st) != 0) return errno == ENOENT;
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

// Carries what was written in `old` since its copy into `to`, in use since the switch: the carry-over
// a killed run began, resumed from its saved state, or else a merge. What stays, or nothing.
std::string carryLeft(const std::string& old, const std::string& to, const std::string& source) {
    auto state = folders::carryStateOf(steps::carryStateFile(source), old, to);
    if (!state) return folders::mergeInto(old, to);
    folders::removeStaleCarryTemporariesBelow(to);
    const auto carried = folders::carryOver(old, to, state->manifest);
    for (const auto& kept : carried.kept)
        folders::say("Kept " + to + "/" + kept + " beside the version in use: changed in both places");
    return carried.left;
}

// The move: `.mirat-moving` is a link to the copy until the switch, the original after it.
void finishMove(const steps::Names& n, std::optional<steps::Journal>& journal, steps::Repaired& out) {
    struct stat st {};
    if (::lstat(n.moving.c_str(), &st) != 0) return;
    const auto record = steps::recordOf(n.source);
    if (S_ISLNK(st.st_mode)) {
        const std::string copy = folders::linkTarget(n.moving);
        if (folders::isRealFolder(n.source)) {
            // Killed before the switch: the original never left. Only the folder the journal says this
            // move made goes, and it stays named there while it cannot.
            if (record && record->destination == copy) dropRecordFor(n.source, copy);
            if (journal && journal->made && journal->made->path == copy) {
                if (!recordedElsewhere(copy, n.source) && !removeMade(*journal->made, out)) {
                    if (out.busy) return;
                    journal->leftovers.push_back(*journal->made);
                }
                journal->made.reset();
                steps::writeJournal(*journal);
            }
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
        // Killed after the switch: what was written into the original before it went aside is kept.
        if (const auto left = carryLeft(n.moving, copy, n.source); !left.empty()) {
            folders::say("Kept " + n.moving + ": " + left);
            steps::moveOutOfTheWay(n.moving);
            return;
        }
        ::unlink(steps::carryStateFile(n.source).c_str());  // before the removal, which is no late removal
        steps::removeOrMoveAside(n.moving, Identity::of(n.moving));
    } else if (::lstat(n.source.c_str(), &st) != 0) {
        // An older build killed between setting the original aside and making its link.
        support::files::renameWithoutReplacing(n.moving, n.source);
    } else {
        // Beside a folder that is home again: what an earlier move could not remove.
        steps::moveOutOfTheWay(n.moving);
    }
}

// Put-back: `.mirat-back` is the copy until the switch; after it, the link or the fallback folder it
// replaced, which goes last. The disk's folder is named by the record, the link, or the fallback's state.
void finishPutBack(const steps::Names& n, steps::Repaired& out) {
    struct stat st {};
    const auto record = steps::recordOf(n.source);
    const bool backThere = ::lstat(n.back.c_str(), &st) == 0;
    const bool backIsFallback = backThere && steps::isFallbackFolder(n.back, n.source);
    if (backThere && S_ISDIR(st.st_mode) && !backIsFallback) {
        if (folders::isLink(n.source) || steps::isFallbackFolder(n.source, n.source)) {
            if (copierRunning(n.back, out)) return;
            support::files::removeTree(n.back);  // killed before the switch: the copy goes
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
    std::string destination = record ? record->destination : std::string();
    if (destination.empty() && backThere && S_ISLNK(st.st_mode)) destination = folders::linkTarget(n.back);
    if (destination.empty()) destination = steps::fallbackDestination(n.source).value_or("");
    if (!backThere && (record || destination.empty())) return;  // not a put-back's
    if (record && folders::isRealFolder(destination)) {
        if (const auto left = carryLeft(destination, n.source, n.source); !left.empty()) {
            folders::say("Kept " + destination + ": " + left);
            return;
        }
    }
    ::unlink(steps::carryStateFile(n.source).c_str());
    if (record && !dropRecordFor(n.source, destination)) return;
    if (!destination.empty() && folders::isRealFolder(destination) && !recordedElsewhere(destination, n.source)) {
        support::files::removeTree(destination);
        removeEmptyParents(destination);
    }
    if (backThere) steps::removeOrMoveAside(n.back, Identity::of(n.back));
    steps::forgetFallback(n.source);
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
    steps::Journal journal{j["source"].get<std::string>(), std::nullopt, {}};
    if (j.contains("made")) journal.made = madeIn(j["made"]);
    if (j.contains("leftovers") && j["leftovers"].is_array())
        for (const auto& m : j["leftovers"])
            if (auto made = madeIn(m)) journal.leftovers.push_back(*made);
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
    if (journal->leftovers.empty()) {
        ::unlink(stateFile(source, ".journal").c_str());
    } else if (journal->made) {
        journal->made.reset();
        steps::writeJournal(*journal);
    }
}

}  // namespace

namespace steps {

std::string carryStateFile(const std::string& source) { return stateFile(source, ".carry"); }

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

void rememberFallback(const std::string& source, const Identity& identity, const std::string& destination) {
    support::files::writeAtomically(stateFile(source, ".fallback"), std::to_string(identity.device) + " " +
                                                                        std::to_string(identity.inode) + "\n" +
                                                                        destination + "\n");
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
    support::files::writeAtomically(stateFile(source, ".mode"), text);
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

Journaled::Journaled(const std::string& source) : journal_(readJournal(source).value_or(Journal{source, {}, {}})) {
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
    for (const std::string* name : {&n.moving, &n.temporary})
        folders::finishExchange(source, *name, Names::scratch(*name));
    folders::finishExchange(n.back, source, Names::scratch(n.back));
    finishMove(n, journal, out);
    if (out.busy) return out;
    finishPutBack(n, out);
    if (out.busy) return out;
    finishRelink(n);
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
}  // namespace detail

}  // namespace mirat::Relocation
