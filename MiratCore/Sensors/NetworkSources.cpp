#include "MiratCore/Sensors/NetworkSources.hpp"

#include <chrono>
#include <mutex>

namespace mirat::NetworkSources {

namespace {

class NoInterfaces : public platform::NetworkInterfaces {
public:
    std::optional<std::vector<platform::InterfaceAddress>> addresses() override { return std::vector<platform::InterfaceAddress>{}; }
    std::vector<platform::InterfaceDescription> interfaceTable() override { return {}; }
    std::optional<std::vector<platform::DefaultRoute>> defaultRoutes() override { return std::vector<platform::DefaultRoute>{}; }
};

class NoWifi : public platform::Wifi {
public:
    std::optional<platform::WifiState> defaultInterface() override { return std::nullopt; }
};

struct Slots {
    std::mutex mutex;
    std::shared_ptr<platform::NetworkInterfaces> interfaces = std::make_shared<NoInterfaces>();
    std::shared_ptr<platform::Wifi> wifi = std::make_shared<NoWifi>();
    std::uint64_t generation = 0;
    std::function<double()> clock;
};

Slots& slots() {
    static Slots s;
    return s;
}

}  // namespace

void setInterfaces(std::shared_ptr<platform::NetworkInterfaces> source) {
    auto& s = slots();
    std::lock_guard lock(s.mutex);
    s.interfaces = source ? std::move(source) : std::make_shared<NoInterfaces>();
    ++s.generation;
}

std::shared_ptr<platform::NetworkInterfaces> interfaces() {
    auto& s = slots();
    std::lock_guard lock(s.mutex);
    return s.interfaces;
}

void setWifi(std::shared_ptr<platform::Wifi> source) {
    auto& s = slots();
    std::lock_guard lock(s.mutex);
    s.wifi = source ? std::move(source) : std::make_shared<NoWifi>();
}

std::shared_ptr<platform::Wifi> wifi() {
    auto& s = slots();
    std::lock_guard lock(s.mutex);
    return s.wifi;
}

std::uint64_t generation() {
    auto& s = slots();
    std::lock_guard lock(s.mutex);
    return s.generation;
}

void setMonotonicClock(std::function<double()> clock) {
    auto& s = slots();
    std::lock_guard lock(s.mutex);
    s.clock = std::move(clock);
}

double monotonicNow() {
    std::function<double()> c;
    {
        auto& s = slots();
        std::lock_guard lock(s.mutex);
        c = s.clock;
    }
    if (c) return c();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace mirat::NetworkSources
