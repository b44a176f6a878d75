/*
 * Describes the machine's network links: which are usable, what kind they are, how fast they run
 * and how much they carry. The caller takes counter snapshots with interfaceCounters and passes
 * two of them with the elapsed seconds to totalRates for the machine's sum, or to connections for
 * a sorted list per interface. Addresses, routes, Wi-Fi state and time come from NetworkSources,
 * and the previous snapshot is the caller's to keep. The one shared state is the cached table of
 * interface names and types, guarded by its own mutex.
 */
#include "MiratCore/Sensors/Network.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "MiratCore/Sensors/NetworkSources.hpp"
#include "MiratCore/Sensors/SensorReport.hpp"

namespace mirat::Network {

using platform::AddressFamily;
using platform::InterfaceAddress;

namespace {

bool startsWithAny(std::string_view name, auto const& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

// The byte count is checked along with the family, because inet_ntop reads 4 or 16 bytes from the
// pointer whatever the vector holds.
std::optional<std::string> numericText(const InterfaceAddress& e) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (e.family == AddressFamily::ipv4 && e.address.size() == 4) {
        if (::inet_ntop(AF_INET, e.address.data(), buf, sizeof buf)) return std::string(buf);
    } else if (e.family == AddressFamily::ipv6 && e.address.size() == 16) {
        if (::inet_ntop(AF_INET6, e.address.data(), buf, sizeof buf)) return std::string(buf);
    }
    return std::nullopt;
}

bool usableIn(const std::vector<InterfaceAddress>& list, const std::string& name) {
    for (const auto& e : list) {
        if (e.name != name) continue;
        if (e.family == AddressFamily::ipv4 && e.address.size() == 4) return true;
        if (e.family == AddressFamily::ipv6 && e.address.size() == 16) {
            // fe80::/10 is link-local and does not count.
            if (e.address[0] != 0xFE || e.address[1] < 0x80 || e.address[1] > 0xBF) return true;
        }
    }
    return false;
}

std::optional<std::string> ipv4In(const std::vector<InterfaceAddress>& list, const std::string& name) {
    for (const auto& e : list) {
        if (e.name != name || e.family != AddressFamily::ipv4) continue;
        if (auto text = numericText(e)) return text;
    }
    return std::nullopt;
}

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool containsFolded(std::string_view haystack, std::string_view needle) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (auto& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    };
    return lower(haystack).find(lower(needle)) != std::string::npos;
}

// The order of the tests decides. The display name is asked before the Ethernet type, so an
// Ethernet-type interface whose name starts with Thunderbolt is not reported as plain Ethernet.
// Wi-Fi comes before everything, and a tunnel is a VPN whatever its display name says.
NetworkConnection::Kind kindOf(const std::string& name, const InterfaceInfo& info, bool tunnelLink) {
    using K = NetworkConnection::Kind;
    if (info.type == platform::kInterfaceTypeIEEE80211) return K::wifi;
    if (isTunnel(name) || tunnelLink) return K::vpn;
    if (info.displayName && containsFolded(*info.displayName, "iPhone")) return K::iphone;
    if (info.displayName && info.displayName->starts_with("Thunderbolt")) return K::thunderbolt;
    if (name.starts_with("bridge")) return K::thunderbolt;
    if (!info.type) return K::other;
    if (info.type == platform::kInterfaceTypeEthernet) return K::ethernet;
    return K::other;
}

std::optional<std::string> bandText(int band) {
    switch (band) {
        case 1: return std::string("2.4");
        case 2: return std::string("5");
        case 3: return std::string("6");
        default: return std::nullopt;
    }
}

struct TableCache {
    std::mutex mutex;
    std::optional<InterfaceTable> table;
    double builtAt = 0;
    std::uint64_t generation = 0;
};

TableCache& tableCache() {
    static TableCache c;
    return c;
}

}  // namespace

bool isIgnored(std::string_view name) { return startsWithAny(name, ignoredPrefixes); }
bool isTunnel(std::string_view name) { return startsWithAny(name, tunnelPrefixes); }

std::set<std::string> tunnelLinks(const std::vector<InterfaceAddress>& list) {
    std::set<std::string> out;
    for (const auto& e : list)
        if (e.family == AddressFamily::link && e.data && e.data->tunnel) out.insert(e.name);
    return out;
}

// Returns the byte counters, received first, and adds to the given set the links that must not be
// summed. The set is not cleared; a failed read leaves it as it was and returns no counters.
Counters interfaceCounters(std::set<std::string>* outside) {
    Counters out;
    auto list = NetworkSources::interfaces()->addresses();
    if (!list) return out;
    std::map<std::string, const platform::LinkData*> links;  // a later entry replaces, as for the counters
    for (const auto& e : *list) {
        if (e.family != AddressFamily::link || !e.data) continue;
        out[e.name] = {e.data->rxBytes, e.data->txBytes};
        links[e.name] = &*e.data;
        if (outside && (e.data->tunnel || e.data->outsideTotals)) outside->insert(e.name);
    }
    if (!outside) return out;
    // A link stacked on one that counts (a bridge, bond or VLAN with the default route, over a port): the
    // kernel counts the host's traffic on both. A link below that would count by itself but is stacked in
    // turn has such a one further below, in the same list, so any link below that would count will do.
    const auto countsByItself = [&](const std::string& name) {
        const auto it = links.find(name);
        return it != links.end() && !isIgnored(name) && !isTunnel(name) && !it->second->tunnel &&
               !it->second->outsideTotals;
    };
    // Runs after the loop above, since a stacked link can be listed before its port. With br0
    // stacked on a plain eth0, eth0 counts by itself, so br0 is added and the traffic is summed
    // once.
    for (const auto& [name, data] : links)
        if (std::any_of(data->stackedOn.begin(), data->stackedOn.end(), countsByItself)) outside->insert(name);
    return out;
}

std::pair<double, double> totalRates(const std::optional<Counters>& previous, const Counters& current,
                                     std::optional<double> elapsed, const std::set<std::string>* outsideLinks) {
    // Written as a negation so that NaN is refused along with zero and negative times.
    if (!elapsed || !(*elapsed > 0) || !previous) return {0, 0};
    // What the link layer says beyond the names: tunnels by type, and links whose traffic is already
    // counted on another (bridges, veth pairs, container and virtual-machine networks).
    std::set<std::string> looked;
    // Without a set from the caller the links are read afresh, which describes them now and not
    // when the snapshot was taken; passing the set filled together with current keeps the two in
    // step.
    if (!outsideLinks) {
        interfaceCounters(&looked);
        outsideLinks = &looked;
    }
    double in = 0, out = 0;
    for (const auto& [name, now] : current) {
        if (isIgnored(name) || isTunnel(name) || outsideLinks->count(name)) continue;
        auto before = previous->find(name);
        // A link that appeared since the last snapshot has no baseline; its whole count would
        // otherwise show up as one burst.
        if (before == previous->end()) continue;
        // A counter that went backwards was reset: the interval says nothing about this interface.
        if (now.first < before->second.first || now.second < before->second.second) continue;
        in += static_cast<double>(now.first - before->second.first) / *elapsed;
        // Going from 1000 to 5000 bytes over 2 seconds adds 2000 bytes per second.
        out += static_cast<double>(now.second - before->second.second) / *elapsed;
    }
    return {in, out};
}

InterfaceTable interfaceTable() {
    auto& cache = tableCache();
    // Held through the rebuild as well, so threads arriving together wait for one rebuild instead
    // of each making their own.
    std::lock_guard lock(cache.mutex);
    const double now = NetworkSources::monotonicNow();
    const std::uint64_t generation = NetworkSources::generation();
    // Reused only while young enough and while the generation is the one it was built under; a new
    // generation forces a rebuild at once.
    if (cache.table && cache.generation == generation && now - cache.builtAt < interfaceTableSeconds)
        return *cache.table;
    InterfaceTable table;
    for (auto& d : NetworkSources::interfaces()->interfaceTable()) {
        if (d.bsdName.empty()) continue;
        table[d.bsdName] = InterfaceInfo{std::move(d.displayName), std::move(d.type)};
    }
    cache.table = table;
    cache.builtAt = now;
    cache.generation = generation;
    return table;
}

std::optional<std::string> primaryInterface() {
    auto routes = NetworkSources::interfaces()->defaultRoutes();
    if (!routes) return std::nullopt;
    // The lowest metric wins, and the first listed wins a tie: metrics 100, 50, 50 pick the second
    // route.
    const platform::DefaultRoute* best = nullptr;
    for (const auto& r : *routes)
        if (!r.interface.empty() && (!best || r.metric < best->metric)) best = &r;
    if (!best) return std::nullopt;
    return best->interface;
}

bool hasUsableAddress(const std::string& name) {
    auto list = NetworkSources::interfaces()->addresses();
    return list && usableIn(*list, name);
}

std::optional<std::string> ipv4Address(const std::string& name) {
    auto list = NetworkSources::interfaces()->addresses();
    if (!list) return std::nullopt;
    return ipv4In(*list, name);
}

std::optional<WiFiReading> wifiReading() {
    auto state = NetworkSources::wifi()->defaultInterface();
    if (!state || state->interfaceName.empty() || !state->powerOn) return std::nullopt;
    WiFiReading r;
    r.name = state->interfaceName;
    // A rate of 0 is left out rather than reported, as are a signal or noise of 0 below.
    if (state->transmitRateMbps > 0) r.txMbps = state->transmitRateMbps;
    if (state->channel) {
        r.details.bandGHz = bandText(state->channel->band);
        switch (state->channel->width) {
            case 1: r.details.widthMHz = 20; break;
            case 2: r.details.widthMHz = 40; break;
            case 3: r.details.widthMHz = 80; break;
            case 4: r.details.widthMHz = 160; break;
            default: break;
        }
        r.details.channel = state->channel->number;
    }
    if (state->rssi != 0) r.details.rssi = state->rssi;
    if (state->noise != 0) r.details.noise = state->noise;
    // Comes after the channel block, because the band decides between Wi-Fi 6 and 6E; without a
    // channel, mode 6 reads as Wi-Fi 6.
    r.details.standard = wifiStandard(state->phyMode, r.details.bandGHz);
    return r;
}

std::optional<std::string> wifiStandard(int phyMode, const std::optional<std::string>& bandGHz) {
    switch (phyMode) {
        case 1: return std::string("802.11") + "a";
        case 2: return std::string("802.11") + "b";
        case 3: return std::string("802.11") + "g";
        case 4: return "Wi-Fi 4";
        case 5: return "Wi-Fi 5";
        case 6: return bandGHz == "6" ? "Wi-Fi 6E" : "Wi-Fi 6";
        case 7: return "Wi-Fi 7";
        default: return std::nullopt;
    }
}

// Gigabit speeds get one decimal, dropped when it is zero: 2.5e9 gives 2.5 Gbit/s and 1e9 gives 1
// Gbit/s. Lower speeds are rounded to whole megabits: 866.7e6 gives 867 Mbit/s.
std::string linkSpeedText(double bitsPerSec) {
    if (bitsPerSec >= 1e9) {
        const std::string text = fmt::format("{:.1f} Gbit/s", bitsPerSec / 1e9);
        // Every ".0 " becomes " ", so a whole number reads without a decimal.
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text.compare(i, 3, ".0 ") == 0) {
                out += ' ';
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    }
    return fmt::format("{:.0f} Mbit/s", bitsPerSec / 1e6);
}

// Builds one entry per interface that is up and running, has a usable address and is not ignored.
// Rates need a positive elapsed time and a previous snapshot that knows the interface; without
// them the entry is still listed.
std::vector<NetworkConnection> connections(const std::optional<Counters>& previous, const Counters& current,
                                           std::optional<double> elapsed) {
    auto source = NetworkSources::interfaces();
    const auto list = source->addresses();
    std::set<std::string> withAddress, running;
    std::map<std::string, std::uint64_t> baud;
    if (list) {
        for (const auto& e : *list) {
            if (e.family == AddressFamily::ipv4 || e.family == AddressFamily::ipv6) withAddress.insert(e.name);
            if (e.family == AddressFamily::link && e.data) baud[e.name] = e.data->baud;
            if ((e.flags & platform::kInterfaceUp) && (e.flags & platform::kInterfaceRunning)) running.insert(e.name);
        }
    }
    const std::set<std::string> typedTunnels = list ? tunnelLinks(*list) : std::set<std::string>{};
    const InterfaceTable table = interfaceTable();
    const auto primary = primaryInterface();
    const auto wifi = wifiReading();
    const bool timed = elapsed && *elapsed > 0;
    const bool havePrevious = previous && !previous->empty();

    std::vector<NetworkConnection> out;
    for (const auto& name : withAddress) {
        if (!running.count(name)) continue;
        // list can be dereferenced here, since withAddress stays empty when the address read
        // failed and the loop then does not run.
        if (isIgnored(name) || !usableIn(*list, name)) continue;
        InterfaceInfo info;
        if (auto it = table.find(name); it != table.end()) info = it->second;
        NetworkConnection c;
        c.bsdName = name;
        c.kind = kindOf(name, info, typedTunnels.count(name) > 0);
        if (auto it = baud.find(name); it != baud.end() && it->second != 0) c.linkBitsPerSec = static_cast<double>(it->second);
        if (c.kind == NetworkConnection::Kind::wifi && wifi && wifi->name == name) {
            c.wifi = wifi->details;
            // The Wi-Fi transmit rate replaces the link speed set above, converted from megabits:
            // 866 becomes 866000000.
            if (wifi->txMbps) c.linkBitsPerSec = *wifi->txMbps * 1'000'000.0;
        }
        if (c.kind == NetworkConnection::Kind::vpn) {
            // Clears the speed taken from the link entry above, so a VPN is shown without one.
            c.linkBitsPerSec.reset();
            c.name = "VPN";
        } else {
            c.name = info.displayName.value_or(name);
        }
        c.primary = primary && *primary == name;
        if (timed) {
            auto now = current.find(name);
            // The empty iterator only fills the place when there is no previous snapshot; the test
            // below checks havePrevious before comparing it.
            const auto before = havePrevious ? previous->find(name) : Counters::const_iterator{};
            if (now != current.end() && havePrevious && before != previous->end()) {
                // Each direction on its own: a reset receive counter leaves the send rate standing.
                if (now->second.first >= before->second.first)
                    c.inBytesPerSec = static_cast<double>(now->second.first - before->second.first) / *elapsed;
                if (now->second.second >= before->second.second)
                    c.outBytesPerSec = static_cast<double>(now->second.second - before->second.second) / *elapsed;
            }
        }
        c.address = ipv4In(*list, name);
        out.push_back(std::move(c));
    }
    // Primary first, then by name compared character by character, so eth10 comes before eth2.
    std::stable_sort(out.begin(), out.end(), [](const NetworkConnection& a, const NetworkConnection& b) {
        if (a.primary != b.primary) return a.primary;
        return a.bsdName < b.bsdName;
    });
    return out;
}

// Falls back to the first entry when none is primary, which in the order made by connections is
// the lowest name.
std::optional<NetworkConnection> preferredConnection(const std::optional<SensorReport>& report) {
    if (!report || !report->connections || report->connections->empty()) return std::nullopt;
    for (const auto& c : *report->connections)
        if (c.primary) return c;
    return report->connections->front();
}

}  // namespace mirat::Network
