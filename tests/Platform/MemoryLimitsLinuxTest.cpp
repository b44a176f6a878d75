// Memory limits on cgroup v2 against a fixture hierarchy in a temporary folder: a cgroup root with a
// delegated subtree, /proc entries naming each pid's cgroup, and a cgroup maker that fills a new folder
// with interface files as the kernel would. No real process is moved and no real cgroup is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "TestSupport.hpp"
#include "linux/MemoryLimitsLinux.hpp"

namespace {

namespace fs = std::filesystem;
using platform::LinuxMemoryLimits;
using platform::MemoryLimitProperties;
using testsupport::readText;
using testsupport::writeText;

// Checks how LinuxMemoryLimits sets, reads and lifts limits by comparing the text it leaves in
// plain files. Hierarchy builds the two trees, and limits() hands their roots and two folder
// callbacks to the code under test, so each cgroup it creates is recorded in made. Writing a pid
// to cgroup.procs moves nothing here, so a test has to call placeProcess itself before get can
// find the process in its new leaf. Anything that shapes a folder, such as swapAccounted, has to
// be set before that folder is made.
const MemoryLimitProperties kFatal4096{4096, 1, 4096, 1};
// A limit of -1 means none. get gives this same value for a process that sits outside our leaves,
// so it serves both as a request to lift and as an expected reading.
const MemoryLimitProperties kLift{-1, 0, -1, 0};

// A cgroup root, a delegated subtree /user holding /user/app (this process and pid 4242), and /system.
struct Hierarchy {
    // Member initialisers run before this body, so dir exists and swapAccounted is still true
    // here. The four starting folders therefore have memory.swap.max in every test, and clearing
    // the flag later affects new folders alone.
    Hierarchy() {
        cg = dir.path() + "/cgroup";
        proc = dir.path() + "/proc";
        makeCgroupFolder(cg, "cpu io memory pids");
        makeCgroupFolder(cg + "/user", "memory pids");
        makeCgroupFolder(cg + "/user/app", "memory pids");
        makeCgroupFolder(cg + "/system", "memory pids");
        placeProcess("self", "/user/app");
        placeProcess(4242, "/user/app");
    }

    // A cgroup folder as the kernel makes it; memory.swap.max only while swap is accounted.
    void makeCgroupFolder(const std::string& path, const std::string& controllers = "memory pids") {
        fs::create_directories(path);
        writeText(path + "/cgroup.controllers", controllers + "\n");
        // Starts empty so that a test can tell whether the code enabled a controller. A plain file
        // keeps the text written, so it reads back "+memory", where the kernel would list the
        // controller without the plus sign.
        writeText(path + "/cgroup.subtree_control", "");
        writeText(path + "/cgroup.procs", "");
        writeText(path + "/memory.max", "max\n");
        writeText(path + "/memory.high", "max\n");
        if (swapAccounted) writeText(path + "/memory.swap.max", "max\n");
    }

    void placeProcess(const std::string& entry, const std::string& cgroupPath) {
        fs::create_directories(proc + "/" + entry);
        // On cgroup v2 a process has one line with hierarchy number 0, an empty controller list
        // and a path relative to the cgroup root.
        writeText(proc + "/" + entry + "/cgroup", "0::" + cgroupPath + "\n");
    }
    void placeProcess(int pid, const std::string& cgroupPath) { placeProcess(std::to_string(pid), cgroupPath); }

    // The makeCgroup callback captures this, so the returned object must not outlive the
    // Hierarchy. An empty subtree leaves the code to find one itself from the owners of the
    // folders.
    LinuxMemoryLimits limits(const std::string& subtree = "/user") {
        LinuxMemoryLimits::Options o;
        o.cgroupRoot = cg;
        o.procRoot = proc;
        o.subtree = subtree;
        o.makeCgroup = [this](const std::string& path) {
            // Fails as mkdir does on an existing folder. Returning before push_back keeps made a
            // list of the cgroups that are really new.
            if (fs::exists(path)) return EEXIST;
            made.push_back(path);
            makeCgroupFolder(path);
            return 0;
        };
        // The fixture's interface files are ordinary files, so a plain rmdir would refuse the
        // folder. The kernel removes a cgroup's own files along with it.
        o.removeCgroup = [](const std::string& path) {
            fs::remove_all(path);
            return 0;
        };
        return LinuxMemoryLimits(o);
    }

    std::string leaf(int pid, const std::string& subtree = "/user") {
        return cg + subtree + "/velmirat-memory-ceilings/pid-" + std::to_string(pid);
    }

    testsupport::TempDir dir;
    std::string cg, proc;
    bool swapAccounted = true;
    std::vector<std::string> made;
};

// Hierarchy is a class of its own, apart from the gtest fixture, so that the refusal test can also
// build a fresh one for each case.
class MemoryLimitsLinuxTest : public ::testing::Test, public Hierarchy {};

TEST_F(MemoryLimitsLinuxTest, FatalLimitGoesOnALeafOfItsOwnBeforeTheProcessMovesInAndReadsBack) {
    auto l = limits();
    ASSERT_EQ(l.set(4242, kFatal4096), 0);
    EXPECT_EQ(made, (std::vector<std::string>{cg + "/user/velmirat-memory-ceilings", leaf(4242)}));
    // A cgroup has memory files only if its parent enables the controller for its children. The
    // leaf lies two levels below /user, so both levels in between need the entry.
    EXPECT_EQ(readText(cg + "/user/cgroup.subtree_control"), "+memory");
    EXPECT_EQ(readText(cg + "/user/velmirat-memory-ceilings/cgroup.subtree_control"), "+memory");
    // The properties count MiB and the file counts bytes: 4096 * 1048576 = 4294967296.
    EXPECT_EQ(readText(leaf(4242) + "/memory.max"), "4294967296");
    // With swap left open the process could outgrow memory.max by being swapped out, so a fatal
    // limit also sets swap to 0.
    EXPECT_EQ(readText(leaf(4242) + "/memory.swap.max"), "0");
    EXPECT_EQ(readText(leaf(4242) + "/memory.high"), "max");
    EXPECT_EQ(readText(leaf(4242) + "/cgroup.procs"), "4242");
    EXPECT_EQ(readText(cg + "/user/app/memory.max"), "max\n") << "the shared cgroup keeps its limit";

    // Before the move the process is under no limit of ours; after it, the leaf's.
    EXPECT_EQ(l.get(4242), kLift);
    // Plays the kernel's part in the move that cgroup.procs asked for.
    placeProcess(4242, "/user/velmirat-memory-ceilings/pid-4242");
    EXPECT_EQ(l.get(4242), kFatal4096);

    // Lifting writes "max" where the limit was and moves nothing.
    writeText(leaf(4242) + "/cgroup.procs", "");
    ASSERT_EQ(l.set(4242, kLift), 0);
    EXPECT_EQ(readText(leaf(4242) + "/memory.max"), "max");
    EXPECT_EQ(readText(leaf(4242) + "/memory.swap.max"), "max");
    // The file was emptied just before the lift, so a second write of the pid would show up here.
    EXPECT_EQ(readText(leaf(4242) + "/cgroup.procs"), "");
    EXPECT_EQ(l.get(4242), kLift);
}

TEST_F(MemoryLimitsLinuxTest, LimitThatIsNotFatalOnlySlowsTheProcess) {
    auto l = limits();
    // Zero in the second and fourth fields makes the limit not fatal. It then goes to memory.high
    // as 100 * 1048576 = 104857600, and memory.max stays open.
    ASSERT_EQ(l.set(4242, {100, 0, 100, 0}), 0);
    EXPECT_EQ(readText(leaf(4242) + "/memory.high"), "104857600");
    EXPECT_EQ(readText(leaf(4242) + "/memory.max"), "max");
    EXPECT_EQ(readText(leaf(4242) + "/memory.swap.max"), "max");
    placeProcess(4242, "/user/velmirat-memory-ceilings/pid-4242");
    EXPECT_EQ(l.get(4242), (MemoryLimitProperties{100, 0, 100, 0}));
}

TEST_F(MemoryLimitsLinuxTest, SwapIsLeftAloneWhereTheControllerDoesNotOfferIt) {
    // Has to come before set, which makes the leaf through makeCgroupFolder.
    swapAccounted = false;
    auto l = limits();
    ASSERT_EQ(l.set(4242, kFatal4096), 0);
    EXPECT_EQ(readText(leaf(4242) + "/memory.max"), "4294967296");
    EXPECT_FALSE(fs::exists(leaf(4242) + "/memory.swap.max"));
}

TEST_F(MemoryLimitsLinuxTest, LiftingAProcessUnderNoLimitOfOursCreatesNothing) {
    auto l = limits();
    EXPECT_EQ(l.set(4242, kLift), 0);
    EXPECT_TRUE(made.empty());
    EXPECT_FALSE(fs::exists(cg + "/user/velmirat-memory-ceilings"));
    EXPECT_EQ(readText(cg + "/user/cgroup.subtree_control"), "");
}

TEST_F(MemoryLimitsLinuxTest, ChildSharingALeafReadsItsLimitAndGetsALeafOfItsOwnWhenChanged) {
    auto l = limits();
    ASSERT_EQ(l.set(4242, kFatal4096), 0);
    // A child starts in its parent's cgroup, so pid 5000 sits in a leaf named after pid 4242.
    placeProcess(5000, "/user/velmirat-memory-ceilings/pid-4242");
    EXPECT_EQ(l.get(5000), kFatal4096);

    // Writing "max" into the shared leaf would lift the limit of 4242 too, so 5000 gets a leaf of
    // its own and is moved there.
    ASSERT_EQ(l.set(5000, kLift), 0);
    EXPECT_EQ(readText(leaf(5000) + "/cgroup.procs"), "5000");
    EXPECT_EQ(readText(leaf(5000) + "/memory.max"), "max");
    EXPECT_EQ(readText(leaf(4242) + "/memory.max"), "4294967296") << "never lifted for the process that set it";
}

TEST_F(MemoryLimitsLinuxTest, LeafStillHoldingAnEarlierProcessOfThePidIsNeitherReusedNorRemoved) {
    auto l = limits();
    makeCgroupFolder(cg + "/user/velmirat-memory-ceilings");
    makeCgroupFolder(leaf(4242));
    // Pid 4242 is in /user/app, yet the leaf with its number holds process 150. The number was
    // used before, and the old limit still applies to what is left inside.
    writeText(leaf(4242) + "/cgroup.procs", "150\n");
    writeText(leaf(4242) + "/memory.max", "1048576\n");
    makeCgroupFolder(leaf(7));  // ended, empty
    makeCgroupFolder(leaf(8));  // ended, its children still running
    writeText(leaf(8) + "/cgroup.procs", "80\n");
    fs::create_directories(cg + "/user/velmirat-memory-ceilings/other");  // not a leaf of ours

    ASSERT_EQ(l.set(4242, kFatal4096), 0);
    // The plain name is taken by a leaf in use, so the new one gets the suffix .1.
    const std::string fresh = leaf(4242) + ".1";
    EXPECT_EQ(readText(fresh + "/memory.max"), "4294967296");
    EXPECT_EQ(readText(fresh + "/cgroup.procs"), "4242");
    EXPECT_EQ(readText(leaf(4242) + "/memory.max"), "1048576\n");
    // Making a leaf also sweeps the old ones: pid-7 has an empty cgroup.procs and goes, while
    // pid-8 still lists process 80 and stays.
    EXPECT_FALSE(fs::exists(leaf(7)));
    EXPECT_TRUE(fs::exists(leaf(8)));
    EXPECT_TRUE(fs::exists(cg + "/user/velmirat-memory-ceilings/other"));

    // In its own leaf, the process's limit changes there.
    placeProcess(4242, "/user/velmirat-memory-ceilings/pid-4242.1");
    EXPECT_EQ(l.get(4242), kFatal4096);
    ASSERT_EQ(l.set(4242, kLift), 0);
    EXPECT_EQ(readText(fresh + "/memory.max"), "max");
    EXPECT_EQ(readText(leaf(4242) + "/memory.max"), "1048576\n");
}

TEST_F(MemoryLimitsLinuxTest, RefusalsGiveTheirErrnoAndChangeNothing) {
    struct Case {
        const char* label;
        std::function<void(Hierarchy&)> setUp;
        int pid;
        int error;
        std::string subtree = "/user";
    };
    // Cases that name no subtree get "/user". The namespace case uses "/", under which every path
    // seems to fall, so the ".." in /../other has to be refused in its own right.
    const Case cases[] = {
        {"process gone", [](auto&) {}, 31337, ESRCH},
        {"not a pid", [](auto&) {}, 0, ESRCH},
        {"outside the delegated subtree", [](auto& t) { t.placeProcess(77, "/system"); }, 77, EPERM},
        {"outside this namespace", [](auto& t) { t.placeProcess(77, "/../other"); }, 77, EPERM, "/"},
        {"cgroup v1 only", [](auto& t) { fs::remove(t.cg + "/cgroup.controllers"); }, 4242, EOPNOTSUPP},
        {"process in v1 hierarchies only",
         [](auto& t) { writeText(t.proc + "/4242/cgroup", "12:memory:/user\n1:name=systemd:/user\n"); }, 4242,
         EOPNOTSUPP},
        {"no memory controller in the subtree",
         [](auto& t) { writeText(t.cg + "/user/cgroup.controllers", "pids\n"); }, 4242, EOPNOTSUPP},
    };
    for (const auto& c : cases) {
        // A new hierarchy per case, because some cases delete or overwrite files that the next one
        // needs.
        Hierarchy t;
        c.setUp(t);
        auto l = t.limits(c.subtree);
        EXPECT_EQ(l.set(c.pid, kFatal4096), c.error) << c.label;
        EXPECT_TRUE(t.made.empty()) << c.label;
        // For the EPERM cases only set is checked; what get returns for them is not pinned down
        // here.
        if (c.error != EPERM) {
            EXPECT_EQ(l.get(c.pid), std::nullopt) << c.label;
        }
    }
}

TEST_F(MemoryLimitsLinuxTest, SubtreeIsTheHighestOfThisUsersCgroupsAboveItsOwn) {
    // Every fixture folder is this user's: the subtree reaches the fixture's root.
    auto l = limits("");
    ASSERT_EQ(l.set(4242, kFatal4096), 0);
    EXPECT_TRUE(fs::exists(cg + "/velmirat-memory-ceilings/pid-4242"));
}

TEST_F(MemoryLimitsLinuxTest, SubtreeStopsAtTheFirstCgroupOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing the fixture's folders to another user needs root";
    ASSERT_EQ(::chown(cg.c_str(), 4321, 4321), 0);
    auto l = limits("");
    ASSERT_EQ(l.set(4242, kFatal4096), 0);
    // The cgroup root now belongs to user 4321 while /user and /user/app remain ours, so the climb
    // from /user/app ends at /user.
    EXPECT_TRUE(fs::exists(leaf(4242)));

    // A process whose own cgroup is someone else's has no subtree to write.
    ASSERT_EQ(::chown((cg + "/user/app").c_str(), 4321, 4321), 0);
    // The process is still in /user/app because the fixture never moved it, so the climb fails at
    // its first step.
    EXPECT_EQ(limits("").set(4242, kFatal4096), EACCES);
}

}  // namespace
