// fluxbox's init file is written by fluxbox and edited by hand: any bytes give an answer, and workspace
// warping is off only where a line turns it off.
#include <cstdint>
#include <string>

#include "linux/WindowManagerSettingsLinux.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool warps = platform::LinuxWindowManagerSettings::fluxboxWarps(text);
    if (!warps && text.find(':') == std::string::npos) __builtin_trap();
    return 0;
}
