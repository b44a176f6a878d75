// Stored sensor reports (with their fans, temperatures, battery and UPS) read any text without
// crashing, and whatever reads back writes out to a stable text.
#include <cstdint>
#include <string>
#include <string_view>

#include "MiratCore/Sensors/SensorReport.hpp"
#include "Support/Json.hpp"

namespace {

template <class T>
void stable(std::string_view text) {
    auto value = support::json::tryDecode<T>(text);
    if (!value) return;
    auto encoded = support::json::encodeValue(*value);
    if (!encoded) return;  // a number the store refuses to write
    auto again = support::json::tryDecode<T>(*encoded);
    if (!again) __builtin_trap();
    auto encodedAgain = support::json::encodeValue(*again);
    if (!encodedAgain || *encodedAgain != *encoded) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    stable<mirat::SensorReport>(text);
    stable<mirat::SensorReport::Battery>(text);
    stable<mirat::FanInfo>(text);
    return 0;
}
