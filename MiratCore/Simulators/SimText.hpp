#pragma once
// Text helpers shared by the simulator readers of command output.
#include <unicode/unistr.h>

#include <string>
#include <string_view>

namespace mirat::simtext {

// The bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
inline std::string lossyUTF8(std::string_view bytes) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Lines split at "\n", empty lines dropped.
template <class F>
void forEachLine(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) f(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace mirat::simtext
