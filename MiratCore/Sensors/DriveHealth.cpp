/*
 * Turns the SMART log page of each NVMe drive in the device registry into a record, and carries
 * records to and from JSON. `all` walks the block storage services, keeps those flagged as SMART
 * capable and passes each through `readLog` and then `parse`; the name, serial and internal flag
 * come from registry properties, not from the page. A drive that fails a step is skipped while the
 * walk goes on, so one unreadable drive does not hide the others.
 */
#include "MiratCore/Sensors/DriveHealth.hpp"

#include "MiratCore/Sensors/SensorSources.hpp"

namespace mirat {

namespace {

// Starts at the highest byte so that the lowest address ends up least significant: bytes 2C 01
// give 0x012C, or 300. Nothing is checked here, so the caller must know that `offset + size` lies
// within the log.
std::uint64_t little(const std::vector<std::uint8_t>& b, std::size_t offset, std::size_t size) {
    std::uint64_t v = 0;
    for (std::size_t i = size; i-- > 0;) v = (v << 8) | b[offset + i];
    return v;
}

std::optional<std::string> textIn(const nlohmann::json& dict, const char* key) {
    if (!dict.is_object()) return std::nullopt;
    auto it = dict.find(key);
    if (it == dict.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::string trimBlanks(const std::string& text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Wear takes no part in this. A spare equal to its threshold still passes: with a threshold of 10,
// a spare of 10 is fine and 9 is failing.
bool DriveHealth::isFailing() const {
    return criticalWarning != 0 || availableSpare < spareThreshold || mediaErrors > 0;
}

std::optional<DriveHealth> DriveHealth::parse(const std::string& name, const std::vector<std::uint8_t>& log) {
    // The last byte read below is 167, so this one check covers all the fixed offsets that follow.
    if (log.size() < 192) return std::nullopt;
    DriveHealth d;
    d.name = name;
    d.criticalWarning = log[0];
    const auto kelvin = static_cast<std::int64_t>(little(log, 1, 2));
    // The page gives kelvin, so 310 becomes 37. Zero is taken as no reading and leaves the field
    // absent instead of giving -273.
    if (kelvin != 0) d.celsius = kelvin - 273;
    d.availableSpare = log[3];
    d.spareThreshold = log[4];
    d.percentUsed = log[5];
    // One data unit stands for 1000 blocks of 512 bytes, so a count of 2 is 1,024,000 bytes. The
    // product is made in floating point because it could exceed 64 bits.
    d.bytesRead = static_cast<double>(little(log, 32, 8)) * 512000.0;
    d.bytesWritten = static_cast<double>(little(log, 48, 8)) * 512000.0;
    d.powerCycles = little(log, 112, 8);
    d.powerOnHours = little(log, 128, 8);
    d.unsafeShutdowns = little(log, 144, 8);
    d.mediaErrors = little(log, 160, 8);
    return d;
}

std::optional<std::vector<std::uint8_t>> DriveHealth::readLog(platform::IoRegistry& registry,
                                                               const nlohmann::json& entry) {
    // Stricter than `parse`: a page that is not the full 512 bytes counts as unread.
    auto log = registry.nvmeSmartLog(entry);
    if (!log || log->size() != 512) return std::nullopt;
    return log;
}

std::vector<DriveHealth> DriveHealth::all() {
    std::vector<DriveHealth> out;
    auto registry = SensorSources::ioRegistry();
    auto services = registry->services("IOBlockStorageDevice");
    if (!services) return out;
    for (const auto& service : *services) {
        if (!service.is_object()) continue;
        auto capable = service.find("NVMe SMART Capable");
        if (capable == service.end() || !capable->is_boolean() || !capable->get<bool>()) continue;
        auto log = readLog(*registry, service);
        if (!log) continue;
        std::string name = "SSD";
        if (auto characteristics = service.find("Device Characteristics"); characteristics != service.end())
            if (auto product = textIn(*characteristics, "Product Name")) name = trimBlanks(*product);
        auto record = parse(name, *log);
        if (!record) continue;
        // The serial may sit on an entry above this one, so the search also goes up through the
        // parents. A blank serial stays absent, which lets the verdict fall back to the name for
        // its id.
        auto serial = registry->search(service, "Serial Number", platform::IoRegistry::recursive | platform::IoRegistry::parents);
        if (serial && serial->is_string()) {
            auto trimmed = trimBlanks(serial->get<std::string>());
            if (!trimmed.empty()) record->serial = trimmed;
        }
        // Without a location text the flag stays absent, meaning unknown; a text other than
        // "Internal" makes it false.
        if (auto protocol = service.find("Protocol Characteristics"); protocol != service.end())
            if (auto location = textIn(*protocol, "Physical Interconnect Location")) record->isInternal = *location == "Internal";
        out.push_back(std::move(*record));
    }
    return out;
}

void to_json(nlohmann::json& j, const DriveHealth& d) {
    using support::json::putOptional;
    j = nlohmann::json::object();
    j["name"] = d.name;
    putOptional(j, "serial", d.serial);
    putOptional(j, "celsius", d.celsius);
    j["percentUsed"] = d.percentUsed;
    j["availableSpare"] = d.availableSpare;
    j["spareThreshold"] = d.spareThreshold;
    j["powerCycles"] = d.powerCycles;
    j["powerOnHours"] = d.powerOnHours;
    j["unsafeShutdowns"] = d.unsafeShutdowns;
    j["mediaErrors"] = d.mediaErrors;
    j["bytesRead"] = d.bytesRead;
    j["bytesWritten"] = d.bytesWritten;
    j["criticalWarning"] = d.criticalWarning;
    putOptional(j, "isInternal", d.isInternal);
}

// Serial, temperature and the internal flag may be missing from a stored record. The keys must
// match those in `to_json`, or saved records no longer read back.
void from_json(const nlohmann::json& j, DriveHealth& d) {
    using support::json::optional;
    using support::json::required;
    required(j, "name", d.name);
    optional(j, "serial", d.serial);
    optional(j, "celsius", d.celsius);
    required(j, "percentUsed", d.percentUsed);
    required(j, "availableSpare", d.availableSpare);
    required(j, "spareThreshold", d.spareThreshold);
    required(j, "powerCycles", d.powerCycles);
    required(j, "powerOnHours", d.powerOnHours);
    required(j, "unsafeShutdowns", d.unsafeShutdowns);
    required(j, "mediaErrors", d.mediaErrors);
    required(j, "bytesRead", d.bytesRead);
    required(j, "bytesWritten", d.bytesWritten);
    required(j, "criticalWarning", d.criticalWarning);
    optional(j, "isInternal", d.isInternal);
}

}  // namespace mirat
