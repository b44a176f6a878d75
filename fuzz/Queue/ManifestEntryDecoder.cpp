// Any JSON given as a manifest entry or a list of them: decoding fails cleanly or gives entries that
// encode and decode back to themselves.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "MiratCore/Queue/Snapshot.hpp"
#include "Support/Json.hpp"

namespace {

template <class T>
void roundTrip(const std::string& text) {
    auto value = support::json::tryDecode<T>(text);
    if (!value) return;
    auto encoded = support::json::encodeValue(*value);
    if (!encoded || support::json::decode<T>(*encoded) != *value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    roundTrip<mirat::Snapshot::ManifestEntry>(text);
    roundTrip<std::vector<mirat::Snapshot::ManifestEntry>>(text);
    return 0;
}
