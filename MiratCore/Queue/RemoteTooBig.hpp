#pragma once
// Projects found too big to send for a remote run, remembered for 72 hours so that the caller does
// not try again at once. remote-too-big.json in the store folder maps the SHA-256 of the two key texts
// (no path or name in the clear) to the date of the finding in seconds since 2001.
//
// One lock inside the process guards the file; there is no lock file, so two processes recording at
// the same moment may lose one record, while atomic replacement keeps the file whole.
#include <optional>
#include <string>
#include <string_view>

#include "Support/Date.hpp"

namespace mirat::RemoteTooBig {

inline constexpr double keepSeconds = 259200;  // 72 hours

// 64 lowercase hexadecimal digits of SHA-256(a + "\n" + b).
std::string key(std::string_view a, std::string_view b);

// Notes the pair as too big at `at`, dropping entries `keepSeconds` or more older than `at`.
// Failures are swallowed.
void record(std::string_view a, std::string_view b, support::Date at);

// The date the pair was found too big, unless that is `keepSeconds` or more before `now`. Never writes.
std::optional<support::Date> since(std::string_view a, std::string_view b, support::Date now);

}  // namespace mirat::RemoteTooBig
