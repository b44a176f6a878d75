/*
 * Gathers the battery levels of connected devices from two kinds of source and merges them by
 * name. The entry point is all: it takes the registry's devices from hid first, then adds those of
 * the paired-devices source or, if that gives no answer, of a Bluetooth report fetched by running
 * a tool. Text levels in that report pass through the strict parser level, while registry levels
 * are already integers. Entries that lack a usable level are left out along the way. The tool's
 * time limit is the only state kept here.
 */
#include "MiratCore/Sensors/DeviceBattery.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <limits>

#include "MiratCore/Sensors/DriveHealth.hpp"
#include "MiratCore/Sensors/SensorSources.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"

namespace mirat {

namespace {

// Holds 0 for "use the default", which toolLimitSeconds turns into 10 s. Atomic, so it can be set
// while another thread reads it.
std::atomic<double> toolLimit{0};

std::string lowered(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes of non-ASCII names can be where char is signed.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string kindOfProduct(const std::string& product) {
    const std::string p = lowered(product);
    // Searches within the product name, and the order decides: a name containing both "keyboard"
    // and "trackpad" becomes "keyboard".
    for (const char* kind : {"keyboard", "trackpad", "mouse"})
        if (p.find(kind) != std::string::npos) return kind;
    return "other";
}

template <class Json>
std::optional<std::int64_t> levelAt(const Json& props, const char* key) {
    // A missing key and a value that is not a string both give nothing, just like text that level
    // cannot parse.
    auto it = props.find(key);
    if (it == props.end() || !it->is_string()) return std::nullopt;
    return DeviceBattery::level(it->template get<std::string>());
}

// The same rules as the Bluetooth report's: the kind from the minor type, and a device with no level
// left out.
std::vector<DeviceBattery> fromPairedDevices(const std::vector<platform::PairedDeviceBattery>& listed) {
    std::vector<DeviceBattery> out;
    for (const auto& p : listed) {
        // Positional initialisation: the values must follow the order in which DeviceBattery
        // declares its fields. Swapping left and right would still compile.
        DeviceBattery b{p.name, DeviceBattery::kindOf(p.minorType), p.percent, p.left, p.right, p.caseLevel};
        // The case is tested separately because lowest ignores it; earbuds of which only the case
        // reports a level are kept.
        if (b.lowest() || b.caseLevel) out.push_back(std::move(b));
    }
    return out;
}

}  // namespace

std::optional<std::int64_t> DeviceBattery::lowest() const {
    std::optional<std::int64_t> low;
    for (const auto& v : {percent, left, right})
        if (v && (!low || *v < *low)) low = v;
    return low;
}

std::string DeviceBattery::kindOf(std::string_view minorType) {
    // Compares the whole text apart from letter case, unlike kindOfProduct, which searches for a
    // word inside a longer name.
    const std::string t = lowered(minorType);
    if (t == "headphones" || t == "headset" || t == "speaker") return "headphones";
    if (t == "keyboard" || t == "mouse" || t == "trackpad") return t;
    return "other";
}

// Accepts an optional sign and decimal digits and ignores percent signs: "85%" gives 85, while "",
// "-" and "8.5" give nothing. The range is that of int64, with no check for 0 to 100.
std::optional<std::int64_t> DeviceBattery::level(std::string_view text) {
    std::string s;
    for (char c : text)
        if (c != '%') s += c;
    // Trimming follows the removal of the percent sign, since "85 %" leaves a blank behind the
    // digits.
    s = trimBlanks(s);
    std::string_view v = s;
    bool negative = false;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    if (v.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    // The negative side reaches one further than the positive one, so the smallest int64 can still
    // be parsed.
    const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                         : std::uint64_t(std::numeric_limits<std::int64_t>::max());
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so magnitude never exceeds limit. For the positive limit
        // 9223372036854775807, magnitude 922337203685477580 may take the digit 7, but for 8 the
        // quotient is 922337203685477579 and the text is refused.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // The smallest int64 is returned directly because its magnitude does not fit the signed type
    // and could not be negated there.
    if (negative) return magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

std::vector<DeviceBattery> DeviceBattery::hid() {
    std::vector<DeviceBattery> out;
    auto services = SensorSources::ioRegistry()->services("AppleDeviceManagementHIDEventService");
    if (!services) return out;
    for (const auto& s : *services) {
        if (!s.is_object()) continue;
        auto percent = s.find("BatteryPercent");
        // Integers only: a level given as a fraction or as text skips the service.
        if (percent == s.end() || !percent->is_number_integer()) continue;
        auto product = s.find("Product");
        if (product == s.end() || !product->is_string()) continue;
        const std::string name = product->get<std::string>();
        // The first service with a given name wins. Names enter the list only with a usable level,
        // so a service without one does not hide a later one that has it.
        if (std::any_of(out.begin(), out.end(), [&](const DeviceBattery& b) { return b.name == name; })) continue;
        DeviceBattery b;
        b.name = name;
        b.kind = kindOfProduct(name);
        // An unsigned value beyond the int64 range would change its value in the conversion below,
        // so such a service is skipped.
        if (percent->is_number_unsigned() &&
            percent->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            continue;
        b.percent = percent->get<std::int64_t>();
        out.push_back(std::move(b));
    }
    return out;
}

std::vector<DeviceBattery> DeviceBattery::bluetooth(std::string_view report) {
    std::vector<DeviceBattery> out;
    // Keys in the report's own order, as the platform's reader gives them.
    nlohmann::ordered_json top = nlohmann::ordered_json::parse(report, nullptr, false);
    // The parse above is told not to throw, so malformed text arrives here as a discarded value
    // and yields an empty list.
    if (top.is_discarded() || !top.is_object()) return out;
    auto controllers = top.find("SPBluetoothDataType");
    if (controllers == top.end() || !controllers->is_array()) return out;
    // One controller that is not an object voids the whole report, which is why this check runs
    // before the first device is read.
    for (const auto& c : *controllers)
        if (!c.is_object()) return out;
    for (const auto& controller : *controllers) {
        auto connected = controller.find("device_connected");
        if (connected == controller.end() || !connected->is_array()) continue;
        // Here a malformed entry costs only this controller's devices; the loop goes on with the
        // next controller.
        if (!std::all_of(connected->begin(), connected->end(), [](const auto& d) { return d.is_object(); })) continue;
        for (const auto& device : *connected) {
            // The device's name is the key and its properties are the value: {"Buds":
            // {"device_batteryLevelLeft": "80%"}} becomes a device named Buds with left at 80.
            for (auto it = device.begin(); it != device.end(); ++it) {
                const auto& props = it.value();
                if (!props.is_object()) continue;
                DeviceBattery b;
                b.name = it.key();
                auto minor = props.find("device_minorType");
                b.kind = minor != props.end() && minor->is_string() ? kindOf(minor->get_ref<const std::string&>()) : "other";
                b.percent = levelAt(props, "device_batteryLevelMain");
                b.left = levelAt(props, "device_batteryLevelLeft");
                b.right = levelAt(props, "device_batteryLevelRight");
                b.caseLevel = levelAt(props, "device_batteryLevelCase");
                if (b.lowest() || b.caseLevel) out.push_back(std::move(b));
            }
        }
    }
    return out;
}

std::optional<std::string> DeviceBattery::runTool(const std::string& path, const std::vector<std::string>& args,
                                                  double limitSeconds) {
    // Written as a negated comparison so that NaN is refused too. The upper bound also keeps
    // infinity and huge values away from the integer conversion below.
    if (!(limitSeconds > 0) || limitSeconds > 3600) return std::nullopt;
    support::spawn::Options options;
    options.boundedReap = true;
    options.terminateBeforeKill = true;
    const auto limit = std::chrono::milliseconds(static_cast<long long>(limitSeconds * 1000));
    auto result = support::spawn::run(path, args, limit, options);
    if (!result.ok()) return std::nullopt;
    return std::move(result.stdoutText);
}

double DeviceBattery::toolLimitSeconds() {
    const double v = toolLimit.load();
    return v > 0 ? v : 10.0;
}

// Negative values and NaN are stored as 0 and so restore the default as well.
void DeviceBattery::setToolLimitSeconds(double seconds) { toolLimit.store(seconds > 0 ? seconds : 0); }

// Registry entries win over paired devices of the same name, and their fields are not merged. An
// empty list from the paired-devices source still counts as an answer, so the tool does not run
// then.
std::vector<DeviceBattery> DeviceBattery::all() {
    auto out = hid();
    std::vector<DeviceBattery> paired;
    if (auto listed = SensorSources::pairedDevices()->batteries())
        paired = fromPairedDevices(*listed);
    else if (auto report = runTool(support::tools::path("system_profiler"), {"SPBluetoothDataType", "-json"}, toolLimitSeconds()))
        paired = bluetooth(*report);
    // The comparison includes devices added earlier in this loop, so a name repeated within the
    // paired list is also kept once.
    for (auto& b : paired)
        if (std::none_of(out.begin(), out.end(), [&](const DeviceBattery& o) { return o.name == b.name; }))
            out.push_back(std::move(b));
    return out;
}

void to_json(nlohmann::json& j, const DeviceBattery& b) {
    using support::json::putOptional;
    j = nlohmann::json::object();
    j["name"] = b.name;
    j["kind"] = b.kind;
    putOptional(j, "percent", b.percent);
    putOptional(j, "left", b.left);
    putOptional(j, "right", b.right);
    putOptional(j, "caseLevel", b.caseLevel);
}

void from_json(const nlohmann::json& j, DeviceBattery& b) {
    using support::json::optional;
    using support::json::required;
    required(j, "name", b.name);
    required(j, "kind", b.kind);
    optional(j, "percent", b.percent);
    optional(j, "left", b.left);
    optional(j, "right", b.right);
    optional(j, "caseLevel", b.caseLevel);
}

}  // namespace mirat
