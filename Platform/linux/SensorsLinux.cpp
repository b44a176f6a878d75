/*
 * Answers queries for temperatures, power sources and devices from the text files below the sys
 * and proc roots. LinuxHid keeps a list of temperature inputs, guarded by its mutex, and reads
 * only the values anew on each query; the power and registry queries keep no results and scan the
 * folders each time. Both of those draw on the same list of power supplies and the same test for
 * mains. Attributes differ between drivers, so a file that is missing mostly just leaves its key
 * out of the answer.
 */
#include "linux/SensorsLinux.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>

#include "linux/ProcessProcfs.hpp"

namespace platform {

namespace {

// The casts matter: isspace is undefined for a negative char, which bytes above 127 can be.
std::string trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// A file that is there but blank gives an empty string, so a caller's value_or applies only when
// the read fails.
std::optional<std::string> readTrimmed(const std::string& path) {
    auto line = procfs::readLine(path);
    if (!line) return std::nullopt;
    return trimmed(*line);
}

// A decimal integer with an optional sign, nothing else but surrounding blanks.
std::optional<std::int64_t> parseSigned(std::string_view text) {
    std::string t = trimmed(text);
    // A view into t, which is why the trimmed copy needs a name and has to live as long as the
    // loop.
    std::string_view s = t;
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Eighteen digits always fit in 64 signed bits, so neither the loop nor the change of sign can
    // overflow. A sign alone leaves nothing to read and is refused.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

std::optional<std::int64_t> readInt(const std::string& path) {
    auto line = procfs::readLine(path);
    if (!line) return std::nullopt;
    return parseSigned(*line);
}

// Trailing number of a name such as "hwmon12" or "temp3_input" (before `suffix`); nothing otherwise.
std::optional<std::uint64_t> numberIn(std::string_view name, std::string_view prefix, std::string_view suffix) {
    // The name must be longer than both parts together, which leaves room for a digit and keeps
    // the substr calls in range. "temp3_input" has 11 characters against 4 and 6, so "3" remains;
    // "temp_input" is refused.
    if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - suffix.size()) != suffix)
        return std::nullopt;
    auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Demanding digits throughout keeps out names that merely start alike: with the prefix "card",
    // "card0" passes and "card0-DP-1" does not.
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return procfs::parseUnsigned(digits);
}

// Entries named prefix<N>suffix, by N.
std::vector<std::pair<std::uint64_t, std::string>> numbered(const std::string& folder, std::string_view prefix,
                                                             std::string_view suffix) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (auto& name : procfs::listFolder(folder))
        if (auto n = numberIn(name, prefix, suffix)) out.emplace_back(*n, std::move(name));
    // Sorting by the number puts hwmon2 before hwmon10, and makes two listings of the same folder
    // equal, which the cache in LinuxHid::inputs relies on.
    std::sort(out.begin(), out.end());
    return out;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// A link target such as "../../class/power_supply/" gives "power_supply".
std::string basename(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> linkName(const std::string& path) {
    std::array<char, 4096> buffer{};
    // readlink adds no closing NUL; the returned length marks the end.
    auto n = ::readlink(path.c_str(), buffer.data(), buffer.size() - 1);
    if (n <= 0) return std::nullopt;
    return basename(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

// ---- power_supply ----

struct Supply {
    std::string folder;  // full path
    std::string name;
    // Empty when the type file cannot be read, so that such a supply matches none of the kinds
    // tested for.
    std::string type;
};

std::vector<Supply> supplies(const SensorRoots& roots) {
    std::vector<Supply> out;
    const std::string base = roots.sys + "/class/power_supply";
    auto names = procfs::listFolder(base);
    // Folder order is not fixed; sorting makes "the first battery" the same one on every call.
    std::sort(names.begin(), names.end());
    for (auto& name : names) {
        Supply s{base + "/" + name, name, readTrimmed(base + "/" + name + "/type").value_or("")};
        out.push_back(std::move(s));
    }
    return out;
}

bool isInternalBattery(const Supply& s) {
    // A missing scope file counts as internal. Only an explicit "Device" marks the battery of
    // something attached, such as a mouse.
    return s.type == "Battery" && readTrimmed(s.folder + "/scope").value_or("") != "Device";
}

bool isMains(const Supply& s) { return s.type == "Mains" || s.type == "USB"; }

// Whether any mains or USB supply is online; nothing when there is no such supply saying so.
std::optional<bool> mainsOnline(const std::vector<Supply>& all) {
    std::optional<bool> online;
    for (const auto& s : all) {
        if (!isMains(s)) continue;
        auto value = readInt(s.folder + "/online");
        if (!value) continue;
        // One supply that is online is enough: readings of 0 and 1 give true, and 0 alone gives
        // false. Supplies without a readable value leave the answer as it was.
        online = online.value_or(false) || *value == 1;
    }
    return online;
}

}  // namespace

// ---- temperatures ----

LinuxHid::LinuxHid(SensorRoots roots) : roots_(std::move(roots)) {}

// Returns a copy, so the caller can read the slow sensor files without holding the lock.
std::vector<LinuxHid::Input> LinuxHid::inputs() {
    const std::string base = roots_.sys + "/class/hwmon";
    auto chips = numbered(base, "hwmon", "");
    std::lock_guard lock(mutex_);
    // Names and labels are read again only when the set of hwmon folders changes. built_ tells a
    // first call on a machine without any such folder from a list already known to be empty.
    if (built_ && chips == chips_) return inputs_;
    chips_ = chips;
    built_ = true;
    inputs_.clear();
    {
        static constexpr std::array<std::string_view, 3> gpuChips{"amdgpu", "nouveau", "radeon"};
        std::map<std::string, int> cpuChipsSeen;
        for (const auto& [index, folderName] : chips) {
            (void)index;
            const std::string folder = base + "/" + folderName;
            const std::string chip = readTrimmed(folder + "/name").value_or(folderName);
            // The link to the parent device's subsystem tells battery sensors apart, whatever name
            // their chip has.
            const bool battery = linkName(folder + "/device/subsystem").value_or("") == "power_supply";
            const bool gpu = std::find(gpuChips.begin(), gpuChips.end(), chip) != gpuChips.end();
            const bool cpuChip = chip == "coretemp" || chip == "k10temp" || chip == "zenpower" || chip == "cpu_thermal";
            std::string shown = chip;
            if (battery && !contains(lower(chip), "battery")) shown += " battery";
            if (gpu) shown += " GPU";

            std::vector<std::pair<std::uint64_t, std::string>> temps = numbered(folder, "temp", "_input");
            std::map<std::uint64_t, std::string> labels;
            // All labels must be read before any is renamed, because what happens to "Tctl"
            // depends on whether the chip also has a "Tdie".
            bool hasTdie = false;
            for (const auto& [n, file] : temps) {
                (void)file;
                if (auto label = readTrimmed(folder + "/temp" + std::to_string(n) + "_label")) {
                    hasTdie = hasTdie || *label == "Tdie";
                    labels[n] = *label;
                }
            }
            // Counts chips of the same name from 0, so a second k10temp gets "tdie1" where the
            // first has "tdie0".
            const int chipOrdinal = cpuChip ? cpuChipsSeen[chip]++ : 0;
            for (const auto& [n, file] : temps) {
                // A sensor without a label file goes by its number, for instance "temp3".
                std::string label = labels.count(n) ? labels[n] : "temp" + std::to_string(n);
                // Gives the main sensor of each known processor chip one common name. Coretemp
                // carries the package number in its label: "Package id 0" loses its first 11
                // characters and becomes "tdie0". "Tctl" stands in only where there is no "Tdie",
                // or one chip would have two sensors of the same name.
                if (cpuChip) {
                    if (chip == "coretemp" && label.rfind("Package id ", 0) == 0)
                        label = "tdie" + label.substr(11);
                    else if ((chip == "k10temp" || chip == "zenpower") &&
                             (label == "Tdie" || (label == "Tctl" && !hasTdie)))
                        label = "tdie" + std::to_string(chipOrdinal);
                    else if (chip == "cpu_thermal" && n == 1)
                        label = "tdie" + std::to_string(chipOrdinal);
                }
                inputs_.push_back(Input{folder + "/" + file, shown + " " + label});
            }
        }
    }
    return inputs_;
}

std::optional<std::vector<HidTemperatureService>> LinuxHid::temperatureServices() {
    std::vector<HidTemperatureService> out;
    for (const auto& input : inputs()) {
        HidTemperatureService s;
        s.product = input.name;
        // The files hold thousandths of a degree: 45500 gives 45.5. A sensor that cannot be read
        // stays in the list without a reading set here.
        if (auto milli = readInt(input.path)) s.celsius = static_cast<double>(*milli) / 1000.0;
        out.push_back(std::move(s));
    }
    return out;
}

// ---- power sources ----

LinuxPowerSources::LinuxPowerSources(SensorRoots roots) : roots_(std::move(roots)) {}

std::optional<std::vector<nlohmann::json>> LinuxPowerSources::descriptions() {
    std::vector<nlohmann::json> out;
    const auto all = supplies(roots_);
    // The outer level says whether the supplies have been asked, the inner one what they answered.
    // An answer of "unknown" is therefore remembered too and not looked up again.
    std::optional<std::optional<bool>> online;  // read once, on the first battery
    for (const auto& s : all) {
        const bool battery = isInternalBattery(s);
        if (!battery && s.type != "UPS") continue;
        nlohmann::json d = nlohmann::json::object();
        d["Type"] = battery ? "InternalBattery" : "UPS";
        if (auto present = readInt(s.folder + "/present")) d["Is Present"] = *present != 0;
        if (auto capacity = readInt(s.folder + "/capacity")) d["Current Capacity"] = *capacity;
        // The kernel gives capacity in percent, so the full value is fixed.
        d["Max Capacity"] = 100;
        auto model = readTrimmed(s.folder + "/model_name");
        // Some drivers give a blank model name, which falls back to the folder's name just as a
        // missing one does.
        d["Name"] = model && !model->empty() ? *model : s.name;
        const std::string status = readTrimmed(s.folder + "/status").value_or("");
        // Any status but "Discharging" counts as mains, a missing one included.
        bool onMains = status != "Discharging";
        if (battery) {
            if (!online) online = mainsOnline(all);
            // For a battery, the mains supplies outweigh its own status: one that reports
            // "Discharging" while a supply is online still shows "AC Power". A UPS is judged by
            // its status alone.
            if (*online) onMains = **online;
        }
        d["Power Source State"] = onMains ? "AC Power" : "Battery Power";
        d["Is Charging"] = status == "Charging";
        // Whole minutes, rounded down: 5430 seconds give 90.
        if (auto seconds = readInt(s.folder + "/time_to_empty_now")) d["Time to Empty"] = *seconds / 60;
        out.push_back(std::move(d));
    }
    return out;
}

// ---- registry ----

LinuxIoRegistry::LinuxIoRegistry(SensorRoots roots) : roots_(std::move(roots)) {}

std::optional<std::vector<nlohmann::json>> LinuxIoRegistry::services(const std::string& className) {
    if (className == "AppleSmartBattery") return battery();
    if (className == "IOBlockStorageDriver") return blockStorage();
    if (className == "IOAccelerator") return accelerators();
    if (className == "IOBlockStorageDevice") return blockStorageDevices();
    if (className == "IOSCSIPeripheralDeviceNub") return scsiNubs();
    if (className == "AppleDeviceManagementHIDEventService") return deviceBatteries();
    // A class name not listed above gives an empty list, not a failure.
    return std::vector<nlohmann::json>{};
}

std::vector<nlohmann::json> LinuxIoRegistry::battery() {
    const auto all = supplies(roots_);
    // Only the first internal battery by name is described, so BAT0 goes before BAT1.
    auto it = std::find_if(all.begin(), all.end(), isInternalBattery);
    if (it == all.end()) return {};
    const std::string& f = it->folder;
    nlohmann::json p = nlohmann::json::object();
    if (auto cycles = readInt(f + "/cycle_count")) p["CycleCount"] = *cycles;
    // Full and design capacity from one family, so that the two are in the same unit.
    nlohmann::json data = nlohmann::json::object();
    // The first family with either file ends the search. If energy_full exists but its design
    // value does not, the design value stays out and is not taken from charge.
    for (const char* family : {"energy", "charge"}) {
        auto full = readInt(f + "/" + family + "_full");
        auto design = readInt(f + "/" + family + "_full_design");
        if (!full && !design) continue;
        if (full) data["NominalChargeCapacity"] = *full;
        if (design) data["DesignCapacity"] = *design;
        break;
    }
    p["BatteryData"] = std::move(data);
    // Tenths of a degree become hundredths: 298 gives 2980.
    if (auto tenths = readInt(f + "/temp")) p["Temperature"] = *tenths * 10;
    if (auto online = mainsOnline(all)) p["ExternalConnected"] = *online;
    for (const auto& s : all) {
        if (s.type != "Mains") continue;
        // Microwatts become milliwatts: 45000000 gives 45000. The first mains supply with a
        // readable value is used, and the others are not added to it.
        if (auto microwatts = readInt(s.folder + "/power_now")) {
            p["PowerTelemetryData"] = {{"SystemPowerIn", *microwatts / 1000}};
            break;
        }
    }
    return {std::move(p)};
}

std::vector<nlohmann::json> LinuxIoRegistry::blockStorage() {
    std::vector<nlohmann::json> out;
    auto text = procfs::read(roots_.proc + "/diskstats");
    if (!text) return out;
    const auto wholeDisks = procfs::listFolder(roots_.sys + "/block");
    // diskstats lists partitions beside their disks. Keeping just the names found in /sys/block
    // stops the same bytes from being counted twice.
    const std::set<std::string> whole(wholeDisks.begin(), wholeDisks.end());
    // These live in memory or on top of other disks, whose own lines already hold the transfers
    // that reach them.
    static constexpr std::array<std::string_view, 5> virtualPrefixes{"loop", "ram", "zram", "dm-", "md"};
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        auto w = procfs::words(line);
        // The highest index used below is 9; shorter lines, blank ones included, are passed over.
        if (w.size() < 10) continue;
        const std::string name(w[2]);
        if (!whole.count(name)) continue;
        if (std::any_of(virtualPrefixes.begin(), virtualPrefixes.end(),
                        [&](std::string_view p) { return name.rfind(p, 0) == 0; }))
            continue;
        auto read = procfs::parseUnsigned(w[5]);
        auto written = procfs::parseUnsigned(w[9]);
        nlohmann::json stats = nlohmann::json::object();
        // Words 5 and 9 count sectors of 512 bytes, whatever the disk's own sector size: 2048
        // sectors give 1048576 bytes.
        if (read) stats["Bytes (Read)"] = *read * 512;
        if (written) stats["Bytes (Write)"] = *written * 512;
        out.push_back({{"Statistics", std::move(stats)}});
    }
    return out;
}

std::vector<nlohmann::json> LinuxIoRegistry::accelerators() {
    std::vector<nlohmann::json> out;
    const std::string base = roots_.sys + "/class/drm";
    for (const auto& [n, name] : numbered(base, "card", "")) {
        (void)n;
        auto busy = readInt(base + "/" + name + "/device/gpu_busy_percent");
        // Not every graphics driver offers this file; a card without it is left out instead of
        // being shown as idle.
        if (!busy) continue;
        out.push_back({{"PerformanceStatistics", {{"Device Utilization %", *busy}}}});
    }
    return out;
}

}  // namespace platform
