// Move, put-back and re-link killed by a real SIGKILL at one system call that changes a folder after
// another (strace's fault injection), with the other disk on tmpfs: after each kill every file is
// reachable at the old path with its content (or the fallback folder stands there while the record
// says so), the record agrees with what is on disk, the next operations complete, and nothing of the
// operations is left beside the folder or on the disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <chrono>
#include <sstream>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "KillAtCalls.hpp"
#include "MiratCore/Disk/Relocation.hpp"
#include "Support/Files.hpp"
#include "Support/Spawn.hpp"
#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
namespace spawn = support::spawn;
using killatcalls::names;
namespace Relocation = mirat::Relocation;
using testsupport::readText;
using testsupport::writeText;
using Tree = std::map<std::string, std::string>;

Tree snapshot(const std::string& folder) {
    Tree tree;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto rel = it->path().string().substr(folder.size() + 1);  // never through the links it holds
        const auto st = fs::symlink_status(it->path());
        tree[rel] = fs::is_symlink(st) ? "l" + fs::read_symlink(it->path()).string()
                    : fs::is_directory(st) ? "d"
                                           : "f" + readText(it->path().string());
    }
    return tree;
}

// One home and one disk for each run, the folder moved from the home to the disk and back.
class RelocationCrash : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        char shmTemplate[] = "/dev/shm/velko-relocation-XXXXXX";
        ASSERT_TRUE(::mkdtemp(shmTemplate));
        shm = shmTemplate;
        writeText(root + "/lsof.txt", "");
    }
    void TearDown() override {
        for (const auto& point : mounted) spawn::run("/bin/umount", {"-l", point}, killatcalls::kLimit);
        if (!shm.empty()) fs::remove_all(shm);
        TempHome::TearDown();
    }

    struct Case {
        std::string label, home, source, disk, store;
        std::optional<Tree> fallback;  // what the fallback folder holds, once it stands
        std::string lateWrites;        // a script another program runs on the folder just before the switch
        std::optional<Tree> late;      // what the folder holds once it ran
        std::string afterSwitch;       // a script another program runs on the folder right after the switch
        std::string whileMissing;      // one it runs each time a name is missing for a moment
        // What programs add as they run, once a marker file in the home says they did: entry, content.
        std::map<std::string, std::pair<std::string, std::string>> added;
        std::vector<std::string> userRemoves;  // removed through the old path after each kill, where there
        std::set<std::string> removed;         // those that were there to remove
    };

    // A program rewrites a file in place, appends to one, makes one, replaces one by a rename and
    // removes one between the copy and the switch, once; one of the files has a name of 240 bytes, one
    // two names (written through one), and a database is rewritten with its log of commits.
    void withLateWrites(Case& c) {
        const std::string longName(240, 'n'), marker = c.home + "/late-writes-ran";
        writeText(c.source + "/log.txt", "one\n");
        writeText(c.source + "/gone.txt", "gone");
        writeText(c.source + "/kept.txt", "kept");
        writeText(c.source + "/" + longName, "long");
        writeText(c.source + "/linked.txt", "linked");
        fs::create_hard_link(c.source + "/linked.txt", c.source + "/wheels/linked-too.txt");
        writeText(c.source + "/app.db", "db 1");
        writeText(c.source + "/app.db-wal", "wal 1");
        original = snapshot(c.source);
        c.late = original;
        (*c.late)["a.txt"] = "fhello, changed";
        (*c.late)["log.txt"] = "fone\ntwo\n";
        (*c.late)["new.txt"] = "fnew";
        (*c.late)["wheels/b.whl"] = "fwheel 2";
        (*c.late)[longName] = "flong, changed";
        (*c.late)["linked.txt"] = (*c.late)["wheels/linked-too.txt"] = "flinked, changed";
        (*c.late)["app.db"] = "fdb 2";
        (*c.late)["app.db-wal"] = "fwal 2";
        c.late->erase("gone.txt");
        c.lateWrites = "[ -e '" + marker + "' ] && exit 0; cd \"$1\"; printf 'hello, changed' > a.txt; "
                       "printf 'two\\n' >> log.txt; printf new > new.txt; printf 'wheel 2' > wheels/.b.new; "
                       "mv wheels/.b.new wheels/b.whl; rm gone.txt; printf 'long, changed' > " + longName +
                       "; printf 'linked, changed' > linked.txt; printf 'db 2' > .app.db.new; mv .app.db.new app.db; "
                       "printf 'wal 2' > app.db-wal; : > '" + marker + "'";
    }
    // What the folder holds: as arranged, or as the late writes left it once they ran, with what other
    // programs added and without what the user removed.
    Tree expected(const Case& c) const {
        Tree tree = c.late && fs::exists(c.home + "/late-writes-ran") ? *c.late : original;
        for (const auto& [marker, entry] : c.added)
            if (fs::exists(c.home + "/" + marker)) tree[entry.first] = "f" + entry.second;
        for (const auto& name : c.removed) tree.erase(name);
        return tree;
    }
    // Names of one file stay one file, wherever the folder is.
    static void expectLinked(const Case& c) {
        const std::string a = c.source + "/linked.txt", b = c.source + "/wheels/linked-too.txt";
        if (fs::exists(a) && fs::exists(b)) {
            EXPECT_TRUE(fs::equivalent(a, b)) << c.label;
        }
    }
    // The user removes files through the old path after a kill.
    void removeAsUser(Case& c) {
        for (const auto& name : c.userRemoves)
            if (fs::exists(fs::symlink_status(c.source + "/" + name)) && fs::remove(c.source + "/" + name))
                c.removed.insert(name);
    }

    Case arrange(const std::string& label) {
        Case c;
        c.label = label;
        c.home = root + "/" + label;
        c.store = c.home + "/store";
        c.source = c.home + "/cache/pip";
        c.disk = shm + "/" + label;
        writeText(c.source + "/a.txt", "hello");
        writeText(c.source + "/wheels/b.whl", "wheel");
        fs::create_directories(c.source + "/empty");
        fs::create_symlink("a.txt", c.source + "/current");
        fs::create_directories(c.disk);
        original = snapshot(c.source);
        return c;
    }

    spawn::Options options(const Case& c) const {
        spawn::Options o;
        o.environment = {{"HOME", c.home},
                         {"VELMIRAT_STORE_DIR", c.store},
                         {"VELKO_TEST_LSOF", testsupport::testBinDir() + "/relocation/lsof"},
                         {"RELOCATION_LSOF_OUTPUT", root + "/lsof.txt"}};
        if (withoutExchange) o.environment["VELKO_WITHOUT_EXCHANGE"] = "1";
        if (renameFlagsErrno) {
            // Preloaded ahead of the sanitizers' runtime.
            const char* asan = std::getenv("ASAN_OPTIONS");
            o.environment["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
            o.environment["LD_PRELOAD"] = VELKO_NO_RENAME_FLAGS;
            o.environment["VELKO_RENAME_FLAGS_ERRNO"] = *renameFlagsErrno;
        }
        if (!c.lateWrites.empty()) o.environment["VELKO_LATE_WRITES"] = c.lateWrites;
        if (!c.afterSwitch.empty()) o.environment["VELKO_AFTER_SWITCH"] = c.afterSwitch;
        if (!c.whileMissing.empty()) o.environment["VELKO_WHILE_MISSING"] = c.whileMissing;
        return o;
    }
    static std::vector<std::string> moveArgs(const Case& c) { return {"move", c.source, c.disk}; }
    static std::vector<std::string> putBackArgs(const Case& c) { return {"putback", c.source}; }
    static std::vector<std::string> relinkArgs() { return {"relink"}; }

    spawn::Result run(const Case& c, const std::vector<std::string>& args) const {
        return spawn::run(VELKO_RELOCATE, args, killatcalls::kLimit, options(c));
    }
    void ok(const Case& c, const std::vector<std::string>& args) const {
        const auto r = run(c, args);
        EXPECT_TRUE(r.ok()) << c.label << " " << args[0] << ": " << r.stdoutText << r.stderrText;
    }

    std::vector<Relocation::Record> records(const Case& c) const {
        auto text = support::files::readFile(c.store + "/relocations.json");
        return text ? Relocation::decodeRecords(*text).value_or(std::vector<Relocation::Record>{})
                    : std::vector<Relocation::Record>{};
    }
    std::string macFolder(const Case& c) const { return c.disk + "/Velko Quenda — " + Relocation::computerName(); }
    std::string movedTo(const Case& c) const { return macFolder(c) + "/pip"; }
    void takeDiskAway(const Case& c) const { fs::rename(c.disk, c.disk + "-away"); }
    void bringDiskBack(const Case& c) const { fs::rename(c.disk + "-away", c.disk); }

    // Right after a kill the old place leads to the data, or to the fallback folder; where names cannot
    // be swapped it may be missing for a moment.
    void expectReachable(const Case& c) {
        if (noExchange() && !fs::exists(fs::symlink_status(c.source))) return;
        // Or a folder a program made there meanwhile stands at it, until the repair.
        if (noExchange() && fs::exists(c.home + "/made-again")) return;
        const auto now = snapshot(c.source);
        if (c.late && fs::exists(c.home + "/late-writes-ran")) {
            // Killed while the late writes were carried: each entry is as it was or as they left it (the
            // carry's temporaries go with the repair).
            for (const auto& [path, entry] : now) {
                if (path.find(".tmp-") != std::string::npos) continue;
                const bool asBefore = original.count(path) && original.at(path) == entry;
                const bool asAfter = c.late->count(path) && c.late->at(path) == entry;
                EXPECT_TRUE(asBefore || asAfter)
                    << c.label << ": " << path;
            }
            // A database never stands beside the log of another version of it.
            if (now.count("app.db")) {
                const std::string wal = now.count("app.db-wal") ? now.at("app.db-wal") : "none";
                EXPECT_FALSE(now.at("app.db") == "fdb 2" && wal == "fwal 1") << c.label;
                EXPECT_FALSE(now.at("app.db") == "fdb 1" && wal == "fwal 2") << c.label;
            }
            return;
        }
        EXPECT_TRUE(now == original || now == expected(c) || (c.fallback && now == *c.fallback)) << c.label;
    }

    // Once what a killed run left is repaired, the record agrees with the old place, which leads to the
    // data (or to the fallback folder).
    void expectConsistent(const Case& c) {
        ok(c, {"repair", c.source});
        const auto list = records(c);
        ASSERT_LE(list.size(), 1u) << c.label;
        const auto st = fs::symlink_status(c.source);
        expectLinked(c);
        if (list.empty()) {
            EXPECT_TRUE(fs::is_directory(st)) << c.label;
            EXPECT_EQ(snapshot(c.source), expected(c)) << c.label;
            // Nothing on the disk then, not even the folder named after this computer.
            if (fs::exists(c.disk)) {
                EXPECT_TRUE(names(c.disk).empty()) << c.label;
            }
        } else if (list[0].fallback) {
            EXPECT_TRUE(fs::is_directory(st)) << c.label;
            if (c.fallback) {
                EXPECT_EQ(snapshot(c.source), *c.fallback) << c.label;
            }
        } else {
            EXPECT_TRUE(fs::is_symlink(st) && fs::read_symlink(c.source) == list[0].destination) << c.label;
            if (fs::exists(c.disk)) {
                EXPECT_EQ(snapshot(c.source), expected(c)) << c.label;
            }
        }
    }

    // Brings the folder home by the ordinary operations and checks nothing else is left.
    void expectHomeAfterwards(const Case& c) {
        if (!fs::exists(c.disk)) bringDiskBack(c);
        auto list = records(c);
        if (list.empty() && fs::is_directory(fs::symlink_status(c.source))) {
            ok(c, moveArgs(c));
            list = records(c);
        }
        if (!list.empty() && list[0].fallback) ok(c, relinkArgs());
        ok(c, putBackArgs(c));
        EXPECT_TRUE(records(c).empty()) << c.label;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(c.source))) << c.label;
        EXPECT_EQ(snapshot(c.source), expected(c)) << c.label;
        expectLinked(c);
        EXPECT_EQ(names(c.home + "/cache"), std::vector<std::string>{"pip"}) << c.label;
        EXPECT_TRUE(names(c.disk).empty()) << c.label;
        for (const auto& folder : {c.store, c.store + "/relocations.d"})
            for (const auto& name : names(folder)) {
                EXPECT_EQ(name.find(".tmp"), std::string::npos) << c.label << ": " << name;
                EXPECT_EQ(name.find(".journal"), std::string::npos) << c.label << ": " << name;
            }
    }

    // Kills `killedArgs` at each call in turn it makes, each on a fresh home made ready by `ready`.
    // With `from`, only at the calls from the first one whose line in strace's log holds it on.
    // With `afterKill`, that runs on each case once it was killed (the disk brought back, say), and
    // `afterRepair` once the repair left it consistent; `atMost` caps the points of a call. The
    // programs of `whileMissing` and `afterSwitch` run in the killed run only.
    void killAtEveryCall(const std::string& what, const std::function<void(Case&)>& ready,
                         const std::function<std::vector<std::string>(const Case&)>& killedArgs,
                         const std::string& from = {}, const std::function<void(Case&)>& afterKill = {},
                         const std::function<void(Case&)>& afterRepair = {},
                         const std::map<std::string, int>& atMost = {}) {
        if (HasFailure()) return;
        auto whole = arrange(what + "-whole");
        ready(whole);
        ASSERT_FALSE(HasFailure());
        std::map<std::string, int> before;
        const auto counts = killatcalls::callsMade(VELKO_RELOCATE, killedArgs(whole), root + "/" + what + ".log",
                                                   false, options(whole), from, &before);
        ASSERT_FALSE(counts.empty()) << what << ": a run changes folders";
        whole.whileMissing.clear();
        whole.afterSwitch.clear();
        if (afterKill) afterKill(whole);
        expectConsistent(whole);
        if (afterRepair) afterRepair(whole);
        expectHomeAfterwards(whole);
        for (const auto& [call, count] : counts)
            for (int n = 1; n <= (atMost.count(call) ? std::min(count, atMost.at(call)) : count); ++n) {
                auto c = arrange(what + "-" + call + "-" + std::to_string(n));
                ready(c);
                const auto killed =
                    killatcalls::killed(VELKO_RELOCATE, killedArgs(c), call, before[call] + n, false, options(c));
                ASSERT_TRUE(killed.started && !killed.timedOut) << c.label;
                EXPECT_EQ(killed.signal, SIGKILL) << c.label << "\n" << killed.stdoutText << killed.stderrText;
                c.whileMissing.clear();
                c.afterSwitch.clear();
                if (afterKill) afterKill(c);
                expectReachable(c);
                removeAsUser(c);
                if (noExchange() && !fs::exists(fs::symlink_status(c.source))) {
                    // A program makes its folder again while the old place is missing, as caches do:
                    // what it writes is kept with the data, or with the fallback folder it stands for.
                    writeText(c.source + "/made-again.txt", "again");
                    (c.fallback ? *c.fallback : original)["made-again.txt"] = "fagain";
                    if (c.late && !c.fallback) (*c.late)["made-again.txt"] = "fagain";
                }
                expectConsistent(c);
                if (afterRepair) afterRepair(c);
                expectHomeAfterwards(c);
                if (HasFailure()) return;
            }
    }

    bool noExchange() const { return withoutExchange || renameFlagsErrno; }

    // The named operations, each killed at each call: "move", "relink-away" (the re-link that falls
    // back), "putback", "putback-fallback" and "relink-back". One test runs a few, so that each stays
    // short and they run side by side.
    void killOperations(const std::set<std::string>& which) {
        if (auto why = killatcalls::unavailable()) GTEST_SKIP() << *why;
        auto moved = [&](Case& c) { ok(c, moveArgs(c)); };
        auto away = [&](Case& c) {
            moved(c);
            takeDiskAway(c);
            c.fallback = Tree{};
        };
        auto fallenBack = [&](Case& c) {
            away(c);
            ok(c, relinkArgs());
            writeText(c.source + "/written-while-away", "x");
            c.fallback = snapshot(c.source);
            bringDiskBack(c);
        };
        auto relink = [](const Case&) { return relinkArgs(); };
        if (which.count("move")) killAtEveryCall("move", [](Case&) {}, moveArgs);
        if (which.count("relink-away")) killAtEveryCall("relink-away", away, relink);
        if (which.count("putback")) killAtEveryCall("putback", moved, putBackArgs);
        if (which.count("putback-fallback")) killAtEveryCall("putback-fallback", fallenBack, putBackArgs);
        if (which.count("relink-back")) killAtEveryCall("relink-back", fallenBack, relink);
    }

    // Mounts the disk's folder over one of its own (a disk that can be taken away); false when this
    // machine permits no mounts.
    bool mountDisk(const Case& c) {
        const std::string media = c.disk + "-media";
        fs::create_directories(media);
        if (!spawn::run("/bin/mount", {"--bind", media, c.disk}, killatcalls::kLimit).ok()) return false;
        mounted.push_back(c.disk);
        return true;
    }

    std::string shm;
    std::vector<std::string> mounted;
    Tree original;
    bool withoutExchange = false;
    std::optional<std::string> renameFlagsErrno;  // renames with flags refused, with this errno
};

TEST_F(RelocationCrash, AMoveKilledAtAnyChangeOfAFolderLosesNothing) { killOperations({"move"}); }
TEST_F(RelocationCrash, ARelinkKilledAtAnyChangeOfAFolderLosesNothing) {
    killOperations({"relink-away", "relink-back"});
}
TEST_F(RelocationCrash, APutBackKilledAtAnyChangeOfAFolderLosesNothing) {
    killOperations({"putback", "putback-fallback"});
}

// Writes made between the copy and the switch, carried after it: a move and a put-back killed at each
// call from the switch on keep every one of them, bring back nothing that was removed, neither before
// nor by the user after the kill (a file the carry had made, one from before the move), keep names of
// one file one file, and never leave a database beside the log of another version of it.
TEST_F(RelocationCrash, LateWritesKilledDuringTheCarryOverOfAMoveAreKeptAndRemovalsStay) {
    if (auto why = killatcalls::unavailable()) GTEST_SKIP() << *why;
    // From the switch on: the calls before it are those of the tests above.
    killAtEveryCall("late-move", [&](Case& c) {
        withLateWrites(c);
        c.userRemoves = {"new.txt", "kept.txt"};
    }, moveArgs, "RENAME_EXCHANGE");
}
TEST_F(RelocationCrash, LateWritesKilledDuringTheCarryOverOfAPutBackAreKeptAndRemovalsStay) {
    if (auto why = killatcalls::unavailable()) GTEST_SKIP() << *why;
    killAtEveryCall("late-putback", [&](Case& c) {
        const auto writes = [&] { withLateWrites(c); return c.lateWrites; }();
        c.lateWrites.clear();
        ok(c, moveArgs(c));
        c.lateWrites = writes;
        c.userRemoves = {"new.txt", "kept.txt"};
    }, putBackArgs, "RENAME_EXCHANGE");
}

// As on NFS: the names go through a third one, and the old path is missing for a moment.
// Only the move (its switch is the one every operation makes) and the re-link that falls back.
TEST_F(RelocationCrash, WhereNamesCannotBeSwappedToo) {
    withoutExchange = true;
    killOperations({"move"});
}
TEST_F(RelocationCrash, WhereNamesCannotBeSwappedARelinkToo) {
    withoutExchange = true;
    killOperations({"relink-away"});
}

// As on a file system without renames that take flags: every rename that must not replace is a link
// and an unlink, and a kill between the two leaves two names of one entry.
TEST_F(RelocationCrash, WhereRenamesTakeNoFlags) {
    renameFlagsErrno = "ENOSYS";
    killOperations({"move"});
}
TEST_F(RelocationCrash, WhereRenamesTakeNoFlagsARelinkToo) {
    renameFlagsErrno = "ENOSYS";
    killOperations({"relink-away"});
}

// Each errno such a file system answers is taken for one: moved, fallen back, linked and put back.
TEST_F(RelocationCrash, EachRefusalOfRenameFlagsIsStoodInFor) {
    for (const char* refusal : {"EINVAL", "ENOSYS", "ENOTSUP"}) {
        renameFlagsErrno = refusal;
        auto c = arrange(std::string("refused-") + refusal);
        ok(c, moveArgs(c));
        takeDiskAway(c);
        ok(c, relinkArgs());
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(c.source))) << c.label;
        bringDiskBack(c);
        ok(c, relinkArgs());
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(c.source))) << c.label;
        ok(c, putBackArgs(c));
        EXPECT_TRUE(records(c).empty()) << c.label;
        EXPECT_EQ(snapshot(c.source), original) << c.label;
        EXPECT_EQ(names(c.home + "/cache"), std::vector<std::string>{"pip"}) << c.label;
        EXPECT_TRUE(names(c.disk).empty()) << c.label;
    }
}

}  // namespace

namespace {

// Two operations at once, as two programs of the suite (or a double click) start them: over several
// rounds, one move wins and the other is refused, and a put-back beside a re-link after the disk came
// back leaves the folder whole at home.
TEST_F(RelocationCrash, TwoOperationsAtOnceLoseNothing) {
    for (int round = 0; round < 8; ++round) {
        auto c = arrange("race-" + std::to_string(round));
        std::vector<spawn::Result> results(2);
        {
            std::jthread a([&] { results[0] = run(c, moveArgs(c)); });
            std::jthread b([&] { results[1] = run(c, moveArgs(c)); });
        }
        EXPECT_EQ(results[0].ok() + results[1].ok(), 1) << c.label << results[0].stdoutText << results[1].stdoutText;
        for (const auto& r : results)
            if (!r.ok()) {
                EXPECT_EQ(r.stdoutText, c.source + " is not a folder here\n") << c.label;
            }
        ASSERT_EQ(records(c).size(), 1u) << c.label;
        EXPECT_EQ(records(c)[0].destination, movedTo(c)) << c.label;
        EXPECT_EQ(names(macFolder(c)), std::vector<std::string>{"pip"}) << c.label;
        EXPECT_EQ(names(c.home + "/cache"), std::vector<std::string>{"pip"}) << c.label;
        EXPECT_EQ(snapshot(c.source), original) << c.label;

        // The disk away and back: a put-back and a re-link at once.
        takeDiskAway(c);
        ok(c, relinkArgs());
        bringDiskBack(c);
        {
            std::jthread a([&] { results[0] = run(c, putBackArgs(c)); });
            std::jthread b([&] { results[1] = run(c, relinkArgs()); });
        }
        EXPECT_TRUE(results[0].ok()) << c.label << results[0].stdoutText << results[0].stderrText;
        EXPECT_TRUE(records(c).empty()) << c.label;
        EXPECT_EQ(snapshot(c.source), original) << c.label;
        EXPECT_TRUE(names(c.disk).empty()) << c.label;
        if (HasFailure()) return;
    }
}

// As an ordinary user with a read-only folder inside the moved one: what cannot be removed stays, out
// of the way, the folder moves and comes back again and again, and a write into it between the copy
// and the switch is never left behind.
TEST_F(RelocationCrash, AReadOnlySubfolderNeverBlocksALaterOperation) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    auto c = arrange("read-only");
    writeText(c.source + "/locked/kept.txt", "kept");
    original = snapshot(c.source);
    for (const auto& folder : {root, shm}) fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
    for (const auto& folder : {c.home, c.disk, root + "/lsof.txt"})
        ASSERT_EQ(spawn::run("/bin/chown", {"-R", "65534:65534", folder}, killatcalls::kLimit).exitCode, 0);
    fs::permissions(c.source + "/locked", fs::perms::owner_read | fs::perms::owner_exec);
    auto asUser = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", VELKO_RELOCATE});
        return spawn::run("/usr/bin/setpriv", args, killatcalls::kLimit, options(c));
    };
    // A writable file in the read-only folder is rewritten between the copy and the switch: it reaches
    // the folder in use, written in place where the folder takes no new name.
    for (int round = 0; round < 2; ++round) {
        const std::string moveText = "moved " + std::to_string(round), backText = "back " + std::to_string(round);
        c.lateWrites = "printf '" + moveText + "' > \"$1/locked/kept.txt\"";
        const auto moved = asUser(moveArgs(c));
        ASSERT_TRUE(moved.ok()) << moved.stdoutText << moved.stderrText;
        original["locked/kept.txt"] = "f" + moveText;
        EXPECT_EQ(snapshot(c.source), original);
        c.lateWrites = "printf '" + backText + "' > \"$1/locked/kept.txt\"";
        const auto back = asUser(putBackArgs(c));
        ASSERT_TRUE(back.ok()) << back.stdoutText << back.stderrText;
        original["locked/kept.txt"] = "f" + backText;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(c.source)));
        EXPECT_EQ(snapshot(c.source), original);
        EXPECT_TRUE(records(c).empty());
    }
    // Where the disk refuses the copy's removal, the put-back says so; the folder is home all the same.
    c.lateWrites.clear();
    ASSERT_TRUE(asUser(moveArgs(c)).ok());
    const std::string destination = records(c).at(0).destination;
    fs::permissions(fs::path(destination).parent_path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const auto refused = asUser(putBackArgs(c));
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.stdoutText, c.source + " is back, but its copy on Backup could not be removed: " + destination + " stays\n");
    EXPECT_EQ(snapshot(c.source), original);
    EXPECT_TRUE(records(c).empty());
    fs::permissions(fs::path(destination).parent_path(), fs::perms::owner_write, fs::perm_options::add);
    fs::permissions(c.disk, fs::perms::owner_all, fs::perm_options::add);
    for (auto it = fs::recursive_directory_iterator(c.home); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_directory() && !it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add);
    for (auto it = fs::recursive_directory_iterator(c.disk); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_directory() && !it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add);
}

}  // namespace

namespace {

// Until the file is there (a generous limit: only a hung run comes near it); its text.
std::string awaitFile(const std::string& path) {
    for (int i = 0; i < 1200 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(path) ? readText(path) : std::string();
}

// Whether the process has ended (a zombie no one reaps has too), waiting for it up to a generous limit.
bool ended(pid_t pid) {
    for (int i = 0; i < 600; ++i) {
        const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        if (stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A mover stopped while its copier runs, by a Ctrl-C the terminal sends to the mover's process group
// or by a SIGKILL of the mover alone: the copier ends with it, and the next move goes to the same place.
TEST_F(RelocationCrash, TheCopyEndsWithItsMover) {
    for (const bool ctrlC : {true, false}) {
        auto c = arrange(ctrlC ? "ctrl-c" : "sigkill");
        const std::string pidFile = root + "/" + c.label + ".pids";
        auto o = options(c);
        o.environment["VELKO_TEST_CP"] = testsupport::testBinDir() + "/relocation/cp-outliving";
        o.environment["RELOCATION_CP_PID"] = pidFile;
        spawn::Result mover;
        {
            std::jthread t([&] { mover = spawn::run(VELKO_RELOCATE, moveArgs(c), killatcalls::kLimit, o); });
            int copier = 0, starter = 0;
            std::istringstream(awaitFile(pidFile)) >> copier >> starter;
            ASSERT_GT(copier, 0) << c.label;
            ASSERT_GT(starter, 0) << c.label;
            ::kill(ctrlC ? -starter : starter, ctrlC ? SIGINT : SIGKILL);
            t.join();
            EXPECT_EQ(mover.signal, ctrlC ? SIGINT : SIGKILL) << c.label << mover.stdoutText << mover.stderrText;
            EXPECT_TRUE(ended(copier)) << c.label;
            if (!ended(copier)) ::kill(copier, SIGKILL);
        }
        ok(c, moveArgs(c));
        ASSERT_EQ(records(c).size(), 1u) << c.label;
        EXPECT_EQ(records(c)[0].destination, movedTo(c)) << c.label;
        EXPECT_EQ(names(macFolder(c)), std::vector<std::string>{"pip"}) << c.label;
        EXPECT_EQ(snapshot(c.source), original) << c.label;
    }
}

// A copier that outlives its mover all the same (here a child it left): its copy is neither removed
// nor taken for a new one while it runs, and goes once it has ended.
TEST_F(RelocationCrash, ACopyStillWrittenIsLeftUntilItsCopierEnds) {
    auto c = arrange("outlived");
    auto o = options(c);
    o.environment["VELKO_TEST_CP"] = testsupport::testBinDir() + "/relocation/cp-outliving";
    o.environment["RELOCATION_CP_PID"] = root + "/outlived.pids";
    o.environment["RELOCATION_CP_CHILD"] = root + "/outlived.child";
    int copier = 0, starter = 0;
    {
        std::jthread t([&] { spawn::run(VELKO_RELOCATE, moveArgs(c), killatcalls::kLimit, o); });
        std::istringstream(awaitFile(root + "/outlived.pids")) >> copier >> starter;
        ASSERT_GT(starter, 0);
        ::kill(starter, SIGKILL);
    }
    const int child = std::stoi(awaitFile(root + "/outlived.child"));

    const auto refused = run(c, moveArgs(c));
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.stdoutText.find("still writes into " + movedTo(c)), std::string::npos) << refused.stdoutText;
    EXPECT_EQ(snapshot(movedTo(c)), original);
    EXPECT_TRUE(records(c).empty());
    EXPECT_EQ(snapshot(c.source), original);

    ::kill(child, SIGKILL);
    ASSERT_TRUE(ended(child));
    ok(c, moveArgs(c));
    ASSERT_EQ(records(c).size(), 1u);
    EXPECT_EQ(records(c)[0].destination, movedTo(c));
    EXPECT_EQ(names(macFolder(c)), std::vector<std::string>{"pip"});
    EXPECT_EQ(snapshot(c.source), original);
}

// Whatever operation comes next, on any folder, finishes what a killed one left of another: a move
// killed after its copy (no record yet) and a put-back of a fallback folder killed while it empties
// the disk are cleared by a re-link pass; a put-back after a move killed at its switch finds the
// folder home and says so.
TEST_F(RelocationCrash, EveryOperationFinishesWhatAnyKilledOneLeft) {
    if (auto why = killatcalls::unavailable()) GTEST_SKIP() << *why;
    {
        auto c = arrange("reach-copied");
        auto o = options(c);
        o.environment["VELKO_KILL_BEFORE_SWITCH"] = "1";
        EXPECT_EQ(spawn::run(VELKO_RELOCATE, moveArgs(c), killatcalls::kLimit, o).signal, SIGKILL);
        ASSERT_TRUE(fs::exists(movedTo(c)));
        ok(c, relinkArgs());
        EXPECT_EQ(names(c.home + "/cache"), std::vector<std::string>{"pip"});
        EXPECT_TRUE(names(c.disk).empty());
        EXPECT_EQ(snapshot(c.source), original);
    }
    {
        auto c = arrange("reach-emptying");
        ok(c, moveArgs(c));
        takeDiskAway(c);
        ok(c, relinkArgs());
        writeText(c.source + "/written-while-away", "x");
        bringDiskBack(c);
        // Its first removal on the disk comes after the record was dropped.
        const auto killed = killatcalls::killed(VELKO_RELOCATE, putBackArgs(c), "unlinkat", 1, false, options(c));
        ASSERT_EQ(killed.signal, SIGKILL);
        ASSERT_TRUE(records(c).empty());
        ASSERT_TRUE(fs::exists(c.source + ".mirat-back"));
        ok(c, relinkArgs());
        EXPECT_EQ(names(c.home + "/cache"), std::vector<std::string>{"pip"});
        EXPECT_TRUE(names(c.disk).empty());
        EXPECT_EQ(snapshot(c.source), original);
    }
    {
        auto c = arrange("reach-switch");
        const auto killed = killatcalls::killed(VELKO_RELOCATE, moveArgs(c), "renameat2", 1, false, options(c));
        ASSERT_EQ(killed.signal, SIGKILL);
        ASSERT_EQ(records(c).size(), 1u);
        const auto back = run(c, putBackArgs(c));
        EXPECT_TRUE(back.ok()) << back.stdoutText << back.stderrText;
        EXPECT_NE(back.stderrText.find(c.source + " is back in place"), std::string::npos) << back.stderrText;
        EXPECT_TRUE(records(c).empty());
        EXPECT_EQ(names(c.home + "/cache"), std::vector<std::string>{"pip"});
        EXPECT_TRUE(names(c.disk).empty());
        EXPECT_EQ(snapshot(c.source), original);
    }
}

// A move killed before it made its copy's folder, and a folder of another program's made under that
// name later: the repair leaves that folder alone.
TEST_F(RelocationCrash, OnlyTheFolderAMoveMadeIsEverRemoved) {
    if (auto why = killatcalls::unavailable()) GTEST_SKIP() << *why;
    auto c = arrange("claim");
    const auto killed = killatcalls::killed(VELKO_RELOCATE, moveArgs(c), "mkdirat", 1, false, options(c));
    ASSERT_EQ(killed.signal, SIGKILL);
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(c.source + ".mirat-moving")));
    ASSERT_FALSE(fs::exists(movedTo(c)));
    writeText(movedTo(c) + "/theirs.txt", "theirs");
    ok(c, {"repair", c.source});
    EXPECT_EQ(readText(movedTo(c) + "/theirs.txt"), "theirs");
    EXPECT_EQ(names(c.home + "/cache"), std::vector<std::string>{"pip"});
    EXPECT_EQ(snapshot(c.source), original);
}

}  // namespace

namespace {

// As an ordinary user, onto a disk folder only another user may write to: the move says why.
TEST_F(RelocationCrash, ADestinationThatCannotBeMadeSaysWhy) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    auto c = arrange("read-only-disk");
    for (const auto& folder : {root, shm}) fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
    for (const auto& folder : {c.home, root + "/lsof.txt"})
        ASSERT_EQ(spawn::run("/bin/chown", {"-R", "65534:65534", folder}, killatcalls::kLimit).exitCode, 0);
    const auto moved = spawn::run("/usr/bin/setpriv",
                                  {"--reuid=65534", "--regid=65534", "--clear-groups", VELKO_RELOCATE, "move", c.source, c.disk},
                                  killatcalls::kLimit, options(c));
    EXPECT_EQ(moved.exitCode, 1);
    EXPECT_EQ(moved.stdoutText, "could not make " + macFolder(c) + ": Permission denied\n");
    EXPECT_TRUE(names(c.disk).empty());
    EXPECT_EQ(snapshot(c.source), original);
}

}  // namespace

namespace {

// A folder only its owner may read, moved by a run killed at any call from its switch on: once the
// repair finished it, the fallback folder made while the disk is away is its owner's alone too.
TEST_F(RelocationCrash, AKilledMoveKeepsTheFolderItsPermissions) {
    if (auto why = killatcalls::unavailable()) GTEST_SKIP() << *why;
    killAtEveryCall("mode", [&](Case& c) { fs::permissions(c.source, fs::perms::owner_all); }, moveArgs,
                    "RENAME_EXCHANGE", {}, [&](Case& c) {
                        if (records(c).empty()) return;
                        takeDiskAway(c);
                        ok(c, relinkArgs());
                        EXPECT_TRUE(fs::is_directory(fs::symlink_status(c.source))) << c.label;
                        EXPECT_EQ(fs::status(c.source).permissions(), fs::perms::owner_all) << c.label;
                        bringDiskBack(c);
                        ok(c, relinkArgs());
                    });
}

// As on a file system without renames that take flags (the preloaded shim), a program makes the folder
// again each time its name is missing for a moment, and writes into it: the move fails, the user's own
// folder is at the old path with what the program wrote merged into it, and nothing of the move is left;
// killed at any call from the first rename on, the repair leaves the same.
TEST_F(RelocationCrash, AFolderMadeAgainWhileItsNameIsMissingNeverHidesTheOriginal) {
    if (auto why = killatcalls::unavailable()) GTEST_SKIP() << *why;
    renameFlagsErrno = "ENOSYS";
    auto ready = [](Case& c) {
        c.whileMissing = "mkdir -p \"$1\" && printf again > \"$1/made-again-by-it.txt\" && : > '" + c.home + "/made-again'";
        c.added["made-again"] = {"made-again-by-it.txt", "again"};
    };
    {
        auto c = arrange("made-again");
        ready(c);
        const auto refused = run(c, moveArgs(c));
        EXPECT_EQ(refused.stdoutText, "could not create the link: File exists\n") << refused.stderrText;
        EXPECT_TRUE(records(c).empty());
        EXPECT_EQ(snapshot(c.source), expected(c));
        EXPECT_EQ(names(c.home + "/cache"), std::vector<std::string>{"pip"});
        EXPECT_TRUE(names(c.disk).empty());
        c.whileMissing.clear();
        expectHomeAfterwards(c);
    }
    // The calls of the move from the first rename of the original on (the shim turns each rename that
    // must not replace into a rename after a look), but for the removal of the abandoned copy at their
    // end, which the sweeps above kill at: the first removals are those of the folder made again.
    killAtEveryCall("made-again", ready, moveArgs, ".mirat-moving.swap", {}, {}, {{"unlinkat", 6}, {"rmdir", 0}});
}

// A put-back whose disk (a bind mount) is taken away right after its switch, with a file written at
// home meanwhile, killed at any call from the switch on: once the disk is back, the repair and the next
// put-back bring the folder home with every file, the home write among them, and nothing is lost on
// either side.
TEST_F(RelocationCrash, APutBackWhoseDiskGoesAwayDuringItsCarryLosesNothing) {
    if (auto why = killatcalls::unavailable()) GTEST_SKIP() << *why;
    if (::geteuid() != 0) GTEST_SKIP() << "taking a disk away needs root (a bind mount)";
    {
        auto probe = arrange("mount-probe");
        if (!mountDisk(probe)) GTEST_SKIP() << "this machine permits no bind mounts: the disk cannot be taken away";
    }
    auto ready = [&](Case& c) {
        ASSERT_TRUE(mountDisk(c));
        for (int i = 0; i < 40; ++i) writeText(c.source + "/many/f" + std::to_string(i), std::to_string(i));
        original = snapshot(c.source);
        ok(c, moveArgs(c));
        c.afterSwitch = "printf home > \"$1/written at home.txt\" && : > '" + c.home + "/written-at-home' && "
                        "/bin/umount -l '" + c.disk + "'";
        c.added["written-at-home"] = {"written at home.txt", "home"};
    };
    auto diskBack = [&](Case& c) {
        if (!fs::exists(movedTo(c))) ASSERT_TRUE(spawn::run("/bin/mount", {"--bind", c.disk + "-media", c.disk}, killatcalls::kLimit).ok());
    };
    {
        auto c = arrange("disk-gone");
        ready(c);
        const auto failed = run(c, putBackArgs(c));
        EXPECT_EQ(failed.exitCode, 1);
        EXPECT_NE(failed.stdoutText.find("what was written at home meanwhile is at " + c.source + ".mirat-back-left"),
                  std::string::npos)
            << failed.stdoutText;
        EXPECT_EQ(readText(c.source + ".mirat-back-left/written at home.txt"), "home");
        c.afterSwitch.clear();
        diskBack(c);
        expectConsistent(c);
        expectHomeAfterwards(c);
    }
    killAtEveryCall("disk-gone", ready, putBackArgs, "RENAME_EXCHANGE", diskBack);
}

}  // namespace

namespace {

// A file written into the original just before the switch and into the copy, through the old path,
// right after it: the move is undone, and killed at any call from the switch on, the repair leaves each
// version whole in a folder of its own (the one in use at the old path, the other named), and nothing
// is ever kept beside a file.
TEST_F(RelocationCrash, AMoveUndoneByAFileChangedInBothPlacesKeepsBothWhenKilled) {
    if (auto why = killatcalls::unavailable()) GTEST_SKIP() << *why;
    auto ready = [](Case& c) {
        c.lateWrites = "[ -e '" + c.home + "/before' ] && exit 0; printf 'before the switch' > \"$1/a.txt\"; : > '" +
                       c.home + "/before'";
        c.afterSwitch = "printf 'after the switch' > \"$1/a.txt\"; : > '" + c.home + "/after'";
    };
    // Every version of a.txt under the home's folder and on the disk, never through a link.
    auto versions = [](const Case& c) {
        std::multiset<std::string> out;
        for (const auto& top : {c.home + "/cache", c.disk}) {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                const std::string name = it->path().filename().string();
                EXPECT_EQ(name.find("kept from the old place"), std::string::npos) << c.label << ": " << it->path();
                if (name == "a.txt" && fs::is_regular_file(fs::symlink_status(it->path()))) out.insert(readText(it->path().string()));
            }
        }
        return out;
    };
    auto check = [&](Case& c, bool killed) {
        const auto r = run(c, {"repair", c.source});
        EXPECT_TRUE(r.ok()) << c.label << r.stdoutText << r.stderrText;
        const auto list = records(c);
        ASSERT_LE(list.size(), 1u) << c.label;
        if (list.empty()) {
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(c.source))) << c.label;
        } else {
            EXPECT_EQ(fs::read_symlink(c.source), list[0].destination) << c.label;
        }
        const auto all = versions(c);
        const bool before = fs::exists(c.home + "/before"), after = fs::exists(c.home + "/after");
        if (before) EXPECT_EQ(all.count("before the switch"), 1u) << c.label;
        if (after) EXPECT_EQ(all.count("after the switch"), 1u) << c.label;
        // The version at the old path is whole: the one in use there.
        const std::string live = readText(c.source + "/a.txt");
        EXPECT_TRUE(live == "hello" || live == "before the switch" || live == "after the switch") << c.label << live;
        if (!killed) EXPECT_EQ(live, "before the switch") << c.label;
    };
    {
        auto c = arrange("both");
        ready(c);
        const auto undone = run(c, moveArgs(c));
        EXPECT_EQ(undone.exitCode, 1);
        EXPECT_NE(undone.stdoutText.find("a.txt was changed both in " + c.source + " and in its copy"), std::string::npos)
            << undone.stdoutText;
        c.afterSwitch.clear();
        check(c, false);
    }
    auto whole = arrange("both-whole");
    ready(whole);
    std::map<std::string, int> before;
    const auto counts = killatcalls::callsMade(VELKO_RELOCATE, moveArgs(whole), root + "/both.log", false,
                                               options(whole), "RENAME_EXCHANGE", &before);
    ASSERT_FALSE(counts.empty());
    for (const auto& [call, count] : counts)
        for (int n = 1; n <= count; ++n) {
            auto c = arrange("both-" + call + "-" + std::to_string(n));
            ready(c);
            const auto killed = killatcalls::killed(VELKO_RELOCATE, moveArgs(c), call, before[call] + n, false, options(c));
            ASSERT_EQ(killed.signal, SIGKILL) << c.label << killed.stdoutText;
            c.afterSwitch.clear();
            check(c, true);
            if (HasFailure()) return;
        }
}

}  // namespace

namespace {

// A put-back whose disk (a bind mount) is taken away right after its switch, with nothing written at
// home: the switch is undone, and the home copy, the only whole copy within reach while the disk is away,
// stays. Killed at points of what follows (where the home copy was once removed) and the disk brought
// back: the repair leaves every file at the old path and on the disk, and the next put-back brings the
// folder home whole.
TEST_F(RelocationCrash, APutBackUndoneWhileItsDiskIsAwayKeepsItsHomeCopy) {
    if (auto why = killatcalls::unavailable()) GTEST_SKIP() << *why;
    if (::geteuid() != 0) GTEST_SKIP() << "taking a disk away needs root (a bind mount)";
    {
        auto probe = arrange("away-probe");
        if (!mountDisk(probe)) GTEST_SKIP() << "this machine permits no bind mounts: the disk cannot be taken away";
    }
    std::map<std::string, int> before;
    for (const int n : {0, 1, 9, 22}) {
        auto c = arrange("away-" + std::to_string(n));
        ASSERT_TRUE(mountDisk(c));
        for (int i = 0; i < 20; ++i) writeText(c.source + "/many/f" + std::to_string(i), std::to_string(i));
        original = snapshot(c.source);
        ok(c, moveArgs(c));
        c.afterSwitch = "/bin/umount -l '" + c.disk + "'";
        if (before.empty()) {
            killatcalls::callsMade(VELKO_RELOCATE, putBackArgs(c), root + "/away.log", false, options(c),
                                   "RENAME_EXCHANGE", &before);
            c.afterSwitch.clear();
            EXPECT_EQ(snapshot(c.source + ".mirat-back-left"), original) << c.label;
            ASSERT_TRUE(spawn::run("/bin/mount", {"--bind", c.disk + "-media", c.disk}, killatcalls::kLimit).ok());
            expectHomeAfterwards(c);
            continue;
        }
        // Killed at its n-th removal from the switch on, if it makes one.
        const auto r = killatcalls::killed(VELKO_RELOCATE, putBackArgs(c), "unlinkat", before["unlinkat"] + n, false,
                                           options(c));
        ASSERT_TRUE(r.started && !r.timedOut) << c.label;
        c.afterSwitch.clear();
        ASSERT_TRUE(spawn::run("/bin/mount", {"--bind", c.disk + "-media", c.disk}, killatcalls::kLimit).ok());
        ok(c, {"repair", c.source});
        EXPECT_EQ(snapshot(c.source), original) << c.label;
        if (const auto list = records(c); !list.empty()) {
            EXPECT_EQ(snapshot(list[0].destination), original) << c.label;
        }
        expectHomeAfterwards(c);
        if (HasFailure()) return;
    }
}

// Waits for a program started on a thread of its own.
class Program {
public:
    Program(const std::string& path, const std::vector<std::string>& args)
        : thread_([this, path, args] { result_ = spawn::run(path, args, killatcalls::kLimit); }) {}
    ~Program() { wait(); }
    const spawn::Result& wait() {
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    spawn::Result result_;
    std::thread thread_;
};

// As an ordinary user moving a folder of the user's, while a program of another user (root's: a
// restore, an editor started with sudo) appends to a file of it: what /proc will not show that user is no
// proof that nobody holds the folder. The move waits for the program, or is refused, and no line it wrote
// is lost.
TEST_F(RelocationCrash, AProgramOfAnotherUserHoldsTheFolderToo) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    if (::geteuid() != 0) GTEST_SKIP() << "a program of another user needs root to start";
    auto c = arrange("other-user");
    writeText(c.source + "/app.log", "");
    for (const auto& folder : {root, shm}) fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
    for (const auto& folder : {c.home, c.disk, root + "/lsof.txt"})
        ASSERT_EQ(spawn::run("/bin/chown", {"-R", "65534:65534", folder}, killatcalls::kLimit).exitCode, 0);
    const std::string acks = root + "/acks";
    Program writer("/bin/sh", {"-c",
                               "exec 3>>\"$1/app.log\"; i=1; while [ $i -le 20 ]; do echo \"line $i\" >&3 && "
                               "echo $i >> \"$2\"; i=$((i+1)); sleep 0.1; done",
                               "sh", c.source, acks});
    for (int i = 0; i < 1200 && !fs::exists(acks); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto moved = spawn::run("/usr/bin/setpriv",
                                  {"--reuid=65534", "--regid=65534", "--clear-groups", VELKO_RELOCATE, "move", c.source, c.disk},
                                  killatcalls::kLimit, options(c));
    writer.wait();
    if (!moved.ok()) {
        EXPECT_NE(moved.stdoutText.find("is in use by a program of another user"), std::string::npos) << moved.stdoutText;
    }
    std::string lines;
    std::istringstream acked(readText(acks));
    for (std::string n; std::getline(acked, n);) lines += "line " + n + "\n";
    EXPECT_EQ(readText(c.source + "/app.log"), lines);
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.source + ".mirat-moving")));
}

}  // namespace
