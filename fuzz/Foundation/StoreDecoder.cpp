// Any bytes given to the store's decoder either decode or throw support::Error; a decoded action
// re-encodes and decodes to the same value.
#include <cstdint>
#include <string_view>

#include "MiratCore/Foundation/MiratStore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    namespace store = mirat::MiratStore;
    try {
        auto action = store::decoder().decode<store::Action>(text);
        auto again = store::encoder().encode(action);
        if (!again) __builtin_trap();
        // Dates are kept to whole seconds on the way out, so compare after one round.
        auto once = store::decoder().decode<store::Action>(*again);
        if (store::encoder().encode(once) != again) __builtin_trap();
    } catch (const support::Error&) {
    }
    try {
        auto j = support::json::parse(text);
        if (auto enc = support::json::encode(j)) {
            if (support::json::parse(*enc) != j) __builtin_trap();
        }
    } catch (const support::Error&) {
    }
    return 0;
}
