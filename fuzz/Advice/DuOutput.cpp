// Any output of du: a size comes only from a first tab-separated piece that is a decimal integer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "MiratCore/Advice/FolderSize.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = mirat::FolderSize::parseOutput(text);
    if (!value) return 0;
    auto start = text.find_first_not_of('\t');
    auto piece = text.substr(start, text.find('\t', start) - start);
    if (piece.front() == '+') piece.remove_prefix(1);
    if (piece != std::to_string(*value) && std::stoll(std::string(piece)) != *value) std::abort();
    return 0;
}
