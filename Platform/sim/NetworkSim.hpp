#pragma once
// An in-memory network for tests: interfaces, routes and the Wi-Fi radio are public fields the test
// sets before reading.
#include <atomic>
#include <string>

#include "platform/NetworkInterfaces.hpp"
#include "platform/Wifi.hpp"

namespace platform {

class SimNetworkInterfaces : public NetworkInterfaces {
public:
    std::optional<std::vector<InterfaceAddress>> entries = std::vector<InterfaceAddress>{};
    std::vector<InterfaceDescription> table;
    std::optional<std::vector<DefaultRoute>> routes = std::vector<DefaultRoute>{};
    std::atomic<int> tableReads{0};  // how often the interface table was listed

    std::optional<std::vector<InterfaceAddress>> addresses() override { return entries; }
    std::vector<InterfaceDescription> interfaceTable() override {
        ++tableReads;
        return table;
    }
    std::optional<std::vector<DefaultRoute>> defaultRoutes() override { return routes; }

    // Entry builders; flags default to up and running.
    static InterfaceAddress link(const std::string& name, std::uint64_t rx, std::uint64_t tx, std::uint64_t baud = 0,
                                 std::uint32_t flags = kInterfaceUp | kInterfaceRunning);
    // Address texts are parsed as IPv4 or IPv6 numeric forms; an unparsable text throws.
    static InterfaceAddress address(const std::string& name, const std::string& text,
                                    std::uint32_t flags = kInterfaceUp | kInterfaceRunning);
};

class SimWifi : public Wifi {
public:
    std::optional<WifiState> state;
    std::optional<WifiState> defaultInterface() override { return state; }
};

}  // namespace platform
