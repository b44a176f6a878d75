// A program that links only the core library and installs nothing reads the machine it runs on: its
// process table, its children's start times, and a whole sample. Only the environment points the
// suite's folders into a temporary place, so that the real home folder is never touched.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "MiratCore/Processes/MiratConfig.hpp"
#include "MiratCore/Processes/ProcessTable.hpp"
#include "MiratCore/Simulators/JobProbe.hpp"
#include "MiratCore/Sampler/Sampler.hpp"
#include "Support/Spawn.hpp"

namespace {

namespace fs = std::filesystem;

std::string readWhole(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The empty heading in "pid=" drops ps's title line, so each word read is a number. ps lists
// itself too, under a pid that is gone when this returns.
std::set<std::int32_t> psPids() {
    auto listing = support::spawn::run("/bin/ps", {"-e", "-o", "pid="}, std::chrono::seconds(60));
    EXPECT_EQ(listing.exitCode, 0);
    std::set<std::int32_t> pids;
    std::istringstream lines(listing.stdoutText);
    for (std::int32_t pid; lines >> pid;) pids.insert(pid);
    return pids;
}

// A child that waits until the pipe closes, so the test decides when it ends.
class Child {
public:
    // When the pipe cannot be made, pid_ stays -1 and the test's check on pid() stops it.
    Child() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[1]);
            char byte;
            // Blocks until no write end is open. The child closed its own copy first; with that
            // copy open the read would never return 0.
            while (::read(fds[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(fds[0]);
        write_ = fds[1];
    }
    // Close before waiting: the close ends the child's read and so the child. The other way round,
    // waitpid would block forever.
    ~Child() {
        if (write_ >= 0) ::close(write_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int write_ = -1;
};

class MachineDefaults : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, so the library is not called before the
    // environment points to the temporary folder.
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "velko-machine-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // mkdtemp has replaced the X's in place, so the pattern now holds the real name.
        root = pattern;
        fs::create_directories(root + "/home");
        ::setenv("HOME", (root + "/home").c_str(), 1);
        ::setenv("VELMIRAT_STORE_DIR", (root + "/store").c_str(), 1);
        // Where these are set they take precedence over folders derived from HOME, and would lead
        // out of the temporary folder.
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) ::unsetenv(name);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    static inline std::string root;
};

TEST_F(MachineDefaults, ProcessTableHoldsEveryPidThatPsListsBeforeAndAfter) {
    const auto before = psPids();
    const auto table = mirat::ProcessTable::allPids();
    const auto after = psPids();
    ASSERT_GT(before.size(), 1u);
    const std::set<std::int32_t> listed(table.begin(), table.end());
    // Processes come and go between the three readings. Only a pid in both ps listings must have
    // been there for the table; the first ps, for one, is left out.
    for (std::int32_t pid : before)
        if (after.count(pid)) EXPECT_TRUE(listed.count(pid)) << pid;
}

TEST_F(MachineDefaults, OwnChildHasTheStartTimeOfProc) {
    Child child;
    ASSERT_GT(child.pid(), 0);

    std::istringstream stat(readWhole("/proc/" + std::to_string(child.pid()) + "/stat"));
    std::string field;
    std::getline(stat, field, ')');  // the name may hold blanks
    // After the name comes field 3, the state; the loop ends on field 22, the start time in clock
    // ticks since boot.
    for (int i = 3; i <= 22; ++i) stat >> field;
    const std::uint64_t ticks = std::stoull(field);
    const std::string procStat = readWhole("/proc/stat");
    // btime is the boot time in whole seconds since 1970; the 7 skips the newline, the word and
    // the blank.
    const std::uint64_t boot = std::stoull(procStat.substr(procStat.find("\nbtime ") + 7));
    const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));

    const auto reading = mirat::ProcessTable::readPid(child.pid());
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->ppid, ::getpid());
    EXPECT_EQ(reading->startTime, boot + ticks / hz);
    // The table gives whole seconds, the probe microseconds. With boot 1000, 250 ticks and 100
    // ticks a second, that is 1002 and 1002500000.
    EXPECT_EQ(mirat::JobProbe::startTime(child.pid()), boot * 1000000 + ticks * 1000000 / hz);
}

TEST_F(MachineDefaults, SnapshotSeesProcessesAndTheMemoryOfMeminfo) {
    const std::string meminfo = readWhole("/proc/meminfo");
    const std::uint64_t totalKiB = std::stoull(meminfo.substr(meminfo.find("MemTotal:") + 9));

    const auto snapshot = mirat::Sampler::snapshotOnce(mirat::MiratConfig::defaults(), 0.1);
    EXPECT_GT(snapshot.processes.size(), 1u);
    // meminfo counts in units of 1024 bytes, the sample in bytes.
    EXPECT_EQ(snapshot.metrics.memory.totalBytes, totalKiB * 1024);
}

}  // namespace
