// Any routing-table text, IPv4 or IPv6, reads without crashing: every gateway it yields is an IPv4
// address and every route names its interface.
#include <arpa/inet.h>

#include <cstdint>
#include <string_view>

#include "linux/NetworkInterfacesLinux.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& route : platform::LinuxNetworkInterfaces::parseDefaultRoutes(text)) {
        unsigned char buf[4];
        if (route.gateway && ::inet_pton(AF_INET, route.gateway->c_str(), buf) != 1) __builtin_trap();
        if (route.interface.empty()) __builtin_trap();
    }
    for (const auto& name : platform::LinuxNetworkInterfaces::parseIpv6DefaultRoutes(text))
        if (name.empty()) __builtin_trap();
    return 0;
}
