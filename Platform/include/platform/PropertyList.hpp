/*
 * Holds one property-list value as a variant whose arrays and dictionaries contain further values,
 * so a whole tree is owned and compared by value. The constructors pick the stored type from the
 * argument's type; the readers test that type and give nothing on a mismatch. PreferenceDomain
 * layers its looser conversions on top.
 */
#pragma once
// A property-list value: what user defaults and preference domains hold (Boolean, integer, real,
// text, date, data, array, dictionary).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Support/Date.hpp"

namespace platform {

class PlistValue {
public:
    using Array = std::vector<PlistValue>;
    using Dictionary = std::map<std::string, PlistValue>;
    struct Data {
        std::vector<std::uint8_t> bytes;
        bool operator==(const Data&) const = default;
    };
    using Storage = std::variant<bool, std::int64_t, double, std::string, support::Date, Data, Array, Dictionary>;

    // The default is an empty text; a default-built variant would hold its first alternative, the
    // Boolean false.
    PlistValue() : value_(std::string()) {}
    PlistValue(bool b) : value_(b) {}
    // Any integer type becomes an integer (not a Boolean, not a real).
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    PlistValue(I i) : value_(static_cast<std::int64_t>(i)) {}
    PlistValue(double d) : value_(d) {}
    // Without this overload a string literal would become a Boolean, since pointer-to-bool beats
    // the conversion to std::string.
    PlistValue(const char* s) : value_(std::string(s)) {}
    PlistValue(std::string s) : value_(std::move(s)) {}
    PlistValue(support::Date d) : value_(d) {}
    PlistValue(Data d) : value_(std::move(d)) {}
    PlistValue(Array a) : value_(std::move(a)) {}
    PlistValue(Dictionary d) : value_(std::move(d)) {}

    const Storage& storage() const { return value_; }
    Storage& storage() { return value_; }

    // The pointer refers into this value and is null for another type: get<double>() on integer 3
    // is null.
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value_);
    }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value_);
    }

    std::optional<bool> boolValue() const {
        if (auto b = get<bool>()) return *b;
        return std::nullopt;
    }
    std::optional<std::string> stringValue() const {
        if (auto s = get<std::string>()) return *s;
        return std::nullopt;
    }
    // Integers and reals, as a real.
    std::optional<double> numberValue() const {
        // Integers beyond 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
        if (auto i = get<std::int64_t>()) return static_cast<double>(*i);
        if (auto d = get<double>()) return *d;
        return std::nullopt;
    }

    // The stored types must match too, so integer 1 differs from real 1.0.
    bool operator==(const PlistValue& other) const { return value_ == other.value_; }

private:
    Storage value_;
};

}  // namespace platform
