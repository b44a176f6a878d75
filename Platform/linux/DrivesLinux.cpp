// Drives, enclosures and device batteries of the Linux device registry (see SensorsLinux.hpp).
// Registry paths are the real sysfs folders of the devices, so the service plane is sysfs's own
// device tree; only SCSI devices are listed as children.
#include <fcntl.h>
#include <linux/nvme_ioctl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <tuple>

#include "linux/ProcessProcfs.hpp"
#include "linux/SensorsLinux.hpp"

namespace platform {

namespace {

namespace fs = std::filesystem;

// An unreadable attribute gives nullopt, so callers can leave its key out instead of storing an
// empty string.
std::optional<std::string> text(const std::string& path) {
    auto line = procfs::readLine(path);
    if (!line) return std::nullopt;
    std::string s = *line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Resolves every link on the way; empty when the path does not exist or cannot be resolved.
std::string realPath(const std::string& path) {
    std::error_code ec;
    auto p = fs::canonical(path, ec);
    return ec ? std::string() : p.string();
}

// The error_code form does not throw on a failed lookup: a folder that cannot be examined counts
// as missing.
bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// "H:C:T:L" of a SCSI device folder.
std::optional<std::array<std::uint64_t, 4>> scsiAddress(const std::string& name) {
    // "2:0:0:1" gives {2, 0, 0, 1}. A name with too few colons, such as "host2", or with an empty
    // part gives nullopt, which is how the callers pick device folders out of a listing.
    std::array<std::uint64_t, 4> out{};
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        // The last number has no colon after it, so it runs to the end of the name.
        auto end = i < 3 ? name.find(':', start) : name.size();
        if (end == std::string::npos || end == start) return std::nullopt;
        auto n = procfs::parseUnsigned(std::string_view(name).substr(start, end - start));
        if (!n) return std::nullopt;
        out[static_cast<std::size_t>(i)] = *n;
        start = end + 1;
    }
    return out;
}

nlohmann::json statistics(const std::string& statFile) {
    nlohmann::json stats = nlohmann::json::object();
    auto line = procfs::readLine(statFile);
    if (!line) return stats;
    auto w = procfs::words(*line);
    // Index 6 is the highest one read below; a shorter line leaves the object empty.
    if (w.size() < 7) return stats;
    // The kernel counts these sectors in units of 512 bytes whatever the disk's own block size: 8
    // sectors are 4096 bytes.
    if (auto read = procfs::parseUnsigned(w[2])) stats["Bytes (Read)"] = *read * 512;
    if (auto written = procfs::parseUnsigned(w[6])) stats["Bytes (Write)"] = *written * 512;
    return stats;
}

// A USB device folder (not an interface): it carries its bus number.
bool isUsbDevice(const std::string& folder) { return exists(folder + "/busnum") && exists(folder + "/devnum"); }

// Bus in the top byte, then one nibble per port of the port path ("2-1.3" -> 0x02130000).
std::optional<std::uint64_t> locationOf(const std::string& folder) {
    auto bus = procfs::parseUnsigned(text(folder + "/busnum").value_or(""));
    if (!bus) return std::nullopt;
    const std::string name = fs::path(folder).filename().string();
    auto dash = name.find('-');
    std::uint64_t id = (*bus & 0xFF) << 24;
    // A root hub such as "usb2" has no port path, so its location is the bus alone: 0x02000000.
    if (dash == std::string::npos) return id;
    // The first port goes into bits 20 to 23 and each further one four bits lower. For "2-1.3",
    // bus 2 gives 0x02000000, port 1 adds 0x00100000 and port 3 adds 0x00030000. After six ports
    // the shift is negative and the loop ends.
    int shift = 20;
    std::size_t start = dash + 1;
    while (start <= name.size() && shift >= 0) {
        auto end = name.find('.', start);
        if (end == std::string::npos) end = name.size();
        auto port = procfs::parseUnsigned(std::string_view(name).substr(start, end - start));
        // A part that is not a number ends the path; the ports found so far stay in the result.
        if (!port) break;
        // The mask keeps a port out of its neighbour's nibble.
        id |= (*port & 0xF) << shift;
        shift -= 4;
        start = end + 1;
    }
    return id;
}

class LinuxScsiTaskDevice : public ScsiTaskDevice {
public:
    // Takes over the descriptor, which the destructor closes. The calls are kept as a copy, so the
    // device can outlive the registry that opened it.
    LinuxScsiTaskDevice(int fd, DeviceCalls calls) : fd_(fd), calls_(std::move(calls)) {}
    ~LinuxScsiTaskDevice() override { calls_.close(fd_); }

    Result execute(const std::array<std::uint8_t, 6>& command, std::vector<std::uint8_t>& buffer,
                   unsigned timeoutMs) override {
        Result result;
        // Never anything but RECEIVE DIAGNOSTIC RESULTS reaches the disk.
        if (command[0] != 0x1C || buffer.empty()) return result;
        // The header takes a pointer to non-const bytes, so the command is copied first.
        std::array<std::uint8_t, 6> cdb = command;
        std::array<std::uint8_t, 18> sense{};
        sg_io_hdr_t h{};
        h.interface_id = 'S';
        h.dxfer_direction = SG_DXFER_FROM_DEV;
        h.cmd_len = static_cast<unsigned char>(cdb.size());
        h.mx_sb_len = static_cast<unsigned char>(sense.size());
        h.dxfer_len = static_cast<unsigned int>(buffer.size());
        h.dxferp = buffer.data();
        h.cmdp = cdb.data();
        h.sbp = sense.data();
        h.timeout = timeoutMs;
        // Zero here means only that the request went through; whether the disk carried it out is
        // in the header's status fields.
        result.code = calls_.ioctl(fd_, SG_IO, &h);
        if (result.code != 0) return result;
        // Only the low four bits of driver_status hold the driver's error.
        const bool good = h.status == 0 && h.host_status == 0 && (h.driver_status & 0x0F) == 0;
        // A failure of the host or driver can leave the SCSI status at 0. It becomes 0xFF then, so
        // it does not pass for success; a nonzero SCSI status is kept as it is.
        result.status = good ? 0 : (h.status != 0 ? h.status : 0xFF);
        // resid is what was not transferred: 512 bytes asked for with a resid of 500 leave 12. The
        // clamp keeps an odd value from wrapping the subtraction below.
        const int resid = std::clamp(h.resid, 0, static_cast<int>(buffer.size()));
        result.realized = buffer.size() - static_cast<std::size_t>(resid);
        return result;
    }

private:
    int fd_;
    DeviceCalls calls_;
};

}  // namespace

DeviceCalls DeviceCalls::system() {
    DeviceCalls c;
    // O_CLOEXEC is added to whatever flags the caller gives, so programs started later do not
    // inherit the device.
    c.open = [](const std::string& path, int flags) { return ::open(path.c_str(), flags | O_CLOEXEC); };
    c.ioctl = [](int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); };
    c.close = [](int fd) { ::close(fd); };
    return c;
}

std::vector<nlohmann::json> LinuxIoRegistry::blockStorageDevices() {
    std::vector<nlohmann::json> out;
    // NVMe controllers, by number.
    const std::string nvme = roots_.sys + "/class/nvme";
    // Paired with the number so that the sort is numeric: nvme2 comes before nvme10.
    std::vector<std::pair<std::uint64_t, std::string>> controllers;
    for (auto& name : procfs::listFolder(nvme)) {
        if (name.rfind("nvme", 0) != 0) continue;
        if (auto n = procfs::parseUnsigned(std::string_view(name).substr(4))) controllers.emplace_back(*n, name);
    }
    std::sort(controllers.begin(), controllers.end());
    for (const auto& [n, name] : controllers) {
        (void)n;
        const std::string f = nvme + "/" + name;
        nlohmann::json e = nlohmann::json::object();
        // The device node and not a sysfs folder: nvmeSmartLog() checks for this prefix and opens
        // the path as it stands.
        e[pathKey] = roots_.dev + "/" + name;
        e["NVMe SMART Capable"] = true;
        nlohmann::json device = nlohmann::json::object();
        if (auto model = text(f + "/model")) device["Product Name"] = *model;
        e["Device Characteristics"] = std::move(device);
        if (auto serial = text(f + "/serial")) e["Serial Number"] = *serial;
        const std::string transport = text(f + "/transport").value_or("");
        bool internal = transport == "pcie";
        // PCIe alone does not make a drive internal: one whose PCI device is marked removable
        // counts as external. Without that attribute it stays internal.
        if (internal && text(f + "/device/removable").value_or("") == "removable") internal = false;
        e["Protocol Characteristics"] = {{"Physical Interconnect Location", internal ? "Internal" : "External"},
                                         {"Physical Interconnect", transport == "pcie" ? "PCI-Express" : transport}};
        out.push_back(std::move(e));
    }
    // SCSI disks that sit below a USB device.
    const std::string block = roots_.sys + "/block";
    auto disks = procfs::listFolder(block);
    std::sort(disks.begin(), disks.end());
    for (const auto& disk : disks) {
        if (disk.rfind("sd", 0) != 0) continue;
        // The device entry is a link; its real folder is needed because the search below climbs
        // through the parents.
        const std::string device = realPath(block + "/" + disk + "/device");
        if (device.empty()) continue;
        bool usb = false;
        // Climbs until a USB device is met or the path is no longer than the sysfs root. Disks
        // with no USB device above them, such as SATA ones, are left out.
        for (fs::path p = fs::path(device).parent_path(); p.string().size() > roots_.sys.size(); p = p.parent_path())
            if (isUsbDevice(p.string())) {
                usb = true;
                break;
            }
        if (!usb) continue;
        nlohmann::json e = nlohmann::json::object();
        // The resolved folder lies in the device tree, so parent() can climb from it.
        e[pathKey] = realPath(block + "/" + disk);
        e["Protocol Characteristics"] = {{"Physical Interconnect Location", "External"}, {"Physical Interconnect", "USB"}};
        nlohmann::json chars = nlohmann::json::object();
        if (auto vendor = text(device + "/vendor")) chars["Vendor Name"] = *vendor;
        if (auto model = text(device + "/model")) chars["Product Name"] = *model;
        e["Device Characteristics"] = std::move(chars);
        e["Statistics"] = statistics(block + "/" + disk + "/stat");
        out.push_back(std::move(e));
    }
    return out;
}

nlohmann::json LinuxIoRegistry::entryAt(const std::string& path) {
    nlohmann::json e = nlohmann::json::object();
    e[pathKey] = path;
    // The folder's name is tested first, then its files. A folder that is neither a SCSI nor a USB
    // device still gives an entry with its path alone, so a climb through parent() can pass over
    // it.
    const std::string name = fs::path(path).filename().string();
    if (scsiAddress(name)) {
        if (auto type = procfs::parseUnsigned(text(path + "/type").value_or(""))) e["Peripheral Device Type"] = *type;
        if (auto vendor = text(path + "/vendor")) e["Vendor Identification"] = *vendor;
        if (auto model = text(path + "/model")) e["Product Identification"] = *model;
        // Units without a block device, such as enclosure services, have no such folder and get no
        // statistics.
        auto blocks = procfs::listFolder(path + "/block");
        std::sort(blocks.begin(), blocks.end());
        if (!blocks.empty()) e["Statistics"] = statistics(path + "/block/" + blocks.front() + "/stat");
    } else if (isUsbDevice(path)) {
        if (auto serial = text(path + "/serial")) e["USB Serial Number"] = *serial;
        if (auto location = locationOf(path)) e["locationID"] = *location;
    }
    return e;
}

std::vector<nlohmann::json> LinuxIoRegistry::scsiNubs() {
    const std::string base = roots_.sys + "/bus/scsi/devices";
    std::vector<std::pair<std::array<std::uint64_t, 4>, std::string>> found;
    // This folder also lists hosts and targets; only names that are full addresses are kept.
    for (const auto& name : procfs::listFolder(base))
        if (auto address = scsiAddress(name)) found.emplace_back(*address, name);
    // Sorted as numbers, so 2:0:0:0 comes before 10:0:0:0.
    std::sort(found.begin(), found.end());
    std::vector<nlohmann::json> out;
    for (const auto& [address, name] : found) {
        (void)address;
        const std::string real = realPath(base + "/" + name);
        // A device unplugged since the listing no longer resolves and is skipped.
        if (!real.empty()) out.push_back(entryAt(real));
    }
    return out;
}

std::optional<nlohmann::json> LinuxIoRegistry::parent(const nlohmann::json& entry) {
    if (!entry.is_object() || !entry.contains(pathKey) || !entry[pathKey].is_string()) return std::nullopt;
    const fs::path path(entry[pathKey].get<std::string>());
    const std::string top = realPath(roots_.sys + "/devices");
    const std::string above = path.parent_path().string();
    // The folder above must lie strictly below the top. With "/sys/devices" as top, the parent of
    // "/sys/devices/pci0000:00" is the top itself and gives nullopt, which ends a climb. The added
    // slash keeps a sibling with a longer name from matching.
    if (top.empty() || above.size() <= top.size() || above.compare(0, top.size() + 1, top + "/") != 0)
        return std::nullopt;
    return entryAt(above);
}

std::optional<std::vector<nlohmann::json>> LinuxIoRegistry::children(const nlohmann::json& entry) {
    if (!entry.is_object() || !entry.contains(pathKey) || !entry[pathKey].is_string()) return std::nullopt;
    const std::string path = entry[pathKey].get<std::string>();
    // A vanished folder gives nullopt, while an existing one without SCSI devices directly inside
    // gives an empty list.
    if (!exists(path)) return std::nullopt;
    std::vector<std::pair<std::array<std::uint64_t, 4>, std::string>> found;
    for (const auto& name : procfs::listFolder(path))
        if (auto address = scsiAddress(name)) found.emplace_back(*address, name);
    std::sort(found.begin(), found.end());
    std::vector<nlohmann::json> out;
    for (const auto& [address, name] : found) {
        (void)address;
        out.push_back(entryAt(path + "/" + name));
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> LinuxIoRegistry::nvmeSmartLog(const nlohmann::json& entry) {
    if (!entry.is_object() || !entry.contains(pathKey) || !entry[pathKey].is_string()) return std::nullopt;
    const std::string path = entry[pathKey].get<std::string>();
    // Entries of other devices carry sysfs paths and stop here, before anything is opened.
    if (path.rfind(roots_.dev + "/nvme", 0) != 0) return std::nullopt;
    const int fd = calls_.open(path, O_RDONLY);
    if (fd < 0) return std::nullopt;
    std::vector<std::uint8_t> log(512, 0);
    nvme_admin_cmd cmd{};
    cmd.opcode = 0x02;  // Get Log Page
    // All ones asks for the log of the whole controller, not of one namespace.
    cmd.nsid = 0xFFFFFFFFu;
    cmd.addr = reinterpret_cast<std::uintptr_t>(log.data());
    cmd.data_len = static_cast<std::uint32_t>(log.size());
    // 512 bytes are 128 dwords, so the upper half holds 127 and the value is 0x007F0002.
    cmd.cdw10 = 0x02u | ((static_cast<std::uint32_t>(log.size() / 4) - 1) << 16);  // SMART / Health, dwords - 1
    // A negative result is a failed call and a positive one an NVMe status; both end without a
    // log.
    const int rc = calls_.ioctl(fd, NVME_IOCTL_ADMIN_CMD, &cmd);
    calls_.close(fd);
    // Without CAP_SYS_ADMIN the kernel refuses: the drive then simply has no reading.
    if (rc != 0) return std::nullopt;
    return log;
}

std::unique_ptr<ScsiTaskDevice> LinuxIoRegistry::openScsiTaskDevice(const nlohmann::json& entry) {
    if (!entry.is_object() || !entry.contains(pathKey) || !entry[pathKey].is_string()) return nullptr;
    const std::string path = entry[pathKey].get<std::string>();
    // The sg node belonging to this device is named by a sub-folder; a device without one cannot
    // be opened.
    auto nodes = procfs::listFolder(path + "/scsi_generic");
    std::sort(nodes.begin(), nodes.end());
    if (nodes.empty() || nodes.front().rfind("sg", 0) != 0 || nodes.front().find('/') != std::string::npos) return nullptr;
    // Exclusive: a node that someone else holds is busy, and the disk goes without a reading.
    const int fd = calls_.open(roots_.dev + "/" + nodes.front(), O_RDWR | O_EXCL | O_NONBLOCK);
    if (fd < 0) return nullptr;
    // From here the object owns the descriptor.
    return std::make_unique<LinuxScsiTaskDevice>(fd, calls_);
}

std::vector<nlohmann::json> LinuxIoRegistry::deviceBatteries() {
    std::vector<nlohmann::json> out;
    const std::string base = roots_.sys + "/class/power_supply";
    auto names = procfs::listFolder(base);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string f = base + "/" + name;
        // Scope "Device" marks the battery of a peripheral, such as a mouse; supplies of the
        // computer itself are skipped.
        if (text(f + "/scope").value_or("") != "Device") continue;
        nlohmann::json e = nlohmann::json::object();
        if (auto model = text(f + "/model_name")) e["Product"] = *model;
        // Without a readable charge the battery is still listed, only without a percentage.
        if (auto capacity = procfs::parseUnsigned(text(f + "/capacity").value_or(""))) e["BatteryPercent"] = *capacity;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace platform
