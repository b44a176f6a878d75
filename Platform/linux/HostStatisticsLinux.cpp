/*
 * Answers questions about the host from procfs, sysfs and a few system calls, under root paths
 * that the caller can replace. Most answers are read afresh on each call; the grouping of
 * processors into clusters is worked out once and shared by clusters, processorTicks and
 * kernelValue. Missing sources give an empty optional, zero or a fallback, depending on the
 * method. Mounted volumes are filtered by type before their figures are asked for, so that network
 * mounts are listed without being queried.
 */
#include "linux/HostStatisticsLinux.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "linux/ProcessProcfs.hpp"

namespace platform {

namespace {

// The default behind the replaceable statFileSystem root. It fails as a whole only when statvfs
// fails.
std::optional<LinuxHostStatistics::FileSystemStats> statFileSystem(const std::string& path) {
    struct statvfs v {};
    if (::statvfs(path.c_str(), &v) != 0) return std::nullopt;
    LinuxHostStatistics::FileSystemStats s;
    // Block counts are in units of f_frsize, not f_bsize. They are widened before multiplying, so
    // large disks do not overflow where the types are 32 bits wide.
    s.totalBytes = static_cast<std::int64_t>(static_cast<unsigned long long>(v.f_blocks) * v.f_frsize);
    // f_bavail leaves out the blocks reserved for root, so total minus available is more than the
    // space files occupy.
    s.availableBytes = static_cast<std::int64_t>(static_cast<unsigned long long>(v.f_bavail) * v.f_frsize);
    s.readOnly = (v.f_flag & ST_RDONLY) != 0;
    struct stat st {};
    // A failing stat counts as not a directory, which makes mountedVolumes leave the mount out.
    s.isDirectory = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return s;
}

// Per-processor lines of /proc/stat: processor number -> ticks.
std::vector<std::pair<int, CpuTicks>> parseCpuLines(const std::string& text) {
    std::vector<std::pair<int, CpuTicks>> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        // A digit must follow "cpu": this passes over the summary line, which has a space there,
        // and lines such as "ctxt".
        if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
        auto w = procfs::words(line);
        if (w.size() < 5) continue;
        auto n = procfs::parseUnsigned(w[0].substr(3));
        std::uint64_t v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        // Columns an older kernel does not write stay 0. The guest columns behind the eighth are
        // left out, since the kernel already counts them in user and nice.
        for (std::size_t i = 0; i < 8 && i + 1 < w.size(); ++i) v[i] = procfs::parseUnsigned(w[i + 1]).value_or(0);
        // user nice system idle iowait irq softirq steal
        CpuTicks t;
        t.user = v[0];
        t.nice = v[1];
        // Interrupt and stolen time go to system and waiting for I/O to idle, so the eight columns
        // fold into four without losing ticks.
        t.system = v[2] + v[5] + v[6] + v[7];
        t.idle = v[3] + v[4];
        out.emplace_back(static_cast<int>(n.value_or(0)), t);
    }
    return out;
}

// Undoes the escapes the kernel uses in mount tables, where a space in a path is \040: 0 * 64 + 4
// * 8 + 0 = 32. The first digit stops at 3 so that the value fits a byte. Anything that is not a
// full escape is copied as it stands.
std::string unescapeOctal(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// udev writes unusual bytes of a label as \xHH.
std::string unescapeHex(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must be hexadecimal, else the backslash is kept as text. The label
        // "My\x20Disk" becomes "My Disk".
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
            out.push_back(static_cast<char>(std::strtol(std::string(s.substr(i + 2, 2)).c_str(), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Resolves every link on the way, so two names of one device compare equal. Gives nothing when the
// path does not exist.
std::optional<std::string> realPath(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

// Types that hold no disk of their own. Matching is by the exact name in the mount table, so FUSE
// types need their full "fuse." form.
const std::set<std::string_view>& pseudoFileSystems() {
    static const std::set<std::string_view> names{
        "proc", "sysfs", "devtmpfs", "devpts", "tmpfs", "ramfs", "overlay", "squashfs", "cgroup", "cgroup2",
        "securityfs", "debugfs", "tracefs", "pstore", "bpf", "configfs", "fusectl", "hugetlbfs", "mqueue",
        "autofs", "binfmt_misc", "efivarfs", "nsfs", "rpc_pipefs", "selinuxfs", "binder", "nfsd",
        "fuse.gvfsd-fuse", "fuse.portal", "fuse.lxcfs", "fuse.snapfuse", "devfs"};
    return names;
}

// Types whose figures come from another machine. A type missing here would be queried like a local
// one and could block the caller.
const std::set<std::string_view>& networkFileSystems() {
    static const std::set<std::string_view> names{
        "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "glusterfs", "fuse.glusterfs", "9p",
        "fuse.sshfs", "fuse.rclone", "davfs", "fuse.davfs2", "lustre", "gpfs", "fuse.s3fs", "coda"};
    return names;
}

// Compares whole entries between commas, so "ro" is not found inside "errors=remount-ro".
bool hasOption(std::string_view options, std::string_view option) {
    std::size_t pos = 0;
    while (pos <= options.size()) {
        std::size_t end = options.find(',', pos);
        if (end == std::string_view::npos) end = options.size();
        if (options.substr(pos, end - pos) == option) return true;
        pos = end + 1;
    }
    return false;
}

// Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole string is returned.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A fixed disk of this machine: not removable, not on USB. Loop devices hold images, so they count as
// external; mapped devices (LVM, encryption) are as internal as the disks below them.
bool internalBlock(const std::string& sysPath, int depth) {
    // The path must already be resolved: only then does it run through the controllers and show a
    // USB bus above the disk.
    if (baseName(sysPath).rfind("loop", 0) == 0 || sysPath.find("/usb") != std::string::npos) return false;
    struct stat st {};
    // A partition's folder lies inside its disk's folder, and removable and slaves are looked up
    // on the disk: ".../sda/sda1" is cut to ".../sda".
    const bool partition = ::stat((sysPath + "/partition").c_str(), &st) == 0;
    const std::string disk = partition ? sysPath.substr(0, sysPath.rfind('/')) : sysPath;
    // A missing file counts as not removable.
    if (procfs::readLine(disk + "/removable").value_or("0") == "1") return false;
    // One external disk below makes the mapped device external. The depth limit bounds the
    // recursion through stacked devices; past it, the layers below are no longer examined.
    if (depth < 8)
        for (const auto& slave : procfs::listFolder(disk + "/slaves"))
            if (auto real = realPath(disk + "/slaves/" + slave))
                if (!internalBlock(*real, depth + 1)) return false;
    return true;
}

// Nothing when the device is not a block device sysfs knows.
std::optional<bool> internalDevice(const std::string& sys, const std::string& dev, std::string_view majorMinor,
                                   const std::string& source) {
    // The device number is tried first because it does not depend on names. Some file systems,
    // such as btrfs, report a number without a block device behind it; the mount source is then
    // resolved by name.
    auto block = realPath(sys + "/dev/block/" + std::string(majorMinor));
    if (!block && source.rfind("/dev/", 0) == 0)
        if (auto real = realPath(dev + source.substr(4))) block = realPath(sys + "/class/block/" + baseName(*real));
    if (!block) return std::nullopt;
    return internalBlock(*block, 0);
}

// Mounts a file manager leaves out of its list of disks.
bool hiddenMount(const std::string& path) {
    // The second test of each pair ends in a slash, so "/boot/efi" is hidden but "/bootstrap" is
    // not.
    return path == "/boot" || path.rfind("/boot/", 0) == 0 || path == "/snap" || path.rfind("/snap/", 0) == 0;
}

}  // namespace

LinuxHostStatistics::LinuxHostStatistics() : LinuxHostStatistics(Roots{}) {}

LinuxHostStatistics::LinuxHostStatistics(Roots roots) : roots_(std::move(roots)) {
    // Filled in only when the caller gave no function of its own, so the other methods can call it
    // without a check.
    if (!roots_.statFileSystem) roots_.statFileSystem = statFileSystem;
}

double LinuxHostStatistics::uptime() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // On Linux the monotonic clock stands still while the machine is suspended; uptimeWithSleep
    // uses the clock that goes on counting.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::optional<double> LinuxHostStatistics::uptimeWithSleep() {
    timespec ts{};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return std::nullopt;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Returns the PRETTY_NAME value without its quotes, or an empty string when the file or the entry
// is missing.
std::string LinuxHostStatistics::operatingSystemVersion() {
    auto text = procfs::read(roots_.osRelease);
    // The system's own copy stands in for a missing /etc/os-release (never for a test's file).
    if (!text && roots_.osRelease == "/etc/os-release") text = procfs::read("/usr/lib/os-release");
    if (!text) return {};
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        line.remove_prefix(12);
        // Quotes are removed only as a matching pair. The length check keeps a lone quote from
        // being taken for both ends.
        if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front())
            line = line.substr(1, line.size() - 2);
        return std::string(line);
    }
    return {};
}

// The kernel lists online processors in /proc/stat, so the numbers here match the lines
// processorTicks reads. The sysfs list is used when that gives none.
std::vector<int> LinuxHostStatistics::onlineCpus() {
    std::vector<int> cpus;
    if (auto text = procfs::read(roots_.proc + "/stat"))
        for (const auto& [n, t] : parseCpuLines(*text)) cpus.push_back(n);
    if (cpus.empty())
        if (auto list = procfs::readLine(roots_.sys + "/devices/system/cpu/online")) cpus = procfs::parseCpuList(*list);
    return cpus;
}

// Worked out on the first call and then kept for the life of the object, so the reference stays
// valid and later reads need no lock. Processors that come online afterwards are not added.
const std::vector<LinuxHostStatistics::Cluster>& LinuxHostStatistics::clusters() {
    std::call_once(clustersOnce_, [this] {
        std::vector<int> online = onlineCpus();
        std::set<int> efficiency;
        // Hybrid x86 machines list their efficiency cores here. Elsewhere the relative capacity of
        // each processor decides.
        if (auto atom = procfs::readLine(roots_.sys + "/devices/cpu_atom/cpus")) {
            for (int c : procfs::parseCpuList(*atom)) efficiency.insert(c);
        } else {
            std::map<int, std::uint64_t> capacity;
            for (int c : online) {
                auto v = procfs::readLine(roots_.sys + "/devices/system/cpu/cpu" + std::to_string(c) + "/cpu_capacity");
                auto cap = v ? procfs::parseUnsigned(*v) : std::nullopt;
                // One processor without a figure discards the others too, since a partial
                // comparison could put processors in the wrong group.
                if (!cap) {
                    capacity.clear();
                    break;
                }
                capacity[c] = *cap;
            }
            if (!capacity.empty()) {
                // Only the lowest capacity counts as efficiency: of 400, 800 and 1024, just the
                // processors with 400. When all are equal, none is marked and a single performance
                // cluster remains.
                std::uint64_t lo = UINT64_MAX, hi = 0;
                for (const auto& [c, cap] : capacity) lo = std::min(lo, cap), hi = std::max(hi, cap);
                if (lo != hi)
                    for (const auto& [c, cap] : capacity)
                        if (cap == lo) efficiency.insert(c);
            }
        }
        Cluster perf{"Performance", {}}, eff{"Efficiency", {}};
        for (int c : online) (efficiency.count(c) ? eff : perf).cpus.push_back(c);
        // Empty groups are left out, so index 0 is the performance cluster whenever one exists.
        // kernelValue numbers its levels by this order.
        if (!perf.cpus.empty()) clusters_.push_back(perf);
        if (!eff.cpus.empty()) clusters_.push_back(eff);
        efficiencyCpus_ = eff.cpus;
    });
    return clusters_;
}

// Efficiency processors come first here, the reverse of the order in clusters, and each group
// keeps the order of /proc/stat. With processors 0 to 3 and 2 and 3 efficient, the result is 2, 3,
// 0, 1. Positions are therefore not processor numbers.
std::optional<std::vector<CpuTicks>> LinuxHostStatistics::processorTicks() {
    auto text = procfs::read(roots_.proc + "/stat");
    if (!text) return std::nullopt;
    auto lines = parseCpuLines(*text);
    if (lines.empty()) return std::nullopt;
    // Called for its effect: it fills efficiencyCpus_, which is empty until then.
    clusters();
    std::set<int> eff(efficiencyCpus_.begin(), efficiencyCpus_.end());
    std::vector<CpuTicks> out;
    out.reserve(lines.size());
    for (const auto& [n, t] : lines)
        if (eff.count(n)) out.push_back(t);
    for (const auto& [n, t] : lines)
        if (!eff.count(n)) out.push_back(t);
    return out;
}

std::optional<VmCounters> LinuxHostStatistics::vmCounters() {
    auto text = procfs::read(roots_.proc + "/meminfo");
    // MemTotal serves as the sign that the text is usable; other missing keys count as 0.
    if (!text || !procfs::field(*text, "MemTotal")) return std::nullopt;
    long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) page = 4096;
    const std::uint64_t p = static_cast<std::uint64_t>(page);
    // The file gives kB, the counters are in pages: 2048 kB with pages of 4096 bytes are 2048 *
    // 1024 / 4096 = 512.
    auto pages = [&](std::string_view key) { return procfs::field(*text, key).value_or(0) * 1024 / p; };
    VmCounters c;
    c.pageSize = p;
    c.free = pages("MemFree");
    c.active = pages("Active");
    c.inactive = pages("Inactive");
    // No single key covers memory that cannot be paged out or reclaimed, so it is put together
    // from locked pages, kernel stacks, page tables and unreclaimable slab.
    c.wired = pages("Unevictable") + pages("KernelStack") + pages("PageTables") + pages("SUnreclaim");
    c.compressor = pages("Zswap");
    c.purgeable = 0;
    c.external = pages("Active(file)") + pages("Inactive(file)");
    c.internal = pages("Active(anon)") + pages("Inactive(anon)");
    c.speculative = 0;
    if (auto vm = procfs::read(roots_.proc + "/vmstat")) {
        // The trailing space and the check for a line start keep a longer counter name from
        // matching. Without the file or the entry, swapOuts is left as it was.
        auto pos = vm->find("pswpout ");
        if (pos != std::string::npos && (pos == 0 || (*vm)[pos - 1] == '\n'))
            c.swapOuts = procfs::parseUnsigned(std::string_view(*vm).substr(pos + 8));
    }
    return c;
}

// Falls back to the C library's count and then to 1, so callers may divide by the result.
std::int64_t LinuxHostStatistics::activeProcessorCount() {
    auto n = static_cast<std::int64_t>(onlineCpus().size());
    if (n > 0) return n;
    long s = ::sysconf(_SC_NPROCESSORS_ONLN);
    return s > 0 ? s : 1;
}

// Returns 0 when the amount is unknown.
std::uint64_t LinuxHostStatistics::physicalMemory() {
    auto text = procfs::read(roots_.proc + "/meminfo");
    if (!text) return 0;
    return procfs::field(*text, "MemTotal").value_or(0) * 1024;
}

std::array<double, 3> LinuxHostStatistics::loadAverages() {
    std::array<double, 3> out{0, 0, 0};
    auto line = procfs::readLine(roots_.proc + "/loadavg");
    if (!line) return out;
    auto w = procfs::words(*line);
    // strtod needs a terminated string, which a view does not promise, hence the copy. Missing
    // values stay 0.
    for (std::size_t i = 0; i < 3 && i < w.size(); ++i) out[i] = std::strtod(std::string(w[i]).c_str(), nullptr);
    return out;
}

// A machine without swap gives a result with zeros; nothing is returned only when the file or one
// of the two keys is missing.
std::optional<SwapUsage> LinuxHostStatistics::swapUsage() {
    auto text = procfs::read(roots_.proc + "/meminfo");
    if (!text) return std::nullopt;
    auto total = procfs::field(*text, "SwapTotal");
    auto free = procfs::field(*text, "SwapFree");
    if (!total || !free) return std::nullopt;
    SwapUsage s;
    s.totalBytes = *total * 1024;
    // Guards the unsigned subtraction, which would wrap if free exceeded total. With 2048 kB in
    // total and 512 free, 1536 * 1024 = 1572864 bytes are used.
    s.usedBytes = (*total > *free ? *total - *free : 0) * 1024;
    return s;
}

// Reads the share of the last ten seconds in which tasks stalled on memory. "some" means at least
// one task waited, "full" that no task could run meanwhile. The worse case is tested first: full
// at 12 gives 4, full at 2 with some at 14 gives 2, and lower figures give 1.
std::optional<int> LinuxHostStatistics::pressureLevel() {
    auto text = procfs::read(roots_.proc + "/pressure/memory");
    if (!text) return std::nullopt;
    auto avg10 = [&](std::string_view kind) -> std::optional<double> {
        std::string key = std::string(kind) + " avg10=";
        auto pos = text->find(key);
        if (pos == std::string::npos) return std::nullopt;
        return std::strtod(text->c_str() + pos + key.size(), nullptr);
    };
    auto some = avg10("some");
    auto full = avg10("full");
    // One of the two lines is enough; the other then counts as 0.
    if (!some && !full) return std::nullopt;
    if (full.value_or(0) >= 10.0) return 4;
    if (some.value_or(0) >= 10.0) return 2;
    return 1;
}

// Returns the worst state found over the trip points of the thermal zones, from 0 to 3. Zones
// without a usable temperature are passed over, so a machine without sensors reports 0.
int LinuxHostStatistics::thermalState() {
    const std::string base = roots_.sys + "/class/thermal";
    int state = 0;
    for (const auto& zone : procfs::listFolder(base)) {
        if (zone.rfind("thermal_zone", 0) != 0) continue;
        const std::string dir = base + "/" + zone;
        auto tl = procfs::readLine(dir + "/temp");
        if (!tl) continue;
        long long temp = std::strtoll(tl->c_str(), nullptr, 10);
        // Also catches text that is not a number, which strtoll turns into 0.
        if (temp <= 0) continue;
        // Trip points are numbered without gaps, so the first missing type ends the zone. A
        // missing temperature skips just that point.
        for (int k = 0; k < 64; ++k) {
            auto type = procfs::readLine(dir + "/trip_point_" + std::to_string(k) + "_type");
            if (!type) break;
            auto tt = procfs::readLine(dir + "/trip_point_" + std::to_string(k) + "_temp");
            if (!tt) continue;
            long long trip = std::strtoll(tt->c_str(), nullptr, 10);
            if (trip <= 0) continue;
            int s = 0;
            // Temperatures are in thousandths of a degree, so 10000 is 10 °C. With a passive point
            // at 95000, 86000 gives 1 and 95000 gives 2; reaching a hot or critical point gives 3.
            // Other types, such as active, leave the state alone.
            if (*type == "critical" || *type == "hot") {
                if (temp >= trip) s = 3;
            } else if (*type == "passive") {
                if (temp >= trip) s = 2;
                else if (temp >= trip - 10000) s = 1;
            }
            state = std::max(state, s);
        }
    }
    return state;
}

// Either source is enough: the firmware's profile or the saved state of the power profile service.
// When neither can be read, the answer is false.
bool LinuxHostStatistics::lowPowerMode() {
    if (auto profile = procfs::readLine(roots_.sys + "/firmware/acpi/platform_profile"))
        if (*profile == "low-power") return true;
    if (auto ini = procfs::read(roots_.powerProfileState)) {
        std::size_t pos = 0;
        while (pos < ini->size()) {
            std::size_t end = ini->find('\n', pos);
            if (end == std::string::npos) end = ini->size();
            std::string_view line(ini->data() + pos, end - pos);
            // The whole line must match, so a longer key or value ending or starting alike does
            // not count.
            if (line == "Profile=power-saver") return true;
            pos = end + 1;
        }
    }
    return false;
}

// Answers a few sysctl names with raw bytes in the form sysctl returns them: integers in the
// machine's byte order, strings with their closing zero byte. Integer widths differ by name, eight
// bytes for hw.nperflevels and four for the others, and a caller must decode accordingly. Unknown
// names give nothing.
std::optional<std::string> LinuxHostStatistics::kernelValue(const std::string& name) {
    auto int64Bytes = [](std::int64_t v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); };
    auto int32Bytes = [](std::int32_t v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); };
    if (name == "hw.nperflevels") return int64Bytes(static_cast<std::int64_t>(clusters().size()));
    if (name == "hw.model") {
        auto product = procfs::readLine(roots_.sys + "/class/dmi/id/product_name");
        if (!product || product->empty()) return std::nullopt;
        // The zero byte is appended as a one-character string, because a literal "\0" would be
        // read as empty.
        return *product + std::string(1, '\0');
    }
    if (name == "machdep.cpu.brand_string") {
        auto info = procfs::read(roots_.proc + "/cpuinfo");
        if (!info) return std::nullopt;
        std::string_view rest = *info;
        while (!rest.empty()) {
            auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            // The first processor with such a line speaks for the machine. Where the kernel writes
            // no model name, nothing is returned.
            if (line.rfind("model name", 0) != 0) continue;
            auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            auto value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            return std::string(value) + std::string(1, '\0');
        }
        return std::nullopt;
    }
    if (name == "kern.memorystatus_vm_pressure_level") {
        auto level = pressureLevel();
        if (!level) return std::nullopt;
        return int32Bytes(*level);
    }
    constexpr std::string_view prefix = "hw.perflevel";
    if (name.rfind(prefix, 0) == 0) {
        std::string_view rest = std::string_view(name).substr(prefix.size());
        // In "hw.perflevel0.logicalcpu" the rest is "0.logicalcpu": the dot is at 1, the index is
        // 0 and the question is "logicalcpu".
        auto dot = rest.find('.');
        if (dot == std::string_view::npos || dot == 0) return std::nullopt;
        auto index = procfs::parseUnsigned(rest.substr(0, dot));
        // The index must be written exactly as the number prints, so "01" is refused: 1 prints as
        // one character, but two stand before the dot.
        if (!index || std::to_string(*index).size() != dot) return std::nullopt;
        const auto& cl = clusters();
        if (*index >= cl.size()) return std::nullopt;
        const auto& c = cl[static_cast<std::size_t>(*index)];
        std::string_view what = rest.substr(dot + 1);
        if (what == "name") return c.name + std::string(1, '\0');
        if (what == "logicalcpu") return int32Bytes(static_cast<std::int32_t>(c.cpus.size()));
    }
    return std::nullopt;
}

// Lists volumes in the order of the mount table. Each line passes the type filters first, then the
// check for repeated mounts, and only then is the file system asked for its figures.
std::vector<VolumeInfo> LinuxHostStatistics::mountedVolumes() {
    std::vector<VolumeInfo> out;
    auto text = procfs::read(roots_.proc + "/self/mountinfo");
    if (!text) return out;

    // Disk labels: the device each by-label link points at.
    std::map<std::string, std::string> labels;
    // Keyed by the resolved device path, so a mount source can be matched whichever of its names
    // the table uses.
    const std::string byLabel = roots_.dev + "/disk/by-label";
    for (const auto& entry : procfs::listFolder(byLabel))
        if (auto target = realPath(byLabel + "/" + entry)) labels[*target] = unescapeHex(entry);

    std::set<std::pair<std::string, std::string>> seen;
    bool rootSeen = false;
    std::size_t pos = 0;
    while (pos < text->size()) {
        std::size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        std::string_view line(text->data() + pos, end - pos);
        pos = end + 1;
        auto w = procfs::words(line);
        // Six fixed fields, the separator, the type and the source make nine words at least.
        if (w.size() < 9) continue;
        // Optional fields follow the options until a lone "-".
        auto sep = std::find(w.begin() + 6, w.end(), std::string_view("-"));
        // Covers a missing separator too, as the distance to the end is then 0.
        if (w.end() - sep < 3) continue;
        std::string_view device = w[2], root = w[3], options = w[5];
        std::string_view type = sep[1];
        // Decoded after the line was split, since a decoded space would have broken the words
        // apart.
        std::string source = unescapeOctal(sep[2]);
        std::string_view superOptions = (w.end() - sep >= 4) ? sep[3] : std::string_view();
        std::string mountPoint = unescapeOctal(w[4]);
        // The root is always a volume, whatever its type (overlay in containers), and only once.
        const bool isRoot = mountPoint == "/";
        if (isRoot && rootSeen) continue;
        if (!isRoot && pseudoFileSystems().count(type)) continue;

        VolumeInfo v;
        v.path = std::move(mountPoint);
        v.format = std::string(type);
        v.isRootFileSystem = v.path == "/";
        v.isHidden = hiddenMount(v.path);
        if (!isRoot && networkFileSystems().count(type)) {
            // Never ask a network server for its figures: an unreachable one would hang the reading.
            v.isLocal = false;
            out.push_back(v);
            continue;
        }
        // The same part of the same device mounted elsewhere is listed once, at its first place. A
        // btrfs subvolume has a root of its own and stays. The root mount is entered in the set as
        // well, so later repeats of it are dropped, but it is itself kept even if its pair was
        // seen before.
        if (!seen.emplace(std::string(device), std::string(root)).second && !isRoot) continue;
        rootSeen = rootSeen || isRoot;
        v.isLocal = true;
        // A mount may be read-only on its own or because the whole file system is, so both option
        // lists count.
        bool readOnly = hasOption(options, "ro") || hasOption(superOptions, "ro");
        // When the figures cannot be had, the volume is still listed, without sizes.
        if (auto fs = roots_.statFileSystem(v.path)) {
            if (!fs->isDirectory) continue;  // a single file bound onto another place
            v.totalBytes = fs->totalBytes;
            v.availableBytes = fs->availableBytes;
            v.availableForImportantUsage = fs->availableBytes;
            readOnly = readOnly || fs->readOnly;
        }
        v.isReadOnly = readOnly;
        // Stays empty when no block device is found, which is different from being external.
        v.isInternal = internalDevice(roots_.sys, roots_.dev, device, source);
        // Cutting four characters keeps the slash: "/dev/sda1" becomes "/sda1" below the
        // configured device root. Without a matching label, the name is left unset.
        if (source.rfind("/dev/", 0) == 0)
            if (auto real = realPath(roots_.dev + source.substr(4)))
                if (auto it = labels.find(*real); it != labels.end()) v.name = it->second;
        out.push_back(v);
    }
    return out;
}

// Describes the file system at a path without consulting the mount table, so type, name and
// location are not filled in. The path is reported as given, even if it is not a mount point.
std::optional<VolumeInfo> LinuxHostStatistics::volumeAt(const std::string& path) {
    auto fs = roots_.statFileSystem(path);
    if (!fs) return std::nullopt;
    VolumeInfo v;
    v.path = path;
    v.totalBytes = fs->totalBytes;
    v.availableBytes = fs->availableBytes;
    v.availableForImportantUsage = fs->availableBytes;
    v.isReadOnly = fs->readOnly;
    return v;
}

}  // namespace platform
