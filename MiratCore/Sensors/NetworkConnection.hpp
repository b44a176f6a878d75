/*
 * A plain value type with memberwise equality, JSON conversion and hashing, so that connections
 * can be compared, stored and used as keys of unordered containers. A new field enters the
 * equality by itself, but must be added by hand to both converters and to the hash.
 */
#pragma once
// One network interface of a sample as the sensor report carries it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Support/Json.hpp"

namespace mirat {

struct NetworkConnection {
    enum class Kind { wifi, ethernet, iphone, thunderbolt, vpn, other };

    // Radio details of the Wi-Fi interface.
    struct WiFi {
        std::optional<std::string> standard;
        std::optional<std::string> bandGHz;
        std::optional<std::int64_t> channel;
        std::optional<std::int64_t> widthMHz;
        std::optional<std::int64_t> rssi;
        std::optional<std::int64_t> noise;

        // Two absent values are equal; an absent one differs from any present one, 0 included.
        bool operator==(const WiFi&) const = default;
    };

    std::string bsdName;
    std::string name;
    Kind kind = Kind::other;
    // In bits, while the rates below are in bytes: a link of 1,000,000,000 here carries at most
    // 125,000,000 bytes per second.
    std::optional<double> linkBitsPerSec;
    bool primary = false;
    double inBytesPerSec = 0;
    double outBytesPerSec = 0;
    std::optional<WiFi> wifi;
    std::optional<std::string> address;

    bool operator==(const NetworkConnection&) const = default;
};

SUPPORT_JSON_ENUM(NetworkConnection::Kind, {NetworkConnection::Kind::wifi, "wifi"},
                  {NetworkConnection::Kind::ethernet, "ethernet"}, {NetworkConnection::Kind::iphone, "iphone"},
                  {NetworkConnection::Kind::thunderbolt, "thunderbolt"}, {NetworkConnection::Kind::vpn, "vpn"},
                  {NetworkConnection::Kind::other, "other"})

void to_json(nlohmann::json& j, const NetworkConnection::WiFi& w);
void from_json(const nlohmann::json& j, NetworkConnection::WiFi& w);
void to_json(nlohmann::json& j, const NetworkConnection& c);
void from_json(const nlohmann::json& j, NetworkConnection& c);

}  // namespace mirat

// An explicit specialisation has to be declared before the first use that would instantiate it,
// hence its place beside the type.
template <>
struct std::hash<mirat::NetworkConnection::WiFi> {
    std::size_t operator()(const mirat::NetworkConnection::WiFi& w) const noexcept;
};
template <>
struct std::hash<mirat::NetworkConnection> {
    std::size_t operator()(const mirat::NetworkConnection& c) const noexcept;
};
