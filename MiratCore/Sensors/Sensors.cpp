/*
 * Turns hardware readings into one SensorReport. A caller takes counters() at each sample and
 * passes the previous and the fresh set to report(), which divides their differences by the time
 * between them and adds readings that need no history. Controller values come through openedLocked
 * and go first for CPU and GPU temperatures; HID sensors step in where the controller gave none.
 * Two static states outlive a call, each under its own mutex: the controller connection with its
 * key list, and the HID availability.
 */
#include "MiratCore/Sensors/Sensors.hpp"

#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "MiratCore/Sensors/PowerReading.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Sensors/Network.hpp"
#include "MiratCore/Sensors/SensorSources.hpp"

namespace mirat::Sensors {

namespace {

struct SharedState {
    // Guards everything below and every request on the connection.
    std::mutex lock;
    // The controller the connection was opened from: a replaced source is opened anew, the same one never.
    std::shared_ptr<platform::Smc> source;
    // Set even when the open failed, so opened with a null smc means known to be absent, not
    // untried.
    bool opened = false;
    std::unique_ptr<SMC> smc;
    // nullopt means the keys were not searched for yet; an empty list is a finished search that
    // found none.
    std::optional<std::vector<std::string>> temperatureKeys;
};

SharedState& shared() {
    static SharedState s;
    return s;
}

// The availability answer belongs to the source stored beside it; another source makes
// hidTemperatures ask again.
struct HidState {
    std::mutex lock;
    std::shared_ptr<platform::Hid> source;
    bool available = false;
};

HidState& hidState() {
    static HidState s;
    return s;
}

// Under shared().lock.
SMC* openedLocked(SharedState& s) {
    auto current = SensorSources::smc();
    // s.source shares ownership of the controller, so its address cannot be reused by a later
    // object and comparing pointers reliably tells a replacement.
    if (!s.opened || current != s.source) {
        s.source = current;
        s.opened = true;
        s.smc = SMC::init(*current);
        // The key list was found on the old connection; the next report() searches the new one.
        s.temperatureKeys.reset();
    }
    return s.smc.get();
}

std::optional<std::int64_t> integerAt(const nlohmann::json& d, const char* key) {
    if (!d.is_object()) return std::nullopt;
    auto it = d.find(key);
    if (it == d.end()) return std::nullopt;
    // Tested first because is_number_integer() is also true for unsigned values. One above the
    // signed maximum gives nullopt instead of turning negative. Floating-point numbers and
    // booleans fall through to nullopt as well.
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

std::uint64_t unsignedAt(const nlohmann::json& d, const char* key) {
    if (!d.is_object()) return 0;
    auto it = d.find(key);
    if (it == d.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // A negative value keeps its 64 bits: -1 becomes 18446744073709551615.
    if (it->is_number_integer()) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

// The result points into d, so d must stay alive and unchanged while it is used.
const nlohmann::json* objectAt(const nlohmann::json& d, const char* key) {
    if (!d.is_object()) return nullptr;
    auto it = d.find(key);
    if (it == d.end() || !it->is_object()) return nullptr;
    return &*it;
}

std::optional<nlohmann::json> firstService(const char* className) {
    auto list = SensorSources::ioRegistry()->services(className);
    if (!list || list->empty()) return std::nullopt;
    return list->front();
}

std::optional<double> mean(const std::vector<double>& values) {
    if (values.empty()) return std::nullopt;
    double sum = 0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

// Gives nullopt when no name is accepted. Values from hidTemperatures() are already rounded, so
// callers use the result as it is.
std::optional<double> highest(const std::vector<SensorReport::Temperature>& list, bool (*accept)(const std::string&)) {
    std::optional<double> best;
    for (const auto& t : list)
        if (accept(t.name) && (!best || t.celsius > *best)) best = t.celsius;
    return best;
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A controller value that is not a finite number is no reading: the store refuses a record holding one.
std::vector<FanInfo> finiteFans(std::vector<FanInfo> fans) {
    std::vector<FanInfo> out;
    for (auto& f : fans) {
        // Without a speed the whole fan is dropped; a bad limit becomes 0 and a bad target becomes
        // absent, and the fan stays.
        if (!std::isfinite(f.rpm)) continue;
        if (!std::isfinite(f.minRPM)) f.minRPM = 0;
        if (!std::isfinite(f.maxRPM)) f.maxRPM = 0;
        if (f.targetRPM && !std::isfinite(*f.targetRPM)) f.targetRPM.reset();
        out.push_back(f);
    }
    return out;
}

}  // namespace

std::mutex& lock() { return shared().lock; }

// Takes no lock itself. The mutex is not recursive, so a thread holding lock() may call this but
// not report() or systemWatts(), which lock it themselves.
SMC* sharedSMC() { return openedLocked(shared()); }

void resetForTesting() {
    {
        // The two mutexes are taken one after the other, never nested, so no lock order arises
        // between them.
        auto& s = shared();
        std::lock_guard guard(s.lock);
        s.source.reset();
        s.opened = false;
        s.smc.reset();
        s.temperatureKeys.reset();
    }
    auto& h = hidState();
    std::lock_guard guard(h.lock);
    h.source.reset();
    h.available = false;
}

double roundedToTenth(double value) { return std::round(value * 10) / 10; }

SensorCounters counters() {
    SensorCounters c;
    // This clock serves only for differences between samples; the uptime shown in the report comes
    // from uptime(), which may include sleep.
    c.time = ReadingSources::hostStatistics()->uptime();
    // Must exist before the next line, which passes its address to be filled.
    c.outsideLinks.emplace();
    c.interfaces = Network::interfaceCounters(&*c.outsideLinks);
    std::tie(c.diskRead, c.diskWrite) = diskBytes();
    return c;
}

SensorReport report(const std::optional<SensorCounters>& previous, const SensorCounters& current) {
    SensorReport r;
    // 1. Elapsed time, never below a millisecond.
    std::optional<double> elapsed;
    if (previous) {
        // A zero or negative difference also becomes 0.001, so the rates below never divide by
        // zero or change sign.
        const double difference = current.time - previous->time;
        elapsed = difference >= 0.001 ? difference : 0.001;
    }
    // 2. Network totals.
    const std::optional<Network::Counters> previousInterfaces =
        previous ? std::optional<Network::Counters>(previous->interfaces) : std::nullopt;
    std::tie(r.networkInBytesPerSec, r.networkOutBytesPerSec) =
        Network::totalRates(previousInterfaces, current.interfaces, elapsed,
                            current.outsideLinks ? &*current.outsideLinks : nullptr);
    // 3. HID sensors, before the lock.
    const auto hid = hidTemperatures();
    // 4. The controller.
    std::vector<double> cpu, gpu;
    // Read under the lock but judged after it. It enters the report only above 0 and below 1000,
    // the bounds systemWatts() uses too, so change both together.
    std::optional<double> pstr;
    {
        auto& s = shared();
        std::lock_guard guard(s.lock);
        if (SMC* smc = openedLocked(s)) {
            r.fans = finiteFans(smc->fans());
            pstr = smc->number("PSTR");
            // The search reads each candidate key to learn its type, so it runs once per
            // connection. A key that cannot be read at that moment stays out of the list until the
            // connection is opened anew.
            if (!s.temperatureKeys) {
                std::vector<std::string> keys;
                for (auto& key : smc->keys()) {
                    if (key.rfind("Tp", 0) != 0 && key.rfind("Tg", 0) != 0) continue;
                    auto value = smc->read(key);
                    if (value && value->type == "flt ") keys.push_back(std::move(key));
                }
                s.temperatureKeys = std::move(keys);
            }
            for (const auto& key : *s.temperatureKeys) {
                auto celsius = smc->number(key);
                // Written as a negated range so that NaN, which fails both comparisons, is skipped
                // too. The values that reach the lists are therefore finite.
                if (!celsius || !(*celsius > 5 && *celsius < 130)) continue;
                (key.rfind("Tp", 0) == 0 ? cpu : gpu).push_back(*celsius);
            }
        }
    }
    // 5. Identity.
    r.model = sysctlString("hw.model").value_or("Mac");
    r.chip = sysctlString("machdep.cpu.brand_string").value_or("");
    r.osVersion = ReadingSources::hostStatistics()->operatingSystemVersion();
    r.uptimeSeconds = uptime();
    // 6-9. Temperatures: the controller's lists first, the HID sensors where they are empty.
    if (auto m = mean(cpu)) {
        // Readings of 48.24 and 51.31 have the mean 49.775, reported as 49.8, and the maximum
        // 51.3. The HID fallback sets only cpuCelsius and leaves cpuMaxCelsius as it was.
        r.cpuCelsius = roundedToTenth(*m);
        r.cpuMaxCelsius = roundedToTenth(*std::max_element(cpu.begin(), cpu.end()));
    } else {
        r.cpuCelsius = highest(hid, [](const std::string& n) { return contains(n, "ACC") || contains(n, "tdie"); });
    }
    if (auto m = mean(gpu))
        r.gpuCelsius = roundedToTenth(*m);
    else
        r.gpuCelsius = highest(hid, [](const std::string& n) { return contains(n, "GPU"); });
    // Takes the hottest HID sensor of any name except the battery's. "battery" is matched in
    // either letter case, "gas gauge" only as written.
    r.socMaxCelsius = highest(hid, [](const std::string& n) {
        return !contains(lower(n), "battery") && !contains(n, "gas gauge");
    });
    // 10-11.
    if (pstr && *pstr > 0 && *pstr < 1000) r.systemWatts = pstr;
    r.gpuPercent = gpuPercent();
    r.battery = battery();
    // 12. Only a UPS goes here; the internal battery has its own field.
    if (auto power = PowerReading::current(); power && power->kind == PowerReading::Kind::ups) r.ups = power;
    // 13-14.
    r.temperatures = hid;
    // Counts the fans left after finiteFans, so a fan with an unusable speed does not make this
    // true.
    r.hasFans = !r.fans.empty();
    r.connections = Network::connections(previousInterfaces, current.interfaces, elapsed);
    // 15. Disk rates; a counter that went backwards gives 0.
    if (previous && elapsed) {
        // The counters are unsigned, so subtracting without this test would wrap to a huge rate.
        // From 1000 to 5000 bytes in 2 s gives 2000 bytes per second.
        if (current.diskRead >= previous->diskRead)
            r.diskReadBytesPerSec = static_cast<double>(current.diskRead - previous->diskRead) / *elapsed;
        if (current.diskWrite >= previous->diskWrite)
            r.diskWriteBytesPerSec = static_cast<double>(current.diskWrite - previous->diskWrite) / *elapsed;
    }
    return r;
}

// Locks the shared connection itself and opens it if needed, so it works before any report() and
// must not be called with lock() held.
std::optional<double> systemWatts() {
    auto& s = shared();
    std::lock_guard guard(s.lock);
    SMC* smc = openedLocked(s);
    if (!smc) return std::nullopt;
    auto watts = smc->number("PSTR");
    if (!watts || !(*watts > 0 && *watts < 1000)) return std::nullopt;
    return watts;
}

std::pair<std::uint64_t, std::uint64_t> diskBytes() {
    std::uint64_t read = 0, written = 0;
    auto list = SensorSources::ioRegistry()->services("IOBlockStorageDriver");
    if (!list) return {0, 0};
    for (const auto& service : *list) {
        const auto* stats = objectAt(service, "Statistics");
        // A driver without statistics adds nothing, and a missing counter counts as 0; the others
        // still make up the sum.
        if (!stats) continue;
        read += unsignedAt(*stats, "Bytes (Read)");
        written += unsignedAt(*stats, "Bytes (Write)");
    }
    return {read, written};
}

std::optional<std::int64_t> gpuPercent() {
    auto list = SensorSources::ioRegistry()->services("IOAccelerator");
    if (!list) return std::nullopt;
    // With several accelerators the busiest one counts: 12 and 57 give 57. It stays empty when
    // none reports an integer.
    std::optional<std::int64_t> best;
    for (const auto& service : *list) {
        const auto* stats = objectAt(service, "PerformanceStatistics");
        if (!stats) continue;
        auto value = integerAt(*stats, "Device Utilization %");
        if (value && (!best || *value > *best)) best = value;
    }
    return best;
}

double uptime() {
    auto host = ReadingSources::hostStatistics();
    if (auto withSleep = host->uptimeWithSleep()) return *withSleep;
    return host->uptime();
}

std::optional<std::string> sysctlString(const std::string& name) {
    auto bytes = ReadingSources::hostStatistics()->kernelValue(name);
    if (!bytes || bytes->empty()) return std::nullopt;
    // Kernel strings usually end in a zero byte, which must not become part of the text. A value
    // that starts with one gives an empty string, not nullopt.
    const auto end = bytes->find('\0');
    const std::string_view raw(bytes->data(), end == std::string::npos ? bytes->size() : end);
    std::string text;
    icu::UnicodeString::fromUTF8(icu::StringPiece(raw.data(), static_cast<std::int32_t>(raw.size()))).toUTF8String(text);
    return text;
}

std::optional<SensorReport::Battery> battery() {
    auto list = SensorSources::powerSources()->descriptions();
    if (!list || list->empty()) return std::nullopt;
    const nlohmann::json* description = nullptr;
    for (const auto& d : *list) {
        if (!d.is_object()) continue;
        auto type = d.find("Type");
        if (type != d.end() && type->is_string() && type->get<std::string>() == "InternalBattery") {
            description = &d;
            // The first internal battery wins; other power sources in the list are passed over.
            break;
        }
    }
    if (!description) return std::nullopt;
    const auto& d = *description;
    SensorReport::Battery b;
    const std::int64_t current = integerAt(d, "Current Capacity").value_or(0);
    // Without a maximum the current capacity is taken as a percentage already: 80 * 100 / 100
    // stays 80.
    const std::int64_t max = integerAt(d, "Max Capacity").value_or(100);
    if (max > 0) {
        // 128 bits keep the multiplication from overflowing for any 64-bit capacity. The division
        // cuts the fraction off: 4321 of 5000 gives 86, not 86.42.
        const __int128 scaled = static_cast<__int128>(current) * 100 / max;
        b.percent = static_cast<std::int64_t>(std::clamp<__int128>(scaled, std::numeric_limits<std::int64_t>::min(),
                                                                   std::numeric_limits<std::int64_t>::max()));
    } else {
        b.percent = current;
    }
    auto charging = d.find("Is Charging");
    b.charging = charging != d.end() && charging->is_boolean() && charging->get<bool>();
    auto state = d.find("Power Source State");
    b.onAC = state != d.end() && state->is_string() && state->get<std::string>() == "AC Power";
    // Values below 1 are no usable estimate and leave minutesLeft absent.
    if (auto minutes = integerAt(d, "Time to Empty"); minutes && *minutes >= 1) b.minutesLeft = minutes;

    auto service = firstService("AppleSmartBattery");
    // The fields from here on need the registry service; without it the charge and power state
    // found so far are still returned.
    if (!service || !service->is_object()) return b;
    b.cycleCount = integerAt(*service, "CycleCount");
    const nlohmann::json* dataPtr = objectAt(*service, "BatteryData");
    const nlohmann::json data = dataPtr ? *dataPtr : nlohmann::json::object();
    // The first key is looked for in both places before the second key is tried at all.
    auto full = registryInt("NominalChargeCapacity", data, *service);
    if (!full) full = registryInt("AppleRawMaxCapacity", data, *service);
    auto design = registryInt("DesignCapacity", data, *service);
    if (full && design && *design >= 1) {
        const double health = std::round(static_cast<double>(*full) * 100.0 / static_cast<double>(*design));
        // 4500 of 5000 gives 90, and 5100 of 5000 is capped at 100. The lower bound keeps the
        // value within what a 64-bit integer can hold.
        b.healthPercent = static_cast<std::int64_t>(std::clamp(health, -1e18, 100.0));
    }
    // The registry value is in hundredths of a degree: 3025 gives 30.25.
    if (auto hundredths = integerAt(*service, "Temperature")) b.celsius = static_cast<double>(*hundredths) / 100.0;
    if (const auto* adapter = objectAt(*service, "AdapterDetails"))
        if (auto watts = integerAt(*adapter, "Watts"); watts && *watts >= 1) b.adapterWatts = watts;
    return b;
}

std::optional<std::int64_t> registryInt(const std::string& key, const nlohmann::json& batteryData,
                                        const nlohmann::json& service) {
    if (auto v = integerAt(batteryData, key.c_str())) return v;
    return integerAt(service, key.c_str());
}

std::optional<double> chargerWatts() {
    auto service = firstService("AppleSmartBattery");
    if (!service) return std::nullopt;
    const auto* telemetry = objectAt(*service, "PowerTelemetryData");
    if (!telemetry) return std::nullopt;
    auto milliwatts = integerAt(*telemetry, "SystemPowerIn");
    if (!milliwatts) return std::nullopt;
    if (service->is_object()) {
        auto external = service->find("ExternalConnected");
        // An unplugged charger gives 0 before the range is looked at, whatever the telemetry still
        // says. Without SystemPowerIn the answer is nullopt even then.
        if (external != service->end() && external->is_boolean() && !external->get<bool>()) return 0.0;
    }
    // Values outside 0 to 499999 milliwatts count as no reading; 61500 gives 61.5 W.
    if (*milliwatts < 0 || *milliwatts > 499999) return std::nullopt;
    return static_cast<double>(*milliwatts) / 1000.0;
}

std::vector<SensorReport::Temperature> hidTemperatures() {
    auto source = SensorSources::hid();
    {
        auto& h = hidState();
        std::lock_guard guard(h.lock);
        if (h.source != source) {
            h.source = source;
            // Asked under the lock, so two threads meeting a new source do not both ask. The
            // reading of the sensors below runs outside the lock.
            h.available = source->available();
        }
        if (!h.available) return {};
    }
    auto services = source->temperatureServices();
    if (!services) return {};
    std::map<std::string, std::vector<double>> readings;
    for (const auto& s : *services) {
        if (!s.product || !s.celsius) continue;
        // Services with the same product name gather under one key and are averaged later. NaN
        // fails the comparison and is left out.
        if (*s.celsius > 0 && *s.celsius < 150) readings[*s.product].push_back(*s.celsius);
    }
    return averagedByName(readings);
}

std::vector<SensorReport::Temperature> averagedByName(const std::map<std::string, std::vector<double>>& readings) {
    std::vector<SensorReport::Temperature> out;
    // std::map orders by the names' bytes, which is the order wanted (upper case before lower case).
    for (const auto& [name, values] : readings) {
        auto m = mean(values);
        // A name with no readings or a mean that is not finite gets no entry.
        if (!m || !std::isfinite(*m)) continue;
        out.push_back({name, roundedToTenth(*m)});
    }
    return out;
}

}  // namespace mirat::Sensors
