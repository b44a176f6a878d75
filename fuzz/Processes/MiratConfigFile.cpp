// Any content of config.json: loading never fails, gives either the file's lists or the defaults
// whole, and a loaded configuration codes back to itself.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "fuzz/FuzzStore.hpp"
#include "MiratCore/Processes/MiratConfig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& dir = fuzzing::storeFolder();
    {
        std::ofstream out(dir + "/config.json", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto config = mirat::MiratConfig::load();
    auto again = nlohmann::json::parse(nlohmann::json(config).dump()).get<mirat::MiratConfig>();
    if (!(again == config)) std::abort();
    return 0;
}
