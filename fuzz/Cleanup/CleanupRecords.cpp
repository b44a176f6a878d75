// Cleanup items and results and the two suggestion records: any bytes either decode or throw, and
// what decodes writes back to text that decodes to the same value.
#include <cstdint>
#include <string_view>

#include "MiratCore/Cleanup/Cleanup.hpp"
#include "MiratCore/Cleanup/CleanupSuggestion.hpp"
#include "MiratCore/Cleanup/UninstallSuggestion.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"

namespace {

namespace store = mirat::MiratStore;

template <class T, class Same>
void roundTrip(std::string_view text, Same same) {
    try {
        T value = store::decoder().decode<T>(text);
        auto again = store::encoder().encode(value);
        if (!again) __builtin_trap();
        T back = store::decoder().decode<T>(*again);
        if (!same(value, back) || store::encoder().encode(back) != again) __builtin_trap();
    } catch (const support::Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    roundTrip<mirat::Cleanup::Item>(text, [](const auto& a, const auto& b) {
        return a.id == b.id && a.paths == b.paths && a.bytes == b.bytes && a.removal == b.removal &&
               a.skipped == b.skipped && a.command == b.command;
    });
    roundTrip<mirat::Cleanup::Result>(text, [](const auto& a, const auto& b) { return a == b; });
    // Dates keep whole seconds when written, so records compare through their second encoding only.
    roundTrip<mirat::CleanupSuggestion>(text, [](const auto& a, const auto& b) { return a.id == b.id; });
    roundTrip<mirat::UninstallSuggestion>(text, [](const auto& a, const auto& b) { return a.id == b.id; });
    return 0;
}
