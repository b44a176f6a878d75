// Output of the external tools: system_profiler's Bluetooth report and tmutil's status read any bytes
// without crashing; every battery kept has a level.
#include <cstdint>
#include <string>
#include <string_view>

#include "MiratCore/Sensors/DeviceBattery.hpp"
#include "MiratCore/Sensors/TimeMachineStatus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& b : mirat::DeviceBattery::bluetooth(text)) {
        if (!b.lowest() && !b.caseLevel) __builtin_trap();
        (void)mirat::DeviceBattery::kindOf(b.kind);
    }
    (void)mirat::DeviceBattery::level(text);
    (void)mirat::TimeMachineStatus::parse(text);
    return 0;
}
