// The remembered-leftovers file: any bytes load as a list or as nothing, every loaded path exists, and
// what is loaded, remembered again and loaded once more is the same list without the kinds not kept.
#include <cstdint>
#include <string>
#include <string_view>

#include "../FuzzStore.hpp"
#include "MiratCore/Cleanup/UninstallRemembered.hpp"
#include "Support/Files.hpp"

namespace Uninstall = mirat::Uninstall;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)fuzzing::storeFolder();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string file = Uninstall::rememberedFile();
    if (!support::files::writeAtomically(file, text)) return 0;

    const auto loaded = Uninstall::loadRemembered();
    std::vector<Uninstall::Failure> kept;
    for (const auto& f : loaded) {
        if (!support::files::exists(f.path)) __builtin_trap();
        if (Uninstall::kindName(f.kind).empty() || !Uninstall::kindFromName(Uninstall::kindName(f.kind))) __builtin_trap();
        if (f.kind != Uninstall::Failure::Kind::gone && f.kind != Uninstall::Failure::Kind::refused) kept.push_back(f);
    }
    Uninstall::remember(loaded);
    if (Uninstall::loadRemembered() != kept) __builtin_trap();
    return 0;
}
