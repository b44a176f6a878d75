// The drive readers over the Linux registry of a fixture sysfs tree with faked device calls: the
// Parts' algorithms run unchanged on the Linux entries.
#include <gtest/gtest.h>

#include <memory>

#include "MiratCore/Sensors/DeviceBattery.hpp"
#include "MiratCore/Sensors/DriveHealth.hpp"
#include "MiratCore/Sensors/ExternalDisks.hpp"
#include "MiratCore/Sensors/HDDHealth.hpp"
#include "MiratCore/Sensors/SensorSources.hpp"
#include "MiratCore/Sensors/DriveTestPages.hpp"
#include "Platform/DrivesFixture.hpp"

namespace {

// The readers take no registry argument; they find it through SensorSources. Each test therefore
// installs its own registry there and removes it afterwards.
class DrivesOnLinux : public ::testing::Test {
protected:
    // Members are built in declaration order, and this relies on it: the tree needs the
    // directory's path, the registry needs the tree's roots, and the fake devices must exist
    // before their calls are handed over.
    DrivesOnLinux() : tree(dir.path()), registry(std::make_shared<platform::LinuxIoRegistry>(tree.roots)) {
        registry->setDeviceCalls(devices.calls());
        mirat::SensorSources::setIoRegistry(registry);
    }
    // Clears the shared slot before the members go, so no later test reads through this fixture's
    // registry or fake devices.
    ~DrivesOnLinux() override { mirat::SensorSources::setIoRegistry(nullptr); }

    testsupport::TempDir dir;
    drivesfixture::Tree tree;
    drivesfixture::FakeDevices devices;
    std::shared_ptr<platform::LinuxIoRegistry> registry;
};

TEST_F(DrivesOnLinux, NvmeDrivesWithTheirLogs) {
    auto drives = mirat::DriveHealth::all();
    ASSERT_EQ(drives.size(), 3u);
    EXPECT_EQ(drives[0].name, "Fast SSD nvme0");
    EXPECT_EQ(drives[0].serial, "SER-nvme0");
    EXPECT_EQ(drives[0].celsius, 46);
    EXPECT_EQ(drives[0].isInternal, true);
    EXPECT_EQ(drives[1].isInternal, false);
    // The refusal applies to the next read. A drive whose log cannot be fetched is left out of the
    // list altogether.
    devices.refuseAdmin = true;
    EXPECT_TRUE(mirat::DriveHealth::all().empty());
    // The USB disk is named among the disks without SMART.
    EXPECT_EQ(mirat::ExternalDisks::usbNames({}), std::vector<std::string>{"WD Elements 25A2"});
}

TEST_F(DrivesOnLinux, EnclosureScan) {
    devices.pages[0x84] = drivetest::passedPage();
    // Attribute 5 comes back as the reallocated count and 194 as the temperature.
    devices.pages[0x85] = drivetest::dataPage({{5, 4}, {194, 38}});
    auto scan = mirat::HDDHealth::scan(support::Date{5}, [](const mirat::HDDHealth::Unit&) { return true; });
    ASSERT_EQ(scan.units.size(), 1u);
    EXPECT_EQ(scan.units[0], (mirat::HDDHealth::Unit{"5758A1", "WD Elements 25A2", 6000u * 512}));
    ASSERT_EQ(scan.readings.size(), 1u);
    EXPECT_EQ(scan.readings[0].reallocated, 4u);
    EXPECT_EQ(scan.readings[0].celsius, 38);
    EXPECT_EQ(scan.readings[0].passed, true);
    ASSERT_EQ(devices.scsiCommands.size(), 2u);
    // Each command is a SCSI RECEIVE DIAGNOSTIC RESULTS: byte 2 is the page and bytes 3 and 4 the
    // big-endian allocation length. That is 0x0010 = 16 bytes for the status page and 0x0208 = 520
    // for the data page, the full size dataPage builds.
    EXPECT_EQ(devices.scsiCommands[0], (std::vector<std::uint8_t>{0x1C, 0x01, 0x84, 0x00, 0x10, 0x00}));
    EXPECT_EQ(devices.scsiCommands[1], (std::vector<std::uint8_t>{0x1C, 0x01, 0x85, 0x02, 0x08, 0x00}));
    EXPECT_EQ(devices.closes, 1);

    // A busy device costs only the reading; the unit itself is still listed.
    devices.busy.insert(tree.roots.dev + "/sg2");
    scan = mirat::HDDHealth::scan(support::Date{6}, nullptr);
    EXPECT_EQ(scan.units.size(), 1u);
    EXPECT_TRUE(scan.readings.empty());
}

TEST_F(DrivesOnLinux, DeviceBatteries) {
    EXPECT_EQ(mirat::DeviceBattery::hid(),
              (std::vector<mirat::DeviceBattery>{{"MX Master 3", "other", 55, {}, {}, {}}}));
}

}  // namespace
