// What pmset prints, UPower's configuration and the power readings stored in records read any text
// without crashing: the thresholds found are positive, a stored reading writes back to a stable text,
// and a source description (any JSON value) reads into a reading or into nothing.
#include <cstdint>
#include <string>
#include <string_view>

#include "MiratCore/Sensors/PowerReading.hpp"
#include "Support/Json.hpp"

namespace {

template <class T>
void stable(std::string_view text) {
    auto value = support::json::tryDecode<T>(text);
    if (!value) return;
    auto encoded = support::json::encodeValue(*value);
    if (!encoded) __builtin_trap();  // readings hold no fractions: they always write
    auto again = support::json::tryDecode<T>(*encoded);
    if (!again || !(*again == *value)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto thresholds = mirat::UPSShutdown::parse(text)) {
        for (const auto& field : {thresholds->percent, thresholds->minutesLeft, thresholds->afterMinutes})
            if (field && *field < 1) __builtin_trap();
        if (!thresholds->percent && !thresholds->minutesLeft && !thresholds->afterMinutes) __builtin_trap();
    }
    if (auto policy = mirat::UPSShutdown::fromUPowerConfig(text)) {
        // One policy: a percent or minutes left, never both, never below one.
        if (policy->percent.has_value() == policy->minutesLeft.has_value() || policy->afterMinutes) __builtin_trap();
        if (policy->percent.value_or(1) < 1 || policy->minutesLeft.value_or(1) < 1) __builtin_trap();
    }
    stable<mirat::PowerReading>(text);
    stable<mirat::UPSShutdown>(text);
    try {
        const auto description = support::json::parse(text);
        if (auto reading = mirat::PowerReading::fromDescription(description)) {
            if (reading->shutdown) __builtin_trap();
            if (reading->minutesLeft && (!reading->onBattery || *reading->minutesLeft < 1)) __builtin_trap();
        }
        if (description.is_array()) {
            std::vector<nlohmann::json> list(description.begin(), description.end());
            (void)mirat::PowerReading::main(list);
        }
    } catch (const std::exception&) {
    }
    return 0;
}
