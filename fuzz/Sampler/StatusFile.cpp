// Any content of status.json: the store reads it as a snapshot or as nothing, and a snapshot it reads
// writes back to a text that reads back to the same text.
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Advice/StatusFiles.hpp"
#include "fuzz/FuzzStore.hpp"
#include "fuzz/Sampler/WrittenDates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file = fuzzing::storeFolder() + "/status.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const bool comparable = !fuzzing::hasUnwritableDate(std::string_view(reinterpret_cast<const char*>(data), size));
    auto snapshot = mirat::MiratStore::loadStatus(std::numeric_limits<double>::infinity());
    if (!snapshot || !comparable) return 0;
    auto text = mirat::MiratStore::encoder().encode(*snapshot);
    if (!text) return 0;  // a number the store refuses to write
    auto again = mirat::MiratStore::decoder().decode<mirat::MiratSnapshot>(*text);
    if (mirat::MiratStore::encoder().encode(again) != text) __builtin_trap();
    return 0;
}
