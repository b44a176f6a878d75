// Machine readings from fixture copies of /proc and /sys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "TestSupport.hpp"
#include "linux/HostStatisticsLinux.hpp"

namespace {

namespace fs = std::filesystem;
using platform::LinuxHostStatistics;
using testsupport::writeText;

// Integer kernel values arrive as raw bytes, 4 for a 32-bit and 8 for a 64-bit one; a value that
// is not 4 bytes long must have at least 8, as that many are read. A missing value becomes -999,
// which no test expects, so the comparison fails with a telling number.
std::int64_t asInt(const std::optional<std::string>& bytes) {
    if (!bytes) return -999;
    if (bytes->size() == 4) {
        std::int32_t v;
        std::memcpy(&v, bytes->data(), 4);
        return v;
    }
    std::int64_t v;
    std::memcpy(&v, bytes->data(), 8);
    return v;
}

class HostFixture : public ::testing::Test {
protected:
    void SetUp() override {
        roots.proc = dir.path() + "/proc";
        roots.sys = dir.path() + "/sys";
        roots.dev = dir.path() + "/dev";
        roots.powerProfileState = dir.path() + "/state.ini";
        // user nice system idle iowait irq softirq steal guest guest_nice
        writeText(roots.proc + "/stat",
                  "cpu  100 10 50 1000 40 5 5 2 0 0\n"
                  "cpu0 10 1 5 100 4 1 1 1 0 0\n"
                  "cpu1 20 2 10 200 8 1 1 0 0 0\n"
                  "cpu2 30 3 15 300 12 2 2 1 0 0\n"
                  "cpu3 40 4 20 400 16 1 1 0 0 0\n"
                  "intr 1 2 3\nbtime 1700000000\n");
    }
    // Called inside the tests and not in SetUp, so that the files describing the processors and
    // roots.statFileSystem can be in place before the object exists.
    std::unique_ptr<LinuxHostStatistics> make() { return std::make_unique<LinuxHostStatistics>(roots); }

    testsupport::TempDir dir;
    LinuxHostStatistics::Roots roots;
};

TEST_F(HostFixture, TicksFoldIowaitIntoIdleAndInterruptsIntoSystem) {
    auto host = make();
    auto ticks = host->processorTicks();
    ASSERT_TRUE(ticks);
    ASSERT_EQ(ticks->size(), 4u);
    // For cpu0 the system time is 5 + 1 + 1 + 1 = 8 and the idle time 100 + 4 = 104.
    const auto& c0 = (*ticks)[0];
    EXPECT_EQ(c0.user, 10u);
    EXPECT_EQ(c0.nice, 1u);
    EXPECT_EQ(c0.system, 8u);  // system + irq + softirq + steal
    EXPECT_EQ(c0.idle, 104u);  // idle + iowait
    EXPECT_EQ(host->activeProcessorCount(), 4);
    EXPECT_EQ(asInt(host->kernelValue("hw.nperflevels")), 1);  // indistinguishable: one cluster
    // Names come with their closing NUL: 11 letters and one more byte. The length is given because
    // a string made from the plain literal would end before the NUL.
    EXPECT_EQ(host->kernelValue("hw.perflevel0.name"), std::string("Performance\0", 12));
    EXPECT_EQ(asInt(host->kernelValue("hw.perflevel0.logicalcpu")), 4);
    EXPECT_FALSE(host->kernelValue("hw.perflevel1.name"));
    EXPECT_FALSE(host->kernelValue("hw.perflevel01.name"));
}

TEST_F(HostFixture, HybridProcessorsListEfficiencyCoresFirst) {
    writeText(roots.sys + "/devices/cpu_core/cpus", "0-1\n");
    writeText(roots.sys + "/devices/cpu_atom/cpus", "2-3\n");
    auto host = make();
    auto ticks = host->processorTicks();
    ASSERT_TRUE(ticks);
    // The user times 10 to 40 of the fixture tell which processor an entry is. The efficiency
    // cores 2 and 3 come first here, while in the hw.perflevel names the performance cores are
    // level 0 and the efficiency cores level 1.
    EXPECT_EQ((*ticks)[0].user, 30u);  // cpu2
    EXPECT_EQ((*ticks)[1].user, 40u);  // cpu3
    EXPECT_EQ((*ticks)[2].user, 10u);  // cpu0
    EXPECT_EQ(asInt(host->kernelValue("hw.nperflevels")), 2);
    EXPECT_EQ(host->kernelValue("hw.perflevel1.name"), std::string("Efficiency\0", 11));
    EXPECT_EQ(asInt(host->kernelValue("hw.perflevel1.logicalcpu")), 2);
    EXPECT_EQ(asInt(host->kernelValue("hw.perflevel0.logicalcpu")), 2);
}

TEST_F(HostFixture, CapacityTellsLittleCoresApart) {
    // cpu3 falls below the highest capacity, so it alone forms the efficiency level.
    const int caps[] = {1024, 1024, 1024, 512};
    for (int c = 0; c < 4; ++c)
        writeText(roots.sys + "/devices/system/cpu/cpu" + std::to_string(c) + "/cpu_capacity", std::to_string(caps[c]) + "\n");
    auto host = make();
    EXPECT_EQ((*host->processorTicks())[0].user, 40u);  // cpu3 first
    EXPECT_EQ(asInt(host->kernelValue("hw.perflevel1.logicalcpu")), 1);
}

TEST_F(HostFixture, MemorySwapAndLoad) {
    writeText(roots.proc + "/meminfo",
              "MemTotal:       16000000 kB\nMemFree:         4000000 kB\nActive:          6000000 kB\n"
              "Inactive:        2000000 kB\nActive(anon):    3000000 kB\nInactive(anon):   1000000 kB\n"
              "Active(file):    3000000 kB\nInactive(file):   1000000 kB\nUnevictable:       40000 kB\n"
              "SwapTotal:       2000000 kB\nSwapFree:        1500000 kB\nKernelStack:       20000 kB\n"
              "PageTables:        40000 kB\nSUnreclaim:       100000 kB\nZswap:             80000 kB\n");
    writeText(roots.proc + "/loadavg", "1.50 0.75 0.25 2/300 1234\n");
    auto host = make();
    // Taken from the machine that runs the test, since page sizes differ between machines and the
    // counts are in pages.
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    auto vm = host->vmCounters();
    ASSERT_TRUE(vm);
    EXPECT_EQ(vm->pageSize, page);
    // Active(anon) and Inactive(anon), 3000000 + 1000000 kB; with pages of 4096 bytes that is
    // 1000000 pages. The file-backed figure below is made up the same way.
    EXPECT_EQ(vm->internal, 4000000ull * 1024 / page);
    EXPECT_EQ(vm->external, 4000000ull * 1024 / page);
    // Each part is divided on its own because the rounding matters: with pages of 64 KiB, 625 +
    // 312 + 625 + 1562 makes 3124, whereas the sum of 200000 kB would give 3125.
    EXPECT_EQ(vm->wired, 40000ull * 1024 / page + 20000ull * 1024 / page + 40000ull * 1024 / page + 100000ull * 1024 / page);
    EXPECT_EQ(vm->compressor, 80000ull * 1024 / page);
    EXPECT_EQ(vm->purgeable, 0u);
    EXPECT_FALSE(vm->swapOuts);  // no vmstat: unknown, not zero

    // Written after the object was made and its counters were read once: the next call picks it
    // up, so the file is not read just at construction.
    writeText(roots.proc + "/vmstat", "pswpin 7\npswpout 1234\n");
    EXPECT_EQ(host->vmCounters()->swapOuts, 1234u);
    EXPECT_EQ(host->physicalMemory(), 16000000ull * 1024);
    auto swap = host->swapUsage();
    ASSERT_TRUE(swap);
    EXPECT_EQ(swap->totalBytes, 2000000ull * 1024);
    EXPECT_EQ(swap->usedBytes, 500000ull * 1024);
    EXPECT_EQ(host->loadAverages(), (std::array<double, 3>{1.5, 0.75, 0.25}));
}

TEST_F(HostFixture, MemoryPressureLevels) {
    auto host = make();
    EXPECT_FALSE(host->kernelValue("kern.memorystatus_vm_pressure_level"));  // no pressure information
    // Just the avg10 figures vary. With "some" at 9.99 and "full" at 5.00 the level is still 1,
    // "some" at 10.00 raises it to 2, and "full" at 10.00 with "some" at 60.00 gives 4.
    const std::pair<std::string, int> cases[] = {
        {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", 1},
        {"some avg10=9.99 avg60=0.00 avg300=0.00 total=0\nfull avg10=5.00 avg60=0.00 avg300=0.00 total=0\n", 1},
        {"some avg10=10.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=1.00 avg60=0.00 avg300=0.00 total=0\n", 2},
        {"some avg10=60.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=10.00 avg60=0.00 avg300=0.00 total=0\n", 4},
    };
    for (const auto& [text, level] : cases) {
        writeText(roots.proc + "/pressure/memory", text);
        EXPECT_EQ(asInt(host->kernelValue("kern.memorystatus_vm_pressure_level")), level) << text;
    }
}

TEST_F(HostFixture, ThermalStateFromTripPoints) {
    auto host = make();
    EXPECT_EQ(host->thermalState(), 0);  // no zones
    const std::string z = roots.sys + "/class/thermal/thermal_zone0";
    writeText(z + "/trip_point_0_type", "active\n");
    writeText(z + "/trip_point_0_temp", "40000\n");
    writeText(z + "/trip_point_1_type", "passive\n");
    writeText(z + "/trip_point_1_temp", "90000\n");
    writeText(z + "/trip_point_2_type", "critical\n");
    writeText(z + "/trip_point_2_temp", "105000\n");
    // In thousandths of a degree. The active trip at 40000 does not count, as 50000 still gives 0.
    // At 80000, ten degrees below the passive trip, the state is 1; reaching 90000 gives 2, and
    // 106000, above the critical trip, gives 3.
    const std::pair<int, int> cases[] = {{50000, 0}, {80000, 1}, {90000, 2}, {106000, 3}};
    for (const auto& [temp, state] : cases) {
        writeText(z + "/temp", std::to_string(temp) + "\n");
        EXPECT_EQ(host->thermalState(), state) << temp;
    }
}

TEST_F(HostFixture, LowPowerModeFromThePowerProfile) {
    auto host = make();
    EXPECT_FALSE(host->lowPowerMode());
    writeText(roots.powerProfileState, "[State]\nProfile=power-saver\n");
    EXPECT_TRUE(host->lowPowerMode());
    // The saved profile is removed first, so the answers that follow rest on the firmware's
    // profile.
    fs::remove(roots.powerProfileState);
    writeText(roots.sys + "/firmware/acpi/platform_profile", "balanced\n");
    EXPECT_FALSE(host->lowPowerMode());
    writeText(roots.sys + "/firmware/acpi/platform_profile", "low-power\n");
    EXPECT_TRUE(host->lowPowerMode());
}

TEST_F(HostFixture, VolumesFromMountInfo) {
    writeText(roots.proc + "/self/mountinfo",
              "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
              "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
              "30 28 254:1 / /media/My\\040Disk rw - ext4 /dev/vdb rw\n"
              "31 28 254:2 / /media/cdrom ro - iso9660 /dev/sr0 ro\n"
              "32 28 0:40 / /mnt/nas rw - nfs4 server:/export rw\n"
              "33 28 0:24 / /dev/shm rw - tmpfs tmpfs rw\n"
              "34 28 254:0 /etc/hosts /etc/hosts rw - ext4 /dev/vda rw\n"
              "35 28 254:0 / /again rw - ext4 /dev/vda rw\n"
              "36 28 0:50 / /snap/x/1 ro - squashfs /dev/loop0 ro\n");
    fs::create_directories(roots.dev + "/disk/by-label");
    writeText(roots.dev + "/vdb", "");
    // The label directory writes a space as \x20, while mountinfo writes it as \040. The link is
    // relative and leads to the vdb file made above, which ties the label to the volume mounted
    // from /dev/vdb.
    fs::create_symlink("../../vdb", roots.dev + "/disk/by-label/Backup\\x20Disk");
    std::vector<std::string> statted;
    roots.statFileSystem = [&](const std::string& path) -> std::optional<LinuxHostStatistics::FileSystemStats> {
        statted.push_back(path);
        // The fourth value is false for /etc/hosts alone, a single file bound over another; that
        // mount is missing from the result.
        LinuxHostStatistics::FileSystemStats s{1000, 400, false, path != "/etc/hosts"};
        return s;
    };
    auto host = make();
    auto volumes = host->mountedVolumes();
    // Of the nine mounts four count: proc, tmpfs and squashfs, the bound /etc/hosts and the
    // repeated mount at /again are left out.
    ASSERT_EQ(volumes.size(), 4u);
    EXPECT_EQ(volumes[0].path, "/");
    EXPECT_EQ(volumes[0].isLocal, true);
    EXPECT_EQ(volumes[0].isReadOnly, false);
    EXPECT_EQ(volumes[0].totalBytes, 1000);
    EXPECT_EQ(volumes[0].availableBytes, 400);
    EXPECT_FALSE(volumes[0].name);
    EXPECT_EQ(volumes[1].path, "/media/My Disk");
    EXPECT_EQ(volumes[1].name, "Backup Disk");
    EXPECT_EQ(volumes[2].path, "/media/cdrom");
    EXPECT_EQ(volumes[2].isReadOnly, true);
    EXPECT_EQ(volumes[3].path, "/mnt/nas");
    EXPECT_EQ(volumes[3].isLocal, false);
    // The network server is never asked; a second mount of the same tree is not a second volume.
    EXPECT_EQ(std::count(statted.begin(), statted.end(), "/mnt/nas"), 0);
    EXPECT_EQ(std::count(statted.begin(), statted.end(), "/again"), 0);
}

TEST_F(HostFixture, RootIsAVolumeWhateverItsType) {
    // The root gets its own size, so the 5000 expected below shows that its entry was filled from
    // a reading of "/".
    roots.statFileSystem = [](const std::string& path) -> std::optional<LinuxHostStatistics::FileSystemStats> {
        return LinuxHostStatistics::FileSystemStats{path == "/" ? 5000 : 1000, 400, false, true};
    };
    // A container's root comes before a data mount of the host's disk; a second "/" line is covered.
    for (const std::string type : {"overlay", "tmpfs", "nfs4", "ext4"}) {
        SCOPED_TRACE(type);
        writeText(roots.proc + "/self/mountinfo",
                  "40 30 254:0 /var/lib/data /data rw - ext4 /dev/vda rw\n"
                  "41 30 254:0 /var/lib/data /data2 rw - ext4 /dev/vda rw\n"
                  "30 20 0:50 / / rw,relatime - " + type + " root rw\n"
                  "42 30 0:60 / / ro - squashfs /dev/loop1 ro\n"
                  "43 30 254:1 / /cfg ro - ext4 /dev/vdb ro\n");
        auto volumes = make()->mountedVolumes();
        // /data and /data2 show the same directory of the same device and count once; the two
        // lines for / count once as well.
        ASSERT_EQ(volumes.size(), 3u);
        // The volumes keep the order of the mount lines; the root is not moved to the front.
        EXPECT_EQ(volumes[0].path, "/data");
        EXPECT_EQ(volumes[1].path, "/");
        // Holds for nfs4 too, although the same type at /mnt/nas in the test above makes a volume
        // that is not local.
        EXPECT_EQ(volumes[1].isLocal, true);
        // The first line for / is rw and the squashfs line is ro, so this value tells that the
        // first was used.
        EXPECT_EQ(volumes[1].isReadOnly, false);
        EXPECT_EQ(volumes[1].totalBytes, 5000);
        EXPECT_EQ(volumes[2].path, "/cfg");
    }
}

TEST(HostStatisticsLinuxReal, ReadsThisMachine) {
    // Reads the running machine, so the checks are limited to what holds on any of them, such as
    // amounts above zero and two processor counts that agree.
    LinuxHostStatistics host;
    auto ticks = host.processorTicks();
    ASSERT_TRUE(ticks);
    EXPECT_EQ(static_cast<std::int64_t>(ticks->size()), host.activeProcessorCount());
    EXPECT_GT(host.physicalMemory(), 0u);
    ASSERT_TRUE(host.vmCounters());
    EXPECT_GT(host.uptime(), 0);
    auto root = host.volumeAt("/");
    ASSERT_TRUE(root);
    EXPECT_GT(*root->totalBytes, 0);
}

}  // namespace
