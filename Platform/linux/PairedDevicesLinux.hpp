#pragma once
// Paired devices on Linux: UPower's devices over the system bus (EnumerateDevices, then each device's
// properties). A device that powers the machine (batteries, mains, UPS) is not one of them. The name is
// the model (else the vendor), the kind comes from UPower's device type, the percent from its
// percentage; a device without either is left out. A device the kernel's power supplies of scope Device
// already list (the registry's HID battery services) is the same device: it is known by its serial
// (compared without letter case, as Bluetooth addresses are written either way), else by its native
// path, and left out here. No bus or no UPower gives an empty list: there is no other source on Linux.
// So does an UPower that did not answer all of a reading within its time, and one resting after that
// (SystemBus): a reading lists all its devices or none.
#include "linux/SensorsLinux.hpp"
#include "platform/PairedDevices.hpp"

namespace platform {

class LinuxPairedDevices : public PairedDevices {
public:
    explicit LinuxPairedDevices(SensorRoots roots = {});
    std::optional<std::vector<PairedDeviceBattery>> batteries() override;

private:
    SensorRoots roots_;
};

}  // namespace platform
