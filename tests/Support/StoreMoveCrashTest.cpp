// The first start that moves the store, killed by a real SIGKILL at one system call that changes a
// folder after another (strace's fault injection), once within one file system and once with the data
// place on another (tmpfs): the next start finds every record and writes one the start after reads, and
// the two parent folders then hold only the store and the link to it, and the store no temporaries.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KillAtCalls.hpp"
#include "Support/Spawn.hpp"
#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
namespace spawn = support::spawn;
using killatcalls::names;
using testsupport::writeText;

using killatcalls::kLimit;

struct Record {
    const char* name;
    const char* text;
};
const Record kRecords[] = {
    {"queue.json", "queue"},
    {"pending/a.json", "pending"},
    {"latest.json", "queue"},  // a link to queue.json
};

spawn::Result start(const std::vector<std::string>& args) { return spawn::run(VELKO_STORE_START, args, kLimit); }

// Temporaries anywhere inside the store.
std::vector<std::string> temporariesBelow(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().find(".tmp") != std::string::npos) out.push_back(it->path().string());
    return out;
}

class StoreMoveCrash : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        ::unsetenv("VELMIRAT_STORE_DIR");
        ::unsetenv("VELKO_WITHOUT_EXCHANGE");
    }
    void TearDown() override {
        if (!shm.empty()) fs::remove_all(shm);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("VELKO_WITHOUT_EXCHANGE");
        ::unsetenv("VELKO_AFTER_COPY");
        TempHome::TearDown();
    }

    // Kills the first start at each call in turn that it makes, within one file system and across two;
    // with `late`, across only, with a program writing into the old folder between the copy and the switch.
    void killAtEveryCall(bool late = false) {
        if (auto why = killatcalls::unavailable()) GTEST_SKIP() << *why;
        char shmTemplate[] = "/dev/shm/velko-crash-XXXXXX";
        struct stat homeStat {}, shmStat {};
        if (::mkdtemp(shmTemplate)) shm = shmTemplate;
        const bool otherFileSystem = !shm.empty() && ::stat(root.c_str(), &homeStat) == 0 &&
                                     ::stat(shm.c_str(), &shmStat) == 0 && homeStat.st_dev != shmStat.st_dev;
        if (!otherFileSystem) std::fprintf(stderr, "/dev/shm is no other file system here: only moves within one\n");
        for (bool across : {false, true})
            if ((!across && !late) || (across && otherFileSystem)) killAtEveryCall(across, late);
    }

private:
    void killAtEveryCall(bool across, bool late) {
        const std::string longName = std::string(240, 'n') + ".json";
        std::string from, to, data, label;
        // A fresh home for each start, the store at its old place.
        auto arrange = [&](const std::string& name) {
            label = std::string(across ? "across" : "within") + "-" + name;
            const std::string caseHome = root + "/" + label;
            ::setenv("HOME", caseHome.c_str(), 1);
            data = across ? shm + "/" + label : caseHome + "/.local/share";
            if (across)
                ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            else
                ::unsetenv("XDG_DATA_HOME");
            from = caseHome + "/Library/Application Support/VelkoMirat";
            to = data + "/VelkoMirat";
            for (const auto& r : kRecords)
                if (std::string(r.name) != "latest.json")
                    writeText(from + "/" + r.name, "\"" + std::string(r.text) + "\"");
            writeText(from + "/queue.lock", "");
            fs::create_symlink("queue.json", from + "/latest.json");
            if (late) {
                writeText(from + "/" + longName, "\"long\"");
                for (int i = 0; i < 10; ++i) writeText(from + "/pending/p" + std::to_string(i) + ".json", "\"pending\"");
            }
        };
        // A program handles the pending records after the kill, through the old place, which leads to
        // the data at every moment: none of them is back at the next start.
        auto handle = [&] {
            if (!late) return;
            for (int i = 0; i < 10; ++i) fs::remove(from + "/pending/p" + std::to_string(i) + ".json");
        };
        // The next start reads every record and writes one, which the start after reads back.
        auto check = [&] {
            std::vector<std::string> args;
            std::string expected = to + "\n";
            // What the program wrote, as far as it came: nothing of it is lost, and nothing it removed returns.
            const std::string caseHome = fs::path(from).parent_path().parent_path().parent_path().string();
            const bool written = fs::exists(caseHome + "/late-written"), removed = fs::exists(caseHome + "/late-removed");
            for (const auto& r : kRecords) {
                args.insert(args.end(), {"read", r.name});
                const std::string name = r.name;
                expected += (name == "pending/a.json" && removed ? "<none>"
                             : name != "pending/a.json" && written ? "queue 2"
                                                                   : std::string(r.text)) + "\n";
            }
            if (late) {
                args.insert(args.end(), {"read", longName, "read", "late.json"});
                expected += std::string(written ? "long 2\nlate\n" : "long\n<none>\n");
                for (int i = 0; i < 10; ++i) {
                    args.insert(args.end(), {"read", "pending/p" + std::to_string(i) + ".json"});
                    expected += "<none>\n";
                }
            }
            args.insert(args.end(), {"write", "new.json", "after"});
            const auto next = start(args);
            EXPECT_EQ(next.stdoutText, expected) << label << "\n" << next.stderrText;
            const auto after = start({"read", "new.json"});
            EXPECT_EQ(after.stdoutText, to + "\nafter\n") << label;
            EXPECT_EQ(names(fs::path(from).parent_path()), std::vector<std::string>{"VelkoMirat"})
                << label << "\n" << next.stderrText << after.stderrText;
            EXPECT_EQ(names(data), std::vector<std::string>{"VelkoMirat"}) << label;
            EXPECT_TRUE(fs::is_symlink(from) && fs::read_symlink(from) == to) << label;
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(to))) << label;
            EXPECT_EQ(temporariesBelow(to), std::vector<std::string>{}) << label;
        };

        if (late) ::setenv("VELKO_AFTER_COPY", "1", 1);
        arrange(late ? "late-whole" : "whole");
        const auto counts = killatcalls::callsMade(VELKO_STORE_START, {}, root + "/" + label + ".log", true);
        ::unsetenv("VELKO_AFTER_COPY");
        ASSERT_FALSE(counts.empty()) << label << ": a start changes folders";
        handle();
        check();
        for (const auto& [call, count] : counts) {
            for (int n = 1; n <= count; ++n) {
                arrange((late ? "late-" : "") + call + "-" + std::to_string(n));
                if (late) ::setenv("VELKO_AFTER_COPY", "1", 1);
                const auto killed = killatcalls::killed(VELKO_STORE_START, {}, call, n, true);
                ASSERT_TRUE(killed.started && !killed.timedOut) << label;
                EXPECT_EQ(killed.signal, SIGKILL) << label << "\n" << killed.stderrText;
                ::unsetenv("VELKO_AFTER_COPY");
                handle();
                check();
                if (HasFailure()) return;
            }
        }
    }

    std::string shm;  // the other file system's folder
};

TEST_F(StoreMoveCrash, AFirstStartKilledAtAnyChangeOfAFolderLosesNothingAndLeavesNothingOfTheMove) {
    killAtEveryCall();
}

// A program writes into the old folder between the copy and the switch, and removes a record it handled:
// a start killed at any call, the carry-over of those writes and the old folder's removal included,
// keeps every write and brings back nothing removed, a record of a 240-byte name too, nor any of ten
// pending records a program handled after the kill.
TEST_F(StoreMoveCrash, WritesBetweenTheCopyAndTheSwitchSurviveAKillAtAnyCall) { killAtEveryCall(true); }

// As on NFS: the folder is renamed and the link made after it.
TEST_F(StoreMoveCrash, WhereNamesCannotBeSwappedToo) {
    ::setenv("VELKO_WITHOUT_EXCHANGE", "1", 1);
    killAtEveryCall();
}

}  // namespace

namespace {

using StoreStarts = testsupport::TempHome;

// As on NFS, where the folder is renamed and the link made after it: four first starts at once each
// write a record through whichever place they settled on, and every record is there afterwards, also
// one written in the moment the old place is missing.
TEST_F(StoreStarts, FourFirstStartsAtOnceKeepEveryWrite) {
    ::unsetenv("VELMIRAT_STORE_DIR");
    ::unsetenv("XDG_DATA_HOME");
    spawn::Options options;
    options.environment["VELKO_WITHOUT_EXCHANGE"] = "pause";
    for (int round = 0; round < 16; ++round) {
        const std::string roundHome = root + "/round-" + std::to_string(round);
        options.environment["HOME"] = roundHome;
        writeText(roundHome + "/Library/Application Support/VelkoMirat/queue.json", "\"queue\"");
        std::vector<spawn::Result> starts(4);
        {
            std::vector<std::jthread> threads;
            for (int i = 0; i < 4; ++i)
                threads.emplace_back([&, i] {
                    const std::string name = "r" + std::to_string(i) + ".json";
                    starts[i] = spawn::run(VELKO_STORE_START, {"write", name, std::to_string(i)}, kLimit, options);
                });
        }
        std::vector<std::string> args;
        std::string expected = roundHome + "/.local/share/VelkoMirat\n";
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(starts[i].ok()) << starts[i].stderrText;
            args.insert(args.end(), {"read", "r" + std::to_string(i) + ".json"});
            expected += std::to_string(i) + "\n";
        }
        EXPECT_EQ(spawn::run(VELKO_STORE_START, args, kLimit, options).stdoutText, expected) << "round " << round;
        if (HasFailure()) return;
    }
}

}  // namespace

namespace {

// What a start killed while it carried late writes leaves, temporaries of writers that are gone inside
// the store, goes with the rest of the interrupted move; a running writer's temporary stays.
TEST_F(StoreStarts, TheRepairRemovesTemporariesOfWritersThatAreGone) {
    ::unsetenv("VELMIRAT_STORE_DIR");
    ::unsetenv("XDG_DATA_HOME");
    const auto ended = spawn::run("/bin/true", {}, kLimit);
    ASSERT_TRUE(ended.ok());
    const std::string gone = std::to_string(ended.pid);
    const std::string from = home + "/Library/Application Support/VelkoMirat", to = home + "/.local/share/VelkoMirat";
    writeText(to + "/queue.json", "\"queue\"");
    writeText(to + "/pending/.a.json.tmp-" + gone + "-0", "partial");
    writeText(to + "/.queue.json." + gone + ".3.tmp", "partial");
    writeText(to + "/.running.json.tmp-1-0", "a writer still at work");
    fs::create_directories(fs::path(from).parent_path());
    fs::create_symlink(to, from);
    writeText(home + "/Library/Application Support/.VelkoMirat.old-" + gone + "-0/late.json", "\"late\"");

    EXPECT_EQ(start({"read", "late.json"}).stdoutText, to + "\nlate\n");
    EXPECT_EQ(temporariesBelow(to), std::vector<std::string>{to + "/.running.json.tmp-1-0"});
    EXPECT_EQ(names(home + "/Library/Application Support"), std::vector<std::string>{"VelkoMirat"});
}

}  // namespace
