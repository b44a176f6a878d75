// What the Linux volume list says of each mount's device, from fixture copies of /proc, /sys and /dev.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "TestSupport.hpp"
#include "linux/HostStatisticsLinux.hpp"

namespace {

namespace fs = std::filesystem;
using platform::LinuxHostStatistics;
using testsupport::writeText;

// Builds small proc, sys and dev trees below a temporary folder and points the statistics at them,
// so the disks of the machine that runs the test play no part.
class VolumeKinds : public ::testing::Test {
protected:
    void SetUp() override {
        roots.proc = dir.path() + "/proc";
        roots.sys = dir.path() + "/sys";
        roots.dev = dir.path() + "/dev";
        // The mount points in the fixture need not exist, so the same figures are given for any
        // path.
        roots.statFileSystem = [](const std::string&) {
            return std::optional<LinuxHostStatistics::FileSystemStats>({1000, 400, false, true});
        };
    }
    // A block device folder under /sys/devices, listed in /sys/dev/block under its numbers.
    std::string device(const std::string& relative, const std::string& numbers, const char* removable = "0") {
        const std::string path = roots.sys + "/devices/" + relative;
        fs::create_directories(path);
        // The parent folder tells the two apart: block/sda/sda1 lies in sda and is a partition,
        // block/sda lies in block and is a whole disk.
        const bool partition = fs::path(relative).parent_path().filename().string() != "block";
        if (partition) {
            writeText(path + "/partition", "1\n");
            // sysfs keeps the removable flag on the disk, so for a partition it is written one
            // level up.
            writeText(fs::path(path).parent_path().string() + "/removable", std::string(removable) + "\n");
        } else {
            writeText(path + "/removable", std::string(removable) + "\n");
        }
        // Without numbers the device gets no entry in dev/block and can be found only by another
        // route.
        if (!numbers.empty()) {
            fs::create_directories(roots.sys + "/dev/block");
            fs::create_directory_symlink(path, roots.sys + "/dev/block/" + numbers);
        }
        return path;
    }

    testsupport::TempDir dir;
    LinuxHostStatistics::Roots roots;
};

TEST_F(VolumeKinds, RootFormatInternalAndHiddenPerMount) {
    device("pci0000:00/0000:00:1f.2/ata1/block/sda/sda1", "8:1");
    // Left without numbers on purpose: it serves as the disk under dm-0, while the mount on 8:2
    // stays unknown.
    const std::string sda2 = device("pci0000:00/0000:00:1f.2/ata1/block/sda/sda2", "");
    // The removable flag is 0 here, so only the usb2 part of the path can mark the disk as
    // external.
    const std::string usb = device("pci0000:00/0000:00:14.0/usb2/2-1/block/sdb/sdb1", "8:17");
    // The reverse case: nothing in the path says USB, and the flag 1 alone makes it external.
    device("pci0000:00/0000:00:1d.0/mmc/block/sdc", "8:32", "1");
    device("virtual/block/loop0", "7:0");
    const std::string dm0 = device("virtual/block/dm-0", "253:0");
    fs::create_directories(dm0 + "/slaves");
    // The slaves link leads from the mapped device to the disk below it. The virtual folder says
    // nothing of where the data lies, so the answer has to come from there.
    fs::create_directory_symlink(sda2, dm0 + "/slaves/sda2");
    const std::string dm1 = device("virtual/block/dm-1", "253:1");
    fs::create_directories(dm1 + "/slaves");
    fs::create_directory_symlink(usb, dm1 + "/slaves/sdb1");
    // A file system on anonymous numbers (btrfs) is found through its source device.
    const std::string nvme = device("pci0000:00/0000:00:1c.0/nvme/nvme0/block/nvme0n1/nvme0n1p2", "");
    fs::create_directories(roots.sys + "/class/block");
    fs::create_directory_symlink(nvme, roots.sys + "/class/block/nvme0n1p2");
    writeText(roots.dev + "/nvme0n1p2", "");

    // The third field holds the device numbers, the fifth the mount point, and after the dash come
    // format and source. So 8:17 leads through dev/block to sdb1, mounted on /media/usb.
    writeText(roots.proc + "/self/mountinfo",
              "28 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
              "29 28 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n"
              "30 28 8:32 / /media/card rw - exfat /dev/sdc rw\n"
              "31 28 7:0 / /mnt/image rw - ext4 /dev/loop0 rw\n"
              "32 28 253:0 / /home rw - xfs /dev/mapper/vg-home rw\n"
              "33 28 253:1 / /media/crypt rw - ext4 /dev/mapper/crypt rw\n"
              "34 28 0:45 / /data rw - btrfs /dev/nvme0n1p2 rw\n"
              "35 28 8:2 / /boot rw - ext4 /dev/sda2 rw\n"
              "36 35 8:3 / /boot/efi rw - vfat /dev/sda3 rw\n"
              "37 28 7:1 / /snap/core/1 rw - ext4 /dev/loop1 rw\n");

    struct Expected {
        const char* format;
        // Three answers: internal, external, or empty when sysfs has no entry to decide by.
        std::optional<bool> internal;
        bool hidden;
    };
    const std::map<std::string, Expected> expected{
        {"/", {"ext4", true, false}},
        {"/media/usb", {"vfat", false, false}},
        {"/media/card", {"exfat", false, false}},  // removable
        {"/mnt/image", {"ext4", false, false}},    // a loop device holds an image
        {"/home", {"xfs", true, false}},           // mapped onto an internal disk
        {"/media/crypt", {"ext4", false, false}},  // mapped onto a USB disk
        {"/data", {"btrfs", true, false}},
        {"/boot", {"ext4", std::nullopt, true}},  // unknown to sysfs here
        {"/boot/efi", {"vfat", std::nullopt, true}},
        {"/snap/core/1", {"ext4", std::nullopt, true}},
    };
    LinuxHostStatistics host(roots);
    auto volumes = host.mountedVolumes();
    // Hidden volumes are counted too: they are listed with a mark, not dropped.
    ASSERT_EQ(volumes.size(), expected.size());
    for (const auto& v : volumes) {
        SCOPED_TRACE(v.path);
        // at() throws for a path that is not in the table, so an unexpected volume ends the test.
        const auto& e = expected.at(v.path);
        EXPECT_EQ(v.format, e.format);
        EXPECT_EQ(v.isInternal, e.internal);
        EXPECT_EQ(v.isHidden, e.hidden);
        EXPECT_EQ(v.isRootFileSystem, v.path == "/");
    }
}

}  // namespace
