// The control groups of all processes from one walk of the group tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "TestSupport.hpp"
#include "linux/ControlGroupTree.hpp"
#include "linux/ProcessInfoLinux.hpp"

namespace {

namespace cgroups = platform::cgroups;
using testsupport::writeText;

TEST(ControlGroupTree, MountsFromMountinfo) {
    struct Case {
        const char* name;
        std::string mountinfo;
        std::string unified, named;
    };
    // In mountinfo the fourth field is the mounted sub-tree and the fifth the mount point.
    // Optional fields such as shared:9 vary in number and end at the lone "-", so the type and
    // options have to be found from there, not by a fixed column.
    const Case cases[] = {
        {"unified only",
         "25 1 0:22 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n", "/sys/fs/cgroup", ""},
        {"hybrid",
         "31 24 0:26 / /sys/fs/cgroup/unified rw shared:10 - cgroup2 cgroup2 rw\n"
         "32 24 0:27 / /sys/fs/cgroup/systemd rw shared:11 - cgroup cgroup rw,xattr,name=systemd\n"
         "33 24 0:28 / /sys/fs/cgroup/cpu rw shared:12 - cgroup cgroup rw,cpu\n",
         "/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd"},
        {"v1 with no optional fields",
         "41 32 0:38 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,name=systemd\n", "", "/sys/fs/cgroup/systemd"},
        {"a sub-tree bound elsewhere is no mount of the hierarchy",
         "50 1 0:22 /user.slice /mnt/part rw - cgroup2 cgroup2 rw\n", "", ""},
        {"an escaped space in the mount point",
         "25 1 0:22 / /srv/c\\040g rw - cgroup2 cgroup2 rw\n", "/srv/c g", ""},
        {"other file systems and a short line",
         "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n2 1\n", "", ""},
    };
    for (const auto& c : cases) {
        const auto m = cgroups::mountsOf(c.mountinfo);
        EXPECT_EQ(m.unified, c.unified) << c.name;
        EXPECT_EQ(m.named, c.named) << c.name;
    }
}

TEST(ControlGroupTree, WalkListsEveryGroupsProcessesWithinTheBudget) {
    testsupport::TempDir dir;
    const std::string root = dir.path() + "/cg";
    writeText(root + "/cgroup.procs", "1\n2\n");
    writeText(root + "/user.slice/cgroup.procs", "");
    writeText(root + "/user.slice/app-org.x.Viewer-7.scope/cgroup.procs", "20\n21\n");
    writeText(root + "/system.slice/cron.service/cgroup.procs", "300\n");
    std::filesystem::create_directories(root + "/init.scope");  // no list: a group with nothing to say

    std::size_t budget = 100;
    std::unordered_map<std::int32_t, std::string> groups;
    ASSERT_TRUE(cgroups::walk(root, budget, groups));
    const std::unordered_map<std::int32_t, std::string> expected{
        {1, "/"}, {2, "/"}, {20, "/user.slice/app-org.x.Viewer-7.scope"}, {21, "/user.slice/app-org.x.Viewer-7.scope"},
        {300, "/system.slice/cron.service"}};
    EXPECT_EQ(groups, expected);
    // Six directories were visited, the root and init.scope included, and each costs one from the
    // budget whatever number of processes it lists.
    EXPECT_EQ(budget, 100u - 6u);

    // Three is too little for six groups: the walk reports failure, so a partly filled map is not
    // taken for the whole.
    budget = 3;
    groups.clear();
    EXPECT_FALSE(cgroups::walk(root, budget, groups));
    EXPECT_EQ(budget, 0u);

    budget = 100;
    EXPECT_FALSE(cgroups::walk(root + "/missing", budget, groups));
}

// On this machine, a walk answers for a process as its own cgroup file does.
TEST(ControlGroupTree, TheMachinesWalkAgreesWithAProcessesOwnFile) {
    platform::LinuxProcessInfo info;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child does nothing but wait to be killed; it must not return into the test framework, or
    // the tests would go on in two processes.
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    // Both readings are taken while the child lives, as its cgroup file goes away once it is
    // reaped.
    const auto own = info.controlGroup(child);
    const auto all = info.controlGroups(100000);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The skip and the assertions below leave the function, so they come after the child has been
    // killed and reaped.
    if (!all) GTEST_SKIP() << "no group tree to walk here";
    ASSERT_TRUE(own);
    ASSERT_TRUE(all->count(child));
    EXPECT_EQ(all->at(child), *own);
    // A budget of zero gives no answer at all rather than an empty map.
    EXPECT_FALSE(info.controlGroups(0));
}

}  // namespace
