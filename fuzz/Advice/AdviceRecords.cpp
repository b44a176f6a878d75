// Stored advice records (the assessment, the health score, the zombie report and long-CPU processes, as
// status.json carries them) read any text without crashing, and whatever reads back writes out to a
// stable text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "MiratCore/Advice/Assessment.hpp"
#include "MiratCore/Advice/Health.hpp"
#include "MiratCore/Advice/LongCPUWatch.hpp"
#include "MiratCore/Advice/ZombieReport.hpp"
#include "Support/Json.hpp"

namespace {

template <class T>
void stable(std::string_view text) {
    auto value = support::json::tryDecode<T>(text);
    if (!value) return;
    auto encoded = support::json::encodeValue(*value);
    if (!encoded) return;  // a number the store refuses to write
    auto again = support::json::tryDecode<T>(*encoded);
    if (!again) __builtin_trap();
    auto encodedAgain = support::json::encodeValue(*again);
    if (!encodedAgain || *encodedAgain != *encoded) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    stable<mirat::Assessment>(text);
    stable<mirat::Health>(text);
    stable<mirat::ZombieReport>(text);
    stable<std::vector<mirat::LongCPUProcess>>(text);
    return 0;
}
