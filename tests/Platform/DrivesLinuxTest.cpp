// The Linux registry's drive entries from a fixture sysfs tree: NVMe controllers and their log by the
// admin ioctl, USB disks, SCSI devices with their service plane, SG_IO on an exclusively opened node,
// and device batteries. No real device is opened: the device calls are fakes.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "DrivesFixture.hpp"

namespace {

using nlohmann::json;
using platform::IoRegistry;

class DrivesLinux : public ::testing::Test {
protected:
    DrivesLinux() : tree(dir.path()), registry(tree.roots) { registry.setDeviceCalls(devices.calls()); }

    // Finds a SCSI device by its host:channel:target:lun address. The slash keeps 6:0:0:0 from
    // matching 16:0:0:0. When nothing fits, the test is marked as failed but goes on with an empty
    // object.
    json nub(const std::string& address) {
        const auto list = registry.services("IOSCSIPeripheralDeviceNub");
        for (const auto& e : list.value_or(std::vector<json>{}))
            if (e[IoRegistry::pathKey].get<std::string>().ends_with("/" + address)) return e;
        ADD_FAILURE() << address;
        return json::object();
    }

    // The order of these members matters: the tree needs the directory's path, the registry needs
    // the tree's roots and the fakes. On destruction the registry goes first, while the fakes its
    // callbacks point to still exist.
    testsupport::TempDir dir;
    drivesfixture::Tree tree;
    drivesfixture::FakeDevices devices;
    platform::LinuxIoRegistry registry;
};

TEST_F(DrivesLinux, NvmeControllersAndUsbDisks) {
    auto list = registry.services("IOBlockStorageDevice");
    ASSERT_TRUE(list);
    // Three NVMe controllers and the USB disk; the SATA disk is not part of this list, though it
    // appears among the SCSI devices.
    ASSERT_EQ(list->size(), 4u);
    const auto& n0 = (*list)[0];
    EXPECT_EQ(n0[IoRegistry::pathKey], tree.roots.dev + "/nvme0");
    EXPECT_EQ(n0["NVMe SMART Capable"], true);
    EXPECT_EQ(n0["Device Characteristics"]["Product Name"], "Fast SSD nvme0   ");
    EXPECT_EQ(n0["Serial Number"], "  SER-nvme0");
    EXPECT_EQ(n0["Protocol Characteristics"]["Physical Interconnect Location"], "Internal");
    EXPECT_EQ((*list)[1]["Protocol Characteristics"]["Physical Interconnect Location"], "External");  // removable slot
    EXPECT_EQ((*list)[2][IoRegistry::pathKey], tree.roots.dev + "/nvme10");
    EXPECT_EQ((*list)[2]["Protocol Characteristics"]["Physical Interconnect Location"], "External");  // over the network
    const auto& usb = (*list)[3];
    EXPECT_FALSE(usb.contains("NVMe SMART Capable"));
    EXPECT_EQ(usb["Protocol Characteristics"],
              json({{"Physical Interconnect Location", "External"}, {"Physical Interconnect", "USB"}}));
    EXPECT_EQ(usb["Device Characteristics"]["Vendor Name"], "WD      ");
    EXPECT_EQ(usb["Statistics"], json({{"Bytes (Read)", 2000u * 512}, {"Bytes (Write)", 4000u * 512}}));
}

TEST_F(DrivesLinux, NvmeLogByGetLogPage) {
    auto drive = (*registry.services("IOBlockStorageDevice"))[0];
    auto log = registry.nvmeSmartLog(drive);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->size(), 512u);
    EXPECT_EQ((*log)[1], 0x3F);
    ASSERT_EQ(devices.adminCommands.size(), 1u);
    const auto& cmd = devices.adminCommands[0];
    EXPECT_EQ(cmd.opcode, 0x02);
    EXPECT_EQ(cmd.nsid, 0xFFFFFFFFu);
    EXPECT_EQ(cmd.data_len, 512u);
    // The low byte is the log page, the upper half the length in 32-bit words less one: 512 / 4 -
    // 1 = 127.
    EXPECT_EQ(cmd.cdw10, 0x02u | (127u << 16));
    EXPECT_EQ(devices.opened.at(0).first, tree.roots.dev + "/nvme0");
    EXPECT_EQ(devices.closes, 1);

    devices.refuseAdmin = true;  // no CAP_SYS_ADMIN
    EXPECT_FALSE(registry.nvmeSmartLog(drive));
    EXPECT_EQ(devices.closes, 2);
    // An entry that names no NVMe node is never opened.
    EXPECT_FALSE(registry.nvmeSmartLog(json{{IoRegistry::pathKey, "/etc/passwd"}}));
    // Still the two opens from above, so the foreign path was turned down before the open call.
    EXPECT_EQ(devices.opened.size(), 2u);
}

TEST_F(DrivesLinux, ScsiDevicesAndTheirPlane) {
    auto list = registry.services("IOSCSIPeripheralDeviceNub");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);  // hosts and targets are not devices
    EXPECT_EQ((*list)[0]["Vendor Identification"], "ATA     ");
    const auto ses = nub("6:0:0:1");
    EXPECT_EQ(ses["Peripheral Device Type"], 13);
    EXPECT_EQ(ses["Product Identification"], "SES Device      ");

    // Both LUNs sit under target6:0:0, so going up from the enclosure-services device and down
    // again reaches the disk that shares its enclosure.
    auto parent = registry.parent(ses);
    ASSERT_TRUE(parent);
    auto children = registry.children(*parent);
    ASSERT_TRUE(children);
    ASSERT_EQ(children->size(), 2u);
    EXPECT_EQ((*children)[0]["Peripheral Device Type"], 0);
    EXPECT_EQ((*children)[0]["Statistics"]["Bytes (Read)"], 2000u * 512);

    const unsigned up = IoRegistry::recursive | IoRegistry::parents;
    EXPECT_EQ(registry.search(ses, "USB Serial Number", up), json("5758A1"));
    // Bus 2 is the top byte and each port of 2-1.3 takes the next four bits: 0x02, then 1, then 3,
    // then zeros.
    EXPECT_EQ(registry.search(ses, "locationID", up), json(0x02130000u));
    EXPECT_FALSE(registry.search(nub("0:0:0:0"), "USB Serial Number", up));
    // The walk up stops at the top of the device tree.
    EXPECT_FALSE(registry.parent(json{{IoRegistry::pathKey, tree.roots.sys + "/devices/pci0000:00"}}));
}

TEST_F(DrivesLinux, ScsiTasksSendOnlyReceiveDiagnosticResults) {
    devices.pages[0x84] = {0x84, 0, 0, 3, 0, 0xC2, 0x4F};
    auto device = registry.openScsiTaskDevice(nub("6:0:0:1"));
    ASSERT_TRUE(device);
    ASSERT_EQ(devices.opened.size(), 1u);
    EXPECT_EQ(devices.opened[0].first, tree.roots.dev + "/sg2");
    // For an sg node O_EXCL asks for sole use, and with O_NONBLOCK an open that meets another user
    // fails at once instead of waiting.
    EXPECT_EQ(devices.opened[0].second & (O_EXCL | O_NONBLOCK | O_ACCMODE), O_EXCL | O_NONBLOCK | O_RDWR);

    std::vector<std::uint8_t> buffer(16, 0);
    // 0x1C with the page bit set asks for page 0x84; bytes 3 and 4 are the buffer length, high
    // byte first. The fake delivers 7 of 16 bytes and leaves a resid of 9, so realized is 16 - 9 =
    // 7.
    auto r = device->execute({0x1C, 0x01, 0x84, 0, 16, 0}, buffer, 10000);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.realized, 7u);
    EXPECT_EQ(buffer[5], 0xC2);
    ASSERT_EQ(devices.scsiHeaders.size(), 1u);
    EXPECT_EQ(devices.scsiHeaders[0].dxfer_direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(devices.scsiHeaders[0].timeout, 10000u);
    EXPECT_EQ(devices.scsiHeaders[0].dxfer_len, 16u);

    // Refusal does not depend on whether a command writes: 0x12 (INQUIRY) reads and 0x2A (WRITE)
    // writes, and both fail.
    for (std::uint8_t op : {0x00, 0x12, 0x1D, 0x2A, 0x3B}) {
        auto refused = device->execute({op, 0, 0, 0, 16, 0}, buffer, 10000);
        EXPECT_NE(refused.code, 0) << int(op);
    }
    // The count stays at the one command sent above, so the refusals came before the ioctl.
    EXPECT_EQ(devices.scsiCommands.size(), 1u);
    device.reset();
    EXPECT_EQ(devices.closes, 1);

    devices.busy.insert(tree.roots.dev + "/sg2");
    EXPECT_FALSE(registry.openScsiTaskDevice(nub("6:0:0:1")));
    EXPECT_FALSE(registry.openScsiTaskDevice(json{{IoRegistry::pathKey, tree.usbDevice}}));  // no sg node
}

TEST_F(DrivesLinux, DeviceBatteries) {
    auto list = registry.services("AppleDeviceManagementHIDEventService");
    ASSERT_TRUE(list);
    // Entries come in name order. hid-kbd-battery is first and empty, as it has no model name and
    // its capacity is no number; BAT0 is left out, having no Device scope.
    EXPECT_EQ(*list, (std::vector<json>{json::object(), {{"Product", "MX Master 3"}, {"BatteryPercent", 55u}}}));
}

}  // namespace
