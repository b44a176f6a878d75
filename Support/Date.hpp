#pragma once
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// A point in time as seconds since 1970-01-01 UTC, with fractions (the platform's date type).
struct Date {
    double secondsSince1970 = 0;

    static constexpr double kSeconds1970To2001 = 978307200.0;
    // 0001-01-01T00:00:00Z, the platform's "distant past": a date older than any real one.
    static constexpr double kDistantPastSince1970 = -62135596800.0;
    static constexpr Date distantPast() { return Date{kDistantPastSince1970}; }

    static Date now();
    static Date fromSecondsSince1970(double s) { return Date{s}; }
    static Date fromSecondsSince2001(double s) { return Date{s + kSeconds1970To2001}; }
    double secondsSince2001() const { return secondsSince1970 - kSeconds1970To2001; }

    // ISO-8601 in UTC with whole seconds, e.g. 2025-03-01T12:00:00Z (fractions are dropped, not rounded).
    std::string iso8601() const;
    // Reads the internet date-time form; a fraction of a second and a numeric zone offset are accepted.
    static std::optional<Date> parseIso8601(std::string_view text);

    Date operator+(double seconds) const { return Date{secondsSince1970 + seconds}; }
    Date operator-(double seconds) const { return Date{secondsSince1970 - seconds}; }
    double operator-(const Date& other) const { return secondsSince1970 - other.secondsSince1970; }
    auto operator<=>(const Date&) const = default;
    bool operator==(const Date&) const = default;
};

// Days since 1970-01-01 for a proleptic Gregorian civil date, and back.
long long daysFromCivil(long long y, unsigned m, unsigned d);
void civilFromDays(long long days, long long& y, unsigned& m, unsigned& d);

}  // namespace support
