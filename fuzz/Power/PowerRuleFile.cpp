// A stored power rule or event, as any text: it decodes or is refused, what decodes writes back to a
// text that reads the same again, and a decoded rule steps through readings and reports of any values
// without overflowing.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "MiratCore/Power/PowerRule.hpp"
#include "Support/Json.hpp"

namespace {

template <class T>
void stable(std::string_view text) {
    auto value = support::json::tryDecode<T>(text);
    if (!value) return;
    auto encoded = support::json::encodeValue(*value);
    if (!encoded) return;  // a date that cannot be written
    auto again = support::json::tryDecode<T>(*encoded);
    if (!again) __builtin_trap();
    auto twice = support::json::encodeValue(*again);
    if (!twice || *twice != *encoded) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    stable<mirat::PowerEvent>(text);
    stable<mirat::PowerRule>(text);
    auto rule = support::json::tryDecode<mirat::PowerRule>(text);
    if (!rule) return 0;
    const std::int64_t extremes[] = {std::numeric_limits<std::int64_t>::min(), -1, 0, 20, 30, 100,
                                     std::numeric_limits<std::int64_t>::max()};
    double t = rule->waitingSince ? rule->waitingSince->secondsSince1970 : 1.8e9;
    for (std::size_t i = 0; i < 16; ++i) {
        const std::uint8_t b = size ? data[i % size] : 0;
        const std::int64_t v = extremes[b % 7];
        std::optional<mirat::PowerReading> reading;
        if (b & 0x10) {
            reading = mirat::PowerReading{(b & 0x20) ? mirat::PowerReading::Kind::ups : mirat::PowerReading::Kind::battery,
                                          "", v, (b & 0x40) != 0, false, v, mirat::UPSShutdown{v, v, v}};
        }
        t += (b & 0x80) ? 700 : 20;
        if (auto event = rule->step(reading, support::Date::fromSecondsSince1970(t))) {
            if (b & 1) rule->delivered(*event);
            else if (b & 2) rule->noteDelivery(*event, {"a"}, true);
        }
    }
    return 0;
}
