// What a carry decides, on data alone: walks and manifests written out here, the target's entries
// and which of them hold the same bytes given as tables, and the plan compared with what it must be.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Support/FolderPlan.hpp"

namespace {

namespace folders = support::folders;
using folders::Copied;
using folders::Stamp;

// Stamps of one device; times in whole seconds, long before every read.
Stamp file(ino_t inode, off_t size, time_t written) {
    return {S_IFREG, 1, inode, size, {written, 0}, {written, 0}};
}
Stamp folder(ino_t inode) { return {S_IFDIR, 1, inode, 0, {1, 0}, {1, 0}}; }

folders::Tree walk(const std::map<std::string, Stamp>& entries) {
    folders::Tree tree;
    tree.root = {1, 1};
    for (const auto& [rel, stamp] : entries) tree.entries[rel] = {stamp, {100000, 0}, 0755};
    return tree;
}

// What a plan comes to, in words: "-rel" removed (gone) or "~rel" replaced, "+rel/" a folder made,
// "rel" copied, "rel=other" linked to another name, "!rel" a conflict, "=rel" noted.
std::vector<std::string> words(const folders::Plan& plan) {
    std::vector<std::string> out;
    for (const auto& r : plan.removals) out.push_back((r.gone ? "-" : "~") + r.rel);
    for (const auto& f : plan.folders) out.push_back("+" + f.rel + "/");
    for (const auto& unit : plan.units)
        for (const auto& put : unit.puts) out.push_back(put.rel + (put.linkTo.empty() ? "" : "=" + put.linkTo));
    for (const auto& c : plan.conflicts) out.push_back("!" + c);
    for (const auto& [rel, copied] : plan.noted) out.push_back("=" + rel);
    return out;
}

TEST(FolderPlan, EachChangeIsCarriedWholeOnceAndAChangeInBothPlacesIsLeftAsItIs) {
    // Copied: a.txt (10 -> 20), db (11 -> 21) with its log (12 -> 22), two names of one file (13 -> 23).
    const folders::Manifest manifest = {
        {"a.txt", {file(10, 1, 5), file(20, 1, 6), false}},
        {"app.db", {file(11, 4, 5), file(21, 4, 6), false}},
        {"app.db-wal", {file(12, 4, 5), file(22, 4, 6), false}},
        {"one", {file(13, 3, 5), file(23, 3, 6), false}},
        {"sub", {folder(14), folder(24), false}},
        {"sub/two", {file(13, 3, 5), file(23, 3, 6), false}},
    };
    const std::map<std::string, Stamp> copy = {
        {"a.txt", file(20, 1, 6)},     {"app.db", file(21, 4, 6)}, {"app.db-wal", file(22, 4, 6)},
        {"one", file(23, 3, 6)},       {"sub", folder(24)},        {"sub/two", file(23, 3, 6)},
    };
    struct Case {
        const char* what;
        std::map<std::string, Stamp> source;              // the walk of the source now
        std::map<std::string, Stamp> target;              // the target's entries now
        std::set<std::string> sameBytes;                  // entries both sides hold alike
        folders::PlanOptions options;
        std::vector<std::string> plan;
    };
    std::map<std::string, Stamp> unchanged;
    for (const auto& [rel, c] : manifest) unchanged[rel] = c.original;
    auto with = [](std::map<std::string, Stamp> m, const std::string& rel, std::optional<Stamp> s) {
        if (s) m[rel] = *s;
        else m.erase(rel);
        return m;
    };
    const Case cases[] = {
        {"nothing changed", unchanged, copy, {}, {true, true}, {}},
        {"written in the source only", with(unchanged, "a.txt", file(10, 2, 7)), copy, {}, {true, true}, {"a.txt"}},
        {"written in both places, the copy in use",
         with(unchanged, "a.txt", file(10, 2, 7)), with(copy, "a.txt", file(20, 3, 8)), {}, {true, true}, {"!a.txt"}},
        {"written in both places, before the switch",
         with(unchanged, "a.txt", file(10, 2, 7)), with(copy, "a.txt", file(20, 3, 8)), {}, {false, true}, {"a.txt"}},
        {"the same write in both places",
         with(unchanged, "a.txt", file(10, 2, 7)), with(copy, "a.txt", file(20, 2, 8)), {"a.txt"}, {true, true}, {"=a.txt"}},
        {"removed from the source", with(unchanged, "a.txt", std::nullopt), copy, {}, {true, true}, {"-a.txt"}},
        {"removed from the copy in use, unchanged in the source", unchanged, with(copy, "a.txt", std::nullopt), {},
         {true, true}, {}},
        {"missing from a side being removed", with(unchanged, "a.txt", std::nullopt), copy, {}, {true, false}, {}},
        {"a database replaced with its log: the old log goes first",
         with(with(unchanged, "app.db", file(31, 5, 7)), "app.db-wal", file(12, 9, 7)), copy, {}, {true, true},
         {"~app.db-wal", "app.db", "app.db-wal"}},
        {"a database written in the source while a program opened it in the copy",
         with(unchanged, "app.db", file(11, 5, 7)), with(copy, "app.db-shm", file(25, 1, 8)), {}, {true, true},
         {"!app.db"}},
        {"a file of two names written through one",
         with(with(unchanged, "one", file(13, 4, 7)), "sub/two", file(13, 4, 7)), copy, {}, {true, true},
         {"one", "sub/two=one"}},
        {"a new folder with a file in it",
         with(with(unchanged, "new", folder(40)), "new/f", file(41, 1, 7)), copy, {}, {true, true}, {"+new/", "new/f"}},
        {"a file replaced by a folder",
         with(with(unchanged, "a.txt", folder(42)), "a.txt/f", file(43, 1, 7)), copy, {}, {true, true},
         {"~a.txt", "+a.txt/", "a.txt/f"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const folders::Looks looks{
            [&c](const std::string& rel) -> std::optional<Stamp> {
                const auto found = c.target.find(rel);
                return found == c.target.end() ? std::nullopt : std::optional(found->second);
            },
            [&c](const std::string& rel) { return c.sameBytes.count(rel) > 0; }};
        EXPECT_EQ(words(folders::planCarry(walk(c.source), manifest, looks, c.options)), c.plan);
    }
}

// A removal takes only what is still as it was carried: a file written since, or one that came since,
// keeps itself and every folder above it.
TEST(FolderPlan, ARemovalTakesOnlyWhatIsStillAsItWasCarried) {
    const std::map<std::string, Stamp> carried = {
        {"a", file(1, 1, 5)}, {"d", folder(2)}, {"d/e", folder(3)}, {"d/e/f", file(4, 1, 5)}, {"d/g", file(5, 1, 5)}};
    struct Case {
        const char* what;
        std::map<std::string, Stamp> side;
        std::vector<std::string> unsure;
        std::vector<std::string> removable, kept;
    };
    const Case cases[] = {
        {"as carried", carried, {}, {"d/g", "d/e/f", "d/e", "d", "a"}, {}},
        {"written since", [&] { auto s = carried; s["d/e/f"] = file(4, 2, 9); return s; }(), {},
         {"d/g", "a"}, {"d/e/f"}},
        {"another file of the name", [&] { auto s = carried; s["a"] = file(9, 1, 5); return s; }(), {},
         {"d/g", "d/e/f", "d/e", "d"}, {"a"}},
        {"come since", [&] { auto s = carried; s["d/new"] = file(8, 1, 9); return s; }(), {},
         {"d/g", "d/e/f", "d/e", "a"}, {"d/new"}},
        {"its bytes still in doubt", carried, {"d/g"}, {"d/e/f", "d/e", "a"}, {"d/g"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto plan = folders::planRemoval(walk(c.side), carried, c.unsure);
        EXPECT_EQ(plan.removable, c.removable);
        EXPECT_EQ(plan.kept, c.kept);
    }
}

// What a copier left out or got wrong while the original stayed as it was is its fault; what changed in
// the original meanwhile is the catch-up's to carry.
TEST(FolderPlan, ACopiersMissIsToldFromWhatTheOriginalStillHolds) {
    const auto before = walk({{"a", file(1, 3, 5)}, {"b", file(2, 3, 5)}, {"c", file(3, 3, 5)}});
    const auto copy = walk({{"a", file(11, 3, 6)}, {"c", file(13, 1, 6)}});
    std::vector<std::string> suspect;
    const auto manifest = folders::manifestOf(before, copy, {100000, 0}, &suspect);
    EXPECT_EQ(suspect, (std::vector<std::string>{"b", "c"}));
    // Unchanged: the copier's.
    EXPECT_EQ(folders::copierMissed(suspect, manifest, before), "b");
    EXPECT_EQ(folders::differenceText(before, copy, "b"), "3 entries against 2");
    // Removed and rewritten meanwhile by a program: nothing missed.
    const auto now = walk({{"a", file(1, 3, 5)}, {"c", file(3, 4, 9)}});
    EXPECT_EQ(folders::copierMissed(suspect, manifest, now), std::nullopt);
}

}  // namespace
