// Any content of hung-v2.json: the table read treats what it cannot decode as no marks, never fails,
// and what it writes back decodes again.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "MiratCore/Foundation/HungMark.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "fuzz/FuzzStore.hpp"
#include "MiratCore/Processes/ProcessTable.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"

namespace {

using Marks = std::map<std::string, mirat::MiratStore::HungMark>;

// Two processes whose keys a seed can name: "10:1000" and "11:1000".
class TwoProcesses : public platform::ProcessInfo {
public:
    std::vector<std::int32_t> listPids() override { return {10, 11}; }
    std::optional<platform::ProcessBasics> basics(std::int32_t pid) override {
        return platform::ProcessBasics{pid, 1, ::getuid(), "p", 1000};
    }
    std::optional<platform::ProcessCommand> command(std::int32_t) override {
        return platform::ProcessCommand{"/usr/bin/p", {"p"}};
    }
    std::optional<std::int32_t> responsiblePid(std::int32_t) override { return std::nullopt; }
    std::optional<platform::ProcessUsage> usage(std::int32_t) override { return std::nullopt; }
    std::optional<std::uint64_t> privateBytes(std::int32_t) override { return std::nullopt; }
};

bool installSources() {
    mirat::ReadingSources::setProcessInfo(std::make_shared<TwoProcesses>());
    mirat::ReadingSources::setClock([] { return support::Date::fromSecondsSince1970(1800000000); });
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = installSources();
    (void)ready;
    const std::string file = fuzzing::storeFolder() + "/hung-v2.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    if (auto marks = mirat::MiratStore::readJSON<Marks>(file)) {
        // One pass through the coder settles the text (dates keep whole seconds); a second changes nothing.
        auto text = mirat::MiratStore::encoder().encode(*marks);
        if (text) {
            auto settled = mirat::MiratStore::decoder().decode<Marks>(*text);
            if (mirat::MiratStore::encoder().encode(settled) != text) std::abort();
        }
    }
    mirat::ProcessTable::resetForTesting();
    auto table = mirat::ProcessTable::read(5.0);
    if (table.size() != 2) std::abort();
    if (support::files::exists(file) && mirat::MiratStore::readJSON<Marks>(file) == std::nullopt) {
        // Only the input itself may be undecodable; a file the table wrote must decode.
        auto again = support::files::readFile(file);
        if (again && *again != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
    }
    return 0;
}
