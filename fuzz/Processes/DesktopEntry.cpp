// Desktop entries and the names of control groups are written by other programs: any bytes give an
// answer, and an application id never leads out of the applications folders.
#include <cstdint>
#include <string>

#include "MiratCore/Processes/DesktopApps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    mirat::DesktopApps::parse(text);
    if (auto id = mirat::DesktopApps::applicationId(text))
        if (id->empty() || id->front() == '.' || id->find('/') != std::string::npos) __builtin_trap();
    return 0;
}
