// Any answer of the public-address echo service reads without crashing, and what it yields is an
// address literal.
#include <cstdint>
#include <string_view>

#include "MiratCore/Sensors/PublicAddress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto ip = mirat::PublicAddress::addressInBody(text)) {
        if (!mirat::PublicAddress::isAddress(*ip)) __builtin_trap();
    }
    return 0;
}
