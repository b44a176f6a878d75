#pragma once
// Which VPN tunnels carry traffic at one moment, and the underlay: the non-tunnel default routes with a
// gateway, by which the VPN watch notices that the physical network changed. Tunnels of the Tailscale
// mesh (its IPv6 range or its service name) and tunnels in the benchmarking range 198.18.0.0/15 are
// left out. A tunnel is known by its name or by the link layer's type (tailscale0, a WireGuard or GRE
// link). Linux has no named network services: every tunnel is named after its interface.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace mirat {

struct VPNTunnel {
    std::string bsdName;
    std::string name;
    std::uint64_t inBytes = 0;
    std::uint64_t outBytes = 0;
    std::uint8_t counterBits = 64;  // where the counters wrap: 2^64, or 2^32 where only short ones are read
    bool operator==(const VPNTunnel&) const = default;
};

namespace VPNDetect {

struct Reading {
    std::vector<VPNTunnel> tunnels;  // ascending by interface name
    std::set<std::string> underlay;  // "<interface> <gateway>"
    bool operator==(const Reading&) const = default;
};

Reading read();
// Tunnel interface -> service name, and the underlay.
std::pair<std::map<std::string, std::string>, std::set<std::string>> serviceNames();
bool isTunnel(const std::string& name);
bool isBenchmarkAddress(const std::string& address);
bool primaryIsTunnel();

}  // namespace VPNDetect
}  // namespace mirat
