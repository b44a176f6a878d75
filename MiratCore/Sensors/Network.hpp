#pragma once
// The machine's network interfaces: byte counters, the total traffic rate between two counter readings,
// and the list of active connections with kind, name, link speed, primary flag, rates, Wi-Fi details and
// IPv4 address. Nothing here fails: what cannot be read is absent. Only the interface table is cached
// (at most once a minute per process, under one lock); every other reading is taken anew at each call.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MiratCore/Sensors/NetworkConnection.hpp"
#include "platform/NetworkInterfaces.hpp"

namespace mirat {
struct SensorReport;
}

namespace mirat::Network {

// Interface name -> (bytes received, bytes sent).
using Counters = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;

struct InterfaceInfo {
    std::optional<std::string> displayName;
    std::optional<std::string> type;
    bool operator==(const InterfaceInfo&) const = default;
};
using InterfaceTable = std::map<std::string, InterfaceInfo>;

struct WiFiReading {
    std::string name;
    std::optional<double> txMbps;
    NetworkConnection::WiFi details;
    bool operator==(const WiFiReading&) const = default;
};

// Interfaces that are never counted or listed (loopback, the system's private links and taps).
inline constexpr std::array<std::string_view, 10> ignoredPrefixes{"lo",  "awdl", "llw", "anpi",  "ap",
                                                                   "gif", "stf",  "XHC", "pktap", "vmenet"};
// Tunnel interfaces: besides the point-to-point and IPsec ones, Linux's "tun" devices and WireGuard.
inline constexpr std::array<std::string_view, 5> tunnelPrefixes{"utun", "ppp", "ipsec", "tun", "wg"};
// How long the interface table is reused.
inline constexpr double interfaceTableSeconds = 60;

bool isIgnored(std::string_view name);
bool isTunnel(std::string_view name);
// Links of the list that the link layer knows as tunnels, whatever their names (Linux's tun devices and
// WireGuard, such as tailscale0; GRE, SIT, IP-in-IP).
std::set<std::string> tunnelLinks(const std::vector<platform::InterfaceAddress>& list);

// `outside`, when given, gets the links whose traffic the totals leave out (tunnels by link type, links
// another link carries, links stacked on a counted one), from the same look at the list.
Counters interfaceCounters(std::set<std::string>* outside = nullptr);
// (in, out) bytes per second summed over the counted interfaces, each byte once; tunnels (by name or link
// type), ignored interfaces, links whose traffic another link already carries (as a bridge's, bond's or
// VLAN's is counted on its port), new interfaces and an interface whose counter went backwards add
// nothing. `outside`: those links as interfaceCounters gave them; when missing, the list is looked at
// again.
std::pair<double, double> totalRates(const std::optional<Counters>& previous, const Counters& current,
                                     std::optional<double> elapsed, const std::set<std::string>* outside = nullptr);
// The active connections: primary first, then by interface name.
std::vector<NetworkConnection> connections(const std::optional<Counters>& previous, const Counters& current,
                                           std::optional<double> elapsed);
InterfaceTable interfaceTable();
// The interface of the IPv4 default route with the lowest metric.
std::optional<std::string> primaryInterface();
// An IPv4 address, or an IPv6 address outside fe80::/10.
bool hasUsableAddress(const std::string& name);
std::optional<std::string> ipv4Address(const std::string& name);
std::optional<WiFiReading> wifiReading();
std::optional<std::string> wifiStandard(int phyMode, const std::optional<std::string>& bandGHz);
std::string linkSpeedText(double bitsPerSec);
// The report's first primary connection, else its first one; nothing without a report or connections.
std::optional<NetworkConnection> preferredConnection(const std::optional<SensorReport>& report);

}  // namespace mirat::Network
