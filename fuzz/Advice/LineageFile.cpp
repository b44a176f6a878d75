// Any content of lineage.json: the stop operation reads what it cannot decode as no remembered agents,
// and what it does read is a map of Int32 values that the store's coder writes and reads back alike.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "MiratCore/Advice/AIProcessControl.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "fuzz/FuzzStore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file = fuzzing::storeFolder() + "/lineage.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto lineage = mirat::AIProcessControl::loadLineage();
    auto text = mirat::MiratStore::encoder().encode(lineage);
    if (!text) std::abort();
    if (mirat::MiratStore::decoder().decode<mirat::AIProcessControl::Lineage>(*text) != lineage) std::abort();
    return 0;
}
