#include "MiratCore/Processes/TextRepair.hpp"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace mirat::TextRepair {

namespace {

bool isValidUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t i = 0;
    const auto n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace

std::string utf8(std::string_view bytes) {
    if (isValidUtf8(bytes)) return std::string(bytes);
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(out);
    return out;
}

std::string cutCharacters(const std::string& text, std::size_t limit) {
    // Every character takes at least one byte.
    if (text.size() <= limit) return text;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    thread_local std::unique_ptr<icu::BreakIterator> chars = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) it.reset();
        return it;
    }();
    int32_t cut = -1;
    if (chars) {
        chars->setText(u);
        int32_t pos = chars->first();
        std::size_t count = 0;
        while (count < limit && pos != icu::BreakIterator::DONE) {
            pos = chars->next();
            if (pos == icu::BreakIterator::DONE) break;
            ++count;
        }
        if (pos == icu::BreakIterator::DONE || chars->next() == icu::BreakIterator::DONE) return text;
        cut = pos;
    } else {
        // Without break rules, count code points.
        if (static_cast<std::size_t>(u.countChar32()) <= limit) return text;
        cut = u.moveIndex32(0, static_cast<int32_t>(limit));
    }
    std::string out;
    u.tempSubString(0, cut).toUTF8String(out);
    out += "\u2026";
    return out;
}

}  // namespace mirat::TextRepair
