// Scene files are hand-written: any JSON either builds a desktop or throws support::Error.
#include <cstdint>
#include <string_view>

#include "Support/Json.hpp"
#include "sim/DesktopSim.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        auto scene = support::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
        platform::SimDesktop desktop;
        desktop.loadScene(scene);
    } catch (const support::Error&) {
    }
    return 0;
}
