// The process table against a simulated machine (deadline, hung marks, the command cache), and against
// the real /proc reader on the test's own processes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <filesystem>
#include <memory>

#include "MiratCore/Foundation/HungMark.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Processes/ProcessTable.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "TestSupport.hpp"
#include "linux/ProcessInfoLinux.hpp"
#include "sim/ProcessInfoSim.hpp"

using namespace mirat;
using support::Date;
using Marks = std::map<std::string, MiratStore::HungMark>;

namespace processtabletest {
namespace {

const std::uint32_t me = ::getuid();

class ProcessTableTest : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        ProcessTable::resetForTesting();
        sim = std::make_shared<platform::SimProcessInfo>();
        ReadingSources::setProcessInfo(sim);
        // Detail reads released at the end may still ask the time after the test is gone.
        ReadingSources::setClock([shared = clockValue] { return *shared; });
    }
    void TearDown() override {
        sim->releaseAll();
        ReadingSources::setClock(nullptr);
        ReadingSources::setProcessInfo(nullptr);
        ProcessTable::resetForTesting();
        TempHome::TearDown();
    }

    void addProcess(std::int32_t pid, const std::string& name, std::uint64_t start = 1000, std::uint32_t uid = me) {
        platform::SimProcess p;
        p.basics = {pid, 1, uid, name, start};
        p.basics.execStamp = 0x5000 + static_cast<std::uint64_t>(pid);  // as the kernel shows this reader
        p.command = platform::ProcessCommand{"/usr/bin/" + name, {name, "--flag"}};
        p.usage = platform::ProcessUsage{std::uint64_t{5}, std::nullopt, std::uint64_t{6}, std::uint64_t{7},
                                         std::uint64_t{8}, std::uint64_t{9}, std::int64_t{1}};
        sim->put(p);
    }

    std::string hungFile() const { return store + "/hung-v2.json"; }
    void writeMarks(const Marks& marks) { MiratStore::writeJSON(marks, hungFile()); }
    Marks readMarks() const { return MiratStore::readJSON<Marks>(hungFile()).value_or(Marks{}); }

    std::shared_ptr<platform::SimProcessInfo> sim;
    std::shared_ptr<Date> clockValue = std::make_shared<Date>(Date::fromSecondsSince1970(1'800'000'000));
    Date& clock = *clockValue;
};

TEST_F(ProcessTableTest, ReadsEveryProcessWithItsDetails) {
    addProcess(10, "make");
    addProcess(11, "cc", 1000, me + 1);  // another user's
    sim->put(0, 0, 0, "kernel", 1);      // pid 0 never counts

    auto table = ProcessTable::read(30);
    ASSERT_EQ(table.size(), 2u);
    const auto& mine = table.at(10);
    EXPECT_EQ(mine.path, "/usr/bin/make");
    EXPECT_EQ(mine.arguments, "make --flag");
    EXPECT_EQ(mine.cpuNanos, 5u);
    EXPECT_EQ(mine.readyThreads, 1);
    EXPECT_EQ(mine.responsiblePid, 10);  // the system named none
    const auto& theirs = table.at(11);
    EXPECT_EQ(theirs.path, "");          // arguments of other users are never read
    EXPECT_EQ(theirs.arguments, "");
    EXPECT_EQ(theirs.name, "cc");
    EXPECT_EQ(theirs.footprintBytes, 6u);  // but their counters are
    EXPECT_EQ(sim->commandReads(11), 0);
}

TEST_F(ProcessTableTest, BlockedDetailIsDroppedAtTheDeadlineAndLaterMarkedHung) {
    addProcess(20, "stuck");
    addProcess(21, "fine");
    sim->block(20);

    auto first = ProcessTable::read(0);
    EXPECT_EQ(first.at(20).path, "");  // short reading only
    EXPECT_FALSE(first.at(20).cpuNanos);
    sim->waitUntilBlocked(20);

    clock = clock + 4.9;
    ProcessTable::read(30);
    EXPECT_TRUE(ProcessTable::hung().empty());
    EXPECT_FALSE(support::files::exists(hungFile()));

    clock = clock + 0.1;  // 5 s after the read began
    auto table = ProcessTable::read(30);
    auto marks = readMarks();
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks.begin()->first, "20:1000");
    EXPECT_EQ(marks.begin()->second.name, "stuck");
    EXPECT_EQ(ProcessTable::hung(), (std::map<std::string, std::string>{{"20:1000", "stuck"}}));
    EXPECT_EQ(table.at(21).path, "/usr/bin/fine");

    // Once released, the finished read leaves its path in the cache for the next table read.
    sim->release(20);
}

TEST_F(ProcessTableTest, StuckReadOfAnExitedProcessStillBecomesAMark) {
    addProcess(30, "gone");
    sim->block(30);
    ProcessTable::read(0);
    sim->waitUntilBlocked(30);
    sim->remove(30);
    clock = clock + 6;
    ProcessTable::read(0);
    EXPECT_EQ(readMarks().count("30:1000"), 1u);
}

TEST_F(ProcessTableTest, HungMarksKeepProcessesOutUntilTheyAge) {
    struct Case {
        double age;
        bool retry;
        bool blocks;
        bool rewritten;  // only a change of the key set of the live, young marks writes the file
    };
    const Case cases[] = {
        {1799, false, true, false}, {1800, false, false, false}, {119, true, true, false}, {120, true, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "age " << c.age << " retry " << c.retry);
        ProcessTable::resetForTesting();
        ProcessTable::setRetryHung(c.retry);
        sim = std::make_shared<platform::SimProcessInfo>();
        ReadingSources::setProcessInfo(sim);
        addProcess(40, "slow");
        writeMarks({{"40:1000", {"slow", clock - c.age}}, {"41:5", {"dead", clock - 10}}});

        auto table = ProcessTable::read(30);
        EXPECT_EQ(sim->commandReads(40), c.blocks ? 0 : 1);
        EXPECT_EQ(table.at(40).path.empty(), c.blocks);
        auto marks = readMarks();
        EXPECT_EQ(marks.size(), c.rewritten ? 0u : 2u);
        EXPECT_EQ(ProcessTable::hung().size(), c.blocks ? 1u : 0u);
    }
}

TEST_F(ProcessTableTest, FileIsRewrittenOnlyWhenMarksChangeOrOnceAMinuteWhileStuck) {
    addProcess(50, "old");
    addProcess(51, "hangs");
    writeMarks({{"50:1000", {"old", clock - 100}}});
    const std::string original = testsupport::readText(hungFile());

    // Same keys, nothing stuck: no write even though nothing changed on disk.
    testsupport::writeText(hungFile(), original + "\n");
    ProcessTable::read(30);
    EXPECT_EQ(testsupport::readText(hungFile()), original + "\n");

    // A stuck read adds a key: written.
    sim->block(51);
    ProcessTable::read(0);
    sim->waitUntilBlocked(51);
    clock = clock + 10;
    ProcessTable::read(0);
    EXPECT_EQ(readMarks().size(), 2u);

    // Same keys and still stuck: rewritten only after more than 60 s since the last write.
    testsupport::writeText(hungFile(), testsupport::readText(hungFile()) + " ");
    const std::string marked = testsupport::readText(hungFile());
    clock = clock + 60;
    ProcessTable::read(0);
    EXPECT_EQ(testsupport::readText(hungFile()), marked);
    clock = clock + 1;
    ProcessTable::read(0);
    EXPECT_NE(testsupport::readText(hungFile()), marked);
    EXPECT_EQ(readMarks().size(), 2u);
}

TEST_F(ProcessTableTest, UndecodableHungFileCountsAsEmpty) {
    addProcess(60, "x");
    testsupport::writeText(hungFile(), "{\"60:1000\": {\"name\": 3}}");
    auto table = ProcessTable::read(30);
    EXPECT_EQ(table.at(60).path, "/usr/bin/x");
}

TEST_F(ProcessTableTest, CommandCacheKeepsPathUntilExecOrExit) {
    addProcess(70, "bash");
    ProcessTable::read(30);
    ProcessTable::read(30);
    EXPECT_EQ(sim->commandReads(70), 1);  // cached per process key
    EXPECT_EQ(ProcessTable::commandCacheSizeForTesting(), 1u);

    // The same process runs another program: the kernel's name changes, the key does not.
    sim->update(70, [](platform::SimProcess& p) {
        p.basics.name = "python3";
        p.command = platform::ProcessCommand{"/usr/bin/python3", {"python3", "agent.py"}};
    });
    auto table = ProcessTable::read(30);
    EXPECT_EQ(sim->commandReads(70), 2);
    EXPECT_EQ(table.at(70).name, "python3");
    EXPECT_EQ(table.at(70).arguments, "python3 agent.py");

    // Another program of the same name: only the exec stamp tells the exec apart.
    sim->update(70, [](platform::SimProcess& p) { p.basics.execStamp = 100; });
    ProcessTable::read(30);
    EXPECT_EQ(sim->commandReads(70), 3);
    ProcessTable::read(30);
    EXPECT_EQ(sim->commandReads(70), 3);
    sim->update(70, [](platform::SimProcess& p) {
        p.basics.execStamp = 200;
        p.command = platform::ProcessCommand{"/usr/bin/python3", {"python3", "other.py"}};
    });
    table = ProcessTable::read(30);
    EXPECT_EQ(sim->commandReads(70), 4);
    EXPECT_EQ(table.at(70).arguments, "python3 other.py");

    sim->remove(70);
    ProcessTable::read(30);
    EXPECT_EQ(ProcessTable::commandCacheSizeForTesting(), 0u);
}

// Where the kernel hides the exec stamp, an exec that keeps the name shows only in the command line:
// it is read at every table read, and the cached entry stands while it matches.
TEST_F(ProcessTableTest, AProcessWithoutAnExecStampIsCheckedAgainstItsCommandLine) {
    addProcess(72, "worker");
    addProcess(73, "worker", 1000, me + 1);  // another user's: nothing of it is read
    for (int pid : {72, 73})
        sim->update(pid, [](platform::SimProcess& p) {
            p.basics.execStamp = 0;
            p.responsiblePid = 71;
        });
    auto table = ProcessTable::read(30);
    EXPECT_EQ(table.at(72).arguments, "worker --flag");

    // Unchanged: the entry made at the first read stands.
    sim->update(72, [](platform::SimProcess& p) { p.responsiblePid = 70; });
    table = ProcessTable::read(30);
    EXPECT_EQ(table.at(72).arguments, "worker --flag");
    EXPECT_EQ(table.at(72).responsiblePid, 71);

    // The worker execs itself with new arguments: same name, same key, still no stamp.
    sim->update(72, [](platform::SimProcess& p) {
        p.command = platform::ProcessCommand{"/usr/bin/worker", {"worker", "--phase", "2"}};
    });
    table = ProcessTable::read(30);
    EXPECT_EQ(table.at(72).path, "/usr/bin/worker");
    EXPECT_EQ(table.at(72).arguments, "worker --phase 2");
    EXPECT_EQ(table.at(72).responsiblePid, 70);
    table = ProcessTable::read(30);
    EXPECT_EQ(table.at(72).arguments, "worker --phase 2");

    EXPECT_EQ(sim->commandReads(73), 0);
    EXPECT_EQ(table.at(73).arguments, "");
}

TEST_F(ProcessTableTest, UnreadableCommandLineIsCachedAsEmpty) {
    platform::SimProcess p;
    p.basics = {80, 1, me, "zombie", 1000};
    p.basics.execStamp = 0x5080;
    sim->put(p);
    auto table = ProcessTable::read(30);
    EXPECT_EQ(table.at(80).name, "zombie");  // the kernel's name stays
    ProcessTable::read(30);
    EXPECT_EQ(sim->commandReads(80), 1);
}

TEST_F(ProcessTableTest, DetailsWithSkipCacheNeitherConsultsNorFills) {
    addProcess(90, "make");
    ProcessTable::details(90, me, 1000, true);
    EXPECT_EQ(ProcessTable::commandCacheSizeForTesting(), 0u);
    ProcessTable::details(90, me, 1000, false);
    ProcessTable::details(90, me, 1000, true);
    EXPECT_EQ(sim->commandReads(90), 3);

    auto whole = ProcessTable::readWithDetails(90);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->path, "/usr/bin/make");
    EXPECT_FALSE(ProcessTable::readWithDetails(91));
    EXPECT_FALSE(ProcessTable::privateBytes(91));
}

TEST_F(ProcessTableTest, ResponsibleProcessComesFromTheSystem) {
    addProcess(95, "helper");
    sim->update(95, [](platform::SimProcess& p) { p.responsiblePid = 94; });
    EXPECT_EQ(ProcessTable::read(30).at(95).responsiblePid, 94);
}

TEST_F(ProcessTableTest, ControlGroupIsReadOnEveryTableReadForOwnProcessesOnly) {
    addProcess(96, "evince");
    addProcess(97, "cupsd", 1000, me + 1);
    const std::string launcher = "/user.slice/user@1000.service/app.slice/app-gnome-org.gnome.Shell-1.scope";
    const std::string own = "/user.slice/user@1000.service/app.slice/app-gnome-org.gnome.Evince-96.scope";
    sim->update(96, [&](platform::SimProcess& p) { p.controlGroup = launcher; });
    sim->update(97, [](platform::SimProcess& p) { p.controlGroup = "/system.slice/cups.service"; });
    auto table = ProcessTable::read(30);
    EXPECT_EQ(table.at(96).controlGroup, launcher);
    EXPECT_EQ(table.at(97).controlGroup, "");
    EXPECT_EQ(sim->controlGroupReads(97), 0);

    // A launcher moves its child into the application's unit after starting it: unlike the command
    // line, the group is not kept from the first read.
    sim->update(96, [&](platform::SimProcess& p) { p.controlGroup = own; });
    table = ProcessTable::read(30);
    EXPECT_EQ(table.at(96).controlGroup, own);
    EXPECT_EQ(sim->controlGroupReads(96), 2);
    EXPECT_EQ(sim->commandReads(96), 1);
}

TEST(ProcessTableText, ArgumentsAreJoinedAndCutByCharacters) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const std::string a400(400, 'a');
    const std::string e = "e\xCC\x81";  // e and a combining accent: one character, three bytes
    std::string accents;
    for (int i = 0; i < 400; ++i) accents += e;
    const Case cases[] = {
        {{"node", "a.js", "--x"}, "node a.js --x"},
        {{a400}, a400},
        {{a400 + "b"}, a400 + "\u2026"},
        {{std::string(199, 'a'), std::string(200, 'b')}, std::string(199, 'a') + " " + std::string(200, 'b')},
        {{accents}, accents},
        {{accents + "x"}, accents + "\u2026"},
        {{"bad\xFFtext"}, "bad\uFFFDtext"},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ProcessTable::joinArguments(c.args), c.expected);
}

TEST(ProcessTableText, AppBundlePath) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/Applications/Safari.app/Contents/MacOS/Safari", "/Applications/Safari.app"},
        {"/Applications/Foo.app", "/Applications/Foo.app"},
        {"/A.app/Contents/B.app/x", "/A.app"},
        {"/usr/bin/true", std::nullopt},
        {"/Applications/X.APP/y", std::nullopt},
        {"", std::nullopt},
    };
    for (int round = 0; round < 2; ++round)  // the second round answers from the cache
        for (const auto& [path, expected] : cases) EXPECT_EQ(ProcessTable::appBundlePath(path), expected) << path;
}

}  // namespace

namespace {

class RealTableTest : public testsupport::TempHome {};

// The real /proc reader, shown only this test's own process: tests leave other people's alone.
class OwnProcessOnly : public platform::LinuxProcessInfo {
public:
    std::vector<std::int32_t> listPids() override { return {::getpid()}; }
};

// A container's pid 1: its exe cannot be read, its cmdline can. Another user's process gets neither.
TEST_F(RealTableTest, ArgumentsStayWhenTheExecutableCannotBeRead) {
    const std::string proc = root + "/proc";
    testsupport::writeText(proc + "/stat", "cpu  1 2 3 4\nbtime 1700000000\n");
    for (const auto& [pid, uid] : {std::pair{1, me}, std::pair{2, me + 1}}) {
        const std::string d = proc + "/" + std::to_string(pid);
        testsupport::writeText(d + "/stat", std::to_string(pid) +
                                                " (init) S 0 1 1 0 -1 4194304 100 0 0 0 15 5 0 0 20 0 1 0 100 3133440 "
                                                "392 18446744073709551615 0\n");
        testsupport::writeText(d + "/status", "Name:\tinit\nUid:\t0\t" + std::to_string(uid) + "\t0\t0\n");
        testsupport::writeText(d + "/cmdline", std::string("/sbin/init\0splash\0", 18));
    }
    ProcessTable::resetForTesting();
    ReadingSources::setProcessInfo(std::make_shared<platform::LinuxProcessInfo>(proc));
    auto table = ProcessTable::read(30);
    ReadingSources::setProcessInfo(nullptr);

    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at(1).path, "");
    EXPECT_EQ(table.at(1).arguments, "/sbin/init splash");
    EXPECT_EQ(table.at(1).name, "init");
    EXPECT_TRUE(table.at(1).cpuNanos);
    EXPECT_EQ(table.at(2).arguments, "");
}

// The real /proc reader, shown only one process.
class OneProcessOnly : public platform::LinuxProcessInfo {
public:
    explicit OneProcessOnly(std::int32_t pid) : pid_(pid) {}
    std::vector<std::int32_t> listPids() override { return {pid_}; }

private:
    std::int32_t pid_;
};

// A child talking over its standard input and output, killed and reaped at the end.
class Talker {
public:
    explicit Talker(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0) ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Talker() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Talker(const Talker&) = delete;
    Talker& operator=(const Talker&) = delete;

    pid_t pid() const { return pid_; }
    // The next line it writes; what there is at its end.
    std::string line() {
        std::string text;
        char c;
        while (from_ >= 0 && ::read(from_, &c, 1) == 1 && c != '\n') text.push_back(c);
        return text;
    }
    void say(const std::string& text) {
        const std::string line = text + "\n";
        EXPECT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

constexpr int kNoSuchUser = 77;

// Runs the current test again in a program of its own under the user `uid`, with no capabilities left;
// its exit status, or kNoSuchUser when the user cannot be taken.
int rerunAs(uid_t uid) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    char* argv[] = {program.data(), filter.data(), nullptr};
    const int exe = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (exe < 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(kNoSuchUser);
        ::fexecve(exe, argv, environ);
        ::_exit(127);
    }
    ::close(exe);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A worker whose program file may be run but not read, so that the kernel hides its exec stamp from a
// reader that may not trace it, execs itself with new arguments: the next table read shows them. Root
// may trace anything, so as root the test runs again under another user, reader and worker both.
TEST_F(RealTableTest, AnExecBehindAHiddenStampShowsItsNewArguments) {
    if (::geteuid() == 0) {
        const int status = rerunAs(65534);
        if (status == kNoSuchUser) GTEST_SKIP() << "the user 65534 is not available here";
        EXPECT_EQ(status, 0) << "the run under the user 65534 failed";
        return;
    }
    // An execute-only copy of the shell.
    const std::string worker = root + "/exec-worker";
    std::filesystem::copy_file(std::filesystem::canonical("/bin/sh"), worker);
    std::filesystem::permissions(worker, std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                             std::filesystem::perms::others_exec);
    const std::vector<std::string> before{
        worker, "-c", "echo one; read line; exec \"$0\" -c 'echo two; read line' \"$0\" second", worker};
    const std::vector<std::string> after{worker, "-c", "echo two; read line", worker, "second"};
    Talker child(before);
    ASSERT_GT(child.pid(), 0);
    ASSERT_EQ(child.line(), "one");
    char link[PATH_MAX];
    if (::readlink(("/proc/" + std::to_string(child.pid()) + "/exe").c_str(), link, sizeof link) >= 0 ||
        errno != EACCES)
        GTEST_SKIP() << "this reader may trace the worker";

    ProcessTable::resetForTesting();
    ReadingSources::setProcessInfo(std::make_shared<OneProcessOnly>(child.pid()));
    auto first = ProcessTable::read(30);
    child.say("go");
    const std::string answer = child.line();
    auto second = ProcessTable::read(30);
    ReadingSources::setProcessInfo(nullptr);
    ProcessTable::resetForTesting();

    ASSERT_EQ(answer, "two");
    ASSERT_TRUE(first.count(child.pid()));
    ASSERT_TRUE(second.count(child.pid()));
    EXPECT_EQ(first.at(child.pid()).arguments, ProcessTable::joinArguments(before));
    EXPECT_EQ(second.at(child.pid()).name, first.at(child.pid()).name);
    EXPECT_EQ(second.at(child.pid()).arguments, ProcessTable::joinArguments(after));
}

TEST_F(RealTableTest, FindsThisProcessInTheMachinesTable) {
    ProcessTable::resetForTesting();
    ReadingSources::setProcessInfo(std::make_shared<OwnProcessOnly>());
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    auto table = ProcessTable::read(30);
    ReadingSources::setProcessInfo(nullptr);

    ASSERT_TRUE(table.count(::getpid()));
    const auto& self = table.at(::getpid());
    EXPECT_EQ(self.ppid, ::getppid());
    EXPECT_LE(self.startTime, now + 1);
    EXPECT_GT(self.startTime + 600, now);  // started moments ago
    EXPECT_EQ(self.path, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(self.arguments, ProcessTable::joinArguments(::testing::internal::GetArgvs()));
    EXPECT_TRUE(self.cpuNanos);
    EXPECT_TRUE(self.residentBytes);
    EXPECT_GE(self.readyThreads.value_or(0), 1);  // this thread is running
    EXPECT_TRUE(ProcessTable::hung().empty());
}

}  // namespace
}  // namespace processtabletest
