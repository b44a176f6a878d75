/*
 * Reads the state of one Wi-Fi interface from the kernel's nl80211 family over generic netlink.
 * defaultInterface first looks for a radio in sysfs, then sends up to three dumps in turn over one
 * socket: interfaces, stations of the chosen interface, and its channel survey. Each dump hands
 * parsed attributes to a lambda that fills locals of defaultInterface, so the results are complete
 * once dump returns. The interface dump must come first, because the other two need its index. If
 * it fails the whole reading is empty, while a failed station or survey dump just leaves its
 * fields unset.
 */
#include "linux/WifiLinux.hpp"

#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace platform {

namespace {

using Attrs = nlattr* [NL80211_ATTR_MAX + 1];
using Handler = std::function<void(nlattr** tb)>;

struct SocketDeleter {
    void operator()(nl_sock* s) const { nl_socket_free(s); }
};

// Runs once per valid message inside nl_recvmsgs; arg is the Handler that dump registered. A
// message whose attributes do not parse is dropped and the dump goes on. Attributes the kernel
// left out are null in tb, so handlers must test each one before reading it.
int onMessage(nl_msg* msg, void* arg) {
    auto* gnlh = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
    nlattr* tb[NL80211_ATTR_MAX + 1] = {};
    if (nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr) == 0)
        (*static_cast<Handler*>(arg))(tb);
    return NL_SKIP;
}

// One nl80211 dump request; the handler sees each answer's top-level attributes.
bool dump(nl_sock* sock, int family, std::uint8_t command, int ifindex, Handler handler) {
    nl_msg* msg = nlmsg_alloc();
    if (!msg) return false;
    // An ifindex of 0 adds no interface attribute, which asks for every interface.
    if (!genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_DUMP, command, 0) ||
        (ifindex > 0 && nla_put_u32(msg, NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(ifindex)) < 0)) {
        nlmsg_free(msg);
        return false;
    }
    nl_cb* cb = nl_cb_alloc(NL_CB_DEFAULT);
    if (!cb) {
        nlmsg_free(msg);
        return false;
    }
    // The callback keeps a pointer to the handler parameter. That holds because nl_recvmsgs below
    // runs the callbacks before it returns.
    nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, onMessage, &handler);
    int err = nl_send_auto(sock, msg);
    // Sending does not take over the message, so it is freed here whether or not the send worked.
    nlmsg_free(msg);
    if (err >= 0) err = nl_recvmsgs(sock, cb);
    nl_cb_put(cb);
    return err >= 0;
}

struct Rate {
    double mbps = 0;
    int kind = LinuxWifi::kLegacy;
};

std::optional<Rate> rateOf(nlattr* nested) {
    if (!nested) return std::nullopt;
    nlattr* r[NL80211_RATE_INFO_MAX + 1] = {};
    if (nla_parse_nested(r, NL80211_RATE_INFO_MAX, nested, nullptr) != 0) return std::nullopt;
    Rate rate;
    // Rates come in units of 100 kbit/s: 8667 gives 866.7 Mbps. The 32-bit field goes first
    // because the 16-bit one cannot hold more than 6553.5 Mbps.
    if (r[NL80211_RATE_INFO_BITRATE32])
        rate.mbps = nla_get_u32(r[NL80211_RATE_INFO_BITRATE32]) / 10.0;
    else if (r[NL80211_RATE_INFO_BITRATE])
        rate.mbps = nla_get_u16(r[NL80211_RATE_INFO_BITRATE]) / 10.0;
    // Newest generation first; with no MCS attribute the kind stays kLegacy.
    if (r[NL80211_RATE_INFO_EHT_MCS])
        rate.kind = LinuxWifi::kEht;
    else if (r[NL80211_RATE_INFO_HE_MCS])
        rate.kind = LinuxWifi::kHe;
    else if (r[NL80211_RATE_INFO_VHT_MCS])
        rate.kind = LinuxWifi::kVht;
    else if (r[NL80211_RATE_INFO_MCS])
        rate.kind = LinuxWifi::kHt;
    return rate;
}

bool isUp(const std::string& name) {
    // The socket carries no traffic, it is just a handle for the ioctl.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct ifreq req {};
    // req starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP);
    ::close(fd);
    return up;
}

}  // namespace

bool LinuxWifi::hasRadio() const {
    std::error_code ec;
    // A missing folder sets ec and an empty one gives the end iterator; both mean no radio.
    std::filesystem::directory_iterator it(sysRoot_ + "/class/ieee80211", ec);
    return !ec && it != std::filesystem::directory_iterator();
}

// Turns a centre frequency in MHz into band and number: 2437 gives channel 6, 5180 gives 36, 5955
// gives 1 in band 3. A frequency outside these ranges leaves both at their defaults.
WifiChannel LinuxWifi::channelOf(int f, int nlWidth) {
    WifiChannel c;
    if (f >= 2412 && f <= 2484) {
        c.band = 1;
        // Channel 14 lies off the 5 MHz grid; the formula would give 15.
        c.number = f == 2484 ? 14 : (f - 2407) / 5;
    } else if (f >= 5955 && f <= 7115) {
        c.band = 3;
        c.number = (f - 5950) / 5;
    } else if (f == 5935) {
        c.band = 3;
        c.number = 2;
    } else if (f >= 4910 && f <= 5895) {
        c.band = 2;
        // Below 5000 MHz the numbers count from 4000: 4920 gives 184.
        c.number = f >= 5000 ? (f - 5000) / 5 : (f - 4000) / 5;
    }
    switch (nlWidth) {
        case NL80211_CHAN_WIDTH_20_NOHT:
        case NL80211_CHAN_WIDTH_20: c.width = 1; break;
        case NL80211_CHAN_WIDTH_40: c.width = 2; break;
        case NL80211_CHAN_WIDTH_80: c.width = 3; break;
        case NL80211_CHAN_WIDTH_80P80:
        case NL80211_CHAN_WIDTH_160: c.width = 4; break;
        default: c.width = 0; break;
    }
    return c;
}

int LinuxWifi::phyMode(int txKind, int rxKind, int band) {
    // The faster direction decides, which relies on the kind constants being ordered by value.
    int kind = std::max(txKind, rxKind);
    if (kind != kLegacy) return kind;
    if (band == 2) return kPhyMode11a;
    if (band == 1) return kPhyMode11g;
    return kPhyModeNone;
}

std::optional<WifiState> LinuxWifi::defaultInterface() {
    // Most machines this runs on have no radio: look for one before talking netlink.
    if (!hasRadio()) return std::nullopt;
    std::unique_ptr<nl_sock, SocketDeleter> sock(nl_socket_alloc());
    if (!sock || genl_connect(sock.get()) != 0) return std::nullopt;
    const int family = genl_ctrl_resolve(sock.get(), "nl80211");
    if (family < 0) return std::nullopt;

    struct Iface {
        int index = 0;
        std::string name;
        std::uint32_t type = 0;
        std::optional<std::uint32_t> frequency;
        // Matches no nl80211 width, so channelOf reports width 0 when the attribute is absent.
        int width = -1;
    };
    std::vector<Iface> ifaces;
    if (!dump(sock.get(), family, NL80211_CMD_GET_INTERFACE, 0, [&](nlattr** tb) {
            if (!tb[NL80211_ATTR_IFINDEX] || !tb[NL80211_ATTR_IFNAME]) return;
            Iface i;
            i.index = static_cast<int>(nla_get_u32(tb[NL80211_ATTR_IFINDEX]));
            i.name = nla_get_string(tb[NL80211_ATTR_IFNAME]);
            if (tb[NL80211_ATTR_IFTYPE]) i.type = nla_get_u32(tb[NL80211_ATTR_IFTYPE]);
            if (tb[NL80211_ATTR_WIPHY_FREQ]) i.frequency = nla_get_u32(tb[NL80211_ATTR_WIPHY_FREQ]);
            if (tb[NL80211_ATTR_CHANNEL_WIDTH]) i.width = static_cast<int>(nla_get_u32(tb[NL80211_ATTR_CHANNEL_WIDTH]));
            ifaces.push_back(std::move(i));
        }))
        return std::nullopt;
    if (ifaces.empty()) return std::nullopt;
    // A station interface that is up, else any interface that is up: a radio switched off reads as none.
    auto usable = [](const Iface& i) { return !i.name.empty() && isUp(i.name); };
    auto chosen = std::find_if(ifaces.begin(), ifaces.end(),
                               [&](const Iface& i) { return i.type == NL80211_IFTYPE_STATION && usable(i); });
    if (chosen == ifaces.end()) chosen = std::find_if(ifaces.begin(), ifaces.end(), usable);
    if (chosen == ifaces.end()) return std::nullopt;
    const Iface& iface = *chosen;

    WifiState state;
    state.interfaceName = iface.name;
    state.powerOn = true;
    if (iface.frequency) state.channel = channelOf(static_cast<int>(*iface.frequency), iface.width);

    std::optional<Rate> tx, rx;
    bool haveStation = false;
    dump(sock.get(), family, NL80211_CMD_GET_STATION, iface.index, [&](nlattr** tb) {
        if (haveStation || !tb[NL80211_ATTR_STA_INFO]) return;
        nlattr* s[NL80211_STA_INFO_MAX + 1] = {};
        if (nla_parse_nested(s, NL80211_STA_INFO_MAX, tb[NL80211_ATTR_STA_INFO], nullptr) != 0) return;
        // Set only after a successful parse, so a malformed entry does not stop a later one from
        // being used.
        haveStation = true;
        // The byte holds a signed dBm value: 200 becomes -56.
        if (s[NL80211_STA_INFO_SIGNAL])
            state.rssi = static_cast<std::int8_t>(nla_get_u8(s[NL80211_STA_INFO_SIGNAL]));
        else if (s[NL80211_STA_INFO_SIGNAL_AVG])
            state.rssi = static_cast<std::int8_t>(nla_get_u8(s[NL80211_STA_INFO_SIGNAL_AVG]));
        tx = rateOf(s[NL80211_STA_INFO_TX_BITRATE]);
        rx = rateOf(s[NL80211_STA_INFO_RX_BITRATE]);
    });
    if (tx) state.transmitRateMbps = tx->mbps;
    // A direction without a rate counts as legacy, and a missing channel as band 0.
    if (tx || rx)
        state.phyMode = phyMode(tx ? tx->kind : kLegacy, rx ? rx->kind : kLegacy, state.channel ? state.channel->band : 0);

    // The noise of the channel in use; drivers that do not measure it leave the attribute out.
    dump(sock.get(), family, NL80211_CMD_GET_SURVEY, iface.index, [&](nlattr** tb) {
        if (!tb[NL80211_ATTR_SURVEY_INFO]) return;
        nlattr* v[NL80211_SURVEY_INFO_MAX + 1] = {};
        if (nla_parse_nested(v, NL80211_SURVEY_INFO_MAX, tb[NL80211_ATTR_SURVEY_INFO], nullptr) != 0) return;
        // A survey can list many channels, so entries not marked in use are passed over.
        if (v[NL80211_SURVEY_INFO_IN_USE] && v[NL80211_SURVEY_INFO_NOISE])
            state.noise = static_cast<std::int8_t>(nla_get_u8(v[NL80211_SURVEY_INFO_NOISE]));
    });
    return state;
}

}  // namespace platform
