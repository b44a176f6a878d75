/*
 * Builds interface entries for tests, one kind carrying traffic counters and the other an address
 * in binary form.
 */
#include "sim/NetworkSim.hpp"

#include <arpa/inet.h>

#include <stdexcept>

namespace platform {

InterfaceAddress SimNetworkInterfaces::link(const std::string& name, std::uint64_t rx, std::uint64_t tx,
                                            std::uint64_t baud, std::uint32_t flags) {
    InterfaceAddress e;
    e.name = name;
    e.flags = flags;
    e.family = AddressFamily::link;
    e.data = LinkData{rx, tx, baud};
    return e;
}

InterfaceAddress SimNetworkInterfaces::address(const std::string& name, const std::string& text, std::uint32_t flags) {
    InterfaceAddress e;
    e.name = name;
    e.flags = flags;
    unsigned char buf[16] = {};
    if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
        e.family = AddressFamily::ipv4;
        e.address.assign(buf, buf + 4);
    } else if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
        e.family = AddressFamily::ipv6;
        e.address.assign(buf, buf + 16);
    } else {
        throw std::invalid_argument("not an address: " + text);
    }
    return e;
}

}  // namespace platform
