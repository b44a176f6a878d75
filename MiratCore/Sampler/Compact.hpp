#pragma once
// Small views of the system's records for AI agents and the command line: dictionaries with snake_case
// keys, written as JSON. A view is a plain nlohmann value; the rules every view follows for its numbers
// live here, once, so that all views print the same figure the same way:
// - one-decimal numbers are the "%.1f" text read back, so 12.0 prints 12 and 3.14159 prints 3.1;
// - GB is bytes / 2^30, MB/s is bytes per second / 2^20, both as one-decimal numbers;
// - doubles become integers truncated toward zero unless the key is a rounded one;
// - a reading that is not finite leaves its key out, so one bad reading never spoils the whole view.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "MiratCore/Advice/MiratSnapshot.hpp"
#include "Support/Date.hpp"

namespace mirat::Compact {

using View = nlohmann::json;

// ---- value rules ----
// The "%.1f" text with a zero fraction dropped ("12", "3.1", "-0.5"); the text a one-decimal view
// value prints as.
std::string decimalText(double value);
// A one-decimal value: a whole value within the 64-bit range is held as an integer, any other as the
// double parsed from its "%.1f" text. A value that is not finite stays a non-finite double, which
// `json` refuses.
View decimal(double value);
View gb(std::int64_t bytes);
View gb(std::uint64_t bytes);
View mbPerSecond(double bytesPerSecond);
// `bytes` >> 20.
std::int64_t megabytes(std::uint64_t bytes);
// Puts a one-decimal value under `key`, or nothing when `value` is not finite.
void putDecimal(View& view, const std::string& key, double value);
// Puts the value truncated toward zero (rounded: halves away from zero), or nothing when not finite.
void putTruncated(View& view, const std::string& key, double value);
void putRounded(View& view, const std::string& key, double value);
// A date as UTC ISO-8601 text with whole seconds.
std::string dateText(support::Date date);

// ---- texts ----
// JSON of a view: keys sorted at every level, "/" never escaped, texts as UTF-8 with bytes that are not
// valid UTF-8 shown as U+FFFD; indented when `pretty`. "{}" when the view holds a number that is not
// finite or cannot be written at all.
std::string json(const View& view, bool pretty);
// One English sentence with the gist of a snapshot.
std::string summary(const MiratSnapshot& snapshot);

}  // namespace mirat::Compact
