// The /proc process reader: fixture copies of /proc files, and this test's own process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "EndedLeaderChild.hpp"
#include "TestSupport.hpp"
#include "linux/ProcessProcfs.hpp"
#include "linux/ProcessInfoLinux.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::writeText;

// A stat line with the fields up to starttime (22) and a few after.
std::string statLine(int pid, const std::string& comm, char state, int ppid, int utime, int stime, int threads,
                     unsigned long long start) {
    return std::to_string(pid) + " (" + comm + ") " + state + " " + std::to_string(ppid) +
           " 1 1 0 -1 4194304 100 0 0 0 " + std::to_string(utime) + " " + std::to_string(stime) + " 0 0 20 0 " +
           std::to_string(threads) + " 0 " + std::to_string(start) + " 3133440 392 18446744073709551615 0\n";
}

class ProcFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path() + "/proc";
        writeText(root + "/stat", "cpu  1 2 3 4\ncpu0 1 2 3 4\nintr 5\nbtime 1700000000\nprocs_running 1\n");
    }
    void process(int pid, const std::string& comm, char state, int ppid, int uid, unsigned long long startTicks,
                 const std::string& cmdline, int threads = 1) {
        const std::string d = root + "/" + std::to_string(pid);
        writeText(d + "/stat", statLine(pid, comm, state, ppid, 150, 50, threads, startTicks));
        writeText(d + "/status", "Name:\t" + comm + "\nUid:\t0\t" + std::to_string(uid) +
                                     "\t0\t0\nVmRSS:\t    2000 kB\nRssAnon:\t     300 kB\nVmSwap:\t      20 kB\nThreads:\t" +
                                     std::to_string(threads) + "\n");
        writeText(d + "/cmdline", cmdline);
    }
    testsupport::TempDir dir;
    std::string root;
};

TEST_F(ProcFixture, BasicsFromStatAndStatus) {
    long hz = ::sysconf(_SC_CLK_TCK);
    process(300, "odd) (name", 'S', 12, 501, static_cast<unsigned long long>(hz) * 250 + 3, std::string("odd\0", 4));
    platform::LinuxProcessInfo info(root);
    auto b = info.basics(300);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->pid, 300);
    EXPECT_EQ(b->ppid, 12);
    EXPECT_EQ(b->uid, 501u);  // the effective id
    EXPECT_EQ(b->name, "odd) (name");
    EXPECT_EQ(b->startTime, 1700000250u);
    EXPECT_FALSE(info.basics(301));
    EXPECT_FALSE(info.basics(0));

    writeText(root + "/7/stat", "garbage");
    EXPECT_FALSE(info.basics(7));
}

TEST_F(ProcFixture, CutNameIsCompletedFromArgumentZero) {
    const std::pair<std::string, std::string> cases[] = {
        {std::string("/usr/libexec/gnome-shell-calendar-server\0--x\0", 45), "gnome-shell-calendar-server"},
        {std::string("something-else-entirely\0", 24), "gnome-shell-cal"},  // argument 0 renamed: keep the kernel's
    };
    int pid = 400;
    for (const auto& [cmdline, expected] : cases) {
        process(pid, "gnome-shell-cal", 'S', 1, 0, 1, cmdline);
        platform::LinuxProcessInfo info(root);
        EXPECT_EQ(info.basics(pid)->name, expected);
        ++pid;
    }
}

// The code and stack addresses of stat (fields 26-28) change with every exec, but the kernel shows them
// only to a reader that may trace the process: others get 1 1 0, or 0 0 0 from older kernels.
TEST_F(ProcFixture, ExecStampOnlyFromAddressesTheKernelShows) {
    struct Case {
        const char* what;
        unsigned long flags;  // field 9
        const char* addresses;
        bool stamped;
    };
    const Case cases[] = {
        {"shown", 0x400100, "94558321680384 94558321750000 140730938710016", true},
        {"shown after an exec", 0x400100, "94211876044800 94211876114416 140721034590208", true},
        {"hidden", 0x400100, "1 1 0", false},
        {"hidden by an older kernel", 0x400100, "0 0 0", false},
        {"a kernel thread, which runs no program", 0x208040, "0 0 0", true},
    };
    int pid = 440;
    std::vector<std::uint64_t> stamps;
    for (const auto& c : cases) {
        const std::string d = root + "/" + std::to_string(pid);
        writeText(d + "/stat", std::to_string(pid) + " (worker) S 1 1 1 0 -1 " + std::to_string(c.flags) +
                                   " 100 0 0 0 150 50 0 0 20 0 1 0 5000 3133440 392 18446744073709551615 " +
                                   c.addresses + " 0 0 0 0 0\n");
        writeText(d + "/status", "Name:\tworker\nUid:\t0\t0\t0\t0\n");
        platform::LinuxProcessInfo info(root);
        auto b = info.basics(pid);
        ASSERT_TRUE(b) << c.what;
        EXPECT_EQ(b->execStamp != 0, c.stamped) << c.what;
        EXPECT_EQ(info.basics(pid)->execStamp, b->execStamp) << c.what;
        stamps.push_back(b->execStamp);
        ++pid;
    }
    EXPECT_NE(stamps[0], stamps[1]);
}

TEST_F(ProcFixture, CommandFromExeAndCmdline) {
    process(500, "python3", 'S', 1, 0, 1, std::string("python3\0agent.py\0\0--v\0\0\0", 25));
    fs::create_symlink("/usr/bin/python3.11 (deleted)", root + "/500/exe");
    process(501, "kworker", 'I', 2, 0, 1, "");
    platform::LinuxProcessInfo info(root);
    auto c = info.command(500);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->path, "/usr/bin/python3.11");
    EXPECT_EQ(c->arguments, (std::vector<std::string>{"python3", "agent.py", "", "--v"}));
    EXPECT_FALSE(info.command(501));  // no executable: a kernel thread
    EXPECT_EQ(info.responsiblePid(500), 500);

    // exe refused while cmdline is not (pid 1 of a container): the arguments stay.
    process(502, "init", 'S', 0, 0, 1, std::string("/sbin/init\0splash\0", 18));
    auto init = info.command(502);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->path, "");
    EXPECT_EQ(init->arguments, (std::vector<std::string>{"/sbin/init", "splash"}));
}

TEST_F(ProcFixture, APidTakenByAnotherProcessIsReadAfresh) {
    process(900, "before", 'S', 1, 0, 1, std::string("before\0", 7));
    platform::LinuxProcessInfo info(root);
    ASSERT_EQ(info.basics(900)->name, "before");
    ASSERT_EQ(info.command(900)->arguments, (std::vector<std::string>{"before"}));

    fs::remove_all(root + "/900");
    process(900, "after", 'R', 1, 0, 7, std::string("after\0--x\0", 11));
    auto b = info.basics(900);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->name, "after");
    EXPECT_EQ(info.command(900)->arguments, (std::vector<std::string>{"after", "--x"}));
    EXPECT_EQ(info.usage(900)->runningThreads, 1);

    fs::remove_all(root + "/900");
    EXPECT_FALSE(info.basics(900));
    EXPECT_FALSE(info.usage(900));
}

TEST_F(ProcFixture, UsageCounters) {
    long hz = ::sysconf(_SC_CLK_TCK);
    process(600, "worker", 'R', 1, 0, 1, "", 3);
    writeText(root + "/600/io", "rchar: 1\nwchar: 2\nread_bytes: 4096\nwrite_bytes: 8192\n");
    writeText(root + "/600/task/600/stat", statLine(600, "worker", 'R', 1, 0, 0, 3, 1));
    writeText(root + "/600/task/601/stat", statLine(601, "worker", 'S', 1, 0, 0, 3, 1));
    writeText(root + "/600/task/602/stat", statLine(602, "worker", 'R', 1, 0, 0, 3, 1));
    writeText(root + "/600/smaps_rollup", "Rss: 9 kB\nPrivate_Clean:   52 kB\nPrivate_Dirty:  112 kB\n");
    process(601, "other", 'S', 1, 7, 1, "");  // no io file: another user's

    platform::LinuxProcessInfo info(root);
    auto u = info.usage(600);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->cpuNanos, 200ull * 1000000000ull / static_cast<unsigned long long>(hz));
    EXPECT_EQ(u->residentBytes, 2000u * 1024);
    EXPECT_EQ(u->footprintBytes, 320u * 1024);
    EXPECT_EQ(u->diskReadBytes, 4096u);
    EXPECT_EQ(u->diskWriteBytes, 8192u);
    EXPECT_EQ(u->runningThreads, 2);
    EXPECT_EQ(info.privateBytes(600), 164u * 1024);

    auto other = info.usage(601);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->diskReadBytes);
    EXPECT_EQ(other->runningThreads, 0);
    EXPECT_FALSE(info.privateBytes(601));
}

// A process whose leader ended is read through another thread. A thread on its way out may still show
// R after it let go of the memory map (statm reads zeros, no exe, an empty command line): the next
// thread, which still has them, is read instead.
TEST_F(ProcFixture, AnEndedLeaderIsReadThroughAThreadThatStillHasTheMemoryMap) {
    process(700, "worker", 'Z', 1, 0, 1, "", 4);
    const std::string d = root + "/700";
    writeText(d + "/status", "Name:\tworker\nUid:\t0\t0\t0\t0\nThreads:\t4\n");
    writeText(d + "/statm", "0 0 0 0 0 0 0\n");
    const struct {
        int tid;
        char state;
        const char* statm;
        const char* memory;  // status lines
        std::string cmdline;
    } threads[] = {
        {700, 'Z', "0 0 0 0 0 0 0\n", "", ""},
        {701, 'R', "0 0 0 0 0 0 0\n", "", ""},
        {702, 'D', "0 0 0 0 0 0 0\n", "", ""},
        {703, 'S', "5000 500 100 10 0 400 0\n", "VmRSS:\t    2000 kB\nRssAnon:\t     300 kB\n",
         std::string("worker\0--serve\0", 15)},
    };
    for (const auto& t : threads) {
        const std::string task = d + "/task/" + std::to_string(t.tid);
        writeText(task + "/stat", statLine(t.tid, "worker", t.state, 1, 0, 0, 4, 1));
        writeText(task + "/statm", t.statm);
        writeText(task + "/status", std::string("Name:\tworker\nUid:\t0\t0\t0\t0\n") + t.memory);
        writeText(task + "/cmdline", t.cmdline);
        if (!t.cmdline.empty()) fs::create_symlink("/usr/bin/worker", task + "/exe");
    }

    platform::LinuxProcessInfo info(root);
    const auto command = info.command(700);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->path, "/usr/bin/worker");
    EXPECT_EQ(command->arguments, (std::vector<std::string>{"worker", "--serve"}));
    const auto usage = info.usage(700);
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->residentBytes, 2000u * 1024);
    EXPECT_EQ(platform::procfs::executable(root, 700), "/usr/bin/worker");
}

TEST_F(ProcFixture, ListsNumericEntriesOnly) {
    process(10, "a", 'S', 1, 0, 1, "");
    process(20, "b", 'S', 1, 0, 1, "");
    writeText(root + "/self/stat", "x");
    writeText(root + "/1x/stat", "x");
    platform::LinuxProcessInfo info(root);
    auto pids = info.listPids();
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<std::int32_t>{10, 20}));
}

TEST(ProcessInfoLinux, ControlGroupFromTheUnifiedOrSystemdsNamedHierarchy) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-firefox-4242.scope\n",
         "/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-firefox-4242.scope"},
        // cgroup v1: no unified line, systemd's named hierarchy among the controllers' lines.
        {"12:cpu,cpuacct:/user.slice\n1:name=systemd:/user.slice/user-1000.slice/session-2.scope\n",
         "/user.slice/user-1000.slice/session-2.scope"},
        // Hybrid with the unified hierarchy unused: its root says nothing.
        {"1:name=systemd:/user.slice/a.scope\n0::/\n", "/user.slice/a.scope"},
        // Hybrid in use: the unified line wins.
        {"1:name=systemd:/user.slice/a.scope\n0::/user.slice/b.scope\n", "/user.slice/b.scope"},
        {"0::/\n", "/"},                                  // in a container's own namespace
        {"0::/odd:name.scope\n", "/odd:name.scope"},     // a colon inside the path
        {"3:name=systemd,other:/x.scope\n", "/x.scope"},
        {"4:cpu:/x.scope\n", std::nullopt},
        {"0::relative\ngarbage\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(platform::LinuxProcessInfo::controlGroupOf(text), expected);
    }
}

TEST_F(ProcFixture, ControlGroupOfAProcess) {
    process(700, "evince", 'S', 1, 0, 1, "");
    writeText(root + "/700/cgroup", "0::/user.slice/app.slice/app-gnome-org.gnome.Evince-700.scope\n");
    process(701, "kthreadd", 'S', 0, 0, 1, "");
    platform::LinuxProcessInfo info(root);
    EXPECT_EQ(info.controlGroup(700), "/user.slice/app.slice/app-gnome-org.gnome.Evince-700.scope");
    EXPECT_FALSE(info.controlGroup(701));  // no cgroup file: a kernel without control groups
    EXPECT_FALSE(info.controlGroup(702));
}

TEST(ProcessInfoLinuxReal, ReadsThisProcessAndItsChild) {
    const auto startedBefore = static_cast<std::uint64_t>(std::time(nullptr));
    platform::LinuxProcessInfo info;
    auto self = info.basics(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->uid, ::geteuid());
    EXPECT_EQ(self->ppid, ::getppid());
    EXPECT_LE(self->startTime, startedBefore + 1);
    EXPECT_GT(self->startTime + 600, startedBefore);  // this test program started moments ago
    EXPECT_EQ(info.basics(::getpid())->startTime, self->startTime);

    auto cmd = info.command(::getpid());
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->path, fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(cmd->arguments, ::testing::internal::GetArgvs());
    if (fs::exists("/proc/self/cgroup")) {
        auto group = info.controlGroup(::getpid());
        ASSERT_TRUE(group);
        EXPECT_EQ(group->front(), '/');
    }

    // The child's end of a close-on-exec pipe closes when it has become sleep.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    char byte;
    while (::read(fds[0], &byte, 1) > 0) {
    }
    ::close(fds[0]);
    auto kid = info.basics(child);
    // The exec stamp: the child's exec of sleep laid out another program than this one.
    auto self_ = info.basics(::getpid());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(kid);
    EXPECT_EQ(kid->name, "sleep");
    EXPECT_EQ(kid->ppid, ::getpid());
    ASSERT_TRUE(self_);
    EXPECT_NE(kid->execStamp, 0u);
    EXPECT_NE(self_->execStamp, 0u);
    EXPECT_NE(kid->execStamp, self_->execStamp);
    EXPECT_EQ(info.basics(::getpid())->execStamp, self_->execStamp);
}

// The kernel hands the files of a process that may not dump its memory to root, but its folder keeps
// the effective user.
TEST(ProcessInfoLinuxReal, UserOfAProcessThatMayNotDumpIsItsEffectiveUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to change its user";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
        ::prctl(PR_SET_DUMPABLE, 0);
        char ready = 'k';
        if (::write(fds[1], &ready, 1) != 1) ::_exit(1);
        ::close(fds[1]);
        ::pause();
        ::_exit(0);
    }
    ::close(fds[1]);
    char byte = 0;
    const bool switched = ::read(fds[0], &byte, 1) == 1;
    ::close(fds[0]);
    if (!switched) {
        ::waitpid(child, nullptr, 0);
        GTEST_SKIP() << "the user 65534 is not available here";
    }
    platform::LinuxProcessInfo info;
    auto kid = info.basics(child);
    struct stat st {};
    const bool statusIsRoots = ::stat(("/proc/" + std::to_string(child) + "/status").c_str(), &st) == 0 && st.st_uid == 0;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(kid);
    EXPECT_TRUE(statusIsRoots);
    EXPECT_EQ(kid->uid, 65534u);
}

// A process whose main thread has ended while another runs on reads as the running process it is:
// its memory, program, arguments, full name and exec stamp are those its other thread shares. Read
// twice, the second time through the folder held since the first.
TEST(ProcessInfoLinuxReal, AProcessWhoseMainThreadEndedReadsThroughItsRunningThread) {
    testsupport::EndedLeaderChild child;
    ASSERT_TRUE(child.ready());
    const std::string program = testsupport::EndedLeaderChild::kProgram;
    const std::uint64_t held = testsupport::EndedLeaderChild::kHeldBytes;
    platform::LinuxProcessInfo info;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto basics = info.basics(child.pid());
        ASSERT_TRUE(basics);
        EXPECT_EQ(basics->name, fs::path(program).filename().string());
        EXPECT_EQ(basics->comm.size(), 15u);
        EXPECT_NE(basics->execStamp, 0u);

        const auto command = info.command(child.pid());
        ASSERT_TRUE(command);
        EXPECT_EQ(command->path, program);
        EXPECT_EQ(command->arguments, testsupport::EndedLeaderChild::arguments());

        const auto usage = info.usage(child.pid());
        ASSERT_TRUE(usage);
        EXPECT_GE(usage->residentBytes.value_or(0), held);
        EXPECT_GE(usage->footprintBytes.value_or(0), held);
        EXPECT_GE(info.privateBytes(child.pid()).value_or(0), held);
    }
    EXPECT_EQ(platform::procfs::executable("/proc", child.pid()), program);
}

// Folders are held from one reading to the next, each bound to its process: one that has ended reads
// as gone, and the next pid list lets go of its folder.
TEST(ProcessInfoLinuxReal, AHeldFolderAnswersForItsOwnProcessOnly) {
    const auto openFiles = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    platform::LinuxProcessInfo info;
    const std::size_t before = openFiles();
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::pause();
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        ASSERT_TRUE(info.basics(child));
        ASSERT_TRUE(info.usage(child));
    }
    EXPECT_GE(openFiles(), before + children.size());
    for (pid_t child : children) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    for (pid_t child : children) {
        EXPECT_FALSE(info.basics(child)) << child;
        EXPECT_FALSE(info.usage(child)) << child;
    }
    (void)info.listPids();
    EXPECT_LE(openFiles(), before);
    // Still read afresh after all that.
    EXPECT_TRUE(info.basics(::getpid()));
}

}  // namespace
