#pragma once
// The machine's network interfaces as the network readings need them: the address list (one entry per
// address of an interface, and per interface one link-level entry carrying its byte counters, link
// speed and what the link layer knows of it), the interface table (display name and type by interface name) and the IPv4 default routes.
// Every reading may be absent; none throws. Implementations must be safe to call from many threads.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Interface flags, with the values the BSD and Linux headers share.
inline constexpr std::uint32_t kInterfaceUp = 0x1;
inline constexpr std::uint32_t kInterfaceRunning = 0x40;

enum class AddressFamily {
    none,   // the entry carries no address
    link,   // link-level entry
    ipv4,
    ipv6,
    other,
};

// What a link-level entry knows of its interface.
struct LinkData {
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
    std::uint64_t baud = 0;  // link speed in bits per second; 0 when the system gives none
    std::uint8_t counterBits = 64;  // the byte counters wrap at 2^counterBits: 64, or 32 for short ones
    // The link layer knows it as a tunnel (point-to-point, WireGuard, PPP, IP-in-IP, GRE, SIT), whatever
    // its name says.
    bool tunnel = false;
    // Its traffic is already counted on another link: nothing but software behind it (a bridge, a veth
    // pair, a container's or virtual machine's network, loopback) and no default route through it.
    bool outsideTotals = false;
    // The links it is stacked on, directly or through others (a bridge's or bond's ports, a VLAN's link),
    // sorted; given where nothing but software stands behind it and a default route goes through it, the
    // one case in which its traffic may still be counted on it.
    std::vector<std::string> stackedOn{};
    bool operator==(const LinkData&) const = default;
};

struct InterfaceAddress {
    std::string name;
    std::uint32_t flags = 0;
    AddressFamily family = AddressFamily::none;
    // Network order: 4 bytes for ipv4, 16 for ipv6, empty for the other families.
    std::vector<std::uint8_t> address;
    std::optional<LinkData> data;  // link-level entries that carry interface data
    bool operator==(const InterfaceAddress&) const = default;
};

// Interface types that the readings tell apart; other interfaces have another type or none.
inline constexpr std::string_view kInterfaceTypeIEEE80211 = "IEEE80211";
inline constexpr std::string_view kInterfaceTypeEthernet = "Ethernet";

struct InterfaceDescription {
    std::string bsdName;
    std::optional<std::string> displayName;
    std::optional<std::string> type;
    bool operator==(const InterfaceDescription&) const = default;
};

// One IPv4 default route.
struct DefaultRoute {
    std::string interface;
    std::optional<std::string> gateway;  // dotted text; absent when the route has no gateway
    std::uint32_t metric = 0;
    bool operator==(const DefaultRoute&) const = default;
};

class NetworkInterfaces {
public:
    virtual ~NetworkInterfaces() = default;

    // Every address entry in the system's order; nothing when the list cannot be read.
    virtual std::optional<std::vector<InterfaceAddress>> addresses() = 0;
    // Every interface the system knows, in its order; empty when unreadable.
    virtual std::vector<InterfaceDescription> interfaceTable() = 0;
    // The IPv4 default routes in the routing table's order; nothing when the table cannot be read.
    virtual std::optional<std::vector<DefaultRoute>> defaultRoutes() = 0;
};

// This machine's own interfaces (getifaddrs and /sys/class/net on Linux), shared by every caller.
std::shared_ptr<NetworkInterfaces> machineNetworkInterfaces();

}  // namespace platform
