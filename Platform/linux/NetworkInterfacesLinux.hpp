#pragma once
// Network interfaces from getifaddrs, /sys/class/net and /proc/net/route:
//  - link-level entries are the AF_PACKET ones; their byte counters are the 64-bit statistics/rx_bytes
//    and tx_bytes of sysfs (the 32-bit counters getifaddrs carries, marked as such, only when sysfs
//    cannot be read), the link speed is sysfs "speed" in Mbit/s (-1, 0 or unreadable: none);
//  - a link is a tunnel when sysfs "type" is a tunnel's (none, as tun and WireGuard have; PPP;
//    IP-in-IP; GRE; SIT) and no device stands behind it; a link is outside the totals when no device
//    stands behind it (/sys/class/net/<name>/device) and no default route of /proc/net/route or
//    /proc/net/ipv6_route goes through it: inside a container, eth0 is a veth carrying the machine's
//    traffic; such a link that a default route goes through names the links it is stacked on, from the
//    lower_* entries of sysfs, followed down;
//  - the interface table has no display names; its type is IEEE80211 for wireless interfaces,
//    Ethernet for ARPHRD_ETHER interfaces backed by a device, "Other" for the rest;
//  - default routes are the routes to 0.0.0.0/0 that are up; a gateway only with RTF_GATEWAY set.
#include <set>
#include <string>
#include <string_view>

#include "platform/NetworkInterfaces.hpp"

namespace platform {

class LinuxNetworkInterfaces : public NetworkInterfaces {
public:
    struct Roots {
        std::string proc = "/proc";
        std::string sys = "/sys";
    };
    LinuxNetworkInterfaces() = default;
    explicit LinuxNetworkInterfaces(Roots roots) : roots_(std::move(roots)) {}

    std::optional<std::vector<InterfaceAddress>> addresses() override;
    std::vector<InterfaceDescription> interfaceTable() override;
    std::optional<std::vector<DefaultRoute>> defaultRoutes() override;

    // The default routes of a /proc/net/route text (the gateway column is hex in host byte order).
    static std::vector<DefaultRoute> parseDefaultRoutes(std::string_view text);
    // The interfaces of the IPv6 default routes that are up and not rejecting, of a /proc/net/ipv6_route text.
    static std::vector<std::string> parseIpv6DefaultRoutes(std::string_view text);
    // The interfaces that carry an IPv4 or IPv6 default route.
    std::set<std::string> defaultRouteInterfaces() const;
    // Counters, (when asked) speed and the link's nature of one interface from sysfs, `routed` naming the
    // interfaces that carry a default route; nothing when the counters cannot be read.
    std::optional<LinkData> linkData(const std::string& name, bool withSpeed = true,
                                     const std::set<std::string>& routed = {}) const;
    // The links below one (its lower_* entries in sysfs), and theirs in turn; sorted.
    std::vector<std::string> stackedOn(const std::string& name) const;

private:
    Roots roots_;
};

}  // namespace platform
