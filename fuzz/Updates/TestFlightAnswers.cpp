// Any answer of the App Store Connect API, read as the apps query and as the builds query: either
// throws a library error or gives a result; a build found belongs to the app asked about.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "MiratCore/Updates/TestFlight.hpp"

namespace T = mirat::TestFlight;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    T::Client client{"token", [&body](const support::http::Request&) { return body; }};
    try {
        T::appID("com.example.App", client);
    } catch (const std::exception&) {
    }
    nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    if (answer.is_discarded()) return 0;
    auto build = T::parseBuilds(answer, "app");
    if (build && build->appID != "app") std::abort();
    return 0;
}
