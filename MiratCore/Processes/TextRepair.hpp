#pragma once
// Text from the kernel arrives as raw bytes: make it valid UTF-8 and cut it by characters, as a
// person counts them (grapheme clusters), never inside one.
#include <cstddef>
#include <string>
#include <string_view>

namespace mirat::TextRepair {

// Invalid UTF-8 sequences become U+FFFD.
std::string utf8(std::string_view bytes);

// Text (valid UTF-8) with more than `limit` characters becomes its first `limit` characters followed
// by "…"; shorter text is returned as it is.
std::string cutCharacters(const std::string& text, std::size_t limit);

}  // namespace mirat::TextRepair
