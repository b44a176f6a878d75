// openbox's rc.xml, jwm's configuration and awesome's rc.lua are written by hand and by other programs: any
// bytes give an answer, and each turns its edge behaviour off only where a 0 or a false says so.
#include <cstdint>
#include <string>

#include "linux/WindowManagerSettingsLinux.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    using Settings = platform::LinuxWindowManagerSettings;
    const bool digitZero = text.find('0') != std::string::npos;
    if (!Settings::openboxWarps(text) && !digitZero && text.find("screenEdgeWarpTime") == std::string::npos) __builtin_trap();
    if (!Settings::jwmWarps(text) && text.find("delay") == std::string::npos) __builtin_trap();
    const platform::EdgeTiling awesome = Settings::awesomeEdges(text);
    if (!awesome.enabled && text.find("false") == std::string::npos) __builtin_trap();
    if (awesome.wrapsWindows && text.find("true") == std::string::npos) __builtin_trap();
    return 0;
}
