/*
 * Reduces the system's power source descriptions to one reading, a UPS ahead of a battery, and
 * adds to a UPS the thresholds at which the machine is set to stop. The thresholds come from
 * pmset's output or, when that gives none, from the UPower configuration. They are kept in a
 * process-wide cache whose mutex stays held while they are read, so callers arriving together wait
 * for one result instead of each starting pmset. The parsers and the conversion of a description
 * work only on their arguments and touch no shared state.
 */
#include "MiratCore/Sensors/PowerReading.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <mutex>

#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Sensors/SensorSources.hpp"
#include "Support/Files.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"

namespace mirat {

namespace js = support::json;

void to_json(nlohmann::json& j, const UPSShutdown& s) {
    j = nlohmann::json::object();
    js::putOptional(j, "percent", s.percent);
    js::putOptional(j, "minutesLeft", s.minutesLeft);
    js::putOptional(j, "afterMinutes", s.afterMinutes);
}

void from_json(const nlohmann::json& j, UPSShutdown& s) {
    if (!j.is_object()) throw support::Error("expected an object");
    js::optional(j, "percent", s.percent);
    js::optional(j, "minutesLeft", s.minutesLeft);
    js::optional(j, "afterMinutes", s.afterMinutes);
}

void to_json(nlohmann::json& j, const PowerReading& r) {
    j = nlohmann::json::object();
    j["kind"] = r.kind;
    j["name"] = r.name;
    j["percent"] = r.percent;
    j["onBattery"] = r.onBattery;
    j["charging"] = r.charging;
    js::putOptional(j, "minutesLeft", r.minutesLeft);
    js::putOptional(j, "shutdown", r.shutdown);
}

void from_json(const nlohmann::json& j, PowerReading& r) {
    if (!j.is_object()) throw support::Error("expected an object");
    // The type is checked first so that a kind of another type is refused here instead of reaching
    // the enum conversion.
    if (!j.at("kind").is_string()) throw support::Error("expected a text");
    r.kind = j.at("kind").get<PowerReading::Kind>();
    if (!j.at("name").is_string()) throw support::Error("expected a text");
    r.name = j.at("name").get<std::string>();
    js::required(j, "percent", r.percent);
    js::required(j, "onBattery", r.onBattery);
    js::required(j, "charging", r.charging);
    js::optional(j, "minutesLeft", r.minutesLeft);
    js::optional(j, "shutdown", r.shutdown);
}

namespace {

constexpr double kCacheSeconds = 300;
constexpr std::chrono::milliseconds kDefaultLimit{10'000};

constexpr const char* kUPowerConfig = "/etc/UPower/UPower.conf";

struct ThresholdCache {
    std::mutex mutex;
    // The outer optional says whether anything was read yet, the inner one whether that reading
    // found thresholds; the number is the uptime at the reading. Finding none is thus remembered
    // as well.
    std::optional<std::pair<std::optional<UPSShutdown>, double>> entry;
    // Atomic instead of under the mutex: pmsetOutput reads it while thresholdsLocked's caller
    // already holds the mutex, and locking again would deadlock.
    std::atomic<std::int64_t> limitMs{kDefaultLimit.count()};
    std::string upowerConfig = kUPowerConfig;  // under the mutex
};

ThresholdCache& cache() {
    static ThresholdCache c;
    return c;
}

// Values count only with the type the system gives them; anything else takes the default.
std::optional<std::int64_t> integerAt(const nlohmann::json& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}
std::optional<bool> boolAt(const nlohmann::json& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}
std::optional<std::string> textAt(const nlohmann::json& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The lead byte tells how many continuation bytes follow, and each of those adds six bits to the
// code point. For E2 82 AC the value goes 2, then 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364,
// which is U+20AC.
bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // i + n is the index of the sequence's last byte, so reaching the size means that the text
        // ends in the middle of a character.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Refuses overlong forms (E0 80 80 would give 0), surrogates and values past U+10FFFF.
        // Two-byte forms need no check, because the lead bytes C0 and C1 were already turned away.
        if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += n + 1;
    }
    return true;
}

// A decimal integer: optional sign, then digits only, within 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view w) {
    bool negative = false;
    if (!w.empty() && (w.front() == '+' || w.front() == '-')) {
        negative = w.front() == '-';
        w.remove_prefix(1);
    }
    if (w.empty()) return std::nullopt;
    std::uint64_t v = 0;
    // The negative side reaches one further, as the smallest 64-bit integer has no positive
    // counterpart.
    const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    for (char c : w) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so `v` never passes the limit. With v = 922337203685477580
        // and the positive limit, a further 7 still fits, while an 8 is refused.
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    // The smallest integer is returned directly, because its magnitude does not fit the signed
    // type and could not be negated there.
    if (negative) return v == 9223372036854775808ULL ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
    return static_cast<std::int64_t>(v);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Under the cache's mutex.
std::optional<UPSShutdown> thresholdsLocked(ThresholdCache& c) {
    // Taken before pmset runs, so an entry's age includes the time the command took.
    const double now = ReadingSources::hostStatistics()->uptime();
    // An entry aged 299 seconds is still used; at 300 it is read anew.
    if (c.entry && now - c.entry->second < kCacheSeconds) return c.entry->first;
    auto thresholds = UPSShutdown::parse(UPSShutdown::pmsetOutput());
    // A file that cannot be read counts as empty text, which names no action and so gives no
    // thresholds.
    if (!thresholds) thresholds = UPSShutdown::fromUPowerConfig(support::files::readFile(c.upowerConfig).value_or(""));
    c.entry = std::make_pair(thresholds, now);
    return thresholds;
}

}  // namespace

// Takes lines whose first three words are a known name, "on" and a positive integer: "haltlevel on
// 20" sets the percentage to 20, while "haltlevel off 20" is passed over. A later line for the
// same name replaces the earlier one, and without a usable line the result is empty.
std::optional<UPSShutdown> UPSShutdown::parse(std::string_view text) {
    UPSShutdown out;
    bool any = false;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        std::vector<std::string_view> words;
        std::size_t i = 0;
        // Stops after three words, so whatever follows them on the line has no effect.
        while (i < line.size() && words.size() < 3) {
            while (i < line.size() && isSpace(line[i])) ++i;
            std::size_t start = i;
            while (i < line.size() && !isSpace(line[i])) ++i;
            if (i > start) words.push_back(line.substr(start, i - start));
        }
        if (words.size() < 3 || words[1] != "on") continue;
        auto value = parseInteger(words[2]);
        if (!value || *value < 1) continue;
        if (words[0] == "haltlevel") {
            out.percent = value;
        } else if (words[0] == "haltremain") {
            out.minutesLeft = value;
        } else if (words[0] == "haltafter") {
            out.afterMinutes = value;
        } else {
            continue;
        }
        any = true;
    }
    if (!any) return std::nullopt;
    return out;
}

// Collects the group's keys first and judges them afterwards, so their order in the file does not
// matter. One policy applies, by percentage or by time, so at most one threshold is set.
std::optional<UPSShutdown> UPSShutdown::fromUPowerConfig(std::string_view text) {
    // A key file: "[UPower]", then Key=Value lines; "#" starts a comment line, a later key wins.
    std::map<std::string, std::string, std::less<>> values;
    bool inGroup = false;
    auto trimmed = [](std::string_view s) {
        while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
        while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
        return s;
    };
    while (!text.empty()) {
        auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any other header closes the group, so keys of the same name elsewhere are not picked
            // up; a later "[UPower]" opens it again.
            inGroup = line == "[UPower]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inGroup || equals == std::string_view::npos) continue;
        // Split at the first "=", so a value may itself contain that sign.
        values[std::string(trimmed(line.substr(0, equals)))] = std::string(trimmed(line.substr(equals + 1)));
    }
    // The returned views point into the map's strings, so the map must stay unchanged while they
    // are in use.
    auto value = [&](std::string_view key) -> std::optional<std::string_view> {
        auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return std::string_view(it->second);
    };
    // Only these actions end the machine's run; suspending keeps it drawing on the UPS.
    const auto action = value("CriticalPowerAction");
    // An absent key compares unequal to all three names and therefore also ends here.
    if (action != "PowerOff" && action != "Hibernate" && action != "HybridSleep") return std::nullopt;

    const auto usePercentage = value("UsePercentageForPolicy");
    UPSShutdown out;
    // Only the exact texts "false" and "0" choose the time policy; a missing key or any other text
    // means percentage.
    if (usePercentage != "false" && usePercentage != "0") {
        // A fraction of a percent: the action comes at or below it, so the whole percent below counts.
        const auto given = value("PercentageAction").value_or("");
        double percent = 0;
        auto [p, ec] = std::from_chars(given.data(), given.data() + given.size(), percent);
        // The whole text must be a number, so "5%" is refused. The range is written as a negated
        // condition so that NaN fails too, and its upper end keeps the cast below within 64 bits.
        // "2.9" passes and becomes 2.
        if (ec != std::errc() || p != given.data() + given.size() || !(percent >= 1 && percent < 9e18)) return std::nullopt;
        out.percent = static_cast<std::int64_t>(percent);
    } else {
        auto seconds = parseInteger(value("TimeAction").value_or(""));
        // Less than a minute would become 0 in the whole minutes used below; 150 seconds give 2.
        if (!seconds || *seconds < 60) return std::nullopt;
        out.minutesLeft = *seconds / 60;
    }
    return out;
}

// Gives empty text when pmset did not start, ran out of time or wrote invalid UTF-8. parse finds
// nothing in it, which sends thresholdsLocked on to the UPower configuration.
std::string UPSShutdown::pmsetOutput() {
    const std::chrono::milliseconds limit{cache().limitMs.load()};
    // A hung pmset would hold the cache's mutex, and every sample with it, for good: it gets a limit.
    support::spawn::Options options;
    options.boundedReap = true;
    auto result = support::spawn::run(support::tools::path("pmset"), {"-g", "ups"}, limit, options);
    if (!result.started || result.timedOut) return {};
    if (!validUtf8(result.stdoutText)) return {};
    return result.stdoutText;
}

// May block for as long as pmset is allowed to run, both when it reads anew and when another
// thread is doing so under the mutex.
std::optional<UPSShutdown> UPSShutdown::current() {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    return thresholdsLocked(c);
}

void UPSShutdown::resetCache() {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    c.entry.reset();
}

// Thresholds already cached stay in use until they expire; call resetCache for the new path to
// take effect at the next reading.
void UPSShutdown::setUPowerConfigPath(std::optional<std::string> path) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    c.upowerConfig = path.value_or(kUPowerConfig);
}

void UPSShutdown::setCommandLimit(std::optional<std::chrono::milliseconds> limit) {
    cache().limitMs.store(limit.value_or(kDefaultLimit).count());
}

// Keeps the order of the system's list, on which main relies for its choice; no list at all gives
// an empty result.
std::vector<nlohmann::json> PowerReading::sources() {
    std::vector<nlohmann::json> out;
    auto list = SensorSources::powerSources()->descriptions();
    if (!list) return out;
    for (auto& d : *list)
        if (d.is_object()) out.push_back(std::move(d));
    return out;
}

std::optional<PowerReading> PowerReading::fromDescription(const nlohmann::json& d) {
    if (!d.is_object()) return std::nullopt;
    PowerReading r;
    auto type = textAt(d, "Type");
    if (type == "UPS") {
        r.kind = Kind::ups;
    } else if (type == "InternalBattery") {
        r.kind = Kind::battery;
    } else {
        return std::nullopt;
    }
    // Only an explicit false rules the source out; a missing or non-boolean value counts as
    // present.
    if (boolAt(d, "Is Present") == false) return std::nullopt;
    const std::int64_t current = integerAt(d, "Current Capacity").value_or(0);
    // Without a maximum, 100 is assumed, so the current capacity is then itself the percentage.
    const std::int64_t max = integerAt(d, "Max Capacity").value_or(100);
    // 2999 of 4000 gives 299900 / 4000 = 74, the fraction being dropped. A maximum below 1 cannot
    // serve as a divisor, so the current value is taken as it is.
    if (max >= 1) {
        // The product first; in a wider type, so that an absurd capacity cannot overflow it.
        const __int128 scaled = static_cast<__int128>(current) * 100 / max;
        r.percent = static_cast<std::int64_t>(std::clamp<__int128>(scaled, std::numeric_limits<std::int64_t>::min(),
                                                                   std::numeric_limits<std::int64_t>::max()));
    } else {
        r.percent = current;
    }
    r.name = textAt(d, "Name").value_or("");
    r.onBattery = textAt(d, "Power Source State") == "Battery Power";
    r.charging = boolAt(d, "Is Charging").value_or(false);
    const std::int64_t minutes = integerAt(d, "Time to Empty").value_or(0);
    // The time is kept only while running on battery; zero, a negative number or a missing value
    // leaves it absent.
    if (r.onBattery && minutes > 0) r.minutesLeft = minutes;
    return r;
}

std::optional<PowerReading> PowerReading::main(const std::vector<nlohmann::json>& descriptions) {
    std::optional<PowerReading> first;
    for (const auto& d : descriptions) {
        auto r = fromDescription(d);
        if (!r) continue;
        // A UPS wins even when it is listed after a battery; without one, the first usable battery
        // is returned.
        if (r->kind == Kind::ups) return r;
        if (!first) first = std::move(r);
    }
    return first;
}

std::optional<PowerReading> PowerReading::current() {
    auto reading = main(sources());
    // A battery returns before the lock is taken, so on a machine without a UPS this neither runs
    // pmset nor waits for it.
    if (!reading || reading->kind == Kind::battery) return reading;
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    reading->shutdown = thresholdsLocked(c);
    return reading;
}

std::optional<PowerReading> PowerReading::currentUPS() {
    auto reading = current();
    if (!reading || reading->kind != Kind::ups) return std::nullopt;
    return reading;
}

// Goes to the sources directly instead of through current, so it needs no thresholds and cannot be
// held up by a slow pmset.
bool PowerReading::onUPSBattery() {
    auto reading = main(sources());
    return reading && reading->kind == Kind::ups && reading->onBattery;
}

}  // namespace mirat
