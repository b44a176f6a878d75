// Any store web page: the scrape never crashes, and a page it reads has a version of digits and dots
// and a minimum named exactly when one was found.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "MiratCore/Updates/AppStoreSource.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto page = mirat::AppUpdates::scrapeStorePage(input);
    if (!page) return 0;
    if (page->version.empty() || page->minimumNamed != page->minimumOS.has_value()) std::abort();
    if (page->minimumOS && page->minimumOS->empty()) std::abort();
    return 0;
}
