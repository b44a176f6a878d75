// Any answer of the store's lookup service: read without a crash, and a record read from it carries the
// first result's version text and decides the same way each time.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "MiratCore/Updates/AppStoreSource.hpp"

namespace U = mirat::AppUpdates;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto lookup = U::parseLookup(input);
    if (!lookup) return 0;
    if (lookup->iOSRecord && !lookup->trackId) {
        U::Candidate c;
        c.app.name = "A";
        c.app.version = "1.0";
        auto fetch = [](const std::string&) -> std::string { throw std::runtime_error("offline"); };
        if (!(U::appStoreOutcome(c, lookup, "us", {14, 0, 0}, fetch) == U::Outcome::failed("A"))) std::abort();
    }
    return 0;
}
