/*
 * Loads the guard's settings from stored preferences and converts durations between text and
 * seconds. The constructor lays stored values of the right type over the member defaults and then
 * bounds them. The two duration functions are not inverses: durationText puts a blank before the
 * unit, as in "2 h", and parseDuration refuses a blank inside the text.
 */
#include "MiratCore/Queue/QueueGuardSettings.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace mirat {

namespace {

std::optional<std::int64_t> storedInteger(platform::PreferenceDomain& d, const char* key) {
    auto v = d.value(key);
    if (!v) return std::nullopt;
    if (auto i = v->get<std::int64_t>()) return *i;
    // The upper bound is exclusive because 2^63 is an exact double but does not fit the integer;
    // casting it would be undefined. NaN fails the comparisons.
    if (auto r = v->get<double>()) {
        // A real counts only when it is a whole number inside the range.
        if (*r >= -9223372036854775808.0 && *r < 9223372036854775808.0 && std::trunc(*r) == *r)
            return static_cast<std::int64_t>(*r);
    }
    return std::nullopt;
}

std::optional<bool> storedBool(platform::PreferenceDomain& d, const char* key) {
    auto v = d.value(key);
    if (!v) return std::nullopt;
    return v->boolValue();
}

// The whole text as a decimal floating-point number (no blanks, no hex, no "inf" spelt out).
std::optional<double> wholeNumber(std::string_view s) {
    if (s.empty()) return std::nullopt;
    // from_chars would also read "inf" and "nan", so the characters are checked before it runs.
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
    std::string_view body = s;
    if (body.front() == '+') body.remove_prefix(1);  // from_chars takes no plus sign
    double d = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
    // from_chars stops at the first character it cannot use: "1.2.3" reads as 1.2 with text left
    // over and is refused.
    if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
    return d;
}

}  // namespace

QueueGuardSettings::QueueGuardSettings(platform::PreferenceDomain* defaults) {
    if (defaults) {
        auto& d = *defaults;
        if (auto v = storedInteger(d, silentMinutesKey)) silentMinutes = *v;
        if (auto v = storedInteger(d, limitMinutesKey)) limitMinutes = *v;
        if (auto v = storedInteger(d, stopSilentMinutesKey)) stopSilentMinutes = *v;
        if (auto v = storedBool(d, simulatorCheckKey)) simulatorCheck = *v;
        if (auto v = storedInteger(d, simulatorJobsKey)) simulatorJobs = *v;
        if (auto v = storedInteger(d, slotCeilingKey)) slotCeiling = *v;
        if (auto v = storedBool(d, shutDownAfterJobKey)) shutDownAfterJob = *v;
        if (auto v = storedBool(d, shutDownIdleSimulatorsKey)) shutDownIdleSimulators = *v;
    }
    // Bounds come after loading, so a stored -5 becomes 0, while a slot ceiling of 0 becomes 1.
    for (auto* f : {&silentMinutes, &limitMinutes, &stopSilentMinutes, &simulatorJobs})
        if (*f < 0) *f = 0;
    if (slotCeiling < 1) slotCeiling = 1;
}

std::optional<double> QueueGuardSettings::parseDuration(std::string_view text) {
    std::string s;
    for (char c : text) s.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) s.clear();
    else s = s.substr(b, s.find_last_not_of(" \t") - b + 1);

    if (s == "none" || s == "off" || s == "no" || s == "0") return 0.0;
    if (auto n = wholeNumber(s)) {
        if (std::isfinite(*n) && *n >= 0 && *n <= longestDuration) return *n;
        return std::nullopt;
    }
    double total = 0;
    std::string number;
    // A unit letter closes the number before it: in "1h30m", h adds 3600 and m adds 1800, giving
    // 5400. A letter without a number is refused; units may repeat and come in any order.
    for (char c : s) {
        if ((c >= '0' && c <= '9') || c == '.') {
            number.push_back(c);
            continue;
        }
        auto n = wholeNumber(number);
        if (!n) return std::nullopt;
        double unit = 0;
        switch (c) {
            case 's': unit = 1; break;
            case 'm': unit = 60; break;
            case 'h': unit = 3600; break;
            case 'd': unit = 86400; break;
            default: return std::nullopt;
        }
        total += *n * unit;
        number.clear();
    }
    // Digits left without a unit, as in "1h30", are refused.
    if (!number.empty()) return std::nullopt;
    // A zero total is refused, which covers blank text and "0m"; plain zero was answered above.
    if (total > 0 && std::isfinite(total) && total <= longestDuration) return total;
    return std::nullopt;
}

std::string QueueGuardSettings::durationText(double seconds) {
    // Rounding comes before the unit is chosen, so 59.6 becomes 60 and reads "1 min".
    double r = std::round(seconds);
    std::int64_t n = 0;
    if (std::isnan(r)) n = 0;
    else if (r >= 9223372036854775807.0) n = std::numeric_limits<std::int64_t>::max();
    else if (r <= -9223372036854775808.0) n = std::numeric_limits<std::int64_t>::min();
    else n = static_cast<std::int64_t>(r);
    // The largest unit that divides evenly is used: 5400 is no whole number of hours and reads "90
    // min", and 3661 reads "3661 s".
    if (n >= 3600 && n % 3600 == 0) return std::to_string(n / 3600) + " h";
    if (n < 60 || n % 60 != 0) return std::to_string(n) + " s";
    return std::to_string(n / 60) + " min";
}

}  // namespace mirat
