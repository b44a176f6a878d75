#pragma once
// Network interfaces from getifaddrs, /sys/class/net and /proc/net/route:
//  - link-level entries are the AF_PACKET ones; their byte counters are the 64-bit statistics/rx_bytes
//    and tx_bytes of sysfs (the 32-bit counters getifaddrs carries, marked as such, only when sysfs
//    cannot be read), the link speed is sysfs "speed" in Mbit/s (-1, 0 or unreadable: none);
//  - the interface table has no display names; its type is IEEE80211 for wireless interfaces,
//    Ethernet for ARPHRD_ETHER interfaces backed by a device, "Other" for the rest;
//  - default routes are the routes to 0.0.0.0/0 that are up; a gateway only with RTF_GATEWAY set.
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
    // Counters and (when asked) speed of one interface from sysfs; nothing when the counters cannot be read.
    std::optional<LinkData> linkData(const std::string& name, bool withSpeed = true) const;

private:
    Roots roots_;
};

}  // namespace platform
