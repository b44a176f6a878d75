/*
 * Finds the hidraw devices whose descriptor opens with the power page and reads the wanted
 * elements out of their reports. The descriptor comes from sysfs, so a device node is opened only
 * once its descriptor has matched. powerElements chooses the fields and decides which reports are
 * needed, but gets their bytes through a callback, which keeps it apart from descriptors and
 * ioctls. A device or report that cannot be read costs its own entry or values, not the whole
 * result.
 */
#include "linux/HidPowerLinux.hpp"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "linux/SensorsLinux.hpp"

namespace platform {

namespace {

constexpr std::uint32_t powerDevicePage = 0x84;
constexpr std::size_t maxDescriptorBytes = 65536;
// The ioctl's length field has 14 bits.
constexpr std::size_t maxRequestBytes = (1u << 14) - 1;

// Reads into a full-size buffer and then cuts it to the bytes that arrived. The short read sets
// the stream's fail state, which is expected and not checked. An empty file gives an empty vector,
// which parses to page 0 and is passed over later.
std::optional<std::vector<std::uint8_t>> readDescriptor(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes(maxDescriptorBytes);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// Takes the size without the ID byte and adds one for it: two data bytes need a buffer of three.
// Output reports are refused, as there is nothing to read back from them.
std::optional<std::vector<std::uint8_t>> readReport(int fd, bool numbered, hid::ReportKind kind, std::uint8_t id,
                                                    std::size_t bytes) {
    if (kind == hid::ReportKind::output || bytes + 1 > maxRequestBytes) return std::nullopt;
    std::vector<std::uint8_t> buffer(bytes + 1, 0);
    // The driver takes the wanted report's ID from the first byte; it is 0 for a device that does
    // not number its reports.
    buffer[0] = id;
    const unsigned long request = kind == hid::ReportKind::feature ? HIDIOCGFEATURE(buffer.size()) : HIDIOCGINPUT(buffer.size());
    const int n = ::ioctl(fd, request, buffer.data());
    // The count includes the ID byte of a numbered report, so a count of 1 there yields empty data
    // and its fields get no value.
    if (n <= 0 || static_cast<std::size_t>(n) > buffer.size()) return std::nullopt;
    // Numbered reports come back behind their ID; unnumbered ones start at the first byte.
    if (numbered) return std::vector<std::uint8_t>(buffer.begin() + 1, buffer.begin() + n);
    return std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n);
}

}  // namespace

std::vector<HidPowerElement> powerElements(const hid::Descriptor& descriptor, const std::vector<std::uint32_t>& usages,
                                           const HidReportReader& read) {
    std::vector<HidPowerElement> out;
    // Holds failed reads as well, as an empty optional, so a report the device refused is not
    // asked for again by its next field.
    std::map<std::pair<hid::ReportKind, std::uint8_t>, std::optional<std::vector<std::uint8_t>>> reports;
    for (const auto& field : descriptor.fields) {
        // Filtering comes before the look-up below, so a report without a wanted element costs no
        // request.
        if (field.kind == hid::ReportKind::output || field.usagePage != powerDevicePage) continue;
        if (!usages.empty() && std::find(usages.begin(), usages.end(), field.usage) == usages.end()) continue;
        const auto key = std::make_pair(field.kind, field.reportId);
        auto it = reports.find(key);
        if (it == reports.end()) {
            const auto size = descriptor.reportBytes.find(key);
            it = reports.emplace(key, read(field.kind, field.reportId, size == descriptor.reportBytes.end() ? 0 : size->second)).first;
        }
        HidPowerElement e;
        e.usagePage = field.usagePage;
        e.usage = field.usage;
        e.collection = field.collection;
        e.feature = field.kind == hid::ReportKind::feature;
        e.unitExponent = field.unitExponent;
        // An element stays in the result without a value when its report failed or was too short.
        if (it->second) e.value = hid::fieldValue(field, *it->second);
        out.push_back(e);
    }
    return out;
}

// Returns nothing only when the folder exists but cannot be opened for listing; an empty list
// means that no device matched or could be opened.
std::optional<std::vector<HidPowerDevice>> LinuxHid::powerDevices(const std::vector<std::uint32_t>& usages) {
    namespace fs = std::filesystem;
    std::vector<HidPowerDevice> out;
    const fs::path base = fs::path(roots_.sys) / "class" / "hidraw";
    std::error_code ec;
    fs::directory_iterator it(base, ec);
    // Without the hidraw driver there is no folder and no device.
    if (ec) return ec == std::errc::no_such_file_or_directory ? std::optional(out) : std::nullopt;
    // Names are gathered before a device is touched, so slow devices do not stretch the directory
    // walk. If the walk fails midway, the names found so far are used.
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.rfind("hidraw", 0) == 0) names.push_back(name);
    }
    for (const auto& name : names) {
        const fs::path device = base / name / "device";
        auto bytes = readDescriptor((device / "report_descriptor").string());
        if (!bytes) continue;
        auto descriptor = hid::parseDescriptor(*bytes);
        if (!descriptor || descriptor->primaryUsagePage != powerDevicePage) continue;
        std::error_code linkError;
        // The resolved path shows where the device sits in the device tree, unlike the hidraw
        // number, which depends on the order of connection. The unresolved path stands in when
        // resolving fails.
        fs::path where = fs::canonical(device, linkError);
        HidPowerDevice found;
        found.location = linkError ? device.string() : where.string();
        const std::string node = roots_.dev + "/" + name;
        int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
        // Reports are only asked for, so a node we may only read will do.
        if (fd < 0 && errno == EACCES) fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;  // another owner, or gone since the listing
        const bool numbered = descriptor->numbered;
        // The callback uses fd, so the elements must be complete before the descriptor is closed;
        // powerElements calls it before returning and does not keep it.
        found.elements = powerElements(*descriptor, usages, [&](hid::ReportKind kind, std::uint8_t id, std::size_t size) {
            return readReport(fd, numbered, kind, id, size);
        });
        ::close(fd);
        out.push_back(std::move(found));
    }
    // Directory order is unspecified, so sorting gives callers a steady order between readings.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.location < b.location; });
    return out;
}

}  // namespace platform
