#include "Support/FolderJournal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>

#include "Support/Files.hpp"
#include "Support/FolderSteps.hpp"

namespace support::folders {

using files::Descriptor;

// A header line, the two folders' identities, then one line per entry: a tag, the path's length, a
// space, the path's bytes (any byte may be in a name but "/" and NUL), the sixteen numbers of its two
// stamps and whether the first is unsure. The carry appends its steps in the same form, each a line:
// "=" an entry; "-" an entry about to be removed from the carry's target to be put again, "x" one
// about to be removed as its source no longer has it (each with the side it is on, "c" the copy or "o"
// the original, and the identity of what is removed); "?" a file made under a temporary name about to
// take its own (the side, that name, its identity, the stamp of what it was made from, and the identity
// of what it replaces); "!" the phase. The first form ("velko-carry 1", entries without tags) is still
// read.

namespace {

constexpr std::string_view kStateHeader = "velko-carry 2\n";
constexpr std::string_view kFirstStateHeader = "velko-carry 1\n";

void putNumber(std::string& out, long long v) {
    char buffer[24];
    buffer[0] = ' ';
    const auto end = std::to_chars(buffer + 1, buffer + sizeof buffer, v).ptr;
    out.append(buffer, static_cast<std::size_t>(end - buffer));
}

void putStamp(std::string& out, const Stamp& s) {
    for (const long long v : {static_cast<long long>(s.type), static_cast<long long>(s.device),
                              static_cast<long long>(s.inode), static_cast<long long>(s.size),
                              static_cast<long long>(s.modified.tv_sec), static_cast<long long>(s.modified.tv_nsec),
                              static_cast<long long>(s.changed.tv_sec), static_cast<long long>(s.changed.tv_nsec)})
        putNumber(out, v);
}

std::string pathField(const std::string& path) { return std::to_string(path.size()) + " " + path; }

void putEntry(std::string& out, char tag, const std::string& rel, const Copied& copied) {
    out += tag;
    putNumber(out, static_cast<long long>(rel.size()));
    out += ' ';
    out += rel;
    putStamp(out, copied.original);
    putStamp(out, copied.copy);
    out += copied.unsure ? " 1\n" : " 0\n";
}

std::string entryLine(char tag, const std::string& rel, const Copied& copied) {
    std::string out;
    putEntry(out, tag, rel, copied);
    return out;
}

const char* phaseName(CarryPhase phase) {
    switch (phase) {
        case CarryPhase::carrying: return "carrying";
        case CarryPhase::undoing: return "undoing";
        case CarryPhase::removing: return "removing";
        case CarryPhase::removingCopy: return "removing-copy";
    }
    return "carrying";
}

struct Reader {
    std::string_view text;
    std::size_t at = 0;
    bool ok = true;
    unsigned long long number() {
        while (at < text.size() && text[at] == ' ') ++at;
        const std::size_t start = at;
        unsigned long long n = 0;
        bool negative = at < text.size() && text[at] == '-';
        if (negative) ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') n = n * 10 + static_cast<unsigned>(text[at++] - '0');
        if (at == start) ok = false;
        return negative ? static_cast<unsigned long long>(-static_cast<long long>(n)) : n;
    }
    Stamp stamp() {
        Stamp s;
        s.type = static_cast<mode_t>(number());
        s.device = static_cast<dev_t>(number());
        s.inode = static_cast<ino_t>(number());
        s.size = static_cast<off_t>(number());
        s.modified.tv_sec = static_cast<time_t>(number());
        s.modified.tv_nsec = static_cast<long>(number());
        s.changed.tv_sec = static_cast<time_t>(number());
        s.changed.tv_nsec = static_cast<long>(number());
        return s;
    }
    std::string path() {
        const auto length = number();
        if (!ok || at >= text.size() || text[at] != ' ' || length > text.size() - at - 1) {
            ok = false;
            return {};
        }
        std::string out(text.substr(at + 1, length));
        at += 1 + length;
        return out;
    }
    std::string word() {
        while (at < text.size() && text[at] == ' ') ++at;
        const std::size_t start = at;
        while (at < text.size() && text[at] != ' ' && text[at] != '\n') ++at;
        return std::string(text.substr(start, at - start));
    }
    bool line() {
        if (at < text.size() && text[at] == '\n') {
            ++at;
            return true;
        }
        return ok = false;
    }
    // Whether a whole line (ended by its line feed) follows: a step being written when its writer was
    // killed ends the text without one.
    bool wholeLineAhead() const { return text.find('\n', at) != std::string_view::npos; }
};

// A file the carry made under a temporary name, about to take its own.
struct Putting {
    std::string rel, temporary;
    Identity identity, replaced;
    Stamp source;              // the stamp of what it was made from
    bool intoOriginal = false;  // carried back from the copy
};

// An entry the carry was about to remove, with the manifest's entry before.
struct Removing {
    std::string rel;
    Identity identity;
    bool intoOriginal = false, gone = false;
    std::optional<Copied> entry;
};

struct LoadedState {
    CarryState state;
    std::vector<Putting> putting;
    std::vector<Removing> removing;
};

std::optional<LoadedState> load(const std::string& path) {
    const auto text = files::readFile(path);
    if (!text) return std::nullopt;
    const bool first = text->compare(0, kFirstStateHeader.size(), kFirstStateHeader) == 0;
    if (!first && text->compare(0, kStateHeader.size(), kStateHeader) != 0) return std::nullopt;
    Reader r{*text, kStateHeader.size()};
    LoadedState loaded;
    CarryState& state = loaded.state;
    state.original.device = static_cast<dev_t>(r.number());
    state.original.inode = static_cast<ino_t>(r.number());
    state.copy.device = static_cast<dev_t>(r.number());
    state.copy.inode = static_cast<ino_t>(r.number());
    if (!r.ok || !r.line()) return std::nullopt;
    while (r.ok && r.at < r.text.size()) {
        if (!r.wholeLineAhead()) break;
        char tag = '=';
        if (!first) {
            tag = r.text[r.at];
            r.at += 1;
        }
        if (tag == '=') {
            const std::string rel = r.path();
            Copied copied;
            copied.original = r.stamp();
            copied.copy = r.stamp();
            if (!first) copied.unsure = r.number() != 0;
            if (!r.ok || !r.line()) return std::nullopt;
            state.manifest[rel] = copied;
            std::erase_if(loaded.putting, [&rel](const Putting& p) { return p.rel == rel; });
            std::erase_if(loaded.removing, [&rel](const Removing& p) { return p.rel == rel; });
        } else if (tag == '-' || tag == 'x') {
            Removing p;
            p.intoOriginal = r.word() == "o";
            p.rel = r.path();
            p.identity.device = static_cast<dev_t>(r.number());
            p.identity.inode = static_cast<ino_t>(r.number());
            p.gone = tag == 'x';
            if (!r.ok || !r.line()) return std::nullopt;
            if (const auto found = state.manifest.find(p.rel); found != state.manifest.end()) p.entry = found->second;
            state.manifest.erase(p.rel);
            if (p.gone) state.removed.push_back(p.rel);
            std::erase_if(loaded.removing, [&p](const Removing& q) { return q.rel == p.rel; });
            loaded.removing.push_back(std::move(p));
        } else if (tag == '?') {
            Putting p;
            p.intoOriginal = r.word() == "o";
            p.rel = r.path();
            p.temporary = r.path();
            p.identity.device = static_cast<dev_t>(r.number());
            p.identity.inode = static_cast<ino_t>(r.number());
            p.source = r.stamp();
            p.replaced.device = static_cast<dev_t>(r.number());
            p.replaced.inode = static_cast<ino_t>(r.number());
            if (!r.ok || !r.line()) return std::nullopt;
            std::erase_if(loaded.removing, [&p](const Removing& q) { return q.rel == p.rel; });
            loaded.putting.push_back(std::move(p));
        } else if (tag == '!') {
            const std::string phase = r.word();
            if (!r.line()) return std::nullopt;
            state.phase = phase == "undoing"         ? CarryPhase::undoing
                          : phase == "removing"      ? CarryPhase::removing
                          : phase == "removing-copy" ? CarryPhase::removingCopy
                                                     : CarryPhase::carrying;
        } else {
            return std::nullopt;
        }
    }
    if (!r.ok) return std::nullopt;
    return loaded;
}

}  // namespace

bool saveCarryState(const std::string& path, const CarryState& state) {
    std::string out(kStateHeader);
    out += std::to_string(state.original.device) + " " + std::to_string(state.original.inode) + " " +
           std::to_string(state.copy.device) + " " + std::to_string(state.copy.inode) + "\n";
    // Removals first: an entry put again since is in the manifest.
    for (const auto& rel : state.removed) out += "x c " + pathField(rel) + " 0 0\n";
    out.reserve(out.size() + state.manifest.size() * 160);
    for (const auto& [rel, copied] : state.manifest) putEntry(out, '=', rel, copied);
    if (state.phase != CarryPhase::carrying) out += std::string("! ") + phaseName(state.phase) + "\n";
    return files::writeAtomically(path, out, 0600);
}

std::optional<CarryState> loadCarryState(const std::string& path) {
    auto loaded = load(path);
    if (!loaded) return std::nullopt;
    return std::move(loaded->state);
}

std::optional<CarryState> carryStateOf(const std::string& path, const std::string& original, const std::string& copy) {
    auto loaded = load(path);
    if (!loaded) return std::nullopt;
    auto& state = loaded->state;
    const auto a = Identity::of(original), b = Identity::of(copy);
    if (!a || !b) return std::nullopt;
    const bool forward = *a == state.original && *b == state.copy;
    if (!forward && !(*a == state.copy && *b == state.original)) return std::nullopt;
    // Each side's folder and the stamp of an entry on it.
    const std::string& originalPath = forward ? original : copy;
    const std::string& copyPath = forward ? copy : original;
    auto sideStamp = [](Copied& c, bool intoOriginal) -> Stamp& { return intoOriginal ? c.original : c.copy; };
    // Identities the killed carry changed on each side (a name replaced or removed changes the time of
    // the file its other names share): entries of theirs are taken as they stand now.
    std::vector<std::pair<bool, Identity>> touched;
    // A file the killed carry had made under a temporary name: still there, it never took its own (it
    // goes); else the name took it, and what is there now under that name is the carry's to judge by
    // the entry, or another file of the user's since.
    for (const auto& p : loaded->putting) {
        touched.emplace_back(p.intoOriginal, p.identity);
        touched.emplace_back(p.intoOriginal, p.replaced);
        const std::string target = files::parentPath(p.temporary) + "/" + baseName(p.rel);
        const auto there = Identity::of(p.temporary), now = Identity::of(target);
        // The temporary still there, or what it was to replace still at the name (its temporary removed
        // since): it never took the name.
        if ((there && *there == p.identity) || (now && (p.replaced.inode != 0 || p.replaced.device != 0) && *now == p.replaced)) {
            // Never put in place: carried again, what stands there still being the one the entry names.
            if (const auto found = state.manifest.find(p.rel); found != state.manifest.end())
                sideStamp(found->second, !p.intoOriginal) = Stamp{};
            continue;
        }
        Stamp put{S_IFREG, p.identity.device, p.identity.inode, 0, {}, {}};
        if (const auto now = stampOf(target); now && now->device == p.identity.device && now->inode == p.identity.inode)
            put = *now;
        state.manifest[p.rel] = p.intoOriginal ? Copied{put, p.source, false} : Copied{p.source, put, false};
    }
    // An entry the killed carry was about to remove and that is still there was never removed.
    for (const auto& p : loaded->removing) {
        touched.emplace_back(p.intoOriginal, p.identity);
        const std::string target = (p.intoOriginal ? originalPath : copyPath) + "/" + p.rel;
        if (Identity::of(target) != p.identity || !p.entry) continue;
        state.manifest[p.rel] = *p.entry;
        std::erase(state.removed, p.rel);
    }
    for (auto& [rel, copied] : state.manifest)
        for (const auto& [intoOriginal, identity] : touched) {
            Stamp& stamp = sideStamp(copied, intoOriginal);
            if (stamp.type != S_IFREG || stamp.device != identity.device || stamp.inode != identity.inode) continue;
            const auto now = stampOf((intoOriginal ? originalPath : copyPath) + "/" + rel);
            if (now && now->device == identity.device && now->inode == identity.inode) stamp = *now;
        }
    return std::move(loaded->state);
}

void CarryLog::append(const std::string& line) {
    if (path_.empty()) return;
    Descriptor fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd) return;
    if (files::writeAll(fd.get(), line)) ::fdatasync(fd.get());
}

bool CarryLog::phase(CarryPhase phase) {
    if (path_.empty()) return true;
    Descriptor fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    return fd && files::writeAll(fd.get(), std::string("! ") + phaseName(phase) + "\n") && ::fdatasync(fd.get()) == 0;
}

void CarryLog::entry(const std::string& rel, const Copied& copied) {
    append(entryLine('=', rel, reversed_ ? Copied{copied.copy, copied.original, false} : copied));
}

void CarryLog::removing(const std::string& rel, const Stamp& what, bool gone) {
    append(std::string(gone ? "x " : "- ") + (reversed_ ? "o " : "c ") + pathField(rel) + " " +
           std::to_string(what.device) + " " + std::to_string(what.inode) + "\n");
}

void CarryLog::putting(const std::string& rel, const std::string& temporary, const Stamp& source,
                       const std::optional<Stamp>& replaced) {
    const auto identity = Identity::of(temporary);
    if (!identity) return;
    std::string line = std::string("? ") + (reversed_ ? "o " : "c ") + pathField(rel) + " " + pathField(temporary) + " " +
                       std::to_string(identity->device) + " " + std::to_string(identity->inode);
    putStamp(line, source);
    line += " " + std::to_string(replaced ? replaced->device : 0) + " " + std::to_string(replaced ? replaced->inode : 0);
    append(line + "\n");
}

}  // namespace support::folders
