// Network counters, rates and connections over a simulated set of interfaces.
#include <gtest/gtest.h>

#include "MiratCore/Sensors/Network.hpp"
#include "MiratCore/Sensors/NetworkSources.hpp"
#include "sim/NetworkSim.hpp"

namespace {

using mirat::NetworkConnection;
using platform::SimNetworkInterfaces;
using Kind = NetworkConnection::Kind;
namespace Network = mirat::Network;
namespace Sources = mirat::NetworkSources;

// An interface needs both flags to be listed as a connection; en2 and en3 in the order test below
// lack one or both.
constexpr std::uint32_t kUpRunning = platform::kInterfaceUp | platform::kInterfaceRunning;

// Installs simulated interfaces, a simulated radio and a clock as the sources behind the Network
// functions, new for each test. The tests go on changing the same objects after installation, and
// the next call sees the change.
class NetworkFixture : public ::testing::Test {
protected:
    void SetUp() override {
        net = std::make_shared<SimNetworkInterfaces>();
        wifi = std::make_shared<platform::SimWifi>();
        Sources::setInterfaces(net);
        Sources::setWifi(wifi);
        // The lambda reads the member on each call, so adding to clock moves time forward. It
        // holds a pointer to this fixture, so TearDown must remove it before the fixture is
        // destroyed.
        Sources::setMonotonicClock([this] { return clock; });
    }
    void TearDown() override {
        Sources::setInterfaces(nullptr);
        Sources::setWifi(nullptr);
        Sources::setMonotonicClock(nullptr);
    }
    // An interface with a link entry and one address.
    void add(const std::string& name, const std::string& address, std::uint64_t baud = 0, std::uint32_t flags = kUpRunning) {
        // The link's own counters stay at zero because the tests that use this helper hand their
        // counters to the rate functions as separate maps.
        net->entries->push_back(SimNetworkInterfaces::link(name, 0, 0, baud, flags));
        net->entries->push_back(SimNetworkInterfaces::address(name, address, flags));
    }
    // Gives a pointer into the list, valid only as long as that vector is neither changed nor
    // destroyed, or null when no connection has the name.
    const NetworkConnection* find(const std::vector<NetworkConnection>& list, const std::string& name) {
        for (const auto& c : list)
            if (c.bsdName == name) return &c;
        return nullptr;
    }

    std::shared_ptr<SimNetworkInterfaces> net;
    std::shared_ptr<platform::SimWifi> wifi;
    double clock = 1000;
};

TEST_F(NetworkFixture, CountersComeFromLinkEntriesAndALaterEntryReplaces) {
    net->entries->push_back(SimNetworkInterfaces::link("en0", 1, 2));
    net->entries->push_back(SimNetworkInterfaces::address("en0", "10.0.0.2"));
    // The second link entry for en0 replaces the first instead of adding to it, so the result is
    // 5'000'000'000 and not one more. The value also needs more than 32 bits.
    net->entries->push_back(SimNetworkInterfaces::link("en0", 5'000'000'000ULL, 7));
    auto counters = Network::interfaceCounters();
    ASSERT_EQ(counters.size(), 1u);
    EXPECT_EQ(counters["en0"], (std::pair<std::uint64_t, std::uint64_t>{5'000'000'000, 7}));

    // A failed read is not an error for the callers: the four queries below answer as if there
    // were no interface.
    net->entries.reset();  // the list cannot be read
    EXPECT_TRUE(Network::interfaceCounters().empty());
    EXPECT_TRUE(Network::connections(std::nullopt, {}, 1).empty());
    EXPECT_FALSE(Network::hasUsableAddress("en0"));
    EXPECT_FALSE(Network::ipv4Address("en0"));
}

TEST_F(NetworkFixture, ABackwardsCounterDropsTheInterfaceFromTotalsButOnlyThatDirectionFromItsConnection) {
    add("en0", "10.0.0.2");
    add("en1", "10.0.1.2");
    add("utun2", "10.8.0.2");
    add("lo0", "127.0.0.1");
    const Network::Counters previous{{"en0", {1000, 1000}}, {"en1", {0, 0}}, {"utun2", {0, 0}}, {"lo0", {0, 0}}};
    const Network::Counters current{{"en0", {500, 3000}},  // receive counter was reset
                                    {"en1", {400, 200}},
                                    {"utun2", {9000, 9000}},  // tunnels never count in the totals
                                    {"lo0", {9000, 9000}},
                                    {"en5", {9000, 9000}}};  // new since the previous reading
    // The receive counter of en0 fell from 1000 to 500, which removes its 2000 sent bytes from the
    // totals as well. What remains is en1: 400 / 2 = 200 in and 200 / 2 = 100 out. Without an
    // earlier value for en5, its 9000 bytes since start would look like traffic of this interval.
    auto [in, out] = Network::totalRates(previous, current, 2.0);
    EXPECT_DOUBLE_EQ(in, 200);
    EXPECT_DOUBLE_EQ(out, 100);

    auto list = Network::connections(previous, current, 2.0);
    const auto* en0 = find(list, "en0");
    ASSERT_TRUE(en0);
    // For a single connection only the direction that went backwards is zero; the other is still
    // (3000 - 1000) / 2 = 1000.
    EXPECT_EQ(en0->inBytesPerSec, 0);
    EXPECT_DOUBLE_EQ(en0->outBytesPerSec, 1000);
    const auto* utun2 = find(list, "utun2");
    ASSERT_TRUE(utun2);
    // A tunnel is left out of the totals but keeps its own rate here, 9000 / 2 = 4500, whereas
    // loopback is not listed at all.
    EXPECT_DOUBLE_EQ(utun2->inBytesPerSec, 4500);
    EXPECT_FALSE(find(list, "lo0"));
}

// What the link layer says of a link: a tunnel by its type, or a link whose traffic another already carries.
TEST_F(NetworkFixture, LinksOutsideTheTotalsAreStillListedAndTunnelsByTypeAreVpns) {
    struct Link {
        const char* name;
        const char* address;
        bool tunnel, outside;
    };
    const Link links[] = {
        {"eth0", "192.168.1.20", false, false},
        {"docker0", "172.17.0.1", false, true},
        {"veth3f2a1b", "172.17.0.2", false, true},
        {"br-5e1c0a9f", "172.18.0.1", false, true},
        {"virbr0", "192.168.122.1", false, true},
        {"tailscale0", "100.101.102.103", true, true},
        {"gre1", "10.20.0.1", true, false},
    };
    Network::Counters previous, current;
    for (const auto& l : links) {
        // The helper leaves the two link-layer properties at their defaults, so they are set on
        // the entry before it is copied into the list.
        auto entry = SimNetworkInterfaces::link(l.name, 0, 0);
        entry.data->tunnel = l.tunnel;
        entry.data->outsideTotals = l.outside;
        net->entries->push_back(entry);
        net->entries->push_back(SimNetworkInterfaces::address(l.name, l.address));
        previous[l.name] = {1000, 1000};
        current[l.name] = {3000, 5000};
    }
    // Only eth0 has a table row, so the tunnels must be recognised from the link entry alone and
    // the remaining links fall back to the kind "other".
    net->table = {{"eth0", std::nullopt, std::string(platform::kInterfaceTypeEthernet)}};
    // Only the physical link counts: the containers' traffic already went through it.
    auto [in, out] = Network::totalRates(previous, current, 2.0);
    // One link gives (3000 - 1000) / 2 = 1000 in and (5000 - 1000) / 2 = 2000 out; every further
    // link counted would add the same again. gre1 is not marked as outside the totals, so being a
    // tunnel is enough to keep it out.
    EXPECT_DOUBLE_EQ(in, 1000);
    EXPECT_DOUBLE_EQ(out, 2000);

    auto list = Network::connections(previous, current, 2.0);
    ASSERT_EQ(list.size(), std::size(links));
    for (const auto& l : links) {
        const auto* c = find(list, l.name);
        ASSERT_TRUE(c) << l.name;
        EXPECT_EQ(c->kind, l.tunnel ? Kind::vpn : std::string(l.name) == "eth0" ? Kind::ethernet : Kind::other) << l.name;
        EXPECT_EQ(c->name, l.tunnel ? "VPN" : l.name);
        EXPECT_DOUBLE_EQ(c->inBytesPerSec, 1000) << l.name;  // each link keeps its own rates
    }
}

// The kernel counts the host's traffic on a bridge, bond or VLAN and on the port below it alike: a link
// stacked, directly or through others, on a counted link stays out of the totals.
TEST_F(NetworkFixture, ALinkStackedOnACountedLinkIsCountedOnce) {
    // stackedOn names all the links below, not just the next one: the VLAN over a bond over a port
    // lists both bond0 and eth0.
    struct Link {
        const char* name;
        std::vector<std::string> stackedOn;
        bool outside = false;  // nothing but software behind it and no default route
        std::uint64_t bytes = 1000;  // received in the interval
    };
    struct Case {
        const char* what;
        std::vector<Link> links;
        double in;
    };
    // The expected rate is the sum of the counted links divided by two seconds. The two ports
    // under the bond give (1000 + 600) / 2 = 800 and the bond's 1600 is ignored. Over a tap that
    // is outside the totals the bridge does count, (1000 + 300) / 2 = 650. With bond0 itself
    // outside, the VLAN still stays out, because the counted eth0 is further down its list.
    const Case cases[] = {
        {"a bridge over a port", {{"eth0", {}}, {"br0", {"eth0"}, false, 900}}, 500},
        {"a bond over two ports", {{"eth0", {}}, {"eth1", {}, false, 600}, {"bond0", {"eth0", "eth1"}, false, 1600}}, 800},
        {"a VLAN over a port", {{"eth0", {}}, {"eth0.100", {"eth0"}, false, 400}}, 500},
        {"a VLAN over a bond over a port",
         {{"eth0", {}}, {"bond0", {"eth0"}, true, 1000}, {"bond0.10", {"bond0", "eth0"}, false, 700}},
         500},
        {"a VLAN with the route over a bond with the route over a port",
         {{"eth0", {}}, {"bond0", {"eth0"}, false, 1000}, {"bond0.10", {"bond0", "eth0"}, false, 700}},
         500},
        // Counted nowhere else: the bridge's own counters are the only count of its traffic.
        {"a bridge over a virtual machine's tap", {{"eth0", {}}, {"vnet0", {}, true, 800}, {"br0", {"vnet0"}, false, 300}},
         650},
        {"a bridge over a link that is never counted", {{"eth0", {}}, {"ap0", {}}, {"br0", {"ap0"}, false, 300}}, 650},
        {"a bridge over a link not listed", {{"br0", {"eth9"}, false, 300}}, 150},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // totalRates looks up the stacking in the installed interfaces, since the counter maps do
        // not carry it. Entries left from the case before would change the answer.
        net->entries->clear();
        Network::Counters previous, current;
        for (const auto& l : c.links) {
            auto entry = SimNetworkInterfaces::link(l.name, l.bytes, 0);
            entry.data->stackedOn = l.stackedOn;
            entry.data->outsideTotals = l.outside;
            net->entries->push_back(entry);
            previous[l.name] = {0, 0};
            current[l.name] = {l.bytes, 0};
        }
        EXPECT_DOUBLE_EQ(Network::totalRates(previous, current, 2.0).first, c.in);
        std::set<std::string> outside;
        // interfaceCounters can also collect the links to leave out while it reads the counters.
        // Passing that set to totalRates must give the same rate as letting it look them up
        // itself.
        Network::interfaceCounters(&outside);
        EXPECT_DOUBLE_EQ(Network::totalRates(previous, current, 2.0, &outside).first, c.in);
    }
}

TEST_F(NetworkFixture, NoUsableIntervalGivesZeroRates) {
    add("en0", "10.0.0.2");
    const Network::Counters previous{{"en0", {0, 0}}};
    const Network::Counters current{{"en0", {100, 100}}};
    struct Case {
        std::optional<Network::Counters> previous;
        std::optional<double> elapsed;
    };
    // No elapsed time, zero, a negative one, no earlier reading, and an earlier reading without
    // en0. Dividing anyway would give infinity for 0.0 and negative rates for -1.0. The connection
    // stays listed, with zero rates.
    for (const Case& c : {Case{previous, std::nullopt}, Case{previous, 0.0}, Case{previous, -1.0},
                          Case{std::nullopt, 1.0}, Case{Network::Counters{}, 1.0}}) {
        EXPECT_EQ(Network::totalRates(c.previous, current, c.elapsed), std::make_pair(0.0, 0.0));
        auto list = Network::connections(c.previous, current, c.elapsed);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].inBytesPerSec, 0);
        EXPECT_EQ(list[0].outBytesPerSec, 0);
    }
}

TEST_F(NetworkFixture, KindsNamesFiltersAndOrder) {
    add("en0", "192.168.1.20", 54'000'000);  // Wi-Fi, radio on
    add("eth1", "10.0.0.2", 1'000'000'000);
    add("bridge0", "10.0.2.1");
    add("utun3", "10.8.0.2", 1'000'000);
    add("wg0", "10.9.0.2");
    add("en7", "10.0.7.2");  // display name mentions an iPhone
    add("en8", "10.0.8.2");  // Thunderbolt display name
    add("veth9", "10.0.9.2");  // not in the table
    add("docker0", "172.17.0.1");  // a type other than the two known ones
    add("v6only", "2001:db8::5");
    // Left out: loopback, up but not running, down, only a link-local address, no address at all.
    add("lo", "127.0.0.1");
    add("en2", "10.0.3.2", 0, platform::kInterfaceUp);
    add("en3", "10.0.4.2", 0, 0);
    add("en4", "fe80::1");
    net->entries->push_back(SimNetworkInterfaces::link("en6", 0, 0));
    // The table's type does not decide alone. bridge0 becomes Thunderbolt and utun3 a VPN although
    // both rows say "Other", wg0 is a VPN with no row, and the display names of en7 and en8
    // outweigh their Ethernet type. The search for the iPhone ignores upper and lower case.
    net->table = {{"en0", "Wi-Fi", std::string(platform::kInterfaceTypeIEEE80211)},
                  {"eth1", std::nullopt, std::string(platform::kInterfaceTypeEthernet)},
                  {"bridge0", std::nullopt, "Other"},
                  {"utun3", std::nullopt, "Other"},
                  {"en7", "my IPHONE USB", std::string(platform::kInterfaceTypeEthernet)},
                  {"en8", "Thunderbolt Ethernet Slot 1", std::string(platform::kInterfaceTypeEthernet)},
                  {"docker0", std::nullopt, "Other"}};
    // Metric 100 beats 600, so eth1 is primary although en0 comes first in the list of routes.
    net->routes = {{{"en0", "192.168.1.1", 600}, {"eth1", "10.0.0.1", 100}}};
    // While the radio is on, its 866.7 Mbit/s replaces the 54'000'000 bits per second that the
    // link entry of en0 reports.
    wifi->state = platform::WifiState{"en0", true, 866.7, platform::WifiChannel{2, 3, 36}, -55, -92, 5};

    // Without counters or an interval the list is still complete; only the rates depend on them.
    auto list = Network::connections(std::nullopt, {}, std::nullopt);
    std::vector<std::string> names;
    for (const auto& c : list) names.push_back(c.bsdName);
    // The primary connection comes first, the others follow by interface name and not by the name
    // shown: en0 stands before en7 although it is shown as "Wi-Fi".
    EXPECT_EQ(names, (std::vector<std::string>{"eth1", "bridge0", "docker0", "en0", "en7", "en8", "utun3", "v6only",
                                               "veth9", "wg0"}));

    struct Expect {
        std::string bsdName, name;
        Kind kind;
        std::optional<double> link;
        std::optional<std::string> address;
    };
    // The link speed is absent where the link reports 0, and also for utun3, whose reported
    // 1'000'000 is not passed on. v6only is listed because its IPv6 address is usable, but the
    // address field holds IPv4 only and stays empty.
    for (const Expect& e : {Expect{"eth1", "eth1", Kind::ethernet, 1e9, "10.0.0.2"},
                            Expect{"bridge0", "bridge0", Kind::thunderbolt, std::nullopt, "10.0.2.1"},
                            Expect{"docker0", "docker0", Kind::other, std::nullopt, "172.17.0.1"},
                            Expect{"en0", "Wi-Fi", Kind::wifi, 866.7e6, "192.168.1.20"},
                            Expect{"en7", "my IPHONE USB", Kind::iphone, std::nullopt, "10.0.7.2"},
                            Expect{"en8", "Thunderbolt Ethernet Slot 1", Kind::thunderbolt, std::nullopt, "10.0.8.2"},
                            Expect{"utun3", "VPN", Kind::vpn, std::nullopt, "10.8.0.2"},
                            Expect{"v6only", "v6only", Kind::other, std::nullopt, std::nullopt},
                            Expect{"veth9", "veth9", Kind::other, std::nullopt, "10.0.9.2"},
                            Expect{"wg0", "VPN", Kind::vpn, std::nullopt, "10.9.0.2"}}) {
        SCOPED_TRACE(e.bsdName);
        const auto* c = find(list, e.bsdName);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->name, e.name);
        EXPECT_EQ(c->kind, e.kind);
        EXPECT_EQ(c->linkBitsPerSec, e.link);
        EXPECT_EQ(c->address, e.address);
        EXPECT_EQ(c->primary, e.bsdName == "eth1");
        EXPECT_EQ(c->wifi.has_value(), e.bsdName == "en0");
    }
    NetworkConnection::WiFi details{"Wi-Fi 5", "5", 36, 80, -55, -92};
    EXPECT_EQ(find(list, "en0")->wifi, details);
}

TEST_F(NetworkFixture, WifiWithTheRadioOffTakesItsSpeedFromTheLink) {
    add("en0", "192.168.1.20", 0);
    add("en1", "192.168.2.20", 300'000'000);
    const std::string wireless(platform::kInterfaceTypeIEEE80211);
    net->table = {{"en0", std::nullopt, wireless}, {"en1", std::nullopt, wireless}};
    // The state still carries a rate and a channel although the radio is off. Neither may show up
    // in the connection, and with a link speed of 0 no speed is left at all.
    wifi->state = platform::WifiState{"en0", false, 300, platform::WifiChannel{1, 1, 6}, -40, 0, 4};
    auto list = Network::connections(std::nullopt, {}, std::nullopt);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].kind, Kind::wifi);
    EXPECT_FALSE(list[0].wifi);
    EXPECT_FALSE(list[0].linkBitsPerSec);
    // A reading that names another interface gives this one nothing either.
    wifi->state->powerOn = true;
    list = Network::connections(std::nullopt, {}, std::nullopt);
    EXPECT_FALSE(list[1].wifi);
    // The radio's 300 Mbit/s belongs to en0. This value comes from the link entry of en1, which
    // happens to be the same number.
    EXPECT_EQ(list[1].linkBitsPerSec, 300e6);
}

TEST_F(NetworkFixture, WifiReadingMapsTheRadioState) {
    EXPECT_FALSE(Network::wifiReading());  // no Wi-Fi interface
    wifi->state = platform::WifiState{"", true, 100, std::nullopt, 0, 0, 4};
    EXPECT_FALSE(Network::wifiReading());  // no name
    // Zero stands for "not known" in the rate, the signal and the noise, so all three come back
    // absent instead of as measured zeros.
    wifi->state = platform::WifiState{"wlan0", true, 0, std::nullopt, 0, 0, 6};
    auto r = Network::wifiReading();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "wlan0");
    EXPECT_FALSE(r->txMbps);
    EXPECT_EQ(r->details, (NetworkConnection::WiFi{"Wi-Fi 6", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                   std::nullopt}));

    struct Case {
        platform::WifiChannel channel;
        std::optional<std::string> band;
        std::optional<std::int64_t> width;
    };
    // The three numbers are band code, width code and channel number. Codes 1 to 3 give 2.4, 5 and
    // 6 GHz, and width codes 1, 2 and 4 give 20, 40 and 160 MHz. Unknown codes leave band and
    // width absent but keep the channel, and the band is not guessed from the number 140.
    for (const Case& c : {Case{{1, 1, 6}, "2.4", 20}, Case{{2, 2, 44}, "5", 40}, Case{{3, 4, 37}, "6", 160},
                          Case{{0, 0, 140}, std::nullopt, std::nullopt}, Case{{7, 9, 1}, std::nullopt, std::nullopt}}) {
        wifi->state = platform::WifiState{"wlan0", true, 1200.5, c.channel, -61, -95, 6};
        r = Network::wifiReading();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->txMbps, 1200.5);
        EXPECT_EQ(r->details.bandGHz, c.band);
        EXPECT_EQ(r->details.widthMHz, c.width);
        EXPECT_EQ(r->details.channel, c.channel.number);
        EXPECT_EQ(r->details.rssi, -61);
        EXPECT_EQ(r->details.noise, -95);
        // Only a known 6 GHz band turns Wi-Fi 6 into 6E; with the band unknown the plain name
        // stays.
        EXPECT_EQ(r->details.standard, c.band == "6" ? "Wi-Fi 6E" : "Wi-Fi 6");
    }
    wifi->state->powerOn = false;
    // The name and channel are still in the state, so the radio switch alone withholds the
    // reading.
    EXPECT_FALSE(Network::wifiReading());
}

TEST(NetworkText, WifiStandard) {
    struct Case {
        int mode;
        std::optional<std::string> band;
        std::optional<std::string> expected;
    };
    // The band matters for mode 6 only: mode 7 on 6 GHz remains Wi-Fi 7. Modes outside 1 to 7 have
    // no name, whatever the band.
    for (const Case& c : {Case{1, "5", "802.11a"}, Case{2, "2.4", "802.11b"}, Case{3, "2.4", "802.11g"},
                          Case{4, "2.4", "Wi-Fi 4"}, Case{5, "5", "Wi-Fi 5"}, Case{6, "5", "Wi-Fi 6"},
                          Case{6, std::nullopt, "Wi-Fi 6"}, Case{6, "6", "Wi-Fi 6E"}, Case{7, "6", "Wi-Fi 7"},
                          Case{0, "5", std::nullopt}, Case{8, "5", std::nullopt}}) {
        EXPECT_EQ(Network::wifiStandard(c.mode, c.band), c.expected) << c.mode;
    }
}

TEST(NetworkText, LinkSpeedText) {
    struct Case {
        double bits;
        const char* text;
    };
    // From 1e9 the text is in Gbit/s with one decimal, dropped when it is zero: 1.04 rounds to 1.0
    // and reads "1". Below that it is whole Mbit/s, so 866.7 becomes 867.
    for (const Case& c : {Case{1e9, "1 Gbit/s"}, Case{10e9, "10 Gbit/s"}, Case{2.5e9, "2.5 Gbit/s"},
                          Case{866.7e6, "867 Mbit/s"}, Case{999.4e6, "999 Mbit/s"}, Case{100e6, "100 Mbit/s"},
                          Case{1.04e9, "1 Gbit/s"}}) {
        EXPECT_EQ(Network::linkSpeedText(c.bits), c.text) << c.bits;
    }
}

TEST_F(NetworkFixture, InterfaceTableIsReusedForLessThanSixtySeconds) {
    // A row without an interface name cannot be looked up and is dropped, which leaves one entry
    // of two.
    net->table = {{"en0", "Wi-Fi", std::string(platform::kInterfaceTypeIEEE80211)}, {"", "nameless", std::nullopt}};
    auto first = Network::interfaceTable();
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(first["en0"].displayName, "Wi-Fi");
    EXPECT_EQ(net->tableReads, 1);

    // The source now has a new row, so an answer without en1 shows that the stored table was used.
    // The read counter confirms it.
    net->table.push_back({"en1", std::nullopt, std::nullopt});
    clock += 59.9;
    EXPECT_EQ(Network::interfaceTable(), first);
    EXPECT_EQ(net->tableReads, 1);
    clock += 0.1;
    EXPECT_EQ(Network::interfaceTable().size(), 2u);
    EXPECT_EQ(net->tableReads, 2);

    // A new source is never answered from the old one's table.
    auto other = std::make_shared<SimNetworkInterfaces>();
    Sources::setInterfaces(other);
    // The clock has not moved since the last read. A table kept by age alone would still answer
    // with two rows here.
    EXPECT_TRUE(Network::interfaceTable().empty());
    EXPECT_EQ(other->tableReads, 1);
}

TEST_F(NetworkFixture, PrimaryIsTheDefaultRouteWithTheLowestMetric) {
    EXPECT_FALSE(Network::primaryInterface());
    // The lowest metric wins wherever it stands. Of the two routes at 100 the answer is eth0,
    // which comes first and has a gateway; eth1 has none.
    net->routes = {{{"wlan0", "192.168.1.1", 600}, {"eth0", "10.0.0.1", 100}, {"eth1", std::nullopt, 100}}};
    EXPECT_EQ(Network::primaryInterface(), "eth0");
    // Routes that cannot be read count as no default route.
    net->routes.reset();
    EXPECT_FALSE(Network::primaryInterface());
}

TEST_F(NetworkFixture, UsableAddressesAndTheFirstIPv4) {
    auto& e = *net->entries;
    e.push_back(SimNetworkInterfaces::address("a", "fe80::1"));
    e.push_back(SimNetworkInterfaces::address("a", "febf::1"));  // still inside fe80::/10
    e.push_back(SimNetworkInterfaces::address("b", "fec0::1"));  // just past it
    e.push_back(SimNetworkInterfaces::address("c", "10.1.1.1"));
    e.push_back(SimNetworkInterfaces::address("c", "10.2.2.2"));
    // The range fe80::/10 is decided by the first ten bits, which febf shares with fe80 and fec0
    // does not. Comparing the text "fe80" would take febf::1 for usable.
    EXPECT_FALSE(Network::hasUsableAddress("a"));
    EXPECT_TRUE(Network::hasUsableAddress("b"));
    EXPECT_TRUE(Network::hasUsableAddress("c"));
    EXPECT_FALSE(Network::hasUsableAddress("d"));
    // The first IPv4 address in the order of the entries is taken. An interface with only IPv6 is
    // usable but has none to give.
    EXPECT_EQ(Network::ipv4Address("c"), "10.1.1.1");
    EXPECT_FALSE(Network::ipv4Address("b"));
}

TEST(NetworkConnectionCoding, RoundTripAndRequiredKeys) {
    NetworkConnection full{"en0", "Wi-Fi", Kind::wifi, 866.7e6, true, 12.5, 3, NetworkConnection::WiFi{"Wi-Fi 5", "5", 36, 80, -55, -92}, "192.168.1.20"};
    NetworkConnection bare{"utun3", "VPN", Kind::vpn, std::nullopt, false, 0, 0, std::nullopt, std::nullopt};
    for (const auto& c : {full, bare}) {
        auto text = support::json::encodeValue(c);
        ASSERT_TRUE(text);
        EXPECT_EQ(support::json::decode<NetworkConnection>(*text), c);
        // Values that compare equal must have equal hashes, or a decoded connection would not be
        // found in a hashed container.
        EXPECT_EQ(std::hash<NetworkConnection>()(support::json::decode<NetworkConnection>(*text)),
                  std::hash<NetworkConnection>()(c));
    }
    // The absent speed, address and Wi-Fi details leave no key behind, while zero rates are
    // written, because they are required when reading back.
    EXPECT_EQ(*support::json::encodeValue(bare),
              R"({"bsdName":"utun3","inBytesPerSec":0.0,"kind":"vpn","name":"VPN","outBytesPerSec":0.0,"primary":false})");

    const std::string good = R"({"bsdName":"en0","name":"x","kind":"ethernet","primary":true,"inBytesPerSec":1,"outBytesPerSec":2})";
    // The complete text must decode first. Only then does a failure in the loop below prove that
    // the one erased key was the cause.
    EXPECT_TRUE(support::json::tryDecode<NetworkConnection>(good));
    for (const char* key : {"bsdName", "name", "kind", "primary", "inBytesPerSec", "outBytesPerSec"}) {
        auto j = support::json::parse(good);
        j.erase(key);
        EXPECT_FALSE(support::json::tryDecode<NetworkConnection>(j.dump())) << key;
    }
    auto j = support::json::parse(good);
    // An unknown kind is refused and not read as "other".
    j["kind"] = "modem";
    EXPECT_FALSE(support::json::tryDecode<NetworkConnection>(j.dump()));
}

}  // namespace
