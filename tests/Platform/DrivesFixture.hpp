/*
 * Builds the sysfs files that the drive tests read under a given root directory, and stands in for
 * the open, close and ioctl calls. Tree writes its directories when it is constructed and keeps
 * the paths a test later compares against. FakeDevices hands out its callbacks through calls();
 * they answer from pages, busy and refuseAdmin and log what they were asked. The callbacks hold a
 * pointer to the FakeDevices object, so it must stay in place and outlive whatever was given them.
 */
#pragma once
// A sysfs tree with drives for the Linux registry: NVMe controllers, a USB enclosure with its disk and
// enclosure-services LUN, a SATA disk, device batteries; and device calls that answer the NVMe and
// SG_IO ioctls from memory, recording what was asked.
#include <linux/nvme_ioctl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "linux/SensorsLinux.hpp"

namespace drivesfixture {

namespace fs = std::filesystem;
using testsupport::writeText;

struct Tree {
    explicit Tree(const std::string& root) {
        roots.sys = root + "/sys";
        roots.proc = root + "/proc";
        roots.dev = root + "/dev";
        const std::string s = roots.sys;
        auto nvme = [&](const std::string& name, const std::string& transport, const std::string& removable) {
            const std::string f = s + "/class/nvme/" + name;
            writeText(f + "/model", "Fast SSD " + name + "   \n");
            writeText(f + "/serial", "  SER-" + name + "\n");
            writeText(f + "/transport", transport + "\n");
            if (!removable.empty()) writeText(f + "/device/removable", removable + "\n");
        };
        // Written out of order, with a two-digit number: text order would give nvme0, nvme10,
        // nvme2, while the tests expect nvme10 last.
        nvme("nvme10", "tcp", "");
        nvme("nvme2", "pcie", "removable");
        nvme("nvme0", "pcie", "fixed");

        // The directory name gives bus 2 and the port chain 1.3, from which the tests expect the
        // location 0x02130000; devnum is not part of it.
        usbDevice = s + "/devices/pci0000:00/0000:00:14.0/usb2/2-1.3";
        writeText(usbDevice + "/busnum", "2\n");
        writeText(usbDevice + "/devnum", "5\n");
        writeText(usbDevice + "/serial", "5758A1\n");
        target = usbDevice + "/2-1.3:1.0/host6/target6:0:0";
        disk = target + "/6:0:0:0";
        ses = target + "/6:0:0:1";
        lun(disk, "0", "WD      ", "Elements 25A2   ", "sdb", "sg1");
        // Type 13, in decimal as sysfs writes it, is an enclosure-services device. It gets no
        // block name, so it has an sg node but no disk.
        lun(ses, "13", "WD      ", "SES Device      ", "", "sg2");
        const std::string sata = s + "/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
        lun(sata, "0", "ATA     ", "Inside", "sda", "sg0");
        fs::create_directories(s + "/bus/scsi/devices");
        // As on a real system, the bus directory links hosts and targets beside the devices, so a
        // reader has to pick out the device entries.
        for (const auto& [name, path] : std::map<std::string, std::string>{
                 {"6:0:0:0", disk}, {"6:0:0:1", ses}, {"0:0:0:0", sata}, {"host6", usbDevice + "/2-1.3:1.0/host6"},
                 {"target6:0:0", target}})
            fs::create_symlink(path, s + "/bus/scsi/devices/" + name);

        auto battery = [&](const std::string& name, const std::map<std::string, std::string>& files) {
            for (const auto& [file, value] : files) writeText(s + "/class/power_supply/" + name + "/" + file, value + "\n");
        };
        battery("BAT0", {{"type", "Battery"}, {"capacity", "80"}, {"model_name", "Internal"}});
        battery("hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "55"}, {"model_name", "MX Master 3"}});
        battery("hid-kbd-battery", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "unknown"}});
    }

    void lun(const std::string& path, const std::string& type, const std::string& vendor, const std::string& model,
             const std::string& block, const std::string& sg) {
        writeText(path + "/type", type + "\n");
        writeText(path + "/vendor", vendor + "\n");
        writeText(path + "/model", model + "\n");
        fs::create_directories(path + "/scsi_generic/" + sg);
        if (block.empty()) return;
        const std::string b = path + "/block/" + block;
        // Fields 3 and 7 are the sectors read and written, in units of 512 bytes: 2000 and 4000
        // here.
        writeText(b + "/stat", "     100        0     2000      10   50   0   4000   0 0 0 0\n");
        fs::create_symlink(path, b + "/device");
        fs::create_directories(roots.sys + "/block");
        fs::create_symlink(b, roots.sys + "/block/" + block);
    }

    platform::SensorRoots roots;
    std::string usbDevice, target, disk, ses;
};

struct FakeDevices {
    std::vector<std::pair<std::string, int>> opened;
    std::set<std::string> busy;
    bool refuseAdmin = false;
    std::vector<nvme_admin_cmd> adminCommands;
    std::vector<std::vector<std::uint8_t>> scsiCommands;
    std::vector<sg_io_hdr_t> scsiHeaders;
    std::map<std::uint8_t, std::vector<std::uint8_t>> pages;
    int closes = 0;
    int unknownRequests = 0;

    platform::DeviceCalls calls() {
        platform::DeviceCalls c;
        c.open = [this](const std::string& path, int flags) {
            opened.emplace_back(path, flags);
            // The attempt is recorded before it is refused, so opened also counts busy nodes. The
            // first descriptor is 41; none is a real one.
            return busy.count(path) ? -1 : 40 + static_cast<int>(opened.size());
        };
        c.close = [this](int) { ++closes; };
        c.ioctl = [this](int, unsigned long request, void* argument) {
            if (request == NVME_IOCTL_ADMIN_CMD) {
                auto* cmd = static_cast<nvme_admin_cmd*>(argument);
                adminCommands.push_back(*cmd);
                if (refuseAdmin) return -1;
                // addr carries a pointer of this process as an integer. The caller's buffer must
                // have at least three bytes, since bytes 1 and 2 are set without a look at
                // data_len.
                auto* data = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(cmd->addr));
                std::memset(data, 0, cmd->data_len);
                data[1] = 0x3F;
                data[2] = 0x01;
                return 0;
            }
            if (request == SG_IO) {
                auto* h = static_cast<sg_io_hdr_t*>(argument);
                scsiHeaders.push_back(*h);
                std::vector<std::uint8_t> cdb(h->cmdp, h->cmdp + h->cmd_len);
                scsiCommands.push_back(cdb);
                // Byte 2 of the command is the page code. A page nobody set becomes an empty
                // entry: nothing is copied and resid is the whole length.
                const auto& page = pages[cdb[2]];
                const std::size_t n = std::min<std::size_t>(page.size(), h->dxfer_len);
                std::memcpy(h->dxferp, page.data(), n);
                // resid is what was asked for but not delivered: a 7-byte page read into 16 bytes
                // leaves 9.
                h->resid = static_cast<int>(h->dxfer_len - n);
                h->status = 0;
                return 0;
            }
            ++unknownRequests;
            return -1;
        };
        return c;
    }
};

}  // namespace drivesfixture
