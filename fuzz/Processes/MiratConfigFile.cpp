// Any content of config.json: loading never fails, gives either the file's lists or the defaults
// whole, and a loaded configuration codes back to itself.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Processes/MiratConfig.hpp"

namespace {
std::string setUp() {
    char tmpl[] = "/tmp/velko-fuzz-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    ::setenv("VELMIRAT_STORE_DIR", dir.c_str(), 1);
    mirat::MiratStore::resetFolderForTesting();
    return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string dir = setUp();
    {
        std::ofstream out(dir + "/config.json", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto config = mirat::MiratConfig::load();
    auto again = nlohmann::json::parse(nlohmann::json(config).dump()).get<mirat::MiratConfig>();
    if (!(again == config)) std::abort();
    return 0;
}
