#include "MiratCore/Sensors/SensorSources.hpp"

#include <mutex>

namespace mirat::SensorSources {

namespace {

class NoSmc : public platform::Smc {
public:
    std::unique_ptr<platform::SmcConnection> open() override { return nullptr; }
};

class NoHid : public platform::Hid {
public:
    bool available() override { return false; }
    std::optional<std::vector<platform::HidTemperatureService>> temperatureServices() override {
        return std::nullopt;
    }
};

class NoPowerSources : public platform::PowerSources {
public:
    std::optional<std::vector<nlohmann::json>> descriptions() override { return std::nullopt; }
};

class NoIoRegistry : public platform::IoRegistry {
public:
    std::optional<std::vector<nlohmann::json>> services(const std::string&) override { return std::nullopt; }
};

class NoPairedDevices : public platform::PairedDevices {
public:
    std::optional<std::vector<platform::PairedDeviceBattery>> batteries() override { return std::nullopt; }
};

std::mutex& mutex() {
    static std::mutex m;
    return m;
}

template <class T, class Empty>
std::shared_ptr<T>& slot() {
    static std::shared_ptr<T> s = std::make_shared<Empty>();
    return s;
}

template <class T, class Empty>
void put(std::shared_ptr<T> source) {
    std::lock_guard lock(mutex());
    slot<T, Empty>() = source ? std::move(source) : std::make_shared<Empty>();
}

template <class T, class Empty>
std::shared_ptr<T> get() {
    std::lock_guard lock(mutex());
    return slot<T, Empty>();
}

}  // namespace

void setSmc(std::shared_ptr<platform::Smc> source) { put<platform::Smc, NoSmc>(std::move(source)); }
std::shared_ptr<platform::Smc> smc() { return get<platform::Smc, NoSmc>(); }

void setHid(std::shared_ptr<platform::Hid> source) { put<platform::Hid, NoHid>(std::move(source)); }
std::shared_ptr<platform::Hid> hid() { return get<platform::Hid, NoHid>(); }

void setPowerSources(std::shared_ptr<platform::PowerSources> source) {
    put<platform::PowerSources, NoPowerSources>(std::move(source));
}
std::shared_ptr<platform::PowerSources> powerSources() { return get<platform::PowerSources, NoPowerSources>(); }

void setIoRegistry(std::shared_ptr<platform::IoRegistry> source) {
    put<platform::IoRegistry, NoIoRegistry>(std::move(source));
}
std::shared_ptr<platform::IoRegistry> ioRegistry() { return get<platform::IoRegistry, NoIoRegistry>(); }

void setPairedDevices(std::shared_ptr<platform::PairedDevices> source) {
    put<platform::PairedDevices, NoPairedDevices>(std::move(source));
}
std::shared_ptr<platform::PairedDevices> pairedDevices() {
    return get<platform::PairedDevices, NoPairedDevices>();
}

}  // namespace mirat::SensorSources
