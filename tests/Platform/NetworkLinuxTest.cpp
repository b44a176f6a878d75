// Network interfaces from fixture copies of /proc and /sys, the real interface list, and the Wi-Fi
// radio's pure mappings (CI has no radio).
#include <gtest/gtest.h>
#include <linux/nl80211.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "Support/Spawn.hpp"
#include "TestSupport.hpp"
#include "linux/NetworkInterfacesLinux.hpp"
#include "linux/WifiLinux.hpp"

namespace {

using platform::DefaultRoute;
using platform::LinuxNetworkInterfaces;
using platform::LinuxWifi;
using testsupport::writeText;

// Checks the network code from the bottom up: the two route table parsers on literal text, then
// interface types, link data and stacking on a fixture sysfs, then the machine's real links, and
// last the Wi-Fi number mappings. The parsers feed defaultRouteInterfaces, whose set of names is
// passed on to linkData. That set decides whether a link without hardware still counts towards the
// totals, and whether the links below it are named. Fixture tests have to write their files before
// they ask, and the comparison with ip depends on which side reads its counters first.
TEST(LinuxRoutes, DefaultRoutesOfTheRoutingTable) {
    const char* table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "wlan0\t00000000\t010200C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "wg0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n"         // no gateway
        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"       // not a default route
        "eth1\t00000000\t0101A8C0\t0002\t0\t0\t10\t00000000\t0\t0\t0\n"        // not up
        "eth2\t00000000\tZZ\t0003\t0\t0\t10\t00000000\t0\t0\t0\n"               // unreadable
        "eth3\t00000000\n";                                                    // cut short
    // A gateway is hex with its bytes reversed: 010200C0 is read from its end as C0 00 02 01,
    // which is 192.0.2.1. Flag bit 1 means up and bit 2 means a gateway, so 0002 on eth1 is
    // dropped. Bad or short rows are skipped without losing the others.
    auto routes = LinuxNetworkInterfaces::parseDefaultRoutes(table);
    // Routes keep the order of the table and are not sorted by metric. A zero gateway with flags
    // 0001 gives a route without a gateway, not one to 0.0.0.0.
    EXPECT_EQ(routes, (std::vector<DefaultRoute>{{"wlan0", "192.0.2.1", 600}, {"eth0", "192.168.1.1", 100},
                                                 {"wg0", std::nullopt, 50}}));
    EXPECT_TRUE(LinuxNetworkInterfaces::parseDefaultRoutes("").empty());
}

TEST(LinuxRoutes, Ipv6DefaultRoutesThatAreUpAndNotRejecting) {
    // The columns are destination, prefix length, source, source prefix length, next hop, metric,
    // two counters, flags and device. The first row has prefix length 40, which is hex for 64, so
    // it is no default route.
    const char* table =
        "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 "
        "00000100 00000001 00000000 00000001     eth0\n"  // not a default route
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fd000000000000000000000000000001 "
        "00000400 00000002 00000000 00000003     eth0\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
        "00000400 00000002 00000000 00000001     wg0\n"  // no next hop
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
        "ffffffff 00000001 00000000 00200200       lo\n"  // unreachable
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
        "00000400 00000002 00000000 00000002    wlan0\n"  // not up
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
        "00000400 00000002 00000000 0000000Z    wlan1\n"  // unreadable flags
        "00000000000000000000000000000000 00 00000000000000000000000000000000\n";  // cut short
    // wg0 is kept although its next hop is all zeros, because its flags say up. The lo row has the
    // reject bit 0200 set, so it leads nowhere despite its zero prefix length.
    EXPECT_EQ(LinuxNetworkInterfaces::parseIpv6DefaultRoutes(table), (std::vector<std::string>{"eth0", "wg0"}));
    EXPECT_TRUE(LinuxNetworkInterfaces::parseIpv6DefaultRoutes("").empty());
}

class LinuxNetFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Neither folder exists yet. A test creates just the files it needs, and whatever it
        // leaves out stands for something the kernel does not offer.
        roots.proc = dir.path() + "/proc";
        roots.sys = dir.path() + "/sys";
    }
    // Writes the three things an interface is judged by: the link type number, a device folder for
    // links backed by hardware, and a wireless folder for Wi-Fi.
    void iface(const std::string& name, const std::string& type, bool device, bool wireless) {
        const std::string base = roots.sys + "/class/net/" + name;
        writeText(base + "/type", type + "\n");
        if (device) std::filesystem::create_directories(base + "/device");
        if (wireless) std::filesystem::create_directories(base + "/wireless");
    }
    testsupport::TempDir dir;
    LinuxNetworkInterfaces::Roots roots;
};

TEST_F(LinuxNetFixture, InterfaceTableTypes) {
    iface("wlan0", "1", true, true);
    iface("eth0", "1", true, false);
    // Has the same type number as eth0. Only the missing device folder makes it "Other" and not
    // "Ethernet".
    iface("veth1", "1", false, false);  // virtual Ethernet
    iface("lo", "772", false, false);
    iface("wg0", "65534", false, false);
    LinuxNetworkInterfaces net(roots);
    auto table = net.interfaceTable();
    ASSERT_EQ(table.size(), 5u);
    std::map<std::string, std::string> types;
    for (const auto& d : table) {
        // The fixture has no friendly names to give, so the field has to stay unset and not repeat
        // the interface name.
        EXPECT_FALSE(d.displayName);
        types[d.bsdName] = d.type.value_or("");
    }
    EXPECT_EQ(types, (std::map<std::string, std::string>{
                         {"eth0", "Ethernet"}, {"lo", "Other"}, {"veth1", "Other"}, {"wg0", "Other"}, {"wlan0", "IEEE80211"}}));
    // A missing sysfs gives an empty table and not a failure.
    EXPECT_TRUE(LinuxNetworkInterfaces({roots.proc, dir.path() + "/none"}).interfaceTable().empty());
    // No value means the table could not be read. Below, a table with just its header gives an
    // empty list, which means there is no default route; callers can tell the two apart.
    EXPECT_FALSE(net.defaultRoutes());  // no routing table in the fixture
    writeText(roots.proc + "/net/route", "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n");
    EXPECT_EQ(net.defaultRoutes(), std::vector<DefaultRoute>{});
}

TEST_F(LinuxNetFixture, LinkDataHas64BitCountersAndOnlyARealSpeed) {
    const std::string base = roots.sys + "/class/net/eth0";
    std::filesystem::create_directories(base + "/device");
    // More than 32 bits can hold (4294967296), so a counter cut to 32 bits would fail the
    // comparison.
    writeText(base + "/statistics/rx_bytes", "6000000000\n");
    writeText(base + "/statistics/tx_bytes", "42\n");
    LinuxNetworkInterfaces net(roots);
    struct Case {
        const char* speed;  // nullptr: unreadable
        std::uint64_t baud;
    };
    // The speed file is in Mbit/s, so 2500 becomes 2,500,000,000 bit/s, with or without a line
    // end. The kernel's -1 for an unknown speed, zero, text and a missing file all give 0.
    for (const Case& c : {Case{"1000\n", 1'000'000'000}, Case{"2500", 2'500'000'000}, Case{"-1\n", 0}, Case{"0\n", 0},
                          Case{"fast\n", 0}, Case{nullptr, 0}}) {
        // Clears the file of the case before, or the nullptr case would read a stale speed.
        // Removing a file that is not there is no error.
        std::filesystem::remove(base + "/speed");
        if (c.speed) writeText(base + "/speed", c.speed);
        auto data = net.linkData("eth0");
        ASSERT_TRUE(data);
        EXPECT_EQ(*data, (platform::LinkData{6'000'000'000, 42, c.baud})) << (c.speed ? c.speed : "none");
    }
    // An interface without a folder gives no value, unlike one that merely lacks a speed.
    EXPECT_FALSE(net.linkData("eth9"));
}

TEST_F(LinuxNetFixture, TunnelsByLinkTypeAndLinksOutsideTheTotalsByTheirDevice) {
    struct Case {
        const char* name;
        const char* type;
        bool device;
        bool tunnel, outside;
    };
    // A device folder outranks the link type: wwan0 and tailscale0 share type 65534, but wwan0 has
    // hardware and so is no tunnel and stays in the totals. Without hardware a link is outside the
    // totals unless it carries a default route, which is what sets veth6 apart from veth3f2a1b. lo
    // shows that being outside does not make a link a tunnel.
    const Case cases[] = {
        {"eth0", "1", true, false, false},
        {"wlan0", "1", true, false, false},
        {"wwan0", "65534", true, false, false},  // a modem in raw-IP mode
        {"docker0", "1", false, false, true},
        {"br-5e1c0a9f", "1", false, false, true},
        {"veth3f2a1b", "1", false, false, true},
        {"virbr0", "1", false, false, true},
        {"lo", "772", false, false, true},
        {"veth6", "1", false, false, false},     // carries the IPv6 default route
        {"vethdef", "1", false, false, false},   // carries an IPv4 default route
        {"tailscale0", "65534", false, true, true},
        {"wg0", "65534", false, true, true},
        {"ppp0", "512", false, true, true},
        {"ipip0", "768", false, true, true},
        {"ip6tnl0", "769", false, true, true},
        {"sit1", "776", false, true, true},
        {"gre1", "778", false, true, true},
        {"ip6gre1", "823", false, true, true},
    };
    for (const auto& c : cases) {
        iface(c.name, c.type, c.device, false);
        writeText(roots.sys + "/class/net/" + c.name + "/statistics/rx_bytes", "5\n");
        writeText(roots.sys + "/class/net/" + c.name + "/statistics/tx_bytes", "7\n");
    }
    writeText(roots.proc + "/net/route",
              "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
              "vethdef\t00000000\t010011AC\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    writeText(roots.proc + "/net/ipv6_route",
              "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fd000000000000000000000000000001 "
              "00000400 00000002 00000000 00000003    veth6\n");
    LinuxNetworkInterfaces net(roots);
    // The set joins both families: vethdef comes from the IPv4 table and veth6 from the IPv6 one.
    const auto routed = net.defaultRouteInterfaces();
    EXPECT_EQ(routed, (std::set<std::string>{"veth6", "vethdef"}));
    for (const auto& c : cases) {
        // The set is passed in, so one reading of the route tables serves all the links.
        auto data = net.linkData(c.name, false, routed);
        ASSERT_TRUE(data) << c.name;
        EXPECT_EQ(data->tunnel, c.tunnel) << c.name;
        EXPECT_EQ(data->outsideTotals, c.outside) << c.name;
    }
    // Without the route tables no link carries a default route.
    EXPECT_TRUE(LinuxNetworkInterfaces({dir.path() + "/none", roots.sys}).defaultRouteInterfaces().empty());
}

// A bridge, a bond or a VLAN that carries the default route names the links it stacks on, as sysfs links
// them (lower_<name>), followed down through other stacked links.
TEST(LinuxStackedLinks, ALinkWithTheDefaultRouteNamesTheLinksBelowIt) {
    struct Link {
        const char* name;
        bool device;
        std::vector<std::string> lower;
    };
    struct Case {
        const char* what;
        std::vector<Link> links;
        const char* routed;
        // A case may leave links out; those listed are the ones compared.
        std::map<std::string, std::vector<std::string>> stackedOn;  // of the links given here
    };
    // bond0 lists eth1 before eth0, yet the expected names are sorted, so the result must not
    // depend on the order of folder entries. For the VLAN over a bond the link in between counts
    // too: bond0.10 gives bond0 and then its ports eth0 and eth1.
    const Case cases[] = {
        {"a bridge over a port",
         {{"eth0", true, {}}, {"br0", false, {"eth0"}}},
         "br0",
         {{"br0", {"eth0"}}, {"eth0", {}}}},
        {"a bond over two ports",
         {{"eth0", true, {}}, {"eth1", true, {}}, {"bond0", false, {"eth1", "eth0"}}},
         "bond0",
         {{"bond0", {"eth0", "eth1"}}}},
        {"a VLAN over a port",
         {{"eth0", true, {}}, {"eth0.100", false, {"eth0"}}},
         "eth0.100",
         {{"eth0.100", {"eth0"}}}},
        {"a VLAN over a bond",
         {{"eth0", true, {}}, {"eth1", true, {}}, {"bond0", false, {"eth0", "eth1"}}, {"bond0.10", false, {"bond0"}}},
         "bond0.10",
         {{"bond0.10", {"bond0", "eth0", "eth1"}}, {"bond0", {}}}},  // bond0 carries no default route
        {"a container's link",
         {{"eth0", false, {}}},
         "eth0",
         {{"eth0", {}}}},
        {"a bridge of virtual machines without the default route",
         {{"eth0", true, {}}, {"vnet0", false, {}}, {"virbr0", false, {"vnet0"}}},
         "eth0",
         {{"virbr0", {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        const std::string net = dir.path() + "/sys/class/net/";
        // A case has to list lower links before those stacked on them, because the upper_ link
        // below is created inside the lower link's folder, which must exist by then.
        for (const auto& l : c.links) {
            writeText(net + l.name + "/type", "1\n");
            writeText(net + l.name + "/statistics/rx_bytes", "5\n");
            writeText(net + l.name + "/statistics/tx_bytes", "7\n");
            if (l.device) std::filesystem::create_directories(net + l.name + "/device");
            for (const auto& lower : l.lower) {
                // The target is relative to the folder holding the link: from net/br0, "../eth0"
                // leads to net/eth0.
                std::filesystem::create_directory_symlink("../" + lower, net + l.name + "/lower_" + lower);
                std::filesystem::create_directory_symlink("../" + std::string(l.name), net + lower + "/upper_" + l.name);
            }
        }
        LinuxNetworkInterfaces links({dir.path() + "/proc", dir.path() + "/sys"});
        for (const auto& [name, below] : c.stackedOn) {
            // Stacking is followed just from a link in the routed set. In the VLAN case bond0
            // therefore gives an empty list although it has two ports, and so does virbr0 over
            // vnet0.
            auto data = links.linkData(name, false, {c.routed});
            ASSERT_TRUE(data) << name;
            EXPECT_EQ(data->stackedOn, below) << name;
        }
    }
}

// This machine's links as iproute2 sees them through netlink: counters that only grow, tunnels by the
// link type, and links outside the totals by the parent device and the default routes.
TEST(LinuxInterfaces, LinksAgreeWithIp) {
    std::string ip;
    // A later match replaces an earlier one, so the last path that exists is used.
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (std::filesystem::exists(path)) ip = path;
    if (ip.empty()) GTEST_SKIP() << "iproute2 is not installed";
    auto json = [&](std::vector<std::string> args) {
        auto run = support::spawn::run(ip, args, std::chrono::seconds(20));
        EXPECT_TRUE(run.started && !run.timedOut && run.exitCode == 0) << run.stderrText;
        // Parsing empty text throws, so a run that prints nothing is read as an empty list.
        return nlohmann::json::parse(run.stdoutText.empty() ? "[]" : run.stdoutText);
    };
    // Taken before addresses() on purpose. Traffic goes on in between, so our later counters can
    // be compared with "at least" and never with equality.
    const auto links = json({"-j", "-s", "-d", "link"});
    std::set<std::string> routed;
    // The kernel lists the main IPv4 table and every IPv6 table.
    auto defaults = [&](const nlohmann::json& routes) {
        // A route without a type counts as unicast. Unreachable and similar default routes are
        // left out, as the parser leaves out rejecting ones.
        for (const auto& r : routes)
            if (r.value("dst", "") == "default" && r.contains("dev") && r.value("type", "unicast") == "unicast")
                routed.insert(r["dev"].get<std::string>());
    };
    defaults(json({"-j", "-4", "route", "show"}));
    defaults(json({"-j", "-6", "route", "show", "table", "all"}));

    auto list = LinuxNetworkInterfaces().addresses();
    ASSERT_TRUE(list);
    // The names ip prints for the tunnel types of the fixture table above, for example "none" for
    // 65534 and "tunnel6" for 769.
    const std::set<std::string> tunnelTypes{"none", "ppp", "ipip", "tunnel6", "sit", "gre", "ip6gre"};
    int compared = 0;
    for (const auto& link : links) {
        const std::string name = link.value("ifname", "");
        auto it = std::find_if(list->begin(), list->end(), [&](const platform::InterfaceAddress& e) {
            return e.name == name && e.family == platform::AddressFamily::link && e.data;
        });
        // A link that ip shows but our list lacks is passed over, since links can come and go
        // between the two readings. The count at the end makes sure that at least one was
        // compared.
        if (it == list->end()) continue;
        ++compared;
        const bool device = link.contains("parentdev");
        EXPECT_EQ(it->data->tunnel, !device && tunnelTypes.count(link.value("link_type", ""))) << name;
        EXPECT_EQ(it->data->outsideTotals, !device && !routed.count(name)) << name;
        EXPECT_GE(it->data->rxBytes, link["stats64"]["rx"]["bytes"].get<std::uint64_t>()) << name;
        EXPECT_GE(it->data->txBytes, link["stats64"]["tx"]["bytes"].get<std::uint64_t>()) << name;
    }
    EXPECT_GT(compared, 0);
}

TEST(LinuxInterfaces, TheLoopbackInterfaceIsListed) {
    // With no roots given, this reads the machine itself.
    LinuxNetworkInterfaces net;
    auto list = net.addresses();
    ASSERT_TRUE(list);
    bool link = false, address = false;
    for (const auto& e : *list) {
        if (e.name != "lo") continue;
        // An interface has one entry per address besides its link entry, so the two findings come
        // from different rounds of the loop.
        if (e.family == platform::AddressFamily::link) link = e.data.has_value();
        if (e.family == platform::AddressFamily::ipv4 && e.address == std::vector<std::uint8_t>{127, 0, 0, 1}) {
            address = true;
            EXPECT_TRUE(e.flags & platform::kInterfaceUp);
            EXPECT_TRUE(e.flags & platform::kInterfaceRunning);
        }
    }
    EXPECT_TRUE(link);
    EXPECT_TRUE(address);
}

TEST(LinuxInterfaces, CountersAreTheShortOnesOnlyWithoutSysfs) {
    testsupport::TempDir dir;
    for (bool sysfs : {true, false}) {
        // The second round points at folders that do not exist. lo is still found, so the list
        // itself does not come from sysfs; losing it costs just the width of the counters.
        LinuxNetworkInterfaces net = sysfs ? LinuxNetworkInterfaces()
                                           : LinuxNetworkInterfaces({dir.path() + "/proc", dir.path() + "/sys"});
        auto list = net.addresses();
        ASSERT_TRUE(list);
        auto lo = std::find_if(list->begin(), list->end(), [](const platform::InterfaceAddress& e) {
            return e.name == "lo" && e.family == platform::AddressFamily::link;
        });
        // Has to stop the test here, because the next lines dereference the iterator.
        ASSERT_NE(lo, list->end());
        ASSERT_TRUE(lo->data);
        EXPECT_EQ(lo->data->counterBits, sysfs ? 64 : 32);
    }
}

TEST(LinuxWifiMapping, ChannelsFromFrequencies) {
    struct Case {
        int mhz, width;
        platform::WifiChannel expected;
    };
    // Expected values are band, width and channel. Channels count 5 MHz steps from the start of
    // the band: (2437 - 2407) / 5 = 6, (5180 - 5000) / 5 = 36, (6135 - 5950) / 5 = 37. Three do
    // not follow their band's rule: 2484 is channel 14, 5935 is channel 2 of the 6 GHz band, and
    // 4920 counts from 4000, giving 184. An unknown band gives band and channel 0 but keeps its
    // width, and a width of 320 gives 0.
    for (const Case& c : {Case{2412, NL80211_CHAN_WIDTH_20_NOHT, {1, 1, 1}}, Case{2437, NL80211_CHAN_WIDTH_40, {1, 2, 6}},
                          Case{2484, NL80211_CHAN_WIDTH_20, {1, 1, 14}}, Case{5180, NL80211_CHAN_WIDTH_80, {2, 3, 36}},
                          Case{5825, NL80211_CHAN_WIDTH_160, {2, 4, 165}}, Case{4920, NL80211_CHAN_WIDTH_20, {2, 1, 184}},
                          Case{5955, NL80211_CHAN_WIDTH_80P80, {3, 4, 1}}, Case{5935, NL80211_CHAN_WIDTH_20, {3, 1, 2}},
                          Case{6135, NL80211_CHAN_WIDTH_320, {3, 0, 37}}, Case{60480, NL80211_CHAN_WIDTH_20, {0, 1, 0}}}) {
        EXPECT_EQ(LinuxWifi::channelOf(c.mhz, c.width), c.expected) << c.mhz;
    }
}

TEST(LinuxWifiMapping, GenerationFromTheHigherRateKind) {
    struct Case {
        int tx, rx, band, mode;
    };
    // The newer of the two directions decides, whichever side it is on: legacy sending with HE
    // receiving gives 6. Only when both are legacy does the band matter, giving 1 for band 2, 3
    // for band 1 and 0 otherwise.
    for (const Case& c : {Case{LinuxWifi::kEht, LinuxWifi::kHe, 3, 7}, Case{LinuxWifi::kLegacy, LinuxWifi::kHe, 2, 6},
                          Case{LinuxWifi::kVht, LinuxWifi::kHt, 2, 5}, Case{LinuxWifi::kHt, LinuxWifi::kLegacy, 1, 4},
                          Case{LinuxWifi::kLegacy, LinuxWifi::kLegacy, 2, 1}, Case{LinuxWifi::kLegacy, LinuxWifi::kLegacy, 1, 3},
                          Case{LinuxWifi::kLegacy, LinuxWifi::kLegacy, 3, 0}, Case{LinuxWifi::kLegacy, LinuxWifi::kLegacy, 0, 0}}) {
        EXPECT_EQ(LinuxWifi::phyMode(c.tx, c.rx, c.band), c.mode) << c.tx << " " << c.rx << " " << c.band;
    }
    // Without a radio (as in CI) there is simply no reading; with one, a reading names its interface.
    if (auto state = LinuxWifi().defaultInterface()) {
        EXPECT_FALSE(state->interfaceName.empty());
    }
}

}  // namespace
