/*
 * Describes the machine's network links, their addresses and its default routes, from getifaddrs,
 * sysfs and the procfs route tables. The address walk first gathers the interfaces that carry a
 * default route, then hands that set to the link reader, which uses it to tell links whose traffic
 * belongs in the totals from those outside, and follows stacked links down to their ports. The
 * route parsers work on text alone, and the IPv4 one serves both the route list and that set.
 * Nothing is cached: each call reads the current state below the two configured roots.
 */
#include "linux/NetworkInterfacesLinux.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>

#include "linux/ProcessProcfs.hpp"

namespace platform {

namespace {

constexpr unsigned kArpEther = 1;  // ARPHRD_ETHER
constexpr unsigned kRouteUp = 0x1;        // RTF_UP
constexpr unsigned kRouteGateway = 0x2;   // RTF_GATEWAY
constexpr unsigned kRouteReject = 0x200;  // RTF_REJECT

// Link types of tunnels: ARPHRD_PPP, ARPHRD_TUNNEL (IP-in-IP, vti), ARPHRD_TUNNEL6, ARPHRD_SIT,
// ARPHRD_IPGRE, ARPHRD_IP6GRE, and ARPHRD_NONE, which tun devices and WireGuard carry.
bool isTunnelType(unsigned type) {
    // These are the numbers found in a link's sysfs "type" file, in decimal there; 0xFFFE appears
    // as 65534.
    switch (type) {
        case 512: case 768: case 769: case 776: case 778: case 823: case 0xFFFE: return true;
        default: return false;
    }
}

// A small sysfs or procfs file, whole; nothing when it cannot be read.
std::optional<std::string> readSmall(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // Bounds memory at little over one mebibyte. A longer file is returned cut short, not
        // refused, so its last line may be incomplete.
        if (out.size() > (1u << 20)) break;
    }
    ::close(fd);
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The whole trimmed text must be a number: "1500\n" gives 1500, while "12ab" gives nothing in base
// 10. Base 16 takes bare digits, without a 0x prefix, which is how the route tables write them.
// Overflow of T also gives nothing.
template <class T>
std::optional<T> parseNumber(std::string_view s, int base = 10) {
    s = trim(s);
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Both byte counters are required; without them there is no result and the caller falls back to
// what getifaddrs supplied. The other files are optional and only refine the answer.
std::optional<LinkData> LinuxNetworkInterfaces::linkData(const std::string& name, bool withSpeed,
                                                         const std::set<std::string>& routed) const {
    const std::string base = roots_.sys + "/class/net/" + name;
    auto rx = readSmall(base + "/statistics/rx_bytes");
    auto tx = readSmall(base + "/statistics/tx_bytes");
    if (!rx || !tx) return std::nullopt;
    auto rxv = parseNumber<std::uint64_t>(*rx);
    auto txv = parseNumber<std::uint64_t>(*tx);
    if (!rxv || !txv) return std::nullopt;
    // The sysfs counters are 64 bits wide, unlike those of the fallback in addresses().
    LinkData d{*rxv, *txv, 0, 64};
    // A modem in raw-IP mode has a tunnel's link type too, but a device behind it.
    if (!exists(base + "/device")) {
        auto type = readSmall(base + "/type");
        auto number = type ? parseNumber<unsigned>(*type) : std::nullopt;
        d.tunnel = number && isTunnelType(*number);
        // Only links without a device reach this: loopback or a container bridge, say, unless a
        // default route goes out through them. A hardware link is not marked here whatever its
        // routes.
        d.outsideTotals = !routed.count(name);
        // A bridge, bond or VLAN with the default route: the kernel counts the host's traffic on it and
        // on the port below it alike.
        if (!d.tunnel && !d.outsideTotals) d.stackedOn = stackedOn(name);
    }
    // Reading "speed" fails (EINVAL) on links that have none, such as wireless or down interfaces.
    if (!withSpeed) return d;
    // The file gives megabits per second, so 1000 becomes 1000000000. A link of unknown speed can
    // report -1, which leaves the speed at 0.
    if (auto speed = readSmall(base + "/speed")) {
        if (auto mbit = parseNumber<std::int64_t>(*speed); mbit && *mbit > 0)
            d.baud = static_cast<std::uint64_t>(*mbit) * 1'000'000u;
    }
    return d;
}

// Finds all links below this one, nearest first, by the "lower_<name>" entries in each link's
// sysfs folder. For a VLAN on bond0 with ports eth0 and eth1, the first round finds bond0, the
// second eth0 and eth1, and the result is those three.
std::vector<std::string> LinuxNetworkInterfaces::stackedOn(const std::string& name) const {
    // Links stack a few deep at most (a VLAN on a bond on ports); the bound only guards a strange tree.
    constexpr std::size_t kMostLinks = 64;
    constexpr std::string_view lower = "lower_";
    std::vector<std::string> found{name};
    // The list grows while it is walked, so it is indexed: an iterator would not survive
    // push_back.
    for (std::size_t i = 0; i < found.size() && found.size() <= kMostLinks; ++i) {
        for (auto& entry : procfs::listFolder(roots_.sys + "/class/net/" + found[i])) {
            if (entry.size() <= lower.size() || entry.compare(0, lower.size(), lower) != 0) continue;
            entry.erase(0, lower.size());
            // Skipping known names keeps a port reached by two ways from appearing twice, and ends
            // the walk even if links formed a circle.
            if (std::find(found.begin(), found.end(), entry) == found.end()) found.push_back(std::move(entry));
        }
    }
    // The link itself was only the starting point. It must go before sorting, while it is still
    // known to be first.
    found.erase(found.begin());
    std::sort(found.begin(), found.end());
    return found;
}

// An interface appears once for its link and once more for each address, so names repeat in the
// result. Only a failing getifaddrs gives nothing.
std::optional<std::vector<InterfaceAddress>> LinuxNetworkInterfaces::addresses() {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    // Read once for the whole list, so all links are judged by the same routes and the tables are
    // not read again for each.
    const auto routed = defaultRouteInterfaces();
    for (struct ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        InterfaceAddress e;
        e.name = ifa->ifa_name ? ifa->ifa_name : "";
        e.flags = ifa->ifa_flags;
        if (!ifa->ifa_addr) {
            e.family = AddressFamily::none;
        } else if (ifa->ifa_addr->sa_family == AF_PACKET) {
            e.family = AddressFamily::link;
            // Down and loopback links report no speed: spare the read.
            const bool live = (e.flags & IFF_UP) && (e.flags & IFF_RUNNING) && !(e.flags & IFF_LOOPBACK);
            e.data = linkData(e.name, live, routed);
            // Where sysfs gives no counters, the ones attached to the link entry are used. They
            // are 32 bits wide and wrap at 4 GiB, so the width is passed along with them.
            if (!e.data && ifa->ifa_data) {
                const auto* stats = static_cast<const struct rtnl_link_stats*>(ifa->ifa_data);
                e.data = LinkData{stats->rx_bytes, stats->tx_bytes, 0, 32};
            }
        } else if (ifa->ifa_addr->sa_family == AF_INET) {
            e.family = AddressFamily::ipv4;
            const auto* sin = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr);
            const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
            e.address.assign(b, b + 4);
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            e.family = AddressFamily::ipv6;
            const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(ifa->ifa_addr);
            const auto* b = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
            e.address.assign(b, b + 16);
        } else {
            e.family = AddressFamily::other;
        }
        out.push_back(std::move(e));
    }
    ::freeifaddrs(list);
    return out;
}

std::vector<InterfaceDescription> LinuxNetworkInterfaces::interfaceTable() {
    std::vector<InterfaceDescription> out;
    std::error_code ec;
    const std::string dir = roots_.sys + "/class/net";
    std::filesystem::directory_iterator it(dir, ec), end;
    std::vector<std::string> names;
    // The error_code forms do not throw: a missing folder gives an empty table, and an error
    // midway ends the listing with the names found so far. Folder order is unspecified, hence the
    // sort.
    for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string base = dir + "/" + name;
        InterfaceDescription d;
        d.bsdName = name;
        // Wireless is tested first because such cards usually report the Ethernet link type and
        // have a device too. The device is required for Ethernet because bridges and virtual pairs
        // also carry that type.
        if (exists(base + "/wireless") || exists(base + "/phy80211")) {
            d.type = std::string(kInterfaceTypeIEEE80211);
        } else if (auto type = readSmall(base + "/type"); type && parseNumber<unsigned>(*type) == kArpEther &&
                                                          exists(base + "/device")) {
            d.type = std::string(kInterfaceTypeEthernet);
        } else {
            d.type = "Other";
        }
        out.push_back(std::move(d));
    }
    return out;
}

// Either table may be unreadable, for instance without IPv6; the other still counts. An interface
// with several default routes, or one in each table, appears once.
std::set<std::string> LinuxNetworkInterfaces::defaultRouteInterfaces() const {
    std::set<std::string> out;
    if (auto text = readSmall(roots_.proc + "/net/route"))
        for (auto& r : parseDefaultRoutes(*text)) out.insert(std::move(r.interface));
    if (auto text = readSmall(roots_.proc + "/net/ipv6_route"))
        for (auto& name : parseIpv6DefaultRoutes(*text)) out.insert(std::move(name));
    return out;
}

std::vector<std::string> LinuxNetworkInterfaces::parseIpv6DefaultRoutes(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // destination, its prefix length, source, its prefix length, next hop, metric, references, use,
        // flags, interface
        std::vector<std::string_view> cols;
        std::size_t i = 0;
        while (i < line.size() && cols.size() < 10) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            std::size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
            if (i > start) cols.push_back(line.substr(start, i - start));
        }
        if (cols.size() < 10) continue;
        auto flags = parseNumber<std::uint32_t>(cols[8], 16);
        // Destination and prefix length are both needed: ::/1 has an all-zero destination too, but
        // covers only half the addresses.
        if (cols[0] != std::string_view("00000000000000000000000000000000") || cols[1] != "00" || !flags) continue;
        // Flags 00000003, up with a gateway, pass. An unreachable default route with 00200200
        // lacks the up bit and has the reject bit, so it sends nothing out and is skipped.
        if (!(*flags & kRouteUp) || (*flags & kRouteReject)) continue;
        out.emplace_back(cols[9]);
    }
    return out;
}

// Nothing means the table could not be read; an empty list means it was read and holds no default
// route.
std::optional<std::vector<DefaultRoute>> LinuxNetworkInterfaces::defaultRoutes() {
    auto text = readSmall(roots_.proc + "/net/route");
    if (!text) return std::nullopt;
    return parseDefaultRoutes(*text);
}

std::vector<DefaultRoute> LinuxNetworkInterfaces::parseDefaultRoutes(std::string_view text) {
    std::vector<DefaultRoute> out;
    // The first line is dropped without a look at it, so the text must start with the titles or a
    // route is lost.
    bool header = true;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (header) {  // the column titles
            header = false;
            continue;
        }
        // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
        std::vector<std::string_view> cols;
        std::size_t i = 0;
        // Splitting stops at the mask, the last column used; a line with fewer than eight columns
        // is skipped.
        while (i < line.size() && cols.size() < 8) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            std::size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
            if (i > start) cols.push_back(line.substr(start, i - start));
        }
        if (cols.size() < 8) continue;
        auto dest = parseNumber<std::uint32_t>(cols[1], 16);
        auto gateway = parseNumber<std::uint32_t>(cols[2], 16);
        auto flags = parseNumber<std::uint32_t>(cols[3], 16);
        auto metric = parseNumber<std::uint32_t>(cols[6], 10);
        auto mask = parseNumber<std::uint32_t>(cols[7], 16);
        if (!dest || !gateway || !flags || !metric || !mask) continue;
        if (*dest != 0 || *mask != 0 || !(*flags & kRouteUp)) continue;
        DefaultRoute r;
        r.interface = std::string(cols[0]);
        r.metric = *metric;
        // A route straight out of a link, as on point-to-point connections, has no gateway flag,
        // and its gateway stays unset.
        if (*flags & kRouteGateway) {
            // The column is the address as it lies in memory, read as a host-order number.
            struct in_addr a {};
            std::memcpy(&a.s_addr, &*gateway, 4);
            char buf[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, &a, buf, sizeof buf)) r.gateway = std::string(buf);
        }
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace platform
