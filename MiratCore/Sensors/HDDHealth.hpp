#pragma once
// SMART health of an external hard disk in a USB enclosure, read through the enclosure's SCSI
// enclosure-services device: page 0x84 answers the SMART return status, page 0x85 the 512-byte SMART
// data with the attribute table. Only RECEIVE DIAGNOSTIC RESULTS is sent, and the device is held
// exclusively only while its two pages are read.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Support/Date.hpp"
#include "Support/Json.hpp"
#include "platform/IoRegistry.hpp"

namespace mirat {

struct HDDHealth {
    struct ATAAttribute {
        std::uint8_t id = 0;
        std::uint16_t flags = 0;
        std::uint8_t value = 0;
        std::uint8_t worst = 0;
        std::uint64_t raw = 0;  // 48 bits
        bool operator==(const ATAAttribute&) const = default;
    };

    struct Unit {
        std::string id;
        std::string name;
        std::optional<std::uint64_t> activity;
        bool operator==(const Unit&) const = default;
    };

    using Bytes = std::vector<std::uint8_t>;

    std::string id;
    std::string name;
    std::optional<bool> passed;
    std::optional<std::uint64_t> reallocated;
    std::optional<std::uint64_t> pending;
    std::optional<std::uint64_t> uncorrectable;
    std::optional<std::uint64_t> crcErrors;
    std::optional<std::int64_t> celsius;
    std::optional<std::uint64_t> powerOnHours;
    std::optional<std::uint64_t> powerCycles;
    support::Date date;
    std::optional<std::uint64_t> reallocatedBefore;
    std::optional<std::uint64_t> crcErrorsBefore;

    bool operator==(const HDDHealth&) const = default;

    static std::optional<bool> smartStatus(const Bytes& response);
    static std::optional<std::vector<ATAAttribute>> attributes(const Bytes& response);
    static HDDHealth fromAttributes(const std::optional<std::string>& id, const std::string& name,
                                    std::optional<bool> passed, const std::vector<ATAAttribute>& attributes,
                                    support::Date date);
    static std::optional<HDDHealth> reading(const Unit& unit, const Bytes& statusPage,
                                            const std::optional<Bytes>& dataPage, support::Date date);

    bool reallocatedGrew() const;
    bool crcGrew() const;
    bool isFailing() const;
    bool isWorrying() const;
    bool isUnknown() const;

    // ---- finding and reading the disks ----
    struct Scan {
        std::vector<Unit> units;
        std::vector<HDDHealth> readings;
    };
    // Lists every enclosure's disk; reads only those the filter accepts.
    static Scan scan(support::Date now, const std::function<bool(const Unit&)>& filter);
    static std::optional<Unit> findUnit(platform::IoRegistry& registry, const nlohmann::json& nub);
    static std::optional<std::string> cleanSerial(const std::string& serial);
    static std::uint64_t activityOf(const nlohmann::json& statistics);
    static std::optional<std::pair<Bytes, std::optional<Bytes>>> readPages(platform::IoRegistry& registry,
                                                                           const nlohmann::json& nub);
    static std::optional<Bytes> receiveDiagnostic(platform::ScsiTaskDevice& device, std::uint8_t page,
                                                  std::uint16_t length);
};

void to_json(nlohmann::json& j, const HDDHealth& h);
void from_json(const nlohmann::json& j, HDDHealth& h);

}  // namespace mirat
