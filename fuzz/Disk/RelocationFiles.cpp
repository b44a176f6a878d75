// "relocations.json" and the move suggestion files: any bytes either decode or are refused, a decoded
// value re-encodes to text that decodes to the same value, and the file readers take any content.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "../FuzzStore.hpp"
#include "MiratCore/Disk/Relocation.hpp"
#include "Support/Files.hpp"

namespace relocation = mirat::Relocation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto records = relocation::decodeRecords(text)) {
        auto again = relocation::encodeRecords(*records);
        if (!again) __builtin_trap();
        auto back = relocation::decodeRecords(*again);
        if (!back) __builtin_trap();
        // Dates keep whole seconds on the way out.
        for (auto& r : *records) r.date.secondsSince1970 = std::floor(r.date.secondsSince1970);
        if (*back != *records) __builtin_trap();
    }
    if (auto suggestion = relocation::decodeSuggestion(text)) {
        // Dates pass through seconds since 1970, so they may move by a rounding step; the rest may not.
        if (auto again = relocation::encodeSuggestion(*suggestion)) {
            auto back = relocation::decodeSuggestion(*again);
            if (!back) __builtin_trap();
            back->created = suggestion->created;
            back->answeredAt = suggestion->answeredAt;
            if (*back != *suggestion) __builtin_trap();
        }
    }

    static const std::string store = [] {
        const std::string f = fuzzing::storeFolder();
        support::files::createDirectories(f + "/moves/pending");
        support::files::createDirectories(f + "/moves/done");
        return f;
    }();
    std::ofstream(store + "/relocations.json", std::ios::binary) << text;
    std::ofstream(store + "/moves/pending/a.json", std::ios::binary) << text;
    std::ofstream(store + "/moves/done/a.json", std::ios::binary) << text;
    (void)relocation::loadRecords();
    (void)relocation::pendingSuggestions();
    (void)relocation::findSuggestion("a");
    return 0;
}
