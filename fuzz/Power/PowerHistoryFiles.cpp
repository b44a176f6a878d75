// A power-history day file, outages file or stored summary, as any text: it decodes as a whole or is
// refused, what decodes writes back to a stable text, and a folder holding that text as today's day
// file and as the outages file can be recorded into, saved and summarized without crashing.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/FuzzStore.hpp"
#include "MiratCore/Power/PowerHistory.hpp"
#include "MiratCore/Power/PowerSummary.hpp"
#include "Support/Files.hpp"
#include "Support/Json.hpp"

namespace {

using support::Date;

template <class T>
void stable(std::string_view text) {
    auto value = support::json::tryDecode<T>(text);
    if (!value) return;
    auto encoded = support::json::encodeValue(*value);
    if (!encoded) return;  // sums that are not finite cannot be written
    auto again = support::json::tryDecode<T>(*encoded);
    if (!again) __builtin_trap();
    auto twice = support::json::encodeValue(*again);
    if (!twice || *twice != *encoded) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    stable<std::vector<mirat::PowerBucket>>(text);
    stable<std::vector<mirat::PowerOutage>>(text);
    stable<mirat::PowerSummary>(text);

    const std::string dir = fuzzing::storeFolder() + "/power";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    const double noon = 1773144000;  // 2026-03-10T12:00:00Z
    support::files::writeAtomically(dir + "/days/2026-03-10.json", text);
    support::files::writeAtomically(dir + "/outages.json", text);

    auto summary = mirat::PowerSummary::make(Date{noon - 86400 * 3}, Date{noon + 3600}, "UTC", Date{noon}, dir, 3600);
    for (const auto& total : summary.totals) (void)summary.projectedKWh(total);

    {
        mirat::PowerHistory history(dir);
        mirat::PowerSample sample;
        sample.ups = 40;
        const mirat::PowerReading reading{mirat::PowerReading::Kind::ups, "U", 50, true, false, std::nullopt, std::nullopt};
        history.record(sample, reading, Date{noon}, 100);
        history.record(sample, reading, Date{noon + 20}, 120);
        history.save(Date{noon + 40 * 86400}, true, 60);  // compacts the day too
    }
    std::filesystem::remove_all(dir, ec);
    return 0;
}
