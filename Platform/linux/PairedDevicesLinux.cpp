/*
 * Builds the list of paired device batteries from what UPower reports over the system bus, minus
 * those the kernel's power supplies already cover. One call fetches the object paths, then sysfs
 * is read once, then each path's properties are fetched and pass through the filters in turn. All
 * bus calls of a reading share one deadline, so a slow device uses up the time of those after it.
 * Failures come back as an empty list, not as nullopt.
 */
#include "linux/PairedDevicesLinux.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>

#include "linux/ProcessProcfs.hpp"
#include "linux/SystemBus.hpp"

namespace platform {

namespace {

constexpr const char* kUPower = "org.freedesktop.UPower";

std::string trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

std::string lowered(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// UPower's device types, in the Bluetooth report's words where the kinds are told apart.
std::string minorTypeOf(std::uint64_t type) {
    // A type not named here gives an empty kind; the device itself is still listed.
    switch (type) {
    case 5: return "mouse";
    case 6: return "keyboard";
    case 8: return "phone";
    case 10: return "tablet";
    case 12: return "gaming input";
    case 13: return "pen";
    case 14: return "trackpad";
    case 17: return "headset";
    case 18: return "speaker";
    case 19: return "headphones";
    case 21: return "audio";
    case 22: return "remote control";
    case 26: return "wearable";
    default: return "";
    }
}

constexpr std::uint64_t kLinePower = 1;
constexpr std::uint64_t kUps = 3;

// A device battery as the registry's HID services list it: its supply's name and serial.
struct KernelDevice {
    std::string name;
    std::string serial;  // lowercased
};

std::vector<KernelDevice> kernelDevices(const SensorRoots& roots) {
    std::vector<KernelDevice> out;
    const std::string base = roots.sys + "/class/power_supply";
    for (const auto& name : procfs::listFolder(base)) {
        const std::string f = base + "/" + name;
        if (trimmed(procfs::readLine(f + "/scope").value_or("")) != "Device") continue;
        // The model name only has to be readable, but the capacity must parse as a number. A
        // supply failing either is not recorded, so UPower's entry for the same device stays in
        // the list.
        if (!procfs::readLine(f + "/model_name") ||
            !procfs::parseUnsigned(trimmed(procfs::readLine(f + "/capacity").value_or(""))))
            continue;
        out.push_back({name, lowered(trimmed(procfs::readLine(f + "/serial_number").value_or("")))});
    }
    return out;
}

bool listedByKernel(const systembus::Properties& p, const std::vector<KernelDevice>& kernel) {
    const std::string serial = lowered(trimmed(systembus::text(p, "Serial").value_or("")));
    // Kernel entries without a serial hold an empty one, so comparing an empty serial here would
    // match unrelated devices.
    if (!serial.empty() &&
        std::any_of(kernel.begin(), kernel.end(), [&](const KernelDevice& k) { return k.serial == serial; }))
        return true;
    // UPower names a kernel supply by its sysfs path or by the supply's name alone.
    std::string path = systembus::text(p, "NativePath").value_or("");
    // "/sys/class/power_supply/hid-1-battery" becomes "hid-1-battery", the form kernelDevices
    // stores. A path outside /sys/ stays whole.
    if (path.rfind("/sys/", 0) == 0) path = path.substr(path.rfind('/') + 1);
    return !path.empty() &&
           std::any_of(kernel.begin(), kernel.end(), [&](const KernelDevice& k) { return k.name == path; });
}

}  // namespace

LinuxPairedDevices::LinuxPairedDevices(SensorRoots roots) : roots_(std::move(roots)) {}

std::optional<std::vector<PairedDeviceBattery>> LinuxPairedDevices::batteries() {
    std::vector<PairedDeviceBattery> out;
    const systembus::Deadline deadline;
    auto reply = systembus::call(deadline, kUPower, "/org/freedesktop/UPower", kUPower, "EnumerateDevices");
    if (!reply || sd_bus_message_enter_container(reply.get(), 'a', "o") <= 0) return out;
    std::vector<std::string> paths;
    // The string read belongs to the reply message, so each path is copied. The read returns 0 at
    // the end of the array, which ends the loop.
    for (const char* path = nullptr; sd_bus_message_read_basic(reply.get(), 'o', &path) > 0 && path;)
        paths.emplace_back(path);
    const auto kernel = kernelDevices(roots_);
    for (const auto& path : paths) {
        auto p = systembus::allProperties(deadline, kUPower, path, "org.freedesktop.UPower.Device");
        if (!p) {
            // Out of time: list none, as the readings after it will, rather than some.
            if (systembus::resting(kUPower)) return std::vector<PairedDeviceBattery>{};
            continue;  // gone since it was listed
        }
        const auto type = systembus::unsignedInteger(*p, "Type").value_or(0);
        // A missing Type reads as 0, which passes this test and later gives an empty kind.
        if (systembus::boolean(*p, "PowerSupply").value_or(false) || type == kLinePower || type == kUps) continue;
        auto percentage = systembus::number(*p, "Percentage");
        // NaN is false in both range comparisons, so only the finite check stops it from reaching
        // llround.
        if (!percentage || !std::isfinite(*percentage) || *percentage < 0 || *percentage > 100) continue;
        std::string name = trimmed(systembus::text(*p, "Model").value_or(""));
        if (name.empty()) name = trimmed(systembus::text(*p, "Vendor").value_or(""));
        if (name.empty() || listedByKernel(*p, kernel)) continue;
        PairedDeviceBattery b;
        b.name = std::move(name);
        b.minorType = minorTypeOf(type);
        // Rounds to the nearest whole percent, halves upwards: 79.5 gives 80.
        b.percent = std::llround(*percentage);
        out.push_back(std::move(b));
    }
    return out;
}

std::shared_ptr<PairedDevices> machinePairedDevices() { return std::make_shared<LinuxPairedDevices>(); }

}  // namespace platform
