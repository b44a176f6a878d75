/*
 * Reads the SMART data of hard disks through the diagnostic pages of their enclosures and judges
 * the result. `scan` finds the enclosure entries, `findUnit` names the disk beside each one,
 * `readPages` fetches a status page and an attribute page, and `reading` decodes both into one
 * record. Pages that are short or malformed yield nothing instead of a partial record. Readings
 * made here carry no earlier counts, so the growth tests stay false until `reallocatedBefore` and
 * `crcErrorsBefore` are filled in.
 */
#include "MiratCore/Sensors/HDDHealth.hpp"

#include <algorithm>
#include <cstdio>

#include "MiratCore/Sensors/DriveHealth.hpp"
#include "MiratCore/Sensors/SensorSources.hpp"

namespace mirat {

namespace {

// Bytes 02 04 give 516. The caller must have checked that `at + 1` is inside the page.
std::size_t bigEndian16(const HDDHealth::Bytes& b, std::size_t at) { return (std::size_t(b[at]) << 8) | b[at + 1]; }

bool isInteger(const nlohmann::json& v, std::int64_t expected) {
    return v.is_number_integer() && !v.is_number_float() && v.get<std::int64_t>() == expected;
}

bool hasInteger(const nlohmann::json& entry, const char* key, std::int64_t expected) {
    if (!entry.is_object()) return false;
    auto it = entry.find(key);
    return it != entry.end() && isInteger(*it, expected);
}

std::optional<std::string> trimmedText(const nlohmann::json& entry, const char* key) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return trimBlanks(it->get<std::string>());
}

// Keeps the lower four of the six raw bytes, so 0x000100000005 gives 5. An attribute that is not
// listed gives nothing, which is not the same as a count of zero.
std::optional<std::uint64_t> low32(const std::vector<HDDHealth::ATAAttribute>& list, std::uint8_t id) {
    for (const auto& a : list)
        if (a.id == id) return a.raw & 0xFFFFFFFFull;
    return std::nullopt;
}

}  // namespace

std::optional<bool> HDDHealth::smartStatus(const Bytes& r) {
    // Bytes 2 and 3 hold the length after the four header bytes; at least 3 are needed to reach
    // byte 6.
    if (r.size() < 7 || r[0] != 0x84 || bigEndian16(r, 2) < 3) return std::nullopt;
    // These are the two ATA signatures for a passed and a failed SMART status. Other bytes mean
    // unknown, not failed.
    if (r[5] == 0xC2 && r[6] == 0x4F) return true;
    if (r[5] == 0x2C && r[6] == 0xF4) return false;
    return std::nullopt;
}

std::optional<std::vector<HDDHealth::ATAAttribute>> HDDHealth::attributes(const Bytes& r) {
    // Four header bytes plus 516 make 520: the 512-byte ATA sector starts at byte 8.
    if (r.size() < 520 || r[0] != 0x85 || bigEndian16(r, 2) < 516) return std::nullopt;
    unsigned sum = 0;
    // The sector's last byte is chosen so that all 512 add up to a multiple of 256. Otherwise the
    // page is damaged and is dropped whole.
    for (std::size_t i = 8; i < 520; ++i) sum += r[i];
    if (sum % 256 != 0) return std::nullopt;
    std::vector<ATAAttribute> out;
    for (std::size_t n = 0; n < 30; ++n) {
        // The table starts after two leading bytes of the sector, with 12 bytes per entry: the
        // first is at 10 and the last at 358.
        const std::size_t e = 8 + 2 + n * 12;
        const std::uint8_t id = r[e];
        // An empty slot is stepped over and does not end the table, as used ones may follow.
        if (id == 0) continue;
        // The first entry with an id wins, so later lookups by id have a single answer.
        if (std::any_of(out.begin(), out.end(), [&](const ATAAttribute& a) { return a.id == id; })) continue;
        ATAAttribute a;
        a.id = id;
        a.flags = static_cast<std::uint16_t>(r[e + 1] | (r[e + 2] << 8));
        a.value = r[e + 3];
        a.worst = r[e + 4];
        // Six raw bytes, lowest first: 05 00 00 00 00 00 gives 5.
        for (std::size_t i = 6; i-- > 0;) a.raw = (a.raw << 8) | r[e + 5 + i];
        out.push_back(a);
    }
    return out;
}

HDDHealth HDDHealth::fromAttributes(const std::optional<std::string>& id, const std::string& name,
                                    std::optional<bool> passed, const std::vector<ATAAttribute>& list,
                                    support::Date date) {
    HDDHealth h;
    h.id = id ? *id : name;
    h.name = name;
    h.passed = passed;
    h.reallocated = low32(list, 5);
    h.pending = low32(list, 197);
    h.uncorrectable = low32(list, 198);
    h.crcErrors = low32(list, 199);
    for (const auto& a : list) {
        // Only the lowest raw byte is taken as the temperature, since drives may pack other values
        // above it: 0x002D0014001E gives 30. Zero or anything above 99 leaves the field absent.
        if (a.id != 194) continue;
        const auto lowest = static_cast<std::int64_t>(a.raw & 0xFF);
        if (lowest >= 1 && lowest <= 99) h.celsius = lowest;
        break;
    }
    h.powerOnHours = low32(list, 9);
    h.powerCycles = low32(list, 12);
    h.date = date;
    return h;
}

std::optional<HDDHealth> HDDHealth::reading(const Unit& unit, const Bytes& statusPage,
                                            const std::optional<Bytes>& dataPage, support::Date date) {
    // With a good attribute page the record is made even if the status is unknown.
    const auto passed = smartStatus(statusPage);
    if (dataPage)
        if (auto list = attributes(*dataPage)) return fromAttributes(unit.id, unit.name, passed, *list, date);
    // Without attributes only a failed status is worth a record, and its counts stay absent. A
    // passed or unknown status alone gives nothing.
    if (passed == false) {
        HDDHealth h;
        h.id = unit.id;
        h.name = unit.name;
        h.passed = false;
        h.date = date;
        return h;
    }
    return std::nullopt;
}

// Needs both values; a count that fell or has no predecessor has not grown.
bool HDDHealth::reallocatedGrew() const { return reallocated && reallocatedBefore && *reallocatedBefore < *reallocated; }
bool HDDHealth::crcGrew() const { return crcErrors && crcErrorsBefore && *crcErrorsBefore < *crcErrors; }

// Growth weighs more than the count itself: reallocated sectors going from 3 to 5 fail, while a
// steady 5 only worries.
bool HDDHealth::isFailing() const {
    return passed == false || pending.value_or(0) > 0 || uncorrectable.value_or(0) > 0 || reallocatedGrew();
}

// Rules out the failing conditions first, so a disk is never both failing and worrying. CRC growth
// decides only when no reallocated sectors are known.
bool HDDHealth::isWorrying() const {
    if (passed == false || pending.value_or(0) > 0 || uncorrectable.value_or(0) > 0) return false;
    if (reallocated) {
        if (reallocatedGrew()) return false;
        if (*reallocated > 0) return true;
    }
    return crcGrew();
}

// One bad value is enough for a judgement, so gaps matter only when nothing bad was found.
bool HDDHealth::isUnknown() const {
    if (isFailing() || isWorrying()) return false;
    return !passed || !reallocated || !pending || !uncorrectable;
}

// ---- finding and reading ----

std::optional<std::string> HDDHealth::cleanSerial(const std::string& s) {
    // Placeholder serials such as "0000" are refused, because several units could share them and
    // so end up with the same id.
    if (s.empty() || s == "BLANK" || std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; })) return std::nullopt;
    return s;
}

std::uint64_t HDDHealth::activityOf(const nlohmann::json& statistics) {
    auto count = [&](const char* key) -> std::uint64_t {
        if (!statistics.is_object()) return 0;
        auto it = statistics.find(key);
        // Registry counters are unsigned; a negative or fractional value counts as none.
        if (it == statistics.end() || !it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0))
            return 0;
        return it->get<std::uint64_t>();
    };
    // The sum wraps as the platform's unsigned counters do.
    return count("Bytes (Read)") + count("Bytes (Write)");
}

std::optional<HDDHealth::Unit> HDDHealth::findUnit(platform::IoRegistry& registry, const nlohmann::json& nub) {
    // The entry passed in is the enclosure's own; the disk is looked for among the children of the
    // same parent, where type 0 marks a block device.
    auto parent = registry.parent(nub);
    if (!parent) return std::nullopt;
    auto children = registry.children(*parent);
    if (!children) return std::nullopt;
    auto disk = std::find_if(children->begin(), children->end(),
                             [](const nlohmann::json& c) { return hasInteger(c, "Peripheral Device Type", 0); });
    if (disk == children->end()) return std::nullopt;
    std::string name;
    for (const char* key : {"Vendor Identification", "Product Identification"}) {
        auto part = trimmedText(*disk, key);
        if (!part || part->empty()) continue;
        if (!name.empty()) name += ' ';
        name += *part;
    }
    // The name is also the last resort for the id, so a disk without one is not reported.
    if (name.empty()) return std::nullopt;
    Unit unit;
    unit.name = name;
    if (auto stats = registry.search(*disk, "Statistics", platform::IoRegistry::recursive); stats && stats->is_object())
        unit.activity = activityOf(*stats);
    // The serial and location belong to the USB device, which lies above this entry, so these
    // searches go upward, unlike the one for statistics.
    const unsigned upward = platform::IoRegistry::recursive | platform::IoRegistry::parents;
    std::optional<std::string> serial;
    if (auto s = registry.search(nub, "USB Serial Number", upward); s && s->is_string())
        serial = cleanSerial(trimBlanks(s->get<std::string>()));
    std::optional<std::uint64_t> location;
    if (auto l = registry.search(nub, "locationID", upward); l && l->is_number_integer() && !l->is_number_float())
        location = l->is_number_unsigned() ? l->get<std::uint64_t>() : static_cast<std::uint64_t>(l->get<std::int64_t>());
    // The serial comes first because it stays with the unit, while the location depends on the
    // port. With location 336592896 a disk named "WD Disk" gets the id "WD Disk@14100000".
    if (serial) {
        unit.id = *serial;
    } else if (location) {
        char hex[24];
        std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(*location));
        unit.id = name + "@" + hex;
    } else {
        unit.id = name;
    }
    return unit;
}

std::optional<HDDHealth::Bytes> HDDHealth::receiveDiagnostic(platform::ScsiTaskDevice& device, std::uint8_t page,
                                                             std::uint16_t length) {
    // The SCSI command that receives diagnostic results; 0x01 says the page code is valid. The
    // length goes high byte first, so 520 is sent as 02 08.
    const std::array<std::uint8_t, 6> command{0x1C, 0x01, page, static_cast<std::uint8_t>(length >> 8),
                                              static_cast<std::uint8_t>(length & 0xFF), 0x00};
    Bytes buffer(length, 0);
    auto result = device.execute(command, buffer, 10000);
    // A command that succeeds but transfers no bytes is also a failure.
    if (result.code != 0 || result.status != 0 || result.realized == 0) return std::nullopt;
    // Cut to what really arrived, so the size checks in the decoders notice a short transfer
    // instead of reading the zero padding as data.
    buffer.resize(std::min(result.realized, buffer.size()));
    return buffer;
}

std::optional<std::pair<HDDHealth::Bytes, std::optional<HDDHealth::Bytes>>> HDDHealth::readPages(
    platform::IoRegistry& registry, const nlohmann::json& nub) {
    auto device = registry.openScsiTaskDevice(nub);
    if (!device) return std::nullopt;
    // The status page is required and the attribute page is not: if the first fails, the second is
    // not requested, and if only the second fails, `reading` can still report a failed status.
    auto status = receiveDiagnostic(*device, 0x84, 16);
    if (!status) return std::nullopt;
    auto data = receiveDiagnostic(*device, 0x85, 520);
    return std::make_pair(std::move(*status), std::move(data));
}

HDDHealth::Scan HDDHealth::scan(support::Date now, const std::function<bool(const Unit&)>& filter) {
    Scan out;
    auto registry = SensorSources::ioRegistry();
    auto nubs = registry->services("IOSCSIPeripheralDeviceNub");
    if (!nubs) return out;
    for (const auto& nub : *nubs) {
        // Type 13 is the SCSI type for enclosure services, the entry that answers the diagnostic
        // pages.
        if (!hasInteger(nub, "Peripheral Device Type", 13)) continue;
        if (trimmedText(nub, "Vendor Identification") != std::optional<std::string>("WD")) continue;
        auto unit = findUnit(*registry, nub);
        if (!unit) continue;
        // Added before the filter and the read, so units that are skipped or unreadable are still
        // listed. `readings` can therefore be shorter, and the two lists must not be matched by
        // position.
        out.units.push_back(*unit);
        // A refused unit is sent no command at all; without a filter each unit is read.
        if (filter && !filter(*unit)) continue;
        auto pages = readPages(*registry, nub);
        if (!pages) continue;
        if (auto r = reading(*unit, pages->first, pages->second, now)) out.readings.push_back(std::move(*r));
    }
    return out;
}

void to_json(nlohmann::json& j, const HDDHealth& h) {
    using support::json::putOptional;
    j = nlohmann::json::object();
    j["id"] = h.id;
    j["name"] = h.name;
    putOptional(j, "passed", h.passed);
    putOptional(j, "reallocated", h.reallocated);
    putOptional(j, "pending", h.pending);
    putOptional(j, "uncorrectable", h.uncorrectable);
    putOptional(j, "crcErrors", h.crcErrors);
    putOptional(j, "celsius", h.celsius);
    putOptional(j, "powerOnHours", h.powerOnHours);
    putOptional(j, "powerCycles", h.powerCycles);
    j["date"] = h.date;
    putOptional(j, "reallocatedBefore", h.reallocatedBefore);
    putOptional(j, "crcErrorsBefore", h.crcErrorsBefore);
}

void from_json(const nlohmann::json& j, HDDHealth& h) {
    using support::json::optional;
    using support::json::required;
    required(j, "id", h.id);
    required(j, "name", h.name);
    optional(j, "passed", h.passed);
    optional(j, "reallocated", h.reallocated);
    optional(j, "pending", h.pending);
    optional(j, "uncorrectable", h.uncorrectable);
    optional(j, "crcErrors", h.crcErrors);
    optional(j, "celsius", h.celsius);
    optional(j, "powerOnHours", h.powerOnHours);
    optional(j, "powerCycles", h.powerCycles);
    // `at` throws when the date is missing, so a record without one does not load.
    h.date = j.at("date").get<support::Date>();
    optional(j, "reallocatedBefore", h.reallocatedBefore);
    optional(j, "crcErrorsBefore", h.crcErrorsBefore);
}

}  // namespace mirat
