// Menu-bar profiles and triggers read any text without crashing, and whatever reads back writes out
// to text that reads back as the same record.
#include <cstdint>
#include <string>
#include <string_view>

#include "MiratCore/Windows/MenuBarProfile.hpp"
#include "MiratCore/Windows/MenuBarTrigger.hpp"
#include "Support/Json.hpp"

namespace {

template <class T>
void roundTrip(std::string_view text) {
    auto value = support::json::tryDecode<T>(text);
    if (!value) return;
    auto encoded = support::json::encodeValue(*value);
    if (!encoded) __builtin_trap();
    auto again = support::json::tryDecode<T>(*encoded);
    if (!again || !(*again == *value)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    roundTrip<mirat::MenuBarProfile>(text);
    roundTrip<mirat::MenuBarTrigger>(text);
    roundTrip<mirat::MenuBarTrigger::Condition>(text);
    return 0;
}
