// VPN tunnels over simulated interfaces, and the drop watch over hand-made looks.
#include <gtest/gtest.h>

#include "MiratCore/Sensors/NetworkSources.hpp"
#include "MiratCore/Sensors/VPNDetect.hpp"
#include "MiratCore/Sensors/VPNWatch.hpp"
#include "sim/NetworkSim.hpp"

namespace {

using mirat::VPNDrop;
using mirat::VPNTunnel;
using mirat::VPNWatch;
using platform::SimNetworkInterfaces;
using support::Date;
using Cause = VPNDrop::Cause;
namespace VPNDetect = mirat::VPNDetect;

class VPNDetectFixture : public ::testing::Test {
protected:
    // Installs a fresh simulated interface list before each test, so a test starts with no
    // interfaces and no routes of its own until it adds them.
    void SetUp() override {
        net = std::make_shared<SimNetworkInterfaces>();
        mirat::NetworkSources::setInterfaces(net);
    }
    // The interface source is shared by the whole process, so it is cleared here; otherwise a
    // later test would still read this test's interfaces.
    void TearDown() override { mirat::NetworkSources::setInterfaces(nullptr); }
    // Writes one link entry, which carries the counters 100 in and 200 out, then one entry per
    // address. The flags go on all of them, so an interface is wholly up or wholly down.
    void add(const std::string& name, std::vector<std::string> addresses, std::uint32_t flags = kUp) {
        net->entries->push_back(SimNetworkInterfaces::link(name, 100, 200, 0, flags));
        for (const auto& a : addresses) net->entries->push_back(SimNetworkInterfaces::address(name, a, flags));
    }
    // The interface's link entry carries only 32-bit counters.
    void narrow(const std::string& name) {
        // Works on entries already in the list, so it has to be called after add(). Address
        // entries with the same name may carry no data and are passed over.
        for (auto& e : *net->entries)
            if (e.name == name && e.data) e.data->counterBits = 32;
    }
    // Both bits are needed for a tunnel to be reported: utun9 below has only the up bit and is
    // left out.
    static constexpr std::uint32_t kUp = platform::kInterfaceUp | platform::kInterfaceRunning;
    std::shared_ptr<SimNetworkInterfaces> net;
};

TEST_F(VPNDetectFixture, ReportsTunnelsThatAreUpWithAnIPv4AddressOutsideTheExclusions) {
    add("utun4", {"10.8.0.2"});
    // An ordinary private IPv6 address beside the IPv4 one does not exclude a tunnel; only the
    // mesh prefix used for utun6 does.
    add("wg0", {"10.9.0.2", "fd00::2"});
    add("tun1", {"198.20.0.1"});
    add("ppp0", {"100.64.1.1"});
    narrow("ppp0");
    net->entries->push_back(SimNetworkInterfaces::address("ipsec0", "10.10.0.2"));  // no counters
    add("utun5", {"fd00::5"});                                          // IPv6 only
    add("utun6", {"10.6.0.2", "FD7A:115C:A1E0::1"});                    // mesh range, any case
    add("utun7", {"198.18.0.1"});                                       // benchmarking range
    add("utun8", {"198.19.255.254"});
    add("utun9", {"10.7.0.2"}, platform::kInterfaceUp);                 // not running
    add("en0", {"192.168.1.20"});                                       // not a tunnel
    auto reading = VPNDetect::read();
    // The tunnels come back sorted by name, not in the order they were added. ipsec0 has an
    // address but no link entry, so its counters read 0, and ppp0 alone carries the width 32 set
    // by narrow().
    EXPECT_EQ(reading.tunnels, (std::vector<VPNTunnel>{{"ipsec0", "VPN (ipsec0)", 0, 0},
                                                       {"ppp0", "VPN (ppp0)", 100, 200, 32},
                                                       {"tun1", "VPN (tun1)", 100, 200},
                                                       {"utun4", "VPN (utun4)", 100, 200},
                                                       {"wg0", "VPN (wg0)", 100, 200}}));
    EXPECT_EQ(VPNDetect::read(), reading);  // an unchanged system reads the same
}

TEST_F(VPNDetectFixture, UnderlayIsEachNonTunnelDefaultRouteWithAGateway) {
    add("utun4", {"10.8.0.2"});
    // eth1 has no gateway and utun4 is a tunnel, so neither joins the underlay. utun4 has the
    // lowest last value, 50, and counts as the primary route although it stands third in the list.
    net->routes = {{{"en0", "192.168.1.1", 600}, {"eth1", std::nullopt, 100}, {"utun4", "10.8.0.1", 50},
                    {"eth2", "10.0.0.1", 700}}};
    auto reading = VPNDetect::read();
    EXPECT_EQ(reading.underlay, (std::set<std::string>{"en0 192.168.1.1", "eth2 10.0.0.1"}));
    EXPECT_TRUE(VPNDetect::primaryIsTunnel());

    net->entries.reset();  // no address list: nothing at all, not even the underlay
    EXPECT_EQ(VPNDetect::read(), VPNDetect::Reading{});
    // The routes were still set during the empty reading above. Once they are gone too, there is
    // no primary route, and the answer is false rather than an error.
    net->routes.reset();
    EXPECT_FALSE(VPNDetect::primaryIsTunnel());
}

TEST_F(VPNDetectFixture, TunnelsKnownByTheirLinkTypeWhateverTheirNames) {
    // Like add(), but marks the link entry itself as a tunnel. The mark must be set before the
    // push, because the list holds its own copy of the entry.
    auto addTyped = [&](const std::string& name, std::vector<std::string> addresses) {
        auto entry = SimNetworkInterfaces::link(name, 100, 200);
        entry.data->tunnel = true;
        net->entries->push_back(entry);
        for (const auto& a : addresses) net->entries->push_back(SimNetworkInterfaces::address(name, a));
    };
    addTyped("tailscale0", {"100.101.102.103"});
    // The link type makes mesh0 a tunnel, but its IPv6 address still excludes it. tailscale0 has
    // only an IPv4 address and stays in the result.
    addTyped("mesh0", {"100.64.0.7", "fd7a:115c:a1e0::7"});  // the mesh product's own range
    addTyped("gre1", {"10.20.0.1"});
    add("eth0", {"192.168.1.20"});
    EXPECT_EQ(VPNDetect::read().tunnels, (std::vector<VPNTunnel>{{"gre1", "VPN (gre1)", 100, 200},
                                                                 {"tailscale0", "VPN (tailscale0)", 100, 200}}));
    // gre1 has no gateway and still makes the primary route a tunnel. The gateway condition
    // applies to the underlay only.
    net->routes = {{{"gre1", std::nullopt, 10}, {"eth0", "192.168.1.1", 100}}};
    EXPECT_TRUE(VPNDetect::primaryIsTunnel());
    net->routes = {{{"eth0", "192.168.1.1", 100}}};
    EXPECT_FALSE(VPNDetect::primaryIsTunnel());
}

TEST(VPNDetectNames, TunnelsAndBenchmarkAddresses) {
    for (const char* name : {"utun0", "ppp1", "ipsec2", "tun0", "wg-home"}) EXPECT_TRUE(VPNDetect::isTunnel(name)) << name;
    // The name test is case-sensitive, so Utun0 fails. tailscale0 fails as well: such an interface
    // is recognised only through its link type, as in the test above.
    for (const char* name : {"en0", "Utun0", "eth0", "bridge0", "tailscale0"}) EXPECT_FALSE(VPNDetect::isTunnel(name)) << name;
    EXPECT_TRUE(VPNDetect::isBenchmarkAddress("198.18.0.1"));
    EXPECT_TRUE(VPNDetect::isBenchmarkAddress("198.19.255.254"));
    EXPECT_FALSE(VPNDetect::isBenchmarkAddress("198.20.0.1"));
    // The digits 198.18 occur inside this address but not at its start, so a plain substring
    // search would wrongly accept it.
    EXPECT_FALSE(VPNDetect::isBenchmarkAddress("10.198.18.1"));
}

// Times of day on one date, as the watch sees them.
Date at(int h, int m, double s) { return Date{1'800'000'000.0 + h * 3600 + m * 60 + s}; }

// The interface becomes "utunA" while the display name stays "A". The watch keys its sessions, its
// appearances and its drops by the display name.
VPNTunnel tunnel(const std::string& name, std::uint64_t in = 0, std::uint64_t out = 0, std::uint8_t bits = 64) {
    return {"utun" + name, name, in, out, bits};
}

// Has the "interface gateway" form that read() produces. Passing the same set at each look means
// no network change is seen, so a test isolates the other causes.
const std::set<std::string> kUnderlay{"en0 192.168.1.1"};

TEST(VPNWatchTest, AppearancesAfterTheFirstLookAndShortGapsKeepTheSession) {
    VPNWatch w;
    // update() returns the names that appeared and the drops that ended. Tunnels found by the very
    // first look open sessions but are not announced, since they may have been up for long.
    auto [first, d1] = w.update({tunnel("A"), tunnel("B")}, kUnderlay, {}, at(9, 0, 0));
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(w.sessions.size(), 2u);
    auto [second, d2] = w.update({tunnel("C"), tunnel("A"), tunnel("B")}, kUnderlay, {}, at(9, 0, 5));
    EXPECT_EQ(second, std::vector<std::string>{"C"});

    // Missed once, back less than 8 s later: same session, no drop.
    auto [a3, d3] = w.update({tunnel("A"), tunnel("C")}, kUnderlay, {}, at(9, 0, 10));
    EXPECT_TRUE(d3.empty());
    EXPECT_EQ(w.sessions["B"].missingSince, at(9, 0, 10));
    // B was first missed at 09:00:10 and is back at 09:00:17, 7 s later. Its missing mark is
    // cleared and its start stays 09:00:00.
    auto [a4, d4] = w.update({tunnel("A"), tunnel("B"), tunnel("C")}, kUnderlay, {}, at(9, 0, 17));
    EXPECT_TRUE(d4.empty());
    EXPECT_TRUE(a4.empty());
    EXPECT_EQ(w.sessions["B"].since, at(9, 0, 0));
    EXPECT_FALSE(w.sessions["B"].missingSince);

    // Forgetting C discards its session, so the next look takes the same tunnel for a new one and
    // announces it again.
    w.forget("C");
    auto [a5, d5] = w.update({tunnel("A"), tunnel("B"), tunnel("C")}, kUnderlay, {}, at(9, 0, 20));
    EXPECT_EQ(a5, std::vector<std::string>{"C"});
}

TEST(VPNWatchTest, ADropIsReportedAtTheSecondMissedLookDatedAtTheFirst) {
    VPNWatch w;
    w.update({tunnel("A", 1000, 0)}, kUnderlay, {}, at(9, 0, 0));
    w.update({tunnel("A", 900'000, 0)}, kUnderlay, {}, at(9, 0, 10));
    auto [a1, none] = w.update({}, kUnderlay, {}, at(9, 0, 20));
    EXPECT_TRUE(none.empty());
    auto [a2, drops] = w.update({}, kUnderlay, {}, at(9, 0, 30));
    ASSERT_EQ(drops.size(), 1u);
    // The session lasted from 09:00:00 to the first miss at 09:00:20, so 20 s and not 30. Only the
    // growth between looks counts as traffic: 900,000 - 1,000 = 899,000 bytes.
    EXPECT_EQ(drops[0], (VPNDrop{"A", at(9, 0, 20), 20, Cause::unknown, 899'000, 0}));
    EXPECT_TRUE(w.sessions.empty());
}

TEST(VPNWatchTest, SleepIsInferredFromAGapOfMoreThanSixtySeconds) {
    VPNWatch w;
    w.update({}, kUnderlay, {}, at(9, 0, 0));
    w.update({}, kUnderlay, {}, at(9, 1, 0));  // exactly 60 s: nothing
    EXPECT_FALSE(w.sleepStarted);
    EXPECT_FALSE(w.woke);
    // The gap is 61 s. The sleep is dated at the last look before it and the waking at the look
    // that ended it.
    w.update({}, kUnderlay, {}, at(9, 2, 1));
    EXPECT_EQ(w.sleepStarted, at(9, 1, 0));
    EXPECT_EQ(w.woke, at(9, 2, 1));

    // A later sleep the caller told about is kept.
    w.noteSleep(at(9, 2, 30));
    // Noting a sleep clears the earlier waking, so the pair never describes two different sleeps.
    EXPECT_FALSE(w.woke);
    // This gap of 119 s would by itself date the sleep at 09:02:01. The told time, 09:02:30, is
    // later and wins; only the waking is filled in from the look.
    w.update({}, kUnderlay, {}, at(9, 4, 0));
    EXPECT_EQ(w.sleepStarted, at(9, 2, 30));
    EXPECT_EQ(w.woke, at(9, 4, 0));
    w.noteWake(at(9, 5, 0));
    EXPECT_EQ(w.woke, at(9, 5, 0));
}

TEST(VPNWatchTest, SleepDrops) {
    // Seen since 09:00:00, sleep told at 10:00:00, missing from the look at 10:30:05.
    auto run = [](bool seenAtWake) {
        VPNWatch w;
        w.update({tunnel("A")}, kUnderlay, {}, at(9, 0, 0));
        // Keeps the tunnel seen until 5 s before the sleep, so the session is clearly still alive
        // when the sleep is noted.
        w.update({tunnel("A")}, kUnderlay, {}, at(9, 59, 55));
        w.noteSleep(at(10, 0, 0));
        if (seenAtWake) {
            w.update({tunnel("A")}, kUnderlay, {}, at(10, 30, 5));
            w.update({tunnel("A")}, kUnderlay, {}, at(10, 30, 55));  // without this look the gap is a sleep again
            // First missed 65 s after the waking at 10:30:05, just beyond the 60 s in which a drop
            // is put down to the sleep.
            w.update({}, kUnderlay, {}, at(10, 31, 10));
            return w.update({}, kUnderlay, {}, at(10, 31, 20)).second;
        }
        w.update({}, kUnderlay, {}, at(10, 30, 5));
        return w.update({}, kUnderlay, {}, at(10, 30, 15)).second;
    };
    auto drops = run(false);
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].date, at(10, 30, 5));
    EXPECT_EQ(drops[0].cause, Cause::sleep);
    // A session ended by sleep is measured up to the start of the sleep: 09:00:00 to 10:00:00 is
    // 3,600 s. The drop's date is still the first miss, half an hour later.
    EXPECT_EQ(drops[0].lasted, 3600);
    EXPECT_EQ(drops[0].sameLength, 0);

    // First missed more than 60 s after waking: not the sleep's doing.
    drops = run(true);
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_NE(drops[0].cause, Cause::sleep);
    // With another cause the length runs to the first miss, sleep included: 5,470 s.
    EXPECT_EQ(drops[0].lasted, at(10, 31, 10) - at(9, 0, 0));
}

TEST(VPNWatchTest, NetworkQuietAndUnknownCauses) {
    // Twenty minutes, every look after the first moving a share of the bytes of the last ten minutes.
    auto longSession = [](std::uint64_t bytesInWindow) {
        VPNWatch w;
        const int looks = 20 * 6;  // every 10 s for 20 min
        // The counter stays 0 up to look 60 and reaches exactly bytesInWindow at look 120.
        // Rounding in single steps cancels out, since the steps add up to the last counter value.
        for (int i = 0; i <= looks; ++i) {
            // The last 60 looks (600 s) move the bytes; the first step moves 0 by definition.
            std::uint64_t counter = i <= looks - 60 ? 0 : bytesInWindow * static_cast<std::uint64_t>(i - (looks - 60)) / 60;
            w.update({tunnel("A", counter, 0)}, kUnderlay, {}, at(9, 0, i * 10.0));
        }
        // The first step that moves bytes is at 09:10:10, exactly 600 s before this miss, and it
        // still has to count for the sum to come out whole.
        w.update({}, kUnderlay, {}, at(9, 20, 10));
        auto drops = w.update({}, kUnderlay, {}, at(9, 20, 20)).second;
        return drops.at(0);
    };
    auto quiet = longSession(49'999);
    EXPECT_EQ(quiet.recentBytes, 49'999u);
    EXPECT_EQ(quiet.lasted, 1210);
    EXPECT_EQ(quiet.cause, Cause::quiet);
    // One byte more than the quiet case is enough to leave the cause unknown, so the limit itself
    // is not quiet.
    EXPECT_EQ(longSession(50'000).cause, Cause::unknown);

    // 599 s without traffic is too short to be quiet.
    VPNWatch w;
    w.update({tunnel("A")}, kUnderlay, {}, at(9, 0, 0));
    w.update({tunnel("A")}, kUnderlay, {}, at(9, 9, 58));
    w.update({}, kUnderlay, {}, at(9, 9, 59));
    auto drops = w.update({}, kUnderlay, {}, at(9, 10, 9)).second;
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].lasted, 599);
    EXPECT_EQ(drops[0].cause, Cause::unknown);

    // An empty underlay at the drop is the network going away, whatever the traffic.
    w = VPNWatch{};
    w.update({tunnel("A")}, kUnderlay, {}, at(9, 0, 0));
    w.update({tunnel("A")}, kUnderlay, {}, at(9, 30, 0));
    w.update({}, kUnderlay, {}, at(9, 30, 10));
    // The session lasted 1,810 s without a byte and would also pass as quiet, so the network cause
    // has to be decided first.
    drops = w.update({}, {}, {}, at(9, 30, 20)).second;
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].cause, Cause::network);
}

TEST(VPNWatchTest, AnUnderlayChangeNearTheFirstMissIsTheNetwork) {
    // The tunnel is first missed at 10:00:00; the underlay changed at a look `before` seconds earlier.
    auto causeWith = [](double before) {
        VPNWatch w;
        const Date miss = at(10, 0, 0);
        const std::set<std::string> other{"en1 10.0.0.1"};
        w.update({tunnel("A")}, kUnderlay, {}, at(9, 0, 0));
        // One second before the change, so the change is pinned to the next look. The megabyte
        // moved here and again at that look keeps the session from being quiet, which would hide
        // the result for 31 s.
        w.update({tunnel("A", 1'000'000)}, kUnderlay, {}, miss - (before + 1));
        w.update({tunnel("A", 2'000'000)}, other, {}, miss - before);  // the change
        w.update({}, other, {}, miss);
        // The drop is reported 40 s after the miss, so a change 30 s before the miss is already 70
        // s old by then. The distance is therefore measured from the first miss, not from the
        // report.
        auto drops = w.update({}, other, {}, miss + 40).second;
        // No case expects sleep, so it serves as the answer for a wrong number of drops and makes
        // the comparison fail.
        return drops.size() == 1 ? drops[0].cause : Cause::sleep;
    };
    EXPECT_EQ(causeWith(25), Cause::network);
    EXPECT_EQ(causeWith(30), Cause::network);
    EXPECT_EQ(causeWith(31), Cause::unknown);

    // A change 25 s after the first miss, seen by the look that ends the session.
    VPNWatch w;
    w.update({tunnel("A")}, kUnderlay, {}, at(9, 0, 0));
    w.update({tunnel("A")}, kUnderlay, {}, at(9, 59, 59));
    w.update({}, kUnderlay, {}, at(10, 0, 0));
    auto drops = w.update({}, {"en1 10.0.0.1"}, {}, at(10, 0, 25)).second;
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].cause, Cause::network);
    // The change is dated at the look that first saw the new underlay.
    EXPECT_EQ(w.networkChanged, at(10, 0, 25));
}

TEST(VPNWatchTest, SameLengthCountsEarlierLongDropsOfTheSameNameWithin300Seconds) {
    const Date d = at(8, 0, 0);
    // Against 3,650 s, the entry of 3,349 s is 301 s away and just misses, and 1,800 s is far off.
    // The 3,700 s entry is near enough but was a sleep, and the 3,650 s entry belongs to another
    // name.
    const std::vector<VPNDrop> history{{"A", d, 3600, Cause::unknown, 0, 0}, {"A", d, 3400, Cause::network, 0, 0},
                                       {"A", d, 1800, Cause::unknown, 0, 0}, {"A", d, 3700, Cause::sleep, 0, 0},
                                       {"B", d, 3650, Cause::unknown, 0, 0},  {"A", d, 3950, Cause::quiet, 0, 0},
                                       {"A", d, 3349, Cause::quiet, 0, 0}};
    VPNWatch w;
    w.update({tunnel("A")}, kUnderlay, history, at(9, 0, 0));
    w.update({tunnel("A")}, kUnderlay, history, at(10, 0, 49));
    w.update({}, kUnderlay, history, at(10, 0, 50));  // lasted 3,650 s
    auto drops = w.update({}, kUnderlay, history, at(10, 1, 0)).second;
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].lasted, 3650);
    EXPECT_EQ(drops[0].sameLength, 3);  // 3,600, 3,400 and 3,950 (exactly 300 s away)
}

TEST(VPNWatchTest, CounterStepsAndTheTrafficWindow) {
    constexpr std::uint64_t GiB = 1ull << 30;
    struct Case {
        std::uint8_t bits;
        std::uint64_t before, after, step;
    };
    // For 32 bits, 4,294,967,000 to 500 is 296 up to the wrap plus 500, so 796. The largest step
    // accepted is 3 GiB, 3,221,225,472; one byte more gives 0. From 1,000 to 900 would be a wrap
    // of nearly 4 GiB, so it also gives 0.
    for (const Case& c : {// 32-bit counters wrap; a step too large to be traffic went backwards.
                          Case{32, 4'294'967'000, 500, 796}, Case{32, 1000, 900, 0},
                          Case{32, 3'000'000'000, 1'000, 1'294'968'296}, Case{32, 10, 3'221'225'482, 3'221'225'472},
                          Case{32, 10, 3'221'225'483, 0}, Case{32, 5, 5, 0},
                          // 64-bit counters: the plain difference, however large; backwards is 0.
                          Case{64, 10, 3'221'225'483, 3'221'225'473}, Case{64, 1000, 1000 + 5 * GiB, 5 * GiB},
                          Case{64, 6 * GiB, 6 * GiB + 4 * GiB + 1, 4 * GiB + 1}, Case{64, 4'294'967'000, 500, 0},
                          Case{64, 1000, 900, 0}, Case{64, 5, 5, 0}}) {
        EXPECT_EQ(VPNWatch::counterStep(c.before, c.after, c.bits), c.step)
            << int(c.bits) << ": " << c.before << " -> " << c.after;
    }

    // A fast link moves more than 4 GiB between two looks a few seconds apart.
    VPNWatch fast;
    fast.update({tunnel("F", 2 * GiB, 100)}, kUnderlay, {}, at(9, 0, 0));
    fast.update({tunnel("F", 2 * GiB + 4 * GiB + 7, 100 + 5 * GiB)}, kUnderlay, {}, at(9, 0, 5));
    ASSERT_EQ(fast.sessions["F"].traffic.size(), 2u);
    // Both directions are added into one step: 4 GiB + 7 received and 5 GiB sent. The first look
    // has an entry too, which is why this one is at index 1.
    EXPECT_EQ(fast.sessions["F"].traffic[1].second, 9 * GiB + 7);

    VPNWatch w;
    w.update({tunnel("A")}, kUnderlay, {}, at(9, 0, 0));
    w.update({tunnel("A", 0, 10)}, kUnderlay, {}, at(9, 0, 0.5));
    w.update({tunnel("A", 0, 30)}, kUnderlay, {}, at(9, 0, 59));
    w.update({tunnel("A", 0, 60)}, kUnderlay, {}, at(9, 10, 0.5));  // 600.5 s after the first, 600 after the second
    const auto& traffic = w.sessions["A"].traffic;
    ASSERT_EQ(traffic.size(), 3u);
    EXPECT_EQ(traffic[0], std::make_pair(at(9, 0, 0.5), std::uint64_t{10}));
    // Entries hold steps, not totals: the counter readings 0, 10, 30 and 60 give 10, 20 and 30
    // once the first entry has aged out.
    EXPECT_EQ(traffic[2].second, 30u);
}

TEST(VPNDropCoding, IdAndJson) {
    const VPNDrop whole{"Office", Date::fromSecondsSince2001(10), 3600, Cause::network, 12, 2};
    // The id is the seconds since 2001, then the name. Whole seconds keep a ".0", and large values
    // are written out in full without an exponent.
    EXPECT_EQ(whole.id(), "10.0 Office");
    EXPECT_EQ((VPNDrop{"x", Date::fromSecondsSince2001(808'000'000.25), 0, Cause::sleep, 0, 0}.id()), "808000000.25 x");
    EXPECT_EQ((VPNDrop{"x", Date::fromSecondsSince2001(-5), 0, Cause::sleep, 0, 0}.id()), "-5.0 x");

    // The byte count is the largest 64-bit value, which a detour through a double would round. The
    // -1 shows that sameLength is signed and is not checked for range.
    const VPNDrop drop{"Office VPN", Date{1'800'000'000}, 3650.5, Cause::quiet, 18'446'744'073'709'551'615ULL, -1};
    auto text = support::json::encodeValue(drop);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"cause":"quiet","date":"2027-01-15T08:00:00Z","lasted":3650.5,"name":"Office VPN",)"
                     R"("recentBytes":18446744073709551615,"sameLength":-1})");
    EXPECT_EQ(support::json::decode<VPNDrop>(*text), drop);
    for (const char* key : {"name", "date", "lasted", "cause", "recentBytes", "sameLength"}) {
        // Parsed afresh on each pass, so exactly one key is missing at a time and each is shown to
        // be required.
        auto j = support::json::parse(*text);
        j.erase(key);
        EXPECT_FALSE(support::json::tryDecode<VPNDrop>(j.dump())) << key;
    }
    auto j = support::json::parse(*text);
    // A cause that is not known makes the whole decode fail; it is not turned into Cause::unknown.
    j["cause"] = "timeout";
    EXPECT_FALSE(support::json::tryDecode<VPNDrop>(j.dump()));
}

}  // namespace
