#pragma once
// The Wi-Fi radio through nl80211 (generic netlink). The default interface is the first station
// interface nl80211 lists that is up (else its first interface that is up); down interfaces give no
// reading. Band and channel
// come from the frequency in use, the width from the channel width, the transmit rate and signal from
// the station entry of the access point, the noise from the survey entry of the channel in use (0 when
// the driver gives none), the radio generation from the higher of the station's transmit and receive
// rate kinds.
#include <string>
#include <utility>

#include "platform/Wifi.hpp"

namespace platform {

class LinuxWifi : public Wifi {
public:
    // `sys` is where sysfs is mounted; a machine without a wireless PHY in sysfs has no reading.
    explicit LinuxWifi(std::string sys = "/sys") : sysRoot_(std::move(sys)) {}
    std::optional<WifiState> defaultInterface() override;

    // Rate kinds, numbered as the radio generations they mark (legacy rates are 0).
    enum RateKind : int { kLegacy = 0, kHt = kPhyMode11n, kVht = kPhyMode11ac, kHe = kPhyMode11ax, kEht = kPhyMode11be };

    // Band and channel number of a frequency in MHz, with the width from an nl80211 channel width.
    static WifiChannel channelOf(int frequencyMHz, int nl80211Width);
    // The generation of a link from its transmit and receive rate kinds; legacy rates read as 802.11a
    // on 5 GHz and 802.11g on 2.4 GHz, and as nothing elsewhere.
    static int phyMode(int txKind, int rxKind, int band);

private:
    bool hasRadio() const;
    std::string sysRoot_;
};

}  // namespace platform
