// Disk-usage reports and the disk-history files: any bytes either decode or throw support::Error, a
// decoded value re-encodes to text that decodes to the same value, and the history readers take any
// file content without failing.
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "../FuzzStore.hpp"
#include "MiratCore/Disk/DiskHistory.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "Support/Files.hpp"

namespace {

namespace store = mirat::MiratStore;

template <class T>
void roundTrip(std::string_view text) {
    try {
        auto value = store::decoder().decode<T>(text);
        auto again = store::encoder().encode(value);
        if (!again) __builtin_trap();
        // Dates keep whole seconds on the way out, so compare after one round.
        auto once = store::decoder().decode<T>(*again);
        if (store::encoder().encode(once) != again) __builtin_trap();
    } catch (const support::Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    roundTrip<mirat::DiskUsage::Report>(text);
    roundTrip<std::vector<mirat::DiskHistory::Snapshot>>(text);
    roundTrip<std::vector<mirat::DiskHistory::FreePoint>>(text);

    static const std::string folder = [] {
        std::string f = fuzzing::storeFolder() + "/disk-history";
        support::files::createDirectories(f);
        return f;
    }();
    for (const char* name : {"/free.json", "/startup.json"}) std::ofstream(folder + name, std::ios::binary) << text;
    const auto now = support::Date::fromSecondsSince1970(1797460200);
    (void)mirat::DiskHistory::freeChange("/", 0, now, 7);
    (void)mirat::DiskHistory::baseline("/", "fda", now);
    return 0;
}
