// Any content of widget.json: load gives a record or nothing, and a record saved again loads back to
// the same text.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Sampler/WidgetSnapshot.hpp"
#include "fuzz/FuzzStore.hpp"
#include "fuzz/Sampler/WrittenDates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool pointed = [] {
        const std::string folder = fuzzing::storeFolder() + "/group";
        mirat::WidgetSnapshot::setContainerLookup([folder] { return std::optional(folder); });
        return true;
    }();
    (void)pointed;
    const auto file = mirat::WidgetSnapshot::fileURL();
    if (!file) __builtin_trap();
    {
        std::error_code ec;
        std::filesystem::create_directories(fuzzing::storeFolder() + "/group", ec);
        std::ofstream out(*file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const bool comparable = !fuzzing::hasUnwritableDate(std::string_view(reinterpret_cast<const char*>(data), size));
    auto widget = mirat::WidgetSnapshot::load();
    if (!widget || !comparable) return 0;
    std::filesystem::remove(*file);
    widget->save();
    if (!std::filesystem::exists(*file)) return 0;  // a number the store refuses to write
    // Dates are written in whole seconds, so compare what is written.
    auto again = mirat::WidgetSnapshot::load();
    if (!again) __builtin_trap();
    auto& encoder = mirat::MiratStore::encoder();
    if (encoder.encode(*again) != encoder.encode(*widget)) __builtin_trap();
    return 0;
}
