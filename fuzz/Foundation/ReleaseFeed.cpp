// The feed parser takes any bytes without failing; what it accepts is a release on the update host with
// a lowercase 64-digit checksum that survives the record coding. The version order never calls two
// versions newer than each other.
#include <cstdint>
#include <string>
#include <string_view>

#include "MiratCore/Foundation/SelfUpdate.hpp"
#include "MiratCore/Foundation/AppUpdates.hpp"

namespace SelfUpdate = mirat::SelfUpdate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (auto release = SelfUpdate::parseRelease(bytes)) {
        if (release->sha256.size() != 64) __builtin_trap();
        for (char c : release->sha256)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) __builtin_trap();
        if (release->url.rfind("https:", 0) != 0) __builtin_trap();
        if (release->build.empty()) __builtin_trap();
        nlohmann::json coded = *release;
        if (coded.get<SelfUpdate::Release>() != *release) __builtin_trap();
    }

    std::size_t half = size / 2;
    std::string_view a = bytes.substr(0, half), b = bytes.substr(half);
    if (mirat::AppUpdates::isNewer(a, b) && mirat::AppUpdates::isNewer(b, a)) __builtin_trap();
    if (mirat::AppUpdates::isNewer(a, a)) __builtin_trap();
    for (auto part : mirat::AppUpdates::versionParts(bytes))
        if (part < 0 || part > 999'999'999) __builtin_trap();
    return 0;
}
