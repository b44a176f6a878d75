/*
 * Picks out the VPN tunnels that are up and carry an IPv4 address, with their byte counters.
 * read() walks the address list once, collecting flags, counters and addresses by interface name,
 * because one interface appears there in several entries. It then joins these collections into
 * tunnels and adds the underlay from serviceNames(). Nothing is kept between calls.
 */
#include "MiratCore/Sensors/VPNDetect.hpp"

#include <arpa/inet.h>

#include <optional>

#include "MiratCore/Sensors/Network.hpp"
#include "MiratCore/Sensors/NetworkSources.hpp"

namespace mirat::VPNDetect {

using platform::AddressFamily;

namespace {

std::string lowered(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

bool isTunnel(const std::string& name) { return Network::isTunnel(name); }

bool isBenchmarkAddress(const std::string& address) {
    return address.starts_with("198.18.") || address.starts_with("198.19.");
}

bool primaryIsTunnel() {
    auto primary = Network::primaryInterface();
    if (!primary) return false;
    if (isTunnel(*primary)) return true;
    // The address list is fetched only when the name does not settle it; if it cannot be read, the
    // answer is false.
    auto list = NetworkSources::interfaces()->addresses();
    return list && Network::tunnelLinks(*list).count(*primary) > 0;
}

std::pair<std::map<std::string, std::string>, std::set<std::string>> serviceNames() {
    std::set<std::string> underlay;
    if (auto routes = NetworkSources::interfaces()->defaultRoutes()) {
        for (const auto& r : *routes)
            if (!isTunnel(r.interface) && r.gateway) underlay.insert(r.interface + " " + *r.gateway);
    }
    // The name map is empty, so read() falls back to the interface name.
    return {{}, std::move(underlay)};
}

Reading read() {
    auto list = NetworkSources::interfaces()->addresses();
    if (!list) return {};
    std::set<std::string> running, mesh;
    std::map<std::string, platform::LinkData> counters;
    std::map<std::string, std::string> ipv4;
    const auto typedTunnels = Network::tunnelLinks(*list);
    for (const auto& e : *list) {
        if ((!isTunnel(e.name) && !typedTunnels.count(e.name)) || e.family == AddressFamily::none) continue;
        // Both flags are required: an interface that is configured but not running is no live
        // tunnel.
        if ((e.flags & platform::kInterfaceUp) && (e.flags & platform::kInterfaceRunning)) running.insert(e.name);
        char buf[INET6_ADDRSTRLEN] = {};
        if (e.family == AddressFamily::link) {
            if (e.data) counters[e.name] = *e.data;
        } else if (e.family == AddressFamily::ipv4 && e.address.size() == 4) {
            if (::inet_ntop(AF_INET, e.address.data(), buf, sizeof buf)) ipv4[e.name] = buf;
        } else if (e.family == AddressFamily::ipv6 && e.address.size() == 16) {
            if (::inet_ntop(AF_INET6, e.address.data(), buf, sizeof buf) && lowered(buf).starts_with("fd7a:115c:a1e0"))
                mesh.insert(e.name);
        }
    }
    auto [services, underlay] = serviceNames();
    Reading reading;
    for (const auto& name : running) {
        auto address = ipv4.find(name);
        if (address == ipv4.end() || mesh.count(name) || isBenchmarkAddress(address->second)) continue;
        std::string display;
        if (auto s = services.find(name); s != services.end()) {
            if (lowered(s->second).find("tailscale") != std::string::npos) continue;
            display = s->second;
        } else {
            display = "VPN (" + name + ")";
        }
        auto c = counters.find(name);
        // Without a link entry the tunnel is still listed, with zero counters of 64 bits.
        VPNTunnel t{name, display, 0, 0, 64};
        if (c != counters.end()) {
            t.inBytes = c->second.rxBytes;
            t.outBytes = c->second.txBytes;
            t.counterBits = c->second.counterBits;
        }
        reading.tunnels.push_back(std::move(t));
    }
    reading.underlay = std::move(underlay);
    return reading;
}

}  // namespace mirat::VPNDetect
