// Any content of remote-too-big.json: a lookup never fails and never writes, and a recording always
// leaves a file from which the pair reads back.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "MiratCore/Queue/RemoteTooBig.hpp"
#include "Support/Files.hpp"
#include "fuzz/FuzzStore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file = fuzzing::storeFolder() + "/remote-too-big.json";
    const std::string input(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    const auto now = support::Date::fromSecondsSince1970(1'800'000'000.5);
    (void)mirat::RemoteTooBig::since("project", "runner", now);
    if (support::files::readFile(file) != input) std::abort();
    mirat::RemoteTooBig::record("project", "runner", now);
    if (mirat::RemoteTooBig::since("project", "runner", now + 60) != now) std::abort();
    return 0;
}
