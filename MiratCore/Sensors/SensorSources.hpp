#pragma once
// Where the sensor hardware is read from: the controller, the HID temperature sensors, the power-source
// list, the device registry and the service that reports paired devices. With nothing installed they
// come from this machine's own backends; tests and the simulated desktop install simulated ones.
#include <memory>

#include "platform/Hid.hpp"
#include "platform/IoRegistry.hpp"
#include "platform/PairedDevices.hpp"
#include "platform/PowerSources.hpp"
#include "platform/Smc.hpp"

namespace mirat::SensorSources {

// Callers keep the returned pointers while they use them, so a replacement never pulls a source from
// under a running read. nullptr returns to the machine's own source.
void setSmc(std::shared_ptr<platform::Smc> source);
std::shared_ptr<platform::Smc> smc();

void setHid(std::shared_ptr<platform::Hid> source);
std::shared_ptr<platform::Hid> hid();

void setPowerSources(std::shared_ptr<platform::PowerSources> source);
std::shared_ptr<platform::PowerSources> powerSources();

void setIoRegistry(std::shared_ptr<platform::IoRegistry> source);
std::shared_ptr<platform::IoRegistry> ioRegistry();

// The empty source answers nothing, so the device batteries ask the Bluetooth report tool.
void setPairedDevices(std::shared_ptr<platform::PairedDevices> source);
std::shared_ptr<platform::PairedDevices> pairedDevices();

}  // namespace mirat::SensorSources
