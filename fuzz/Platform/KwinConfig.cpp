// KWin's configuration file is written by other programs: any bytes give an answer, and the answer is
// on whenever the file does not turn both edge drags off.
#include <cctype>
#include <cstdint>
#include <string>

#include "linux/WindowManagerSettingsLinux.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool on = platform::LinuxWindowManagerSettings::kwinEdgeTiling(text);
    std::string lower = text;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("false") == std::string::npos && lower.find('0') == std::string::npos &&
        lower.find("off") == std::string::npos && lower.find("no") == std::string::npos && !on)
        __builtin_trap();
    return 0;
}
