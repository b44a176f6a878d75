#pragma once
// In-memory sensor hardware for tests: a controller holding typed keys, HID temperature services,
// power sources and registry services, all set by the test through public members.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/Hid.hpp"
#include "platform/IoRegistry.hpp"
#include "platform/PowerSources.hpp"
#include "platform/Smc.hpp"

namespace platform {

// A controller that answers the four requests of the parameter record (read 5, write 6, key at index 8,
// key info 9) from a store of typed keys. Unknown keys, refused requests and unknown commands set the
// result byte. "#KEY" answers the number of keys (as "ui32") unless the test sets it.
class SimSmc : public Smc {
public:
    struct Key {
        std::string type;  // four characters, e.g. "flt ", "fpe2"
        std::vector<std::uint8_t> bytes;
        std::uint8_t attributes = 0;
    };

    // Adds or replaces a key; new keys go to the end of the controller's order.
    void set(const std::string& key, const std::string& type, std::vector<std::uint8_t> bytes);
    void setFloat(const std::string& key, float value);  // "flt ", little-endian
    void remove(const std::string& key);
    std::optional<Key> get(const std::string& key) const;

    // Scripted refusals.
    bool refuseOpen = false;
    std::set<std::string> refusedReads;   // reads of these keys fail (their info still answers)
    std::set<std::string> refusedWrites;  // writes to these keys are refused
    int failingCalls = 0;                 // the next this many exchanges fail outright

    // What happened, for tests that count requests.
    int opens() const;
    int requests(std::uint8_t command) const;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> writes() const;

    std::unique_ptr<SmcConnection> open() override;

    // Packs a key or type text the way the record carries it (first byte most significant).
    static std::uint32_t pack(const std::string& text);

private:
    friend class SimSmcConnection;
    std::optional<SmcRecord> answer(const SmcRecord& sent);

    mutable std::mutex mutex_;
    std::vector<std::pair<std::uint32_t, Key>> keys_;
    std::map<std::uint32_t, std::string> names_;
    int opens_ = 0;
    std::map<std::uint8_t, int> requests_;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> writes_;
};

class SimHid : public Hid {
public:
    bool isAvailable = true;
    std::optional<std::vector<HidTemperatureService>> services = std::vector<HidTemperatureService>{};
    int availabilityChecks = 0;

    bool available() override;
    std::optional<std::vector<HidTemperatureService>> temperatureServices() override;

    // Power Devices as the test sets them (handed back whole, whatever the usages asked); nullopt makes
    // the listing fail. While held, a read waits until released (HidPowerSim.cpp).
    std::optional<std::vector<HidPowerDevice>> powerDeviceList = std::vector<HidPowerDevice>{};
    std::optional<std::vector<HidPowerDevice>> powerDevices(const std::vector<std::uint32_t>& usages) override;
    void holdPowerReads();
    void releasePowerReads();
    void waitUntilPowerReadHeld();  // returns once a read waits at the hold
    int powerReads();               // reads begun so far
    int mostPowerReadsAtOnce();

private:
    std::mutex mutex_;
    std::mutex powerMutex_;
    std::condition_variable powerWake_;
    bool powerHeld_ = false;
    int powerWaiting_ = 0;
    int powerReads_ = 0;
    int powerActive_ = 0;
    int powerMostAtOnce_ = 0;
};

class SimPowerSources : public PowerSources {
public:
    std::optional<std::vector<nlohmann::json>> list = std::vector<nlohmann::json>{};
    std::optional<std::vector<nlohmann::json>> descriptions() override;

private:
    std::mutex mutex_;
};

class SimIoRegistry : public IoRegistry {
public:
    // Services by class; a class not in the map has no services. Classes in `failing` fail to match.
    std::map<std::string, std::vector<nlohmann::json>> classes;
    std::set<std::string> failing;
    std::optional<std::vector<nlohmann::json>> services(const std::string& className) override;

private:
    std::mutex mutex_;
};

}  // namespace platform
