#pragma once
// Where the network readings come from. With nothing installed they come from this machine's own
// backends; tests and the simulated desktop install simulated ones. nullptr returns to the machine's own.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/NetworkInterfaces.hpp"
#include "platform/Wifi.hpp"

namespace mirat::NetworkSources {

void setInterfaces(std::shared_ptr<platform::NetworkInterfaces> source);
// Callers keep the returned pointer while they use it, so a replacement never pulls it from under them.
std::shared_ptr<platform::NetworkInterfaces> interfaces();

void setWifi(std::shared_ptr<platform::Wifi> source);
std::shared_ptr<platform::Wifi> wifi();

// Counts the replacements of the interface source, so that what was cached from an earlier source is
// not handed out after a replacement.
std::uint64_t generation();

// Seconds on a clock that never jumps, for the interface table's cache; nullptr restores the real one.
void setMonotonicClock(std::function<double()> clock);
double monotonicNow();

}  // namespace mirat::NetworkSources
