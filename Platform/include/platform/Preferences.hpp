#pragma once
// User defaults and preference domains: the application's own settings, and the domains of other
// programs it reads (the Dock's "orientation", the window manager's "EnableTilingByEdgeDrag", the
// host application's domain).
//
// A domain keeps what it read in memory: values written by another program become visible after
// `synchronize`. Values this process writes are stored at once.
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/PropertyList.hpp"

namespace platform {

class PreferenceDomain {
public:
    virtual ~PreferenceDomain() = default;

    virtual const std::string& name() const = 0;

    // The value under the key, of any property-list type; nothing when absent.
    virtual std::optional<PlistValue> value(const std::string& key) = 0;
    // Replaces the value under the key and stores the domain.
    virtual void setValue(const std::string& key, const PlistValue& value) = 0;
    virtual void removeValue(const std::string& key) = 0;
    // Every key that holds a value; nothing when the domain's keys cannot be read.
    virtual std::optional<std::vector<std::string>> keys() = 0;
    // Forgets what was read and reads the domain again; false when it could not be read.
    virtual bool synchronize() = 0;
    // Why the latest write could not be stored ("<file>: <the system's reason>"): its value then lasts
    // only as long as this process. Nothing while writes are stored.
    virtual std::optional<std::string> saveFailure() { return std::nullopt; }

    // The typed readers of user defaults. A Boolean reads as itself, a number as "not zero", a text
    // as true when, after leading blanks, it starts with Y, y, T or t, or (after an optional sign and
    // zeros) with a digit 1 to 9; anything else, or nothing, is false.
    bool boolForKey(const std::string& key) {
        auto v = value(key);
        if (!v) return false;
        if (auto b = v->boolValue()) return *b;
        if (auto n = v->numberValue()) return *n != 0;
        if (auto s = v->stringValue()) return textIsTrue(*s);
        return false;
    }
    // A number as itself, a Boolean as 0 or 1, a text read as a number; otherwise 0.
    double doubleForKey(const std::string& key) {
        auto v = value(key);
        if (!v) return 0;
        if (auto n = v->numberValue()) return *n;
        if (auto b = v->boolValue()) return *b ? 1 : 0;
        if (auto s = v->stringValue()) {
            char* end = nullptr;
            double d = std::strtod(s->c_str(), &end);
            return end == s->c_str() || !std::isfinite(d) ? 0 : d;
        }
        return 0;
    }
    // A text as itself, a number as its decimal text (a Boolean as "1" or "0"); otherwise nothing.
    std::optional<std::string> stringForKey(const std::string& key) {
        auto v = value(key);
        if (!v) return std::nullopt;
        if (auto s = v->stringValue()) return s;
        if (auto b = v->boolValue()) return std::string(*b ? "1" : "0");
        if (auto i = v->get<std::int64_t>()) return std::to_string(*i);
        if (auto d = v->get<double>()) {
            char buffer[64];
            auto r = std::to_chars(buffer, buffer + sizeof buffer, *d);
            return std::string(buffer, r.ptr);
        }
        return std::nullopt;
    }
    void setBool(const std::string& key, bool b) { setValue(key, PlistValue(b)); }
    void setDouble(const std::string& key, double d) { setValue(key, PlistValue(d)); }
    void setString(const std::string& key, const std::string& s) { setValue(key, PlistValue(s)); }

private:
    static bool textIsTrue(const std::string& s) {
        std::size_t i = 0;
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        if (i == s.size()) return false;
        char c = s[i];
        if (c == 'Y' || c == 'y' || c == 'T' || c == 't') return true;
        if (c == '+' || c == '-') ++i;
        while (i < s.size() && s[i] == '0') ++i;
        return i < s.size() && s[i] >= '1' && s[i] <= '9';
    }
};

class Preferences {
public:
    virtual ~Preferences() = default;

    // The application's own user defaults.
    virtual PreferenceDomain& standard() = 0;
    // Another program's domain, kept open for the life of this object; null when it cannot be opened.
    virtual PreferenceDomain* domain(const std::string& name) = 0;

    // Told, on the thread that wrote, each time a domain's saveFailure changes, with what it is now.
    // One observer at a time; an empty function removes it. Backends whose writes cannot fail keep none.
    using SaveFailureObserver =
        std::function<void(const std::string& domain, const std::optional<std::string>& failure)>;
    virtual void observeSaveFailures(SaveFailureObserver observer) { (void)observer; }
};

}  // namespace platform
