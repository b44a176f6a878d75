/*
 * Checks the job registry that GuestJobs keeps in guest-jobs.json, both through what its calls
 * return and through the text left on disk. The tests change the file with add, setPaused and
 * remove, or write it directly as another program would. They then read it back with all, which
 * gives the entries as stored, or with live and pids, which leave out dead ones. Whether an entry
 * is live depends on real processes, so the tests use their own pid, their parent's and those of
 * forked children in different stages of ending.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "EndedLeaderChild.hpp"
#include "MiratCore/Processes/GuestJobs.hpp"
#include "Support/Clock.hpp"
#include "Support/Files.hpp"
#include "TestSupport.hpp"

using namespace mirat;

namespace {

// Supplies pids in known states: self and parent are running, and dead has been reaped before the
// test body starts.
class GuestJobsTest : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        // A child that has ended and been reaped: its pid is dead (and not reused within the test).
        pid_t child = ::fork();
        // _exit skips the exit handlers and stdio buffers copied from the test program, which
        // could otherwise print pending output twice.
        if (child == 0) ::_exit(0);
        ::waitpid(child, nullptr, 0);
        dead = child;
    }
    void TearDown() override {
        // The clock is set through a static call, so one installed by a test would outlive the
        // fixture and reach later tests.
        GuestJobs::setClock(nullptr);
        TempHome::TearDown();
    }
    std::string file() { return store + "/guest-jobs.json"; }
    static support::Date at(double s) { return support::Date::fromSecondsSince1970(s); }
    // Keeps the order of the list, so comparisons check the stored order as well as the members.
    static std::vector<std::int32_t> pidsOf(const std::vector<GuestJob>& jobs) {
        std::vector<std::int32_t> out;
        for (const auto& j : jobs) out.push_back(j.pid);
        return out;
    }

    // Holds the test program's pid even in a forked child, which has to call getpid again for its
    // own.
    const std::int32_t self = ::getpid();
    const std::int32_t parent = ::getppid();
    std::int32_t dead = 0;
};

}  // namespace

TEST_F(GuestJobsTest, AddReplacesAndDropsDeadEntries) {
    EXPECT_TRUE(GuestJobs::live().empty());
    EXPECT_TRUE(GuestJobs::pids().empty());
    EXPECT_TRUE(GuestJobs::pausedPids().empty());

    GuestJobs::add(GuestJob(self, "mini", "build", at(90.5), "repo"));
    // The exact text fixes the key order and the compact form, and shows that unset pause fields
    // are left out.
    EXPECT_EQ(testsupport::readText(file()),
              R"([{"pid":)" + std::to_string(self) + R"(,"host":"mini","label":"build","started":90.5,"repoKey":"repo"}])");

    // Written by another program: a dead entry, pid 0 and a negative pid are never live.
    testsupport::writeText(file(), R"([{"pid":)" + std::to_string(dead) +
                                       R"(,"host":"h","label":"l","started":1,"extra":true},)"
                                       R"({"pid":0,"host":"h","label":"l","started":1},)"
                                       R"({"pid":-1,"host":"h","label":"l","started":1,"paused":null},)"
                                       R"({"pid":)" + std::to_string(self) + R"(,"host":"h","label":"old","started":1}])");
    EXPECT_EQ(pidsOf(GuestJobs::all()), (std::vector<std::int32_t>{dead, 0, -1, self}));
    // To kill, pid 0 means the caller's process group and -1 every process it may signal, so a
    // bare signal 0 probe could take both entries for running jobs.
    EXPECT_EQ(GuestJobs::pids(), (std::set<std::int32_t>{self}));

    GuestJobs::add(GuestJob(parent, "mini", "test", at(2)));
    GuestJobs::add(GuestJob(self, "mini", "new", at(3)));
    auto all = GuestJobs::all();
    // A replaced entry moves to the end instead of keeping its place: self was in the file before
    // parent was added, yet it now comes last.
    EXPECT_EQ(pidsOf(all), (std::vector<std::int32_t>{parent, self}));
    EXPECT_EQ(all.back().label, "new");

    GuestJobs::remove(self);
    GuestJobs::remove(parent);
    EXPECT_FALSE(support::files::exists(file()));  // an empty registry has no file, not "[]"
}

TEST_F(GuestJobsTest, PausesKeepTheirFirstDate) {
    GuestJobs::add(GuestJob(self, "mini", "build", at(1)));
    GuestJobs::setPaused(self, std::vector<std::int32_t>{101, 102}, "owner", at(10));
    // Narrowing the pause from 101 and 102 to 101 at time 20 continues the same pause, so
    // pausedSince stays 10. The reason is not kept that way: nullopt clears "owner".
    GuestJobs::setPaused(self, std::vector<std::int32_t>{101}, std::nullopt, at(20));
    auto job = GuestJobs::live().at(0);
    EXPECT_EQ(job.paused, (std::vector<std::int32_t>{101}));
    EXPECT_EQ(job.pausedSince, at(10));
    EXPECT_FALSE(job.pausedReason);
    EXPECT_EQ(GuestJobs::pausedPids(), (std::set<std::int32_t>{101}));

    // An empty pid list ends the pause, and the reason and date passed with it are not stored. The
    // search below covers the whole text, so any leftover key containing "paused" would fail it.
    GuestJobs::setPaused(self, std::vector<std::int32_t>{}, "x", at(30));
    EXPECT_EQ(testsupport::readText(file()).find("paused"), std::string::npos);
    EXPECT_TRUE(GuestJobs::pausedPids().empty());
}

TEST_F(GuestJobsTest, RemovingASetKeepsUnnamedDeadEntries) {
    const std::string text = R"([{"pid":)" + std::to_string(dead) + R"(,"host":"h","label":"l","started":1},)" +
                             R"({"pid":)" + std::to_string(self) + R"(,"host":"h","label":"l","started":1}])";
    testsupport::writeText(file(), text);
    // Unlike add, remove does not purge dead entries: one goes only when the set names it.
    GuestJobs::remove(std::set<std::int32_t>{});
    EXPECT_EQ(pidsOf(GuestJobs::all()), (std::vector<std::int32_t>{dead, self}));
    GuestJobs::remove(std::set<std::int32_t>{self});
    EXPECT_EQ(pidsOf(GuestJobs::all()), (std::vector<std::int32_t>{dead}));
}

TEST_F(GuestJobsTest, UndecodableFileIsSetAsideNotLost) {
    const std::string broken = R"([{"pid":7,"host":"h","label":"l"}])";  // no "started"
    testsupport::writeText(file(), broken);
    EXPECT_TRUE(GuestJobs::all().empty());
    EXPECT_EQ(testsupport::readText(file()), broken);  // readers change nothing

    // A change is what moves the undecodable file away: add starts from an empty list and the old
    // bytes live on under another name.
    GuestJobs::add(GuestJob(self, "mini", "build", at(1)));
    EXPECT_EQ(pidsOf(GuestJobs::all()), (std::vector<std::int32_t>{self}));
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(store)) {
        const auto name = e.path().filename().string();
        // rfind from position 0 tests for a prefix. Its final dot leaves out the registry file
        // itself and makes each match long enough for the substr below.
        if (name.rfind("guest-jobs.json.", 0) == 0) {
            ++aside;
            EXPECT_NE(name.substr(name.size() - 5), ".json");
            EXPECT_EQ(testsupport::readText(e.path().string()), broken);
        }
    }
    EXPECT_EQ(aside, 1);
}

// Damaged files found in the same millisecond, by this program or another, are each kept.
TEST_F(GuestJobsTest, UndecodableFilesOfTheSameMillisecondAreAllKept) {
    // The name carries whole milliseconds: 1773144000.1234 s gives 1773144000123. The clock stands
    // still, so all three damaged files want the same name.
    GuestJobs::setClock(std::make_shared<support::ManualClock>(at(1773144000.1234)));
    const std::string aside = file() + ".1773144000123.unreadable";
    const std::string damaged[] = {R"([{"pid":7}])", R"([{"pid":8}])", "[[["};
    for (const auto& text : damaged) {
        // Overwrites the good list stored by the previous round's add, so each add meets a file it
        // cannot decode.
        testsupport::writeText(file(), text);
        GuestJobs::add(GuestJob(self, "mini", "build", at(1)));
    }
    EXPECT_EQ(testsupport::readText(aside), damaged[0]);
    // A taken name gets a counter, in order of arrival, instead of replacing the earlier copy.
    EXPECT_EQ(testsupport::readText(aside + "-1"), damaged[1]);
    EXPECT_EQ(testsupport::readText(aside + "-2"), damaged[2]);
    EXPECT_EQ(pidsOf(GuestJobs::all()), (std::vector<std::int32_t>{self}));
}

// A job whose process has exited is dead at once, also while its parent has not reaped it yet and
// signal 0 still reaches it.
TEST_F(GuestJobsTest, AJobThatExitedIsDeadBeforeItIsReaped) {
    const pid_t exited = ::fork();
    if (exited == 0) ::_exit(0);
    ASSERT_GT(exited, 0);
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped, so its pid stays taken and the
    // signal below still reaches it.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(exited), &info, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(::kill(exited, 0), 0);

    // add stores the entry it is given even if that process is already dead; the next add drops
    // it.
    GuestJobs::add(GuestJob(exited, "mini", "build", at(1)));
    EXPECT_EQ(pidsOf(GuestJobs::all()), (std::vector<std::int32_t>{exited}));
    EXPECT_TRUE(GuestJobs::pids().empty());
    EXPECT_TRUE(GuestJobs::live().empty());
    GuestJobs::add(GuestJob(self, "mini", "test", at(2)));
    EXPECT_EQ(pidsOf(GuestJobs::all()), (std::vector<std::int32_t>{self}));
    // Succeeds only if the registry found the child dead without reaping it, which would take the
    // exit status from its real parent.
    EXPECT_EQ(::waitpid(exited, nullptr, WNOHANG), exited);
}

// A job whose main thread ended while another thread runs on is live until its last thread ends.
TEST_F(GuestJobsTest, AJobWhoseMainThreadEndedStaysLive) {
    testsupport::EndedLeaderChild child;
    ASSERT_TRUE(child.ready());
    GuestJobs::add(GuestJob(child.pid(), "mini", "build", at(1)));
    // On Linux a process whose main thread has ended shows as a zombie in its stat file, so that
    // state alone would wrongly make this job dead.
    EXPECT_EQ(pidsOf(GuestJobs::live()), (std::vector<std::int32_t>{child.pid()}));
    EXPECT_EQ(GuestJobs::pids(), (std::set<std::int32_t>{child.pid()}));

    ASSERT_TRUE(child.killLeavingUnreaped());
    EXPECT_TRUE(GuestJobs::live().empty());
    EXPECT_TRUE(child.reap());
}

TEST_F(GuestJobsTest, TwoProcessesChangingAtOnceKeepBothEntries) {
    // ready tells the parent that the child has finished its changes; release keeps the child
    // running until the parent has checked.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    auto churn = [](std::int32_t pid) {
        // The last round has i = 79, so both entries must end up paused with pid 1000 + 79 = 1079.
        for (int i = 0; i < 80; ++i) {
            GuestJobs::add(GuestJob(pid, "mini", "job", support::Date::fromSecondsSince1970(i)));
            GuestJobs::setPaused(pid, std::vector<std::int32_t>{1000 + i}, "owner", support::Date::fromSecondsSince1970(i));
        }
    };
    // The child gives up its copy of release's write end, as its read would otherwise never see
    // the end of the pipe.
    if (child == 0) {
        ::close(release[1]);
        churn(::getpid());
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);  // stay alive (and listed as live) until the parent has looked
        ::_exit(0);
    }
    churn(self);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(GuestJobs::pids(), (std::set<std::int32_t>{self, child}));
    // Without a lock between the processes, one's last change would be lost to the other's write.
    for (const auto& job : GuestJobs::live()) EXPECT_EQ(job.paused, (std::vector<std::int32_t>{1079})) << job.pid;
    ::close(release[1]);
    ::waitpid(child, nullptr, 0);
    // release[1] is not listed because it was closed above to let the child's read return before
    // the wait.
    for (int fd : {ready[0], ready[1], release[0]}) ::close(fd);
}
