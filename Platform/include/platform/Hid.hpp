#pragma once
// Temperature sensors of the HID event system: one entry per sensor service, in the system's order.
// Safe to call from many threads; nothing throws.
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct HidTemperatureService {
    std::optional<std::string> product;  // the service's product name; absent when it has none
    std::optional<double> celsius;       // its current temperature event; absent when it has none
};

class Hid {
public:
    virtual ~Hid() = default;
    // Whether the event system can be reached at all; asked once per process.
    virtual bool available() = 0;
    // The services now; nothing when no client could be made or the list cannot be read.
    virtual std::optional<std::vector<HidTemperatureService>> temperatureServices() = 0;
};

}  // namespace platform
