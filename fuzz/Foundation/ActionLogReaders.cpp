// Both readers of the action log take any file content without failing, and never return more
// entries than the file has lines.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "fuzz/FuzzStore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& dir = fuzzing::storeFolder();
    std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(dir + "/actions.jsonl", std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    auto all = mirat::MiratStore::actions(1000);
    auto tail = mirat::MiratStore::recentActions(size / 2);
    if (all.size() > lines || tail.size() > lines) __builtin_trap();
    return 0;
}
