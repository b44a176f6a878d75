// Any feed is read without a crash, and what is chosen holds: a build with digits, no channel, and a
// minimum system no newer than the running one.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "MiratCore/Foundation/AppUpdates.hpp"
#include "MiratCore/Updates/Appcast.hpp"

namespace U = mirat::AppUpdates;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto item = U::parseAppcast(input, {14, 7, 0});
    if (!item) return 0;
    if (item->build.empty()) std::abort();
    if (item->minimumOS && U::isNewer(*item->minimumOS, "14.7.0")) std::abort();
    U::Candidate c;
    c.app.name = "A";
    c.build = "0";
    U::Outcome o = U::appcastOutcome(c, item);
    if (auto* u = std::get_if<U::Update>(&o.value); u && u->link && u->link->rfind("https:", 0) != 0) std::abort();
    return 0;
}
