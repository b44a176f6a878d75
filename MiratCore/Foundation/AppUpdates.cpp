/*
 * Downloads update data over HTTP and decides which of two version strings is newer. isNewer()
 * compares the number lists that versionParts() extracts from both strings, with ICU splitting the
 * text into characters. The splitter is kept per thread, and when it cannot be created versions
 * have no parts and nothing counts as newer.
 */
#include "MiratCore/Foundation/AppUpdates.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "Support/Http.hpp"

namespace mirat::AppUpdates {

std::string fetch(const std::string& url) {
    support::http::Request request;
    request.url = url;
    request.timeout = std::chrono::seconds(15);
    request.headers["User-Agent"] = "VelkoMirat";
    // A redirect must not take an update read off a secure connection.
    request.httpsOnlyRedirects = true;
    support::http::Response response = support::http::get(request);
    if (!response.transportOk) {
        // The wrapper reports time-outs in libcurl's words.
        bool timedOut = response.error.find("imeout") != std::string::npos ||
                        response.error.find("imed out") != std::string::npos;
        // The searches leave out the first letter, so "Timeout" and "timeout" both match.
        throw URLError(timedOut ? URLError::Code::timedOut : URLError::Code::unknown, response.error);
    }
    if (response.status != 200) throw URLError(URLError::Code::badServerResponse);
    return std::move(response.body);
}

namespace {

// Character (grapheme) boundaries; one iterator per thread since they carry state.
icu::BreakIterator* characterIterator() {
    // Built on a thread's first use. A failure is kept as null for that thread and not tried
    // again.
    thread_local std::unique_ptr<icu::BreakIterator> it = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return it.get();
}

bool isNumberCharacter(UChar32 firstScalar) {
    return u_getIntPropertyValue(firstScalar, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Reads at most the first nine characters of a run; only a plain ASCII digit per character converts.
std::optional<std::int64_t> convert(const std::vector<icu::UnicodeString>& run) {
    // Separators in a row end empty runs, which add no part: "1..2" gives 1 and 2.
    if (run.empty()) return std::nullopt;
    std::int64_t value = 0;
    // Nine digits reach at most 999,999,999, so the value cannot overflow. Longer runs are cut,
    // not rejected: "12345678901" gives 123456789.
    std::size_t n = std::min<std::size_t>(run.size(), 9);
    for (std::size_t i = 0; i < n; ++i) {
        const icu::UnicodeString& c = run[i];
        // A digit with a combining mark is one character of several code units, and it makes the
        // whole run drop out.
        if (c.length() != 1) return std::nullopt;
        char16_t u = c.charAt(0);
        if (u < u'0' || u > u'9') return std::nullopt;
        value = value * 10 + (u - u'0');
    }
    return value;
}

}  // namespace

std::vector<std::int64_t> versionParts(std::string_view version) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(version.data(), static_cast<int32_t>(version.size())));
    std::vector<std::int64_t> parts;
    std::vector<icu::UnicodeString> run;
    auto endRun = [&] {
        if (auto v = convert(run)) parts.push_back(*v);
        run.clear();
    };
    icu::BreakIterator* it = characterIterator();
    if (!it) return parts;
    // The iterator still refers to the text of the previous call, so it must be given the new one
    // before it is moved.
    it->setText(text);
    int32_t start = it->first();
    // For "1.10b2" the dot and the b each end a run, giving 1, 10 and 2.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        if (isNumberCharacter(text.char32At(start))) {
            run.push_back(text.tempSubStringBetween(start, end));
        } else {
            endRun();
        }
    }
    // A version usually ends in a digit, with no separator to close its last run.
    endRun();
    return parts;
}

// Numbers are compared, not text, so "1.10" is newer than "1.9". "1.2" and "1.2.0" are equal, and
// neither is newer.
bool isNewer(std::string_view a, std::string_view b) {
    std::vector<std::int64_t> pa = versionParts(a), pb = versionParts(b);
    if (pa.empty() || pb.empty()) return false;
    std::size_t n = std::max(pa.size(), pb.size());
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t x = i < pa.size() ? pa[i] : 0;
        std::int64_t y = i < pb.size() ? pb[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

}  // namespace mirat::AppUpdates
