#include "Support/FolderPlan.hpp"

#include <algorithm>
#include <numeric>
#include <set>
#include <string_view>

namespace support::folders {

namespace {

constexpr std::string_view kCompanions[] = {"-wal", "-shm", "-journal"};

struct Unions {
    std::vector<std::size_t> parent;
    explicit Unions(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
    std::size_t find(std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    }
    void join(std::size_t a, std::size_t b) { parent[find(a)] = find(b); }
};

// One path the carry looks at, on both sides.
struct Entry {
    std::string rel;
    const Seen* now = nullptr;  // in the source; null when it is not there
    const Copied* copied = nullptr;
    std::optional<Stamp> there;  // in the target, once asked
    bool asked = false;
    bool here = false, thereToo = false;  // changed in the source since its copy; in the target too
};

}  // namespace

std::optional<std::string> companionOf(const std::string& rel) {
    for (const auto suffix : kCompanions)
        if (rel.size() > suffix.size() && rel.compare(rel.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            rel[rel.size() - suffix.size() - 1] != '/')
            return rel.substr(0, rel.size() - suffix.size());
    return std::nullopt;
}

Manifest reversed(const Manifest& manifest) {
    Manifest out;
    for (const auto& [rel, copied] : manifest) out.emplace_hint(out.end(), rel, Copied{copied.copy, copied.original, false});
    return out;
}

Manifest manifestOf(const Tree& before, const Tree& copy, const timespec& takenAt, std::vector<std::string>* suspect) {
    Manifest manifest;
    for (const auto& [rel, seen] : copy.entries) {
        const auto found = before.entries.find(rel);
        const Stamp original = found == before.entries.end() ? Stamp{} : found->second.stamp;
        manifest.emplace_hint(manifest.end(), rel, Copied{original, seen.stamp, withinTick(original, takenAt)});
        if (!suspect || original.type == 0) continue;
        bool differs = original.type != seen.stamp.type || (original.type == S_IFREG && original.size != seen.stamp.size);
        if (!differs && original.type == S_IFLNK) {
            const auto a = before.links.find(rel), b = copy.links.find(rel);
            differs = a == before.links.end() || b == copy.links.end() || a->second != b->second;
        }
        if (differs) suspect->push_back(rel);
    }
    // What the copy left out is no late write: the original stays as it was before the copy, and the
    // copy holds nothing of it.
    for (const auto& [rel, seen] : before.entries) {
        if (manifest.try_emplace(rel, Copied{seen.stamp, Stamp{}, false}).second && suspect) suspect->push_back(rel);
    }
    if (suspect) std::sort(suspect->begin(), suspect->end());
    return manifest;
}

std::optional<std::string> copierMissed(const std::vector<std::string>& suspect, const Manifest& manifest,
                                        const Tree& now) {
    for (const auto& rel : suspect) {
        const auto m = manifest.find(rel);
        const auto seen = now.entries.find(rel);
        if (m != manifest.end() && seen != now.entries.end() && m->second.original.same(seen->second.stamp)) return rel;
    }
    return std::nullopt;
}

std::string differenceText(const Tree& original, const Tree& copy, const std::string& firstDifference) {
    if (original.entries.size() != copy.entries.size())
        return std::to_string(original.entries.size()) + " entries against " + std::to_string(copy.entries.size());
    return firstDifference;
}

Plan planCarry(const Tree& from, const Manifest& manifest, const Looks& looks, const PlanOptions& options) {
    Plan plan;
    std::vector<Entry> entries;
    entries.reserve(std::max(from.entries.size(), manifest.size()));
    // Both sorted by path: merged in one sweep.
    {
        auto s = from.entries.begin();
        auto m = manifest.begin();
        while (s != from.entries.end() || m != manifest.end()) {
            Entry e;
            if (m == manifest.end() || (s != from.entries.end() && s->first < m->first)) {
                e.rel = s->first;
                e.now = &s->second;
                ++s;
            } else if (s == from.entries.end() || m->first < s->first) {
                e.rel = m->first;
                e.copied = &m->second;
                ++m;
            } else {
                e.rel = s->first;
                e.now = &s->second;
                e.copied = &m->second;
                ++s;
                ++m;
            }
            entries.push_back(std::move(e));
        }
    }
    auto there = [&looks](Entry& e) -> const std::optional<Stamp>& {
        if (!e.asked) {
            e.there = looks.there(e.rel);
            e.asked = true;
        }
        return e.there;
    };

    // What changed on the source's side.
    for (auto& e : entries) {
        const Copied* m = e.copied;
        if (!m) {
            e.here = e.now != nullptr;
        } else if (!e.now) {
            e.here = m->original.type != 0 || m->copy.type != 0;
        } else if (options.removals ? !m->original.same(e.now->stamp) : !m->original.sameWrite(e.now->stamp)) {
            // (Where the source is being removed, the removal of a file's other name changes its time of
            // change: no write.)
            e.here = true;
        } else if (m->unsure) {
            // Its time lay within a tick of its read: only its bytes tell whether it was written since.
            const auto& t = there(e);
            e.here = !(t && t->same(m->copy)) || !looks.sameContent(e.rel);
            if (!e.here) {
                if (withinTick(e.now->stamp, e.now->readAt)) {
                    ++plan.unsure;
                    plan.settle = std::max(plan.settle, settleTime(e.now->stamp, e.now->readAt));
                } else {
                    plan.noted.emplace_back(e.rel, Copied{m->original, m->copy, false});
                }
            }
        }
        if (e.here && !e.now && !options.removals) e.here = false;  // not a removal by its programs
    }

    // Nothing changed (a catch-up's last pass): nothing more to decide.
    if (std::none_of(entries.begin(), entries.end(), [](const Entry& e) { return e.here; })) return plan;

    // A changed database's companions that only the target has (a program opened it there since).
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < entries.size(); ++i) index.emplace_hint(index.end(), entries[i].rel, i);
    for (std::size_t i = 0, n = entries.size(); i < n; ++i) {
        if (!entries[i].here || companionOf(entries[i].rel)) continue;
        for (const auto suffix : kCompanions) {
            const std::string rel = entries[i].rel + std::string(suffix);
            if (index.count(rel)) continue;
            Entry e;
            e.rel = rel;
            there(e);
            if (!e.there) continue;
            index[rel] = entries.size();
            entries.push_back(std::move(e));
        }
    }

    // Units: the names of one file (in either folder), and a database with its companions.
    Unions unions(entries.size());
    std::map<std::pair<dev_t, ino_t>, std::size_t> fromFiles;
    std::map<std::pair<dev_t, ino_t>, std::vector<std::size_t>> copyFiles;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (e.now && e.now->stamp.type == S_IFREG) {
            const auto [it, fresh] = fromFiles.try_emplace({e.now->stamp.device, e.now->stamp.inode}, i);
            if (!fresh) unions.join(i, it->second);
        }
        if (e.copied && e.copied->copy.type == S_IFREG)
            copyFiles[{e.copied->copy.device, e.copied->copy.inode}].push_back(i);
        if (const auto base = companionOf(e.rel))
            if (const auto found = index.find(*base); found != index.end()) unions.join(i, found->second);
    }
    // Names of one copy, only while each is still that file: the number of one removed since may be a
    // new file's by now.
    for (const auto& [key, names] : copyFiles) {
        if (names.size() < 2) continue;
        std::optional<std::size_t> first;
        for (const std::size_t i : names) {
            const auto& t = there(entries[i]);
            if (!t || t->type != S_IFREG || t->device != key.first || t->inode != key.second) continue;
            if (first) unions.join(i, *first);
            else first = i;
        }
    }
    std::map<std::size_t, std::vector<std::size_t>> units;
    for (std::size_t i = 0; i < entries.size(); ++i) units[unions.find(i)].push_back(i);

    // Which units go; in use, what changed in the target too.
    std::vector<std::vector<std::size_t>> going;
    for (auto& [root, members] : units) {
        bool changed = false, conflict = false;
        for (const std::size_t i : members) changed = changed || entries[i].here;
        if (!changed) continue;
        for (const std::size_t i : members) there(entries[i]);
        if (options.inUse) {
            for (const std::size_t i : members) {
                auto& e = entries[i];
                const Copied* m = e.copied;
                e.thereToo = !m || m->copy.type == 0 ? e.there.has_value() : !e.there || !e.there->same(m->copy);
                if (!e.thereToo) continue;
                // Folders on both sides are one folder; the same content on both sides is carried already
                // (a run this one resumes, or the same write in both places): noted, and left as it is.
                const bool bothFolders = e.now && e.now->stamp.type == S_IFDIR && e.there && e.there->type == S_IFDIR;
                const bool sameKind = e.now && e.there && e.now->stamp.type == e.there->type &&
                                      (e.now->stamp.type != S_IFREG || e.now->stamp.size == e.there->size);
                if (bothFolders || (sameKind && e.now->stamp.type != S_IFDIR && looks.sameContent(e.rel))) {
                    e.here = e.thereToo = false;
                    plan.noted.emplace_back(e.rel, Copied{e.now->stamp, *e.there, false});
                    continue;
                }
                conflict = true;
            }
            changed = false;
            for (const std::size_t i : members) changed = changed || entries[i].here;
            if (!changed && !conflict) continue;
        }
        if (conflict) {
            // Reported by its file rather than a companion's.
            std::string shown = entries[members.front()].rel;
            for (const std::size_t i : members)
                if (!companionOf(entries[i].rel)) {
                    shown = entries[i].rel;
                    break;
                }
            plan.conflicts.push_back(shown);
            continue;
        }
        going.push_back(members);
    }

    // Removed from the target first: what the source no longer has, what another type replaces, and a
    // database's companions about to be replaced (a new database beside an old log of its commits would
    // be live for a moment). Files and links now, folders deepest first after them.
    std::vector<Removal> folderRemovals;
    for (const auto& members : going)
        for (const std::size_t i : members) {
            auto& e = entries[i];
            if (!e.here) continue;
            const bool gone = !e.now;
            const bool otherType = e.now && e.there && e.there->type != e.now->stamp.type;
            const bool companionReplaced = e.now && e.there && companionOf(e.rel) && e.there->type == S_IFREG;
            if (e.now && e.now->stamp.type == S_IFDIR && (!e.there || otherType))
                plan.folders.push_back({e.rel, e.now->stamp, e.now->mode});
            if (!e.there || (!gone && !otherType && !companionReplaced)) continue;
            (e.there->type == S_IFDIR ? folderRemovals : plan.removals).push_back({e.rel, *e.there, gone});
            e.there.reset();  // what the puts below replace: nothing any more
        }
    std::sort(folderRemovals.begin(), folderRemovals.end(),
              [](const Removal& a, const Removal& b) { return a.rel > b.rel; });
    plan.removals.insert(plan.removals.end(), folderRemovals.begin(), folderRemovals.end());
    std::sort(plan.folders.begin(), plan.folders.end(),
              [](const NewFolder& a, const NewFolder& b) { return a.rel < b.rel; });

    // Files and links, unit by unit: each file once, its further names linked to it; a database before
    // its companions.
    for (const auto& members : going) {
        Unit unit;
        std::vector<std::size_t> order;
        for (const std::size_t i : members)
            if (!companionOf(entries[i].rel)) order.push_back(i);
        for (const std::size_t i : members)
            if (companionOf(entries[i].rel)) order.push_back(i);
        // Where each file of the source is in the target already, by its identity in the source.
        std::map<std::pair<dev_t, ino_t>, std::string> placed;
        for (const std::size_t i : members) {
            const auto& e = entries[i];
            if (e.now && e.now->stamp.type == S_IFREG && !e.here && e.there && e.there->type == S_IFREG)
                placed.try_emplace({e.now->stamp.device, e.now->stamp.inode}, e.rel);
        }
        for (const std::size_t i : order) {
            const auto& e = entries[i];
            if (!e.now || e.now->stamp.type == S_IFDIR) continue;
            unit.members.push_back({e.rel, e.now->stamp, e.here, withinTick(e.now->stamp, e.now->readAt),
                                    settleTime(e.now->stamp, e.now->readAt)});
            if (!e.here) continue;
            Put put{e.rel, e.now->stamp, {}, std::nullopt, e.there};
            if (e.now->stamp.type == S_IFREG) {
                const auto key = std::make_pair(e.now->stamp.device, e.now->stamp.inode);
                if (const auto found = placed.find(key); found != placed.end()) put.linkTo = found->second;
                else placed.emplace(key, e.rel);
            } else if (e.now->stamp.type == S_IFLNK) {
                const auto link = from.links.find(e.rel);
                put.symlink = link == from.links.end() ? std::string() : link->second;
            }
            unit.puts.push_back(std::move(put));
        }
        if (!unit.puts.empty() || !unit.members.empty()) plan.units.push_back(std::move(unit));
    }
    // Folders the target made on its own side and the source holds too are one folder.
    for (auto& e : entries)
        if (e.now && e.now->stamp.type == S_IFDIR && !e.copied && e.asked && e.there && e.there->type == S_IFDIR)
            plan.noted.emplace_back(e.rel, Copied{e.now->stamp, *e.there, false});
    return plan;
}

RemovalPlan planRemoval(const Tree& side, const std::map<std::string, Stamp>& carried,
                        const std::vector<std::string>& unsure) {
    RemovalPlan plan;
    std::set<std::string> kept, keptFolders;
    const std::set<std::string> doubtful(unsure.begin(), unsure.end());
    for (const auto& [rel, seen] : side.entries) {
        if (seen.stamp.type == S_IFDIR) continue;
        const auto c = carried.find(rel);
        if (c != carried.end() && c->second.sameWrite(seen.stamp) && !doubtful.count(rel)) continue;
        kept.insert(rel);
        for (auto slash = rel.rfind('/'); slash != std::string::npos;
             slash = slash == 0 ? std::string::npos : rel.rfind('/', slash - 1))
            if (!keptFolders.insert(rel.substr(0, slash)).second) break;
    }
    // Deepest first, so that a folder comes after what it holds.
    for (auto it = side.entries.rbegin(); it != side.entries.rend(); ++it)
        if (!kept.count(it->first) && !keptFolders.count(it->first)) plan.removable.push_back(it->first);
    plan.kept.assign(kept.begin(), kept.end());
    return plan;
}

}  // namespace support::folders
