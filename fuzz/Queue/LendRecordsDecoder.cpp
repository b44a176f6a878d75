// Any text as a guest pacer, a pacer mode, lend inputs, a lend state or sensor readings: decoding
// fails or gives a record that encodes and decodes back to itself; a decoded pacer can step.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "MiratCore/Queue/GuestPacer.hpp"
#include "MiratCore/Queue/LendRule.hpp"
#include "MiratCore/Queue/LendSensor.hpp"
#include "Support/Json.hpp"

namespace {

template <class T>
std::optional<T> roundTrip(const std::string& input) {
    auto v = support::json::tryDecode<T>(input);
    if (!v) return v;
    auto text = support::json::encodeValue(*v);
    if (!text) return v;  // a number that is not finite cannot be written; nothing to compare
    auto again = support::json::tryDecode<T>(*text);
    if (!again) std::abort();
    auto text2 = support::json::encodeValue(*again);
    if (text2 != text) std::abort();
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    (void)roundTrip<mirat::GuestPacer::Mode>(input);
    (void)roundTrip<mirat::LendState>(input);
    (void)roundTrip<mirat::LendSensor::Readings>(input);
    auto inputs = roundTrip<mirat::LendInputs>(input);
    if (auto pacer = roundTrip<mirat::GuestPacer>(input)) {
        mirat::LendInputs in = inputs.value_or(mirat::LendInputs{});
        auto actions = pacer->step(in, 1, support::Date::fromSecondsSince1970(1'800'000'000));
        if (actions.size() > 1) std::abort();
        (void)pacer->pausedTime(support::Date::fromSecondsSince1970(1'800'000'000));
        (void)mirat::LendRule::decide(in);
    }
    return 0;
}
