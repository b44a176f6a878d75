#pragma once
// The Wi-Fi radio of the machine's default wireless interface. Values the driver does not give read as
// 0. Never throws; safe to call from many threads.
#include <memory>
#include <optional>
#include <string>

namespace platform {

struct WifiChannel {
    int band = 0;    // 1: 2.4 GHz, 2: 5 GHz, 3: 6 GHz, 0: unknown
    int width = 0;   // 1: 20 MHz, 2: 40 MHz, 3: 80 MHz, 4: 160 MHz, 0: other or unknown
    int number = 0;
    bool operator==(const WifiChannel&) const = default;
};

// Radio generations of the link in use.
enum WifiPhyMode : int {
    kPhyModeNone = 0,
    kPhyMode11a = 1,
    kPhyMode11b = 2,
    kPhyMode11g = 3,
    kPhyMode11n = 4,
    kPhyMode11ac = 5,
    kPhyMode11ax = 6,
    kPhyMode11be = 7,
};

struct WifiState {
    std::string interfaceName;
    bool powerOn = false;
    double transmitRateMbps = 0;
    std::optional<WifiChannel> channel;  // absent while not associated
    int rssi = 0;   // dBm
    int noise = 0;  // dBm
    int phyMode = kPhyModeNone;
    bool operator==(const WifiState&) const = default;
};

class Wifi {
public:
    virtual ~Wifi() = default;
    // The default wireless interface; nothing when the machine has none.
    virtual std::optional<WifiState> defaultInterface() = 0;
};

// This machine's own Wi-Fi readings (nl80211 on Linux), shared by every caller.
std::shared_ptr<Wifi> machineWifi();

}  // namespace platform
