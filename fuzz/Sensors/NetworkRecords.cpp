// Stored network records (connections, VPN drops, latency and public address) read any text without
// crashing, and whatever reads back writes out to a stable text.
#include <cstdint>
#include <string>
#include <string_view>

#include "MiratCore/Sensors/Latency.hpp"
#include "MiratCore/Sensors/NetworkConnection.hpp"
#include "MiratCore/Sensors/PublicAddress.hpp"
#include "MiratCore/Sensors/VPNWatch.hpp"
#include "Support/Json.hpp"

namespace {

// Dates keep whole seconds when written, so the written text, not the first value, must come back.
template <class T>
void stable(std::string_view text) {
    auto value = support::json::tryDecode<T>(text);
    if (!value) return;
    auto encoded = support::json::encodeValue(*value);
    if (!encoded) return;  // a value the store refuses to write (a number out of the date range)
    auto again = support::json::tryDecode<T>(*encoded);
    if (!again) __builtin_trap();
    auto encodedAgain = support::json::encodeValue(*again);
    if (!encodedAgain || *encodedAgain != *encoded) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    stable<mirat::NetworkConnection>(text);
    stable<mirat::VPNDrop>(text);
    stable<mirat::Latency>(text);
    stable<mirat::PublicAddress>(text);
    if (auto drop = support::json::tryDecode<mirat::VPNDrop>(text)) (void)drop->id();
    return 0;
}
