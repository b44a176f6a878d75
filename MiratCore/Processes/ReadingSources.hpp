#pragma once
// Where the readings of processes and of the machine come from. With nothing installed they come from
// this machine's own backends, so a program that links the core reads the machine it runs on with no
// set-up; tests and the simulated desktop install simulated ones. Installing nullptr returns to the
// machine's own.
#include <functional>
#include <memory>

#include "Support/Date.hpp"
#include "platform/HostStatistics.hpp"
#include "platform/ProcessControl.hpp"
#include "platform/ProcessInfo.hpp"

namespace mirat::ReadingSources {

void setProcessInfo(std::shared_ptr<platform::ProcessInfo> source);
// Callers keep the returned pointer for as long as they use it, so a replacement never pulls the
// source from under a running read.
std::shared_ptr<platform::ProcessInfo> processInfo();

// Signals go with the process source: a test that reads a simulated table installs the matching
// simulated control, so no real pid is ever signalled on the strength of a simulated reading.
void setProcessControl(std::shared_ptr<platform::ProcessControl> control);
std::shared_ptr<platform::ProcessControl> processControl();

void setHostStatistics(std::shared_ptr<platform::HostStatistics> source);
std::shared_ptr<platform::HostStatistics> hostStatistics();

// The wall clock that the process table measures its hung reads against; nullptr restores the real one.
void setClock(std::function<support::Date()> clock);
support::Date now();

}  // namespace mirat::ReadingSources
