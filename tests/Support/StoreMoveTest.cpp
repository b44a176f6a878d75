// The store's move from ~/Library/Application Support with other programs of the suite around it, each
// a process of its own: one that settled on the old place before the move, an older build that knows
// only the old place, writes landing in the old folder while it is copied to another file system, the
// copy's work folder wherever the new place lies, two starts at once, and look-ups of other folders
// while the store is being copied.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "ChildProgram.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "Support/FolderEnd.hpp"
#include "Support/FolderMove.hpp"
#include "Support/FolderSteps.hpp"
#include "Support/Paths.hpp"
#include "Support/Spawn.hpp"
#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
namespace MiratStore = mirat::MiratStore;
using testsupport::ChildProgram;
using testsupport::readText;
using testsupport::writeText;

// What a program of the suite does with the store, by command: "folder"; "write NAME TEXT" and "read
// NAME" through the store; "exdev" (its moves go to another file system). What an older build does,
// knowing only paths: "lock PATH" (holds it), "put PATH TEXT", "append PATH LINE", "remove PATH".
std::string serveStore(const ChildProgram::Words& w) {
    static std::optional<support::files::FileLock> held;
    const std::string& command = w[0];
    if (command == "folder") return MiratStore::folder();
    if (command == "write") {
        MiratStore::writeJSON(w[2], MiratStore::path(w[1]));
        return "ok";
    }
    if (command == "read") return MiratStore::readJSON<std::string>(MiratStore::path(w[1])).value_or("<none>");
    if (command == "exdev") {
        support::folders::setRenameForTesting([](const std::string&, const std::string&) { return EXDEV; });
        return "ok";
    }
    if (command == "lock") {
        held.emplace(w[1], support::files::FileLock::Mode::exclusiveNonBlocking);
        return held->locked() ? "held" : "busy";
    }
    if (command == "put") {
        support::files::createDirectories(support::files::parentPath(w[1]));
        return support::files::writeAtomically(w[1], w[2]) ? "ok" : "failed";
    }
    if (command == "append") {
        std::ofstream(w[1], std::ios::app) << w[2] << '\n';
        return "ok";
    }
    if (command == "remove") return fs::remove(w[1]) ? "ok" : "failed";
    return "unknown";
}

class StoreMove : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        ::unsetenv("VELMIRAT_STORE_DIR");
        MiratStore::resetFolderForTesting();
        // A removal waits for no quiet spell here: what the tests change is done by the time they look.
        support::folders::setQuietForTesting(0);
        from = home + "/Library/Application Support/VelkoMirat";
        to = home + "/.local/share/VelkoMirat";
    }
    void TearDown() override {
        support::folders::setRenameForTesting(nullptr);
        support::folders::setAfterCopyForTesting(nullptr);
        support::folders::setWithoutExchangeForTesting(nullptr);
        support::folders::setPauseForTesting(nullptr);
        support::folders::setReadyForTesting(nullptr);
        support::folders::setAfterCarryForTesting(nullptr);
        support::folders::setQuietForTesting(-1);
        support::files::setAfterWriteForTesting(nullptr);
        TempHome::TearDown();
    }
    static std::string json(const std::string& text) { return "\"" + text + "\""; }
    // The names in a folder, for what a move left beside it.
    static std::vector<std::string> names(const std::string& folder) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string from, to;
};

// A program refused at its start (another held a lock) writes after a third program moved the store;
// an older build writes at the old path after the move: the next program reads both.
TEST_F(StoreMove, WritesOfProgramsThatKnowTheOldPlaceReachTheNextProgram) {
    for (bool otherFileSystem : {false, true}) {
        const std::string label = otherFileSystem ? "copied" : "renamed";
        const std::string caseHome = root + "/" + label;
        ::setenv("HOME", caseHome.c_str(), 1);
        from = caseHome + "/Library/Application Support/VelkoMirat";
        to = caseHome + "/.local/share/VelkoMirat";
        writeText(from + "/queue.json", json("before"));
        writeText(from + "/queue.lock", "");

        auto holder = std::make_unique<ChildProgram>(serveStore);
        ASSERT_EQ(holder->ask({"lock", from + "/queue.lock"}), "held") << label;
        ChildProgram refused(serveStore);
        EXPECT_EQ(refused.ask({"folder"}), from) << label;
        holder.reset();

        ChildProgram mover(serveStore);
        if (otherFileSystem) mover.ask({"exdev"});
        EXPECT_EQ(mover.ask({"folder"}), to) << label;

        EXPECT_EQ(refused.ask({"write", "queue.json", "after the move"}), "ok") << label;
        EXPECT_EQ(refused.ask({"folder"}), to) << label << ": it follows the move";
        ChildProgram olderBuild(serveStore);
        EXPECT_EQ(olderBuild.ask({"put", from + "/status.json", json("older build")}), "ok") << label;

        ChildProgram next(serveStore);
        EXPECT_EQ(next.ask({"read", "queue.json"}), "after the move") << label;
        EXPECT_EQ(next.ask({"read", "status.json"}), "older build") << label;
        ASSERT_TRUE(fs::is_symlink(from)) << label;
        EXPECT_EQ(fs::read_symlink(from).string(), to) << label;
    }
}

// A program that takes no lock (an older build here) changes the old folder after it was copied and
// compared: its replacement, its removal, its new file and its appended line all reach the new place.
TEST_F(StoreMove, WritesLandingInTheOldFolderDuringACopyAreCarriedOver) {
    writeText(from + "/queue.json", json("copied"));
    writeText(from + "/pending/a.json", json("taken"));
    writeText(from + "/actions.jsonl", "one\n");
    writeText(from + "/queue.lock", "");
    ChildProgram olderBuild(serveStore);
    support::folders::setRenameForTesting([](const std::string&, const std::string&) { return EXDEV; });
    support::folders::setAfterCopyForTesting([&] {
        olderBuild.ask({"put", from + "/queue.json", json("written during the copy")});
        olderBuild.ask({"remove", from + "/pending/a.json"});
        olderBuild.ask({"put", from + "/pending/b.json", json("new")});
        olderBuild.ask({"append", from + "/actions.jsonl", "two"});
    });

    testing::internal::CaptureStderr();
    EXPECT_EQ(MiratStore::folder(), to);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Moved " + from + " to " + to + " (copied to the other file system)\n");
    EXPECT_EQ(readText(to + "/queue.json"), json("written during the copy"));
    EXPECT_FALSE(fs::exists(to + "/pending/a.json"));
    EXPECT_EQ(readText(to + "/pending/b.json"), json("new"));
    EXPECT_EQ(readText(to + "/actions.jsonl"), "one\ntwo\n");
    EXPECT_EQ(fs::read_symlink(from).string(), to);
    EXPECT_EQ(names(home + "/Library/Application Support"), std::vector<std::string>{"VelkoMirat"});
    EXPECT_EQ(names(home + "/.local/share"), std::vector<std::string>{"VelkoMirat"});
}

// The work copy goes whether the copy failed or was put in place, wherever the data folder is, and a
// start removes what earlier starts left.
TEST_F(StoreMove, NoWorkCopyIsLeftBehind) {
    struct Case {
        const char* label;
        bool dataThroughLink;  // else outside the home folder
        bool copyFails;
    };
    const Case cases[] = {
        {"outside the home, copy failed", false, true},
        {"through a link, copy failed", true, true},
        {"outside the home, moved", false, false},
        {"through a link, moved", true, false},
    };
    for (const auto& c : cases) {
        const std::string caseRoot = root + "/" + c.label;
        const std::string caseHome = caseRoot + "/home";
        ::setenv("HOME", caseHome.c_str(), 1);
        const std::string data = caseRoot + "/data";
        fs::create_directories(data);
        if (c.dataThroughLink) {
            fs::create_directories(caseHome + "/.local");
            fs::create_directory_symlink(data, caseHome + "/.local/share");
            ::unsetenv("XDG_DATA_HOME");
        } else {
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        }
        from = caseHome + "/Library/Application Support/VelkoMirat";
        writeText(from + "/queue.json", json("kept"));
        if (c.copyFails) {
            ASSERT_EQ(::mkfifo((from + "/pipe").c_str(), 0600), 0);
        }
        // Left by earlier starts: one of an older build, one of this build that stopped midway.
        writeText(data + "/.VelkoMirat.moving-4242/queue.json", json("stale"));
        writeText(data + "/.VelkoMirat.moving/queue.json", json("stale"));
        support::folders::setRenameForTesting([](const std::string&, const std::string&) { return EXDEV; });
        MiratStore::resetFolderForTesting();

        testing::internal::CaptureStderr();
        const std::string used = MiratStore::folder();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(used, c.copyFails ? from : (c.dataThroughLink ? caseHome + "/.local/share" : data) + "/VelkoMirat")
            << c.label;
        EXPECT_EQ(names(data), c.copyFails ? std::vector<std::string>{} : std::vector<std::string>{"VelkoMirat"})
            << c.label;
        EXPECT_EQ(readText(from + "/queue.json"), json("kept")) << c.label;
    }
    ::unsetenv("XDG_DATA_HOME");
}

// A second start while one copies the store keeps to the old place, never touching the first's work
// folder, and follows the store once the first has moved it.
TEST_F(StoreMove, TwoStartsNeverShareAWorkCopy) {
    writeText(from + "/queue.json", json("kept"));  // no lock files: nothing else keeps the starts apart
    ChildProgram first([](const ChildProgram::Words& w) {
        if (w[0] == "move") {
            support::folders::setRenameForTesting([](const std::string&, const std::string&) { return EXDEV; });
            support::folders::setAfterCopyForTesting([] {
                ChildProgram::tell("copied");
                ChildProgram::hear();
            });
        }
        return MiratStore::folder();
    });
    EXPECT_EQ(first.ask({"move"}), "copied");
    const auto workFolder = fs::path(to).parent_path() / ".VelkoMirat.moving";
    ASSERT_TRUE(fs::exists(workFolder / "queue.json"));

    support::folders::setRenameForTesting([](const std::string&, const std::string&) { return EXDEV; });
    testing::internal::CaptureStderr();
    EXPECT_EQ(MiratStore::folder(), from);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Left " + from + " in place for now (another start is copying it into " + workFolder.string() +
                  "); a later start moves it to " + to + "\n");
    EXPECT_EQ(readText((workFolder / "queue.json").string()), json("kept"));

    EXPECT_EQ(first.ask({"go on"}), to);
    EXPECT_EQ(MiratStore::folder(), to);
    EXPECT_EQ(readText(to + "/queue.json"), json("kept"));
}

// The store's copy does not hold up a look-up of another folder on another thread.
TEST_F(StoreMove, ALookUpOfAnotherFolderDoesNotWaitForTheStoreCopy) {
    writeText(from + "/queue.json", json("kept"));
    writeText(home + "/Library/Caches/VelkoMirat/update/a.dmg", "image");
    std::promise<void> copied, goOn;
    std::atomic<bool> first{true};
    support::folders::setRenameForTesting([](const std::string&, const std::string&) { return EXDEV; });
    support::folders::setAfterCopyForTesting([&] {
        if (!first.exchange(false)) return;  // the store's copy; the caches' goes on
        copied.set_value();
        goOn.get_future().wait();
    });
    testing::internal::CaptureStderr();
    std::thread store([] { MiratStore::folder(); });
    copied.get_future().wait();

    auto caches = std::async(std::launch::async, [] { return support::paths::cachesFolder("VelkoMirat"); });
    // Only a failure waits this long; the look-up itself takes a copy of one small file.
    const bool answered = caches.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    goOn.set_value();
    store.join();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answered);
    EXPECT_EQ(caches.get(), home + "/.cache/VelkoMirat");
    EXPECT_EQ(MiratStore::folder(), to);
}

// A link at the new place that cannot be followed holds no store: the old folder moves in its place.
TEST_F(StoreMove, ALinkAtTheNewPlaceThatLeadsNowhereHoldsNothing) {
    for (const std::string leadsTo : {"nowhere", "itself"}) {
        const std::string caseHome = root + "/" + leadsTo;
        ::setenv("HOME", caseHome.c_str(), 1);
        MiratStore::resetFolderForTesting();
        from = caseHome + "/Library/Application Support/VelkoMirat";
        to = caseHome + "/.local/share/VelkoMirat";
        writeText(from + "/queue.json", json("kept"));
        fs::create_directories(fs::path(to).parent_path());
        fs::create_symlink(leadsTo == "itself" ? to : caseHome + "/gone", to);

        testing::internal::CaptureStderr();
        EXPECT_EQ(MiratStore::folder(), to) << leadsTo;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Moved " + from + " to " + to + "\n") << leadsTo;
        EXPECT_EQ(MiratStore::readJSON<std::string>(MiratStore::path("queue.json")), "kept") << leadsTo;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(to))) << leadsTo;
        EXPECT_TRUE(fs::is_symlink(from) && fs::read_symlink(from) == to) << leadsTo;
    }
}

// Whether a process waits on the flock lock of the file at `path` (a line marked "->" in /proc/locks).
bool someoneWaitsOn(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    char id[64];  // as /proc/locks names the file: major:minor:inode
    std::snprintf(id, sizeof id, " %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::istringstream lines(readText("/proc/locks"));
    for (std::string line; std::getline(lines, line);)
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(id) != std::string::npos)
            return true;
    return false;
}

// The store's data place on another file system (tmpfs): a program refused the move waits for the old
// queue.lock while the store is copied, and gets it once the copy is in use; a later program locks the
// new place's queue.lock. The two still take turns, so neither ticket is lost.
TEST_F(StoreMove, AProgramThatWaitedForALockDuringTheCopyTakesTurnsWithLaterOnes) {
    char shmTemplate[] = "/dev/shm/velko-lock-XXXXXX";
    ASSERT_TRUE(::mkdtemp(shmTemplate));
    const std::string shm = shmTemplate;
    struct Remove {
        std::string path;
        ~Remove() { fs::remove_all(path); }
    } removeShm{shm};
    ::setenv("XDG_DATA_HOME", shm.c_str(), 1);
    to = shm + "/VelkoMirat";
    writeText(from + "/tickets", "");
    writeText(from + "/queue.lock", "");

    ChildProgram mover([](const ChildProgram::Words&) {
        support::folders::setAfterCopyForTesting([] {
            ChildProgram::tell("copied");
            ChildProgram::hear();
        });
        return MiratStore::folder();
    });
    // A queue cycle: lock, read the tickets ("take"), add one and write them back, unlock ("add").
    auto cycle = [](const ChildProgram::Words& w) {
        static std::optional<support::files::FileLock> lock;
        static std::string tickets;
        if (w[0] == "take") {
            lock.emplace(w[1] + "/queue.lock", support::files::FileLock::Mode::exclusiveWaiting);
            tickets = readText(w[1] + "/tickets");
            return std::string("locked");
        }
        support::files::writeAtomically(w[1] + "/tickets", tickets + w[2] + "\n");
        lock.reset();
        return std::string("added");
    };
    ChildProgram refused(cycle), later(cycle);

    EXPECT_EQ(mover.ask({"move"}), "copied");
    auto waiting = std::async(std::launch::async, [&] { return refused.ask({"take", from}); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!someoneWaitsOn(from + "/queue.lock") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(someoneWaitsOn(from + "/queue.lock"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(mover.ask({"go on"}), to);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(waiting.get(), "locked");

    // The later program has read the tickets, or waits to.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto laterTakes = std::async(std::launch::async, [&] { return later.ask({"take", to}); });
    while (laterTakes.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
           !someoneWaitsOn(to + "/queue.lock") && std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_EQ(refused.ask({"add", from, "refused"}), "added");
    EXPECT_EQ(laterTakes.get(), "locked");
    EXPECT_EQ(later.ask({"add", to, "later"}), "added");
    EXPECT_EQ(readText(to + "/tickets"), "refused\nlater\n");
}

// Where two names cannot be swapped (NFS), an older build makes the old folder again, with its writes,
// just before the link is made there: what it wrote is carried into the store, a later write winning,
// and the old place still becomes the link.
TEST_F(StoreMove, AFolderMadeAtTheOldPlaceBeforeTheLinkIsCarriedIntoTheStore) {
    for (bool otherFileSystem : {false, true}) {
        const std::string label = otherFileSystem ? "copied" : "renamed";
        const std::string caseHome = root + "/" + label;
        ::setenv("HOME", caseHome.c_str(), 1);
        MiratStore::resetFolderForTesting();
        from = caseHome + "/Library/Application Support/VelkoMirat";
        to = caseHome + "/.local/share/VelkoMirat";
        writeText(from + "/queue.json", json("before"));
        writeText(from + "/status.json", json("kept"));
        fs::last_write_time(from + "/queue.json", fs::last_write_time(from + "/queue.json") - std::chrono::hours(1));
        if (otherFileSystem)
            support::folders::setRenameForTesting([](const std::string&, const std::string&) { return EXDEV; });
        ChildProgram olderBuild(serveStore);
        bool made = false;
        support::folders::setWithoutExchangeForTesting([&] {
            if (std::exchange(made, true)) return;
            olderBuild.ask({"put", from + "/queue.json", json("older build")});
            olderBuild.ask({"put", from + "/new/a.json", json("new")});
        });

        testing::internal::CaptureStderr();
        EXPECT_EQ(MiratStore::folder(), to) << label;
        const std::string said = testing::internal::GetCapturedStderr();
        support::folders::setWithoutExchangeForTesting(nullptr);
        support::folders::setRenameForTesting(nullptr);
        EXPECT_TRUE(made) << label;
        const std::string how = otherFileSystem ? " (copied to the other file system)" : "";
        EXPECT_EQ(said, "Moved " + from + " to " + to + how + "\n") << label;
        EXPECT_EQ(readText(to + "/queue.json"), json("older build")) << label;
        EXPECT_EQ(readText(to + "/new/a.json"), json("new")) << label;
        EXPECT_EQ(readText(to + "/status.json"), json("kept")) << label;
        EXPECT_TRUE(fs::is_symlink(from) && fs::read_symlink(from) == to) << label;
        EXPECT_EQ(names(caseHome + "/Library/Application Support"), std::vector<std::string>{"VelkoMirat"}) << label;
        EXPECT_EQ(names(caseHome + "/.local/share"), std::vector<std::string>{"VelkoMirat"}) << label;
    }
}

}  // namespace

namespace {

// A program holding a file of the old folder open (an older build writing its log) keeps the store
// where it is while it runs, rather than having its writes land in a folder about to be removed: the
// start uses the old place and says why; once the program has quit, the next start moves the store
// with every line it wrote.
TEST_F(StoreMove, AProgramHoldingAFileOfTheOldFolderKeepsTheStoreThereUntilItQuits) {
    writeText(from + "/queue.json", json("kept"));
    writeText(from + "/actions.jsonl", "one\n");
    writeText(from + "/queue.lock", "");
    ChildProgram holder([](const ChildProgram::Words& w) {
        static int fd = -1;
        if (w[0] == "open") {
            fd = ::open(w[1].c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            return std::string(fd >= 0 ? "open" : "failed");
        }
        if (w[0] == "append") {
            const std::string line = w[1] + "\n";
            return std::string(::write(fd, line.data(), line.size()) > 0 ? "ok" : "failed");
        }
        return std::to_string(::getpid());
    });
    const std::string pid = holder.ask({"pid"});
    ASSERT_EQ(holder.ask({"open", from + "/actions.jsonl"}), "open");
    std::string name = readText("/proc/" + pid + "/comm");
    name.pop_back();
    std::string lines = "one\n";
    support::folders::setRenameForTesting([](const std::string&, const std::string&) { return EXDEV; });
    // It writes while the start waits for it; a wait for a tick of the file clock is slept, so that the
    // catch-up sees that tick pass as it would.
    support::folders::setPauseForTesting([&](double seconds) {
        if (seconds < 0.1) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            return;
        }
        EXPECT_EQ(holder.ask({"append", "while it waits"}), "ok");
        lines += "while it waits\n";
    });

    testing::internal::CaptureStderr();
    EXPECT_EQ(MiratStore::folder(), from);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Left " + from + " in place for now (it is in use by " + name +
                                                          " (" + pid + ")); a later start moves it to " + to + "\n");
    EXPECT_EQ(readText(from + "/actions.jsonl"), lines);
    EXPECT_TRUE(names(home + "/.local/share").empty());

    EXPECT_EQ(holder.ask({"append", "last"}), "ok");
    lines += "last\n";
    holder.end();
    // The next start, a process of its own.
    const auto next = support::spawn::run(VELKO_STORE_START, {}, std::chrono::seconds(120));
    EXPECT_EQ(next.stdoutText, to + "\n") << next.stderrText;
    EXPECT_EQ(readText(to + "/actions.jsonl"), lines);
    EXPECT_EQ(fs::read_symlink(from).string(), to);
}

}  // namespace

namespace {

// An older build opens the action log of the old folder once nothing held it, right before the switch,
// writes a line, and writes another and closes after the carry-over could have looked at it: both lines
// are in the store, and the old folder is gone.
TEST_F(StoreMove, LinesAnOlderBuildWritesIntoTheOldFolderAroundTheSwitchReachTheStore) {
    writeText(from + "/queue.json", json("kept"));
    writeText(from + "/actions.jsonl", "one\n");
    ChildProgram olderBuild([](const ChildProgram::Words& w) {
        static int fd = -1;
        if (w[0] == "open") fd = ::open(w[1].c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (w[0] == "append") (void)!::write(fd, (w[1] + "\n").data(), w[1].size() + 1);
        if (w[0] == "close") ::close(fd);
        return std::string(fd >= 0 ? "ok" : "failed");
    });
    support::folders::setRenameForTesting([](const std::string&, const std::string&) { return EXDEV; });
    support::folders::setReadyForTesting([&] {
        EXPECT_EQ(olderBuild.ask({"open", from + "/actions.jsonl"}), "ok");
        EXPECT_EQ(olderBuild.ask({"append", "two"}), "ok");
    });
    bool closed = false;
    auto writeAgainAndClose = [&] {
        if (std::exchange(closed, true)) return;
        EXPECT_EQ(olderBuild.ask({"append", "three"}), "ok");
        EXPECT_EQ(olderBuild.ask({"close"}), "ok");
    };
    support::folders::setPauseForTesting([&](double seconds) {
        if (seconds < 0.1) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        else writeAgainAndClose();
    });
    support::folders::setAfterCarryForTesting(writeAgainAndClose);

    testing::internal::CaptureStderr();
    EXPECT_EQ(MiratStore::folder(), to);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Moved " + from + " to " + to + " (copied to the other file system)\n");
    support::folders::setReadyForTesting(nullptr);
    support::folders::setAfterCarryForTesting(nullptr);
    EXPECT_EQ(readText(to + "/actions.jsonl"), "one\ntwo\nthree\n");
    EXPECT_EQ(names(home + "/Library/Application Support"), std::vector<std::string>{"VelkoMirat"});
}

}  // namespace
