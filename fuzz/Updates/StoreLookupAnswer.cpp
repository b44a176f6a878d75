// Any answer of the store's lookup service is read without a crash, and the decision on what it reads
// holds: with the page out of reach an iOS-kind record always fails, any other record never does.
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
    U::Candidate c;
    c.app.name = "A";
    c.app.version = "1.0";
    auto offline = [](const std::string&) -> std::string { throw std::runtime_error("offline"); };
    bool failed = U::appStoreOutcome(c, lookup, "us", {14, 0, 0}, offline) == U::Outcome::failed("A");
    if (failed != lookup->iOSRecord) std::abort();
    return 0;
}
