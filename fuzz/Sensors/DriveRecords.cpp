// Stored drive records: the disk-health file and the monitor extras read any text without crashing,
// what reads back writes out to a stable text, and the state's update never fails on what it read.
#include <cstdint>
#include <string>
#include <string_view>

#include "MiratCore/Sensors/DiskHealthState.hpp"
#include "MiratCore/Sensors/MonitorExtras.hpp"
#include "Support/Json.hpp"

namespace {

template <class T>
std::optional<T> stable(std::string_view text) {
    auto value = support::json::tryDecode<T>(text);
    if (!value) return value;
    auto encoded = support::json::encodeValue(*value);
    if (!encoded) return value;
    auto again = support::json::tryDecode<T>(*encoded);
    if (!again) __builtin_trap();
    auto encodedAgain = support::json::encodeValue(*again);
    if (!encodedAgain || *encodedAgain != *encoded) __builtin_trap();
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto state = stable<mirat::DiskHealthState>(text);
    auto extras = stable<mirat::MonitorExtras>(text);
    if (extras) {
        mirat::DiskHealthState s = state.value_or(mirat::DiskHealthState{});
        const auto verdicts = mirat::DiskVerdict::all(extras);
        const auto events = s.update(verdicts, support::Date{1e9});
        if (events.size() > verdicts.size()) __builtin_trap();
    }
    return 0;
}
